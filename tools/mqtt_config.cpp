// Reads and checks the MQTT bridge's INI file through QSettings.
#include "mqtt_config.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QSysInfo>
#include <cstdlib>
#include <set>

namespace mqtt {

namespace {

// A value as written; QSettings splits one with unquoted commas into a list.
std::string Text(const QVariant &value) {
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    return value.toString().toStdString();
}

// `out` is written only on success, so a caller can pass a field that already holds its default.
// Signs, spaces and an empty text are refused.
bool WholeNumber(const std::string &text, int low, int high, int &out) {
    // At most six digits keep `n` below 1,000,000, so the sum below cannot overflow an int before
    // the range is tested.
    if (text.empty() || text.size() > 6) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) return false;
    out = n;
    return true;
}

} // namespace

std::string DefaultConfigPath() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over as if unset, so the path never depends on the
    // working directory.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/glimberry/mqtt.conf";
    return QDir::homePath().toStdString() + "/.config/glimberry/mqtt.conf";
}

bool SafePrefix(const std::string &text) {
    if (text.empty() || text.size() > 256 || text.front() == '/' || text.back() == '/')
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that the bytes of a UTF-8 character (0x80 and up) do not turn negative and
        // count as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) return false;
        // `i + 1` stays inside the text, because a '/' as the last byte was refused above.
        if (c == '/' && text[i + 1] == '/') return false;
    }
    return true;
}

bool SafeId(const std::string &text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// Works on bytes, not characters: "büro.lan" becomes "b__ro_lan", as the ü is two bytes in UTF-8.
// The result passes SafeId whatever the input: cut to 64 bytes, only its letters, and never empty.
std::string NodeFromHostName(const std::string &hostName) {
    std::string node = hostName.substr(0, 64);
    for (char &c : node)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            c = '_';
    return node.empty() ? "glimberry" : node;
}

// The checks run in file-independent order and the first one that fails decides `error`. A
// half-filled Config is never returned. Some steps build on earlier ones: the port's default on
// tls, the username check on the password.
std::optional<Config> ReadConfig(const std::string &path, bool mustExist, std::string &error) {
    Config c;
    c.node = NodeFromHostName(QSysInfo::machineHostName().toStdString());
    const QFileInfo info(QString::fromStdString(path));
    if (!info.exists()) {
        // The node is already set here, so the defaults for a missing file are complete.
        if (!mustExist) return c;
        error = path + ": no such file";
        return std::nullopt;
    }
    if (!info.isFile() || !info.isReadable()) {
        error = path + ": not a readable file";
        return std::nullopt;
    }
    QSettings ini(QString::fromStdString(path), QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        error = path + ": not an INI file QSettings can read";
        return std::nullopt;
    }
    // Must name each key that value() reads below, or a file that sets it is refused as having an
    // unknown key.
    const std::set<std::string> known = {
        "broker/host",         "broker/port",     "broker/tls",
        "broker/ca",           "broker/cert",     "broker/key",
        "broker/username",     "broker/password", "topics/discovery_prefix",
        "topics/topic_prefix", "topics/node"};
    // Groups come first, so a misspelt one is reported itself rather than through its first key.
    for (const QString &group : ini.childGroups())
        if (group != QLatin1String("broker") && group != QLatin1String("topics")) {
            error =
                path + ": unknown group [" + group.toStdString() + "] (known: [broker], [topics])";
            return std::nullopt;
        }
    for (const QString &k : ini.allKeys()) {
        const std::string key = k.toStdString();
        if (known.count(key) == 0) {
            // QSettings gives "group/key": "broker/prot" is reported as 'prot' in [broker]. A key
            // without a slash stood outside a group.
            const size_t slash = key.find('/');
            error = path + ": unknown key '" +
                    (slash == std::string::npos ? key : key.substr(slash + 1)) + "'" +
                    (slash == std::string::npos ? " outside a group"
                                                : " in [" + key.substr(0, slash) + "]");
            return std::nullopt;
        }
    }
    // Leaves `out` alone when the key is missing, so the default stays, and returns whether the
    // key was there. A key with nothing after the '=' counts as there and replaces the default
    // with "".
    auto value = [&](const char *key, std::string &out) {
        if (ini.contains(QLatin1String(key))) out = Text(ini.value(QLatin1String(key)));
        return ini.contains(QLatin1String(key));
    };
    std::string text;
    if (value("broker/password", c.password)) {
        struct stat st {};
        // Mode 0640 or 0644 is refused, 0600 passes. A stat that fails refuses too, since the mode
        // is then unknown.
        if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            error = path + " holds a password and can be read by others (mode " + mode +
                    "); make it yours alone: chmod 600 " + path;
            c.password.assign(c.password.size(), '\0');
            return std::nullopt;
        }
    }
    value("broker/host", c.host);
    if (c.host.empty() || c.host.size() > 253 ||
        c.host.find_first_of(" /\t") != std::string::npos) {
        error = path + ": [broker] host '" + c.host + "' is no host name or address";
        return std::nullopt;
    }
    if (value("broker/tls", text)) {
        if (text == "true")
            c.tls = true;
        else if (text != "false") {
            error = path + ": [broker] tls is true or false, not '" + text + "'";
            return std::nullopt;
        }
    }
    // Needs tls settled, and must come before the port is read: WholeNumber overwrites it only
    // with a valid number, and without a port key this default stands.
    c.port = c.tls ? 8883 : 1883;
    if (value("broker/port", text) && !WholeNumber(text, 1, 65535, c.port)) {
        error = path + ": [broker] port is a number from 1 to 65535, not '" + text + "'";
        return std::nullopt;
    }
    // Three separate calls, not one joined by ||, which would stop at the first key found and
    // leave the other fields unread.
    const bool ca = value("broker/ca", c.ca), cert = value("broker/cert", c.cert),
               key = value("broker/key", c.key);
    if (!c.tls && (ca || cert || key)) {
        error = path + ": [broker] ca, cert and key go with tls=true";
        return std::nullopt;
    }
    if (c.tls && c.ca.empty()) {
        error = path + ": [broker] tls=true needs ca=FILE (the broker's certificate authority)";
        return std::nullopt;
    }
    // Compares presence: one of the two without the other is refused, both or neither pass.
    if (cert != key) {
        error = path + ": [broker] cert and key go together";
        return std::nullopt;
    }
    value("broker/username", c.username);
    if (!c.password.empty() && c.username.empty()) {
        error = path + ": [broker] a password needs a username";
        return std::nullopt;
    }
    value("topics/discovery_prefix", c.discoveryPrefix);
    value("topics/topic_prefix", c.topicPrefix);
    // Checks the values in use, defaults included. The pairs hold pointers to the fields, with the
    // key's name for the message.
    for (const auto &[name, prefix] : {std::pair{"discovery_prefix", &c.discoveryPrefix},
                                       std::pair{"topic_prefix", &c.topicPrefix}})
        if (!SafePrefix(*prefix)) {
            error = path + ": [topics] " + name + " '" + *prefix +
                    "' would break topics (no '+', '#', control characters, empty levels or "
                    "'/' at either end)";
            return std::nullopt;
        }
    // Checked only when the file sets it; the one made from the host name is a safe id already.
    if (value("topics/node", c.node) && !SafeId(c.node)) {
        error = path + ": [topics] node '" + c.node +
                "' is not one topic level of letters, digits, '_' and '-' (at most 64)";
        return std::nullopt;
    }
    return c;
}

} // namespace mqtt
