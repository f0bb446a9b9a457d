// What the two tools show the same way on a terminal: a colour's swatch and the clock before
// a watched event.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace toollook {

// Swatches go to a terminal that can show them only: never when NO_COLOR is set, nor to a
// dumb terminal (TERM=dumb, an editor's shell buffer), which prints the escapes as text.
inline bool ShowsSwatches() {
    const char *noColour = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && (noColour == nullptr || noColour[0] == '\0') &&
           (term == nullptr || std::string_view(term) != "dumb");
}

// Four cells of the colour 0xRRGGBB and a space, for before its text.
inline std::string Swatch(int32_t rgb) {
    char swatch[48];
    std::snprintf(swatch, sizeof swatch, "\x1b[48;2;%u;%u;%um    \x1b[0m ",
                  (unsigned(rgb) >> 16) & 0xFFu, (unsigned(rgb) >> 8) & 0xFFu,
                  unsigned(rgb) & 0xFFu);
    return swatch;
}

// The local time of day, "HH:MM:SS".
inline std::string Clock() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

} // namespace toollook
