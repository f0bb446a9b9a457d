// The lamps as the MQTT bridge needs them, behind a small interface, and its one real
// implementation over the lamp operations of scripts (lamp_ops.h): through the running
// program when one runs, else on the bridge's own, holding the lamps only for one operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_ha.h"

namespace mqtt {

struct PortLamp {
    std::string serial;
    std::string name; // "" when it has none
    bool online = false;
    std::optional<uint32_t> rgb; // LED 1's colour, as the lamp told it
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
};

// Over lamps::Run, both ways as glimberry-ctl goes; changes by others are found by calling
// List() (the bridge polls it). Set without a fade is all it carries out
// today; a fade, a flash and the effects answer "not yet supported".
class OpsLampPort : public LampPort {
public:
    // `programSocket`: where a running program listens ("": nowhere, always on its own).
    explicit OpsLampPort(std::string programSocket);
    ~OpsLampPort() override;
    OpsLampPort(const OpsLampPort &) = delete;
    OpsLampPort &operator=(const OpsLampPort &) = delete;
    PortList List() override;
    PortResult Set(const std::string &serial, uint32_t rgb, int fadeMs) override;
    PortResult Flash(const std::string &serial, uint32_t rgb, int forMs) override;
    PortResult StartEffect(const std::string &serial, Effect effect, uint32_t rgb) override;
    PortResult StopEffect(const std::string &serial) override;

private:
    std::string programSocket_;
    std::optional<PortList> fresh_; // read right after a set, for the List() that follows it
};

} // namespace mqtt
