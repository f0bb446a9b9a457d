// Outside text made safe to show, and a failed system call's text.
#include "message_text.h"

#include <cerrno>
#include <cstring>

namespace messagetext {

namespace {

// Length of the UTF-8 sequence at `i` when it is a printable character (no C1 control, no
// overlong form, no surrogate); 0 otherwise.
size_t PrintableUtf8(std::string_view text, size_t i) {
    // Past the end this reads 0, which is no continuation byte, so a sequence cut short by the end
    // of the text is refused.
    const auto at = [&](size_t k) { return k < text.size() ? (unsigned char)text[k] : 0u; };
    const unsigned c = at(i), c1 = at(i + 1);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        if (c == 0xC2) low = 0xA0;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        // The second byte's range alone rules out bad values: ED A0 80 would be the surrogate
        // U+D800, and A0 is above 9F.
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (c1 < low || c1 > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

} // namespace

std::string Printable(std::string_view text, const Printing &how) {
    const char *const digits = how.upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        char escape[4] = {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
        std::string_view piece(escape, sizeof escape);
        if (c == '\\') {
            piece = "\\\\";
        } else if (c >= 0x20 && c < 0x7F && how.escaped.find(char(c)) == std::string_view::npos) {
            piece = text.substr(i, 1);
        } else if (how.utf8 && (length = PrintableUtf8(text, i)) > 0) {
            piece = text.substr(i, length);
        } else {
            // A refused sequence has set the length to 0; without this the loop would stay on the
            // same byte.
            length = 1;
        }
        // A piece is added whole or not at all, and the dots come on top of the bound: with max 5,
        // "ab" and an escape byte give "ab...", as 2 + 4 passes 5.
        if (how.max != std::string::npos && out.size() + piece.size() > how.max) return out + "...";
        out += piece;
        i += length;
    }
    return out;
}

// Call it before anything else that may change errno.
std::string ErrnoText() {
    return std::strerror(errno);
}

} // namespace messagetext
