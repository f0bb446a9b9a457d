// Text helpers of the stand-in: caller buffers, the rules for serials and names, numbers and
// colours in the texts devices and files hold, and outside text quoted into messages.
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "message_text.h"
#include "text_rules.h"

namespace zapisim::detail {

std::optional<int32_t> ParseHex6(const std::string &text) {
    if (text.size() != 6) return std::nullopt;
    int32_t v = 0;
    for (char c : text) {
        const int d = textrules::HexDigitValue(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

std::string Hex6(int32_t rgb) {
    char buf[16];
    // The mask holds the output to six digits: -1 gives "FFFFFF", not eight digits.
    std::snprintf(buf, sizeof buf, "%06X", unsigned(rgb) & 0xFFFFFFu);
    return buf;
}

void WriteText(char *dest, size_t size, const std::string &text) {
    if (dest == nullptr || size == 0) return;
    // One byte is kept for the terminator; size is at least 1 here, so the subtraction cannot
    // wrap.
    size_t n = std::min(text.size(), size - 1);
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) n = std::min(n, nul);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

bool ValidSerial(const std::string &serial) {
    if (serial.empty() || serial.size() > 19) return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

std::optional<int32_t> ParseInt(const std::string &text) {
    if (text.empty()) return std::nullopt;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 10) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            const int d = textrules::HexDigitValue(text[i]);
            if (d < 0) return std::nullopt;
            v = v * 16 + uint32_t(d);
        }
        return int32_t(v);
    }
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
        if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return int32_t(v);
}

std::optional<std::string> PercentDecode(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = textrules::HexDigitValue(text[i + 1]), lo = textrules::HexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string Sanitize(const std::string &text) {
    std::string out;
    // Through the unsigned cast bytes from 128 up, as in UTF-8, are kept; as signed chars they
    // would be negative and dropped.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 32 && c != '"' && c != '\\' && c != 127) out += c;
    return out;
}

// n runs on over all pieces and stops one short of the buffer, leaving room for the terminator. A
// null piece is skipped.
void ErrorText::Compose(std::initializer_list<const char *> parts) noexcept {
    size_t n = 0;
    for (const char *p : parts)
        for (; p != nullptr && *p != '\0' && n + 1 < sizeof text; ++p)
            text[n++] = *p;
    text[n] = '\0';
}

std::string FoldCase(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Bounded, and nothing a terminal would act on.
std::string Quote(const std::string &text) {
    return "'" +
           messagetext::Printable(text, {.max = kQuoteMax, .upperHex = true, .escaped = "'"}) + "'";
}

} // namespace zapisim::detail
