// What the programs' messages show of text from outside (a file's field, a peer's line, a
// path, an argument) and of a failed system call: one way for all of them, so that what is
// shown is what is there, and nothing of it reaches a terminal as a control sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace messagetext {

struct Printing {
    // The longest the shown text gets: it is cut before the piece that would pass it, and
    // "..." is added.
    size_t max = std::string::npos;
    // Whole printable UTF-8 characters stay as they are; else their bytes are escaped.
    bool utf8 = false;
    // Escaped bytes as \x1B rather than \x1b.
    bool upperHex = false;
    // Printable ASCII characters escaped as well: the quote the text is shown in.
    std::string_view escaped = {};
};

// `text` with every byte that is not printable ASCII escaped as \xNN, and the backslash
// doubled.
std::string Printable(std::string_view text, const Printing &how = {});

// What errno says now.
std::string ErrnoText();

} // namespace messagetext
