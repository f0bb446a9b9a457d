// The rules for the short texts every part of the system checks the same way, written once:
// the two length rules of a logical name, lower case, hex digits. No Qt, header only, so
// that the stand-in's shared library, the lamps and the tools take the same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace textrules {

constexpr size_t kMaxLogicalName = 19;

// A logical name's characters: A-Z a-z 0-9 _ -, at most kMaxLogicalName.
inline bool LogicalNameCharacters(std::string_view name) {
    return name.size() <= kMaxLogicalName && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// A name a device holds: empty is no name.
inline bool ValidHeldName(std::string_view name) {
    return LogicalNameCharacters(name);
}
inline constexpr char kHeldNameRule[] = "0 to 19 characters of A-Z a-z 0-9 _ -";

// A plug's --name (name= on the control channel): naming nothing is no name to give.
inline bool ValidPlugName(std::string_view name) {
    return !name.empty() && LogicalNameCharacters(name);
}
inline constexpr char kPlugNameRule[] = "1 to 19 characters of A-Z a-z 0-9 _ -";

// 0 to 15 for a hex digit of either case, else -1.
inline constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII letters in lower case; every other byte as it is (no locale).
inline std::string Lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace textrules
