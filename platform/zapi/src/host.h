// What a program run adds to the simulated bus: the control channel and the state file. The
// bus calls its host at these points; without one (the bus's own tests) it keeps nothing on
// disk and takes no commands. The shared library installs the program-run host when loaded.
#pragma once

#include <optional>
#include <string>

#include "device.h"

namespace zapisim::detail {

// Changes a watcher of the control channel hears about.
enum class Change { Plug, Unplug, PowerCycle, Name, Saved, Color };

class Host {
public:
    virtual ~Host() = default;
    // zapiInitAPI, before the devices take their saved settings: picks the state file and
    // reads it. `programRun`: the bus was not set by setBus.
    virtual void Configure(bool programRun) = 0;
    // The settings kept for a device of this serial and kind, if any.
    virtual std::optional<SavedSettings> Restore(const std::string &serial,
                                                 DeviceKind kind) const = 0;
    // The colours a lamp of this serial showed when the last program left it powered, if
    // kept: it comes up in them when it is on the bus at start.
    virtual std::optional<LitColours> KeptColours(const std::string &serial,
                                                  DeviceKind kind) const = 0;
    // The device just saved its settings; false with the reason when they could not be kept
    // (the device then answers as one whose flash write failed, and keeps what it had).
    virtual bool Store(const SimDevice &device, std::string &error) = 0;
    // A lamp's LEDs changed colour during the run (a set, a boot when plugged or power
    // cycled), or it lost them (unplugged). Called at every change: keeps no time.
    virtual void Lit(const SimDevice &device) = 0;
    // A set request gave a lamp's LEDs these colours; false with the reason when they cannot
    // be kept for the next program (the set then fails as a save that cannot be stored does,
    // and the LEDs go back to what they showed).
    virtual bool KeepLit(const SimDevice &device, std::string &error) {
        (void)error;
        Lit(device);
        return true;
    }
    // zapiInitAPI succeeded.
    virtual void Started(bool programRun) = 0;
    // Inside zapiUpdateDeviceList, zapiHandleEvents and zapiSleep. Waits for nothing but, at
    // most every few seconds, a write of the lamps' colours (whose lock wait is bounded).
    virtual void Serve() = 0;
    // After zapiUpdateDeviceList applied the queued changes.
    virtual void Updated() = 0;
    // `function`: the index of the renamed or recoloured function.
    virtual void Changed(Change change, const SimDevice &device, size_t function) = 0;
    // reset(): forget the state file, close the channel.
    virtual void Reset() = 0;
};

// The host the bus calls, nullptr for none. Installed once, before the first zapi call.
Host *InstalledHost();
void InstallHost(Host *host);

// The installed host, when there is one, told of a change; of a lamp's colours (lamps only);
// asked for what it kept of a device before the device boots.
void TellHost(Change change, const SimDevice &device, size_t function = 0);
void TellHostLit(const SimDevice &device);
void RestoreFromHost(SimDevice &device);

} // namespace zapisim::detail
