// The state file's text: its entries read and written, pure, with no file in sight. The
// file's handling is state_file.h's, what a program keeps in it state.cpp's.
//
// File format, one line each, fields separated by single spaces:
//   glimberry-zapi-state 1
//   KIND SERIAL [SETTINGS] [colorLed1.hslColor=HHSSLL colorLed2.hslColor=HHSSLL]
//   SETTINGS: name=N luminosity=L [FUNCTION.name=N ...] [colorLedK.powerOn=RRGGBB ...]
// SETTINGS is what the device saved: every function of the kind other than the module has
// its .name, and lamps have the power-on colour of both LEDs. The .hslColor pair, lamps only,
// is the colours the LEDs showed when a program last left them powered (a lamp never saved
// has only these). Each group is whole or absent, one of them present. Parsed strictly:
// anything else makes the whole file corrupt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace zapisim::detail {

// One device's line.
struct StateEntry {
    DeviceKind kind = DeviceKind::Lamp;
    bool settings = true;           // the group below is there
    std::vector<std::string> names; // as SimDevice::savedNames
    int32_t luminosity = 50;
    int32_t powerOn[2] = {0, 0};
    std::optional<LitColours> lit; // lamps
};
using StateEntries = std::map<std::string, StateEntry>; // by serial

// The entries of a file's whole text; false with "line N: why" for anything else.
bool ParseStateEntries(const std::string &text, StateEntries &entries, std::string &error);
// The text of a file that holds `entries`, in the order of their serials.
std::string ComposeStateEntries(const StateEntries &entries);

} // namespace zapisim::detail
