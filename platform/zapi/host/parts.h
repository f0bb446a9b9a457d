// The two parts of the program-run host, as the host (program.cpp) drives them.
#pragma once

#include <optional>
#include <string>

#include "device.h"
#include "host.h"

namespace zapisim::detail {

// ---- The control channel (control.cpp) ----
void ControlAutoStart();   // zapiInitAPI of a program run
void ControlPoll();        // accept, read and answer; never blocks
void ControlAfterUpdate(); // answers held until the device list was updated
void ControlChanged(Change change, const SimDevice &device, size_t function);
void ControlStop();

// ---- Saved settings across restarts (state.cpp) ----
// Picks the state file at zapiInitAPI and reads it; `programRun`: the bus was not set by setBus.
void StateConfigure(bool programRun);
// The settings saved for this serial, when there are any for its kind.
std::optional<SavedSettings> StateFor(const std::string &serial, DeviceKind kind);
// The colours a lamp of this serial was left showing, when they were kept.
std::optional<LitColours> StateKeptColours(const std::string &serial, DeviceKind kind);
// Records what the device just saved and rewrites the file; false with the reason (also said
// on stderr) when that failed, and then this process's entry for it is as it was before.
bool StateRecord(const SimDevice &device, std::string &error);
// Notes a lamp's new colours for the next write; never writes.
void StateLit(const SimDevice &device);
// Notes the colours a set request gave, and writes them at once unless a write went well a
// short while ago; false with the reason when they cannot be kept (no place for the file, a
// failed write), and then nothing of them is noted.
bool StateKeepLit(const SimDevice &device, std::string &error);
// Writes the colours noted, when the last write is long enough ago.
void StateServe();
void StateReset();

} // namespace zapisim::detail
