// glimberry-ctl mqtt: the long-running bridge between this machine's lamps and an MQTT
// broker (Home Assistant's discovery, commands, state, availability), and its --check.
#pragma once

#include <string>

namespace mqtt {

class LampPort;

struct MqttOptions {
    std::string configPath; // "": the default place (mqtt_config.h)
    bool check = false;     // read, connect, say what would be published, end
    int pollMs = 1000;      // how often the lamps are read for changes made by others, when
                            // no watch tells them
    std::string tool;       // the glimberry-ctl that runs an effect on its own ("": this one)
};

// The whole command; its exit status (0, or 1 with the reason on standard error). Runs a Qt
// event loop of its own (a QCoreApplication must exist); SIGTERM and SIGINT end it with the
// availability offline and status 0.
int RunMqttBridge(const MqttOptions &options);

// The same over other lamps.
int RunMqttBridge(const MqttOptions &options, LampPort &lamps);

} // namespace mqtt
