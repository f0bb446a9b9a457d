// The bridge as glimberry-ctl mqtt runs it, for the tests: the same entry, with the lamps
// read more often so that a test waits less for a change made by others.
#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include "mqtt_bridge.h"

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    mqtt::MqttOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--config" && i + 1 < argc)
            options.configPath = argv[++i];
        else if (a == "--check")
            options.check = true;
        else if (a == "--poll-ms" && i + 1 < argc)
            options.pollMs = std::atoi(argv[++i]);
        else
            return 2;
    }
    return mqtt::RunMqttBridge(options);
}
