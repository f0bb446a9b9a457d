// Text helpers shared by every part of the stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "zapi.h"

namespace zapisim::detail {

// Copies `text` into a caller buffer of `size` bytes: cut at its first NUL and to the buffer,
// always zero-terminated. Nothing is written for a NULL buffer or a size of 0.
void WriteText(char *dest, size_t size, const std::string &text);

// A message kept in an error buffer's size without allocating, for the paths where an
// allocation may be what failed.
struct ErrorText {
    char text[ZAPI_ERRMSG_SIZE] = {};
    // The pieces one after the other, cut to the buffer.
    void Compose(std::initializer_list<const char *> parts) noexcept;
};

bool ValidSerial(const std::string &serial);
// Decimal with an optional sign, or 0x and up to 8 hex digits; nullopt past 32 bits.
std::optional<int32_t> ParseInt(const std::string &text);
// Exactly six hex digits, either case: a colour as RRGGBB.
std::optional<int32_t> ParseHex6(const std::string &text);
std::string Hex6(int32_t rgb); // RRGGBB, upper case
std::optional<std::string> PercentDecode(const std::string &text);
// Drops control characters, the quote and the backslash: safe inside a JSON string.
std::string Sanitize(const std::string &text);
// Outside text for a message, in single quotes: at most kQuoteMax characters of it, then
// "..." when cut; bytes outside printable ASCII, and the quote, as \xNN (message_text.h).
constexpr size_t kQuoteMax = 40;
std::string Quote(const std::string &text);
// Letter case folded as the lookups ignore it: A-Z only.
std::string FoldCase(std::string text);

} // namespace zapisim::detail
