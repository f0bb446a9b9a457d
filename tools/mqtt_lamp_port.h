// The lamps as the MQTT bridge needs them, behind a small interface, and its one real
// implementation over the lamp operations of scripts (lamp_ops.h): through the running
// program when one runs, else on the bridge's own, holding the lamps only for one operation
// or, for an effect, in a glimberry-ctl of its own that holds them while the effect runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lamp_ops.h"
#include "mqtt_ha.h"

namespace mqtt {

struct PortLamp {
    std::string serial;
    std::string name; // "" when it has none
    bool online = false;
    std::optional<uint32_t> rgb; // LED 1's colour, as the lamp told it
    std::string effect;          // what runs on LED 1: "set", "blink", "pulse"; "" none
};

struct PortResult {
    bool ok = false;
    std::string error; // one line when not ok
};

struct PortList {
    bool ok = false;
    std::string error;
    std::vector<PortLamp> lamps;
};

class LampPort {
public:
    virtual ~LampPort() = default;
    // Every lamp connected, read from the lamps.
    virtual PortList List() = 0;
    // Both LEDs, at once or fading over `fadeMs`.
    virtual PortResult Set(const std::string &serial, uint32_t rgb, int fadeMs) = 0;
    // `rgb` for `forMs`, then the colour before.
    virtual PortResult Flash(const std::string &serial, uint32_t rgb, int forMs) = 0;
    virtual PortResult StartEffect(const std::string &serial, Effect effect, uint32_t rgb) = 0;
    // Ends the lamp's effect; the colour before comes back.
    virtual PortResult StopEffect(const std::string &serial) = 0;
    // A connection that tells every change of the lamps as one line each, and ends when it
    // cannot tell more; its descriptor (the caller's to close), -1 when nobody can tell.
    virtual int OpenWatch() { return -1; }
};

// Over lamps::Run, both ways as glimberry-ctl goes. Through the program an effect is asked
// for with --detach and runs there; on its own it runs in a glimberry-ctl started for it
// (`tool`), which holds the lamps and serves the program's socket while it runs, so that the
// next commands and a watch reach it there. Changes by others come by OpenWatch (the program's
// watch, or that tool's), else by polling List().
class OpsLampPort : public LampPort {
public:
    // `programSocket`: where a running program listens ("": nowhere, always on its own);
    // `tool`: the glimberry-ctl that runs an effect on its own, in the environment this
    // process had when the port was made.
    OpsLampPort(std::string programSocket, std::string tool);
    ~OpsLampPort() override;
    OpsLampPort(const OpsLampPort &) = delete;
    OpsLampPort &operator=(const OpsLampPort &) = delete;
    PortList List() override;
    PortResult Set(const std::string &serial, uint32_t rgb, int fadeMs) override;
    PortResult Flash(const std::string &serial, uint32_t rgb, int forMs) override;
    PortResult StartEffect(const std::string &serial, Effect effect, uint32_t rgb) override;
    PortResult StopEffect(const std::string &serial) override;
    int OpenWatch() override;

private:
    // The request, with --detach through the program; on its own in a tool of its own.
    PortResult Lasting(lamps::Request request, const std::vector<std::string> &arguments);

    std::string programSocket_, tool_;
    std::optional<std::string> simControl_; // the stand-in's, as it was when the bridge began
    std::optional<PortList> fresh_; // read right after a set, for the List() that follows it
};

} // namespace mqtt
