// The MQTT bridge's configuration: the INI file's groups and keys, their defaults, and the
// checks that keep a typo, a file open to others or a value that would break a topic out.
#pragma once

#include <optional>
#include <string>

namespace mqtt {

struct Config {
    std::string host = "localhost";
    int port = 1883;
    bool tls = false;
    std::string ca, cert, key; // files, with tls
    std::string username, password;
    std::string discoveryPrefix = "homeassistant";
    std::string topicPrefix = "glimberry";
    std::string node; // the host name's safe form when not set
};

// $XDG_CONFIG_HOME/glimberry/mqtt.conf, else ~/.config/glimberry/mqtt.conf.
std::string DefaultConfigPath();

// Reads `path`. A missing file gives the defaults unless `mustExist`. Refused (nullopt,
// `error` says why and names the key, never the password): an unknown group or key, a value
// out of range, a topic part that is not safe, a file holding a password that anyone but its
// owner may read.
std::optional<Config> ReadConfig(const std::string &path, bool mustExist, std::string &error);

// A prefix of topic levels: no wildcard, no NUL, no empty level, at most 256 bytes.
bool SafePrefix(const std::string &text);
// One level that Home Assistant also takes as an id in a discovery topic: [A-Za-z0-9_-]+,
// at most 64 bytes. Nodes and serials.
bool SafeId(const std::string &text);
// The host name made a safe id: anything else becomes '_'.
std::string NodeFromHostName(const std::string &hostName);

} // namespace mqtt
