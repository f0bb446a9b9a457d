// Saved device settings across restarts, as a real lamp keeps them in its own memory.
//
// File format, one line each, fields separated by single spaces:
//   glimberry-zapi-state 1
//   KIND SERIAL name=N luminosity=L [FUNCTION.name=N ...] [colorLedK.powerOn=RRGGBB ...]
// where every function of the kind other than the module has its .name, and lamps have the
// power-on colour of both LEDs. Parsed strictly: anything else makes the whole file corrupt.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "zapi_internal.h"

namespace zapisim::detail {

namespace {

// Compose writes this line first and Parse requires it to match exactly, so a file with any other
// first line is refused as corrupt.
constexpr const char *kHeader = "glimberry-zapi-state 1";
// 1 << 20 is 1048576 bytes; ReadFile checks it twice, so a huge file is never held in memory
// whole.
constexpr size_t kMaxFileSize = 1 << 20;

// One device's settings. names has one entry for each function of the kind, with the module at
// index 0; powerOn is written and read for lamps only and stays 0 for the other kinds.
struct Saved {
    DeviceKind kind = DeviceKind::Lamp;
    std::vector<std::string> names; // as SimDevice::savedNames
    int32_t luminosity = 50;
    int32_t powerOn[2] = {0, 0};
};

// An override holding an empty string differs from no override: it turns saving off, while no
// override lets the environment or the default choose. An empty path means nothing is loaded or
// saved. entries is keyed by serial.
struct State {
    std::optional<std::string> override;
    std::string path;
    std::map<std::string, Saved> entries;
};

// The state is built at the first call, so it can be used whatever order static objects in other
// units are initialised in.
State &St() {
    static State state;
    return state;
}

// Call it straight after the failed call, before close or unlink can change errno.
std::string Errno() {
    return std::strerror(errno);
}

// "a/b" gives "a", "/lamps" gives "/" and "lamps" gives "."; the last two are where the recursion
// of MakeDirs ends.
std::string Dirname(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Either letter case is taken, with no sign or prefix. Six digits give at most 0xFFFFFF, so v
// cannot overflow; "0000ff" ends as 15 * 16 + 15 = 255.
std::optional<int32_t> ParseHex6(const std::string &text) {
    if (text.size() != 6) return std::nullopt;
    int32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// The limit of three digits keeps v at 999 or less before the range check. Leading zeros pass:
// "007" gives 7, while "101" and "-1" are refused.
std::optional<int32_t> ParseLuminosity(const std::string &text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 100) return std::nullopt;
    return v;
}

// Empty parts are kept, which the strict parsing relies on: "a  b" gives "a", "" and "b", and the
// empty field is then refused. Even an empty text gives one empty part.
std::vector<std::string> Split(const std::string &line, char sep) {
    std::vector<std::string> parts;
    for (size_t b = 0;;) {
        const size_t c = line.find(sep, b);
        parts.push_back(line.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    return parts;
}

// Works by elimination: the kind decides a set of wanted keys, each field takes its key out, and
// what is left at the end is missing. The fields may come in any order. On failure serial and out
// may be partly filled, so the caller must drop them.
bool ParseEntry(const std::string &line, std::string &serial, Saved &out, std::string &error) {
    const std::vector<std::string> fields = Split(line, ' ');
    if (fields.size() < 2) {
        error = "expected KIND SERIAL and settings";
        return false;
    }
    if (fields[0] == "lamp")
        out.kind = DeviceKind::Lamp;
    else if (fields[0] == "hub")
        out.kind = DeviceKind::Hub;
    else if (fields[0] == "sensor")
        out.kind = DeviceKind::Sensor;
    else {
        error = "unknown kind '" + Sanitize(fields[0]) + "'";
        return false;
    }
    serial = fields[1];
    if (!ValidSerial(serial)) {
        error = "malformed serial '" + Sanitize(serial) + "'";
        return false;
    }
    const auto &functions = FunctionsOf(out.kind);
    // Sized before the fields are read, because names are stored by function index and may arrive
    // in any order.
    out.names.assign(functions.size(), "");
    // Every key the kind needs, exactly once.
    std::set<std::string> wanted = {"name", "luminosity"};
    // Starts at 1 because function 0 is the module, whose name is under the plain key "name".
    for (size_t i = 1; i < functions.size(); ++i)
        wanted.insert(std::string(functions[i].id) + ".name");
    if (out.kind == DeviceKind::Lamp) wanted.insert({"colorLed1.powerOn", "colorLed2.powerOn"});
    for (size_t f = 2; f < fields.size(); ++f) {
        const size_t eq = fields[f].find('=');
        const std::string key = fields[f].substr(0, eq);
        // A repeated key ends here too, as its first appearance took it out of wanted. Without '='
        // the key is the whole field, so the test for npos must stay: a bare "name" would
        // otherwise be accepted.
        if (eq == std::string::npos || !wanted.count(key)) {
            error = "unexpected field '" + Sanitize(fields[f]) + "'";
            return false;
        }
        wanted.erase(key);
        const std::string value = fields[f].substr(eq + 1);
        if (key == "luminosity") {
            const auto v = ParseLuminosity(value);
            if (!v) {
                error = "luminosity '" + Sanitize(value) + "' is not 0 to 100";
                return false;
            }
            out.luminosity = *v;
        } else if (key.size() > 8 && key.compare(key.size() - 8, 8, ".powerOn") == 0) {
            const auto v = ParseHex6(value);
            if (!v) {
                error = key + " '" + Sanitize(value) + "' is not six hex digits";
                return false;
            }
            // The comparison serves as the index: false is 0 for colorLed1 and true is 1 for
            // colorLed2. No third key can get here, since wanted held only these two.
            out.powerOn[key == "colorLed2.powerOn"] = *v;
        } else {
            if (!ValidLogicalName(value)) {
                error = key + " '" + Sanitize(value) + "' is not a logical name";
                return false;
            }
            // Index 0 is right for "name"; any other key left at this point came from the function
            // ids, so the loop finds its index.
            size_t index = 0;
            if (key != "name")
                for (size_t i = 1; i < functions.size(); ++i)
                    if (key == std::string(functions[i].id) + ".name") index = i;
            out.names[index] = value;
        }
    }
    if (!wanted.empty()) {
        // The set is sorted, so the alphabetically first missing key is the one named.
        error = "missing field '" + *wanted.begin() + "'";
        return false;
    }
    return true;
}

// `exists` false: no file yet, nothing was ever saved.
bool ReadFile(const std::string &path, bool &exists, std::string &text, std::string &error) {
    exists = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing file is a success with exists still false, so a first run prints no warning.
        if (errno == ENOENT) return true;
        error = "cannot read it: " + Errno();
        return false;
    }
    exists = true;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        error = "cannot read it: " + Errno();
    else if (!S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
        // Clearing ok skips the read loop but still reaches the close below.
        ok = false;
    } else if (size_t(st.st_size) > kMaxFileSize) {
        error = "it is larger than " + std::to_string(kMaxFileSize) + " bytes";
        ok = false;
    }
    char buf[8192];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read it: " + Errno();
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            text.append(buf, size_t(n));
            // Checked again while reading, because the file may grow after fstat gave its size.
            if (text.size() > kMaxFileSize) {
                error = "it is larger than " + std::to_string(kMaxFileSize) + " bytes";
                ok = false;
            }
        }
    }
    close(fd);
    return ok;
}

// One bad line or a repeated serial fails the whole text, and entries may then hold the lines
// before it. Callers therefore pass a map of their own and use it only on success.
bool Parse(const std::string &text, std::map<std::string, Saved> &entries, std::string &error) {
    std::vector<std::string> lines = Split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back(); // the final newline
    if (lines.empty() || lines[0] != kHeader) {
        error = "line 1: expected \"" + std::string(kHeader) + "\"";
        return false;
    }
    for (size_t n = 1; n < lines.size(); ++n) {
        std::string serial;
        Saved saved;
        std::string why;
        if (!ParseEntry(lines[n], serial, saved, why)) {
            error = "line " + std::to_string(n + 1) + ": " + why;
            return false;
        }
        if (!entries.emplace(serial, saved).second) {
            error = "line " + std::to_string(n + 1) + ": " + serial + " appears twice";
            return false;
        }
    }
    return true;
}

// Must write the keys ParseEntry wants, separated by single spaces, or the next start finds the
// file corrupt. Needs names to hold an entry for each function of the kind. The map's order sorts
// the devices by serial, so equal settings give equal text.
std::string Compose(const std::map<std::string, Saved> &entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto &[serial, s] : entries) {
        const auto &functions = FunctionsOf(s.kind);
        text += std::string(KindName(s.kind)) + " " + serial + " name=" + s.names[0] +
                " luminosity=" + std::to_string(s.luminosity);
        for (size_t i = 1; i < functions.size(); ++i)
            text += " " + std::string(functions[i].id) + ".name=" + s.names[i];
        if (s.kind == DeviceKind::Lamp)
            text += " colorLed1.powerOn=" + Hex6(s.powerOn[0]) +
                    " colorLed2.powerOn=" + Hex6(s.powerOn[1]);
        text += "\n";
    }
    return text;
}

// The default file's directories are ours to create; a path given by the user is not.
bool MakeDirs(const std::string &dir) {
    if (dir.empty() || dir == "/" || dir == ".") return true;
    struct stat st;
    // Something that exists but is not a directory gives false, and nothing is replaced.
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeDirs(Dirname(dir))) return false;
    // The parent is made first, since mkdir creates one level only. EEXIST counts as success
    // because another process may have made the directory after the stat.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a temporary file, syncs it and renames it over the path, so a reader finds either the old
// text or the new one. A failure before the rename leaves the old file as it was.
bool WriteAtomically(const std::string &path, const std::string &text, std::string &error) {
    const std::string dir = Dirname(path);
    // The comparison is by value: a user's path equal to the default one gets its directories made
    // as well.
    if (path == defaultStateFile() && !MakeDirs(dir)) {
        error = "cannot create " + dir + ": " + Errno();
        return false;
    }
    // The temporary file sits in the same directory because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    // mkostemp puts the chosen name into its argument, so it needs a writable buffer ending in a
    // null; the name is copied back into temp below.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file next to it: " + Errno();
        return false;
    }
    temp = name.data();
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // write may take only part of the text, so done moves on by what was taken and the loop
        // goes round again.
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    ok = ok && fsync(fd) == 0;
    if (!ok) error = "cannot write " + temp + ": " + Errno();
    // close can report a write error late; an earlier error keeps its own message.
    if (close(fd) != 0 && ok) {
        error = "cannot write " + temp + ": " + Errno();
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to it: " + Errno();
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here does not fail the save, as the new file is already in place.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

} // namespace

// Takes effect at the next StateConfigure; the path in use stays until then.
void StateOverride(const std::string &path) {
    St().override = path;
}

std::string StatePath() {
    return St().path;
}

void StateReset() {
    State &s = St();
    s.override.reset();
    s.path.clear();
    s.entries.clear();
}

// The override wins over ZAPI_SIM_STATE, which wins over the default, and only a program run gets
// the default. Old entries go first, so a failed load leaves none from an earlier file.
void StateConfigure(bool programRun) {
    State &s = St();
    s.entries.clear();
    if (s.override) {
        s.path = *s.override;
    } else if (const char *env = std::getenv("ZAPI_SIM_STATE")) {
        // "none" and an empty value both give an empty path, which turns saving off.
        s.path = std::string(env) == "none" ? "" : env;
    } else {
        s.path = programRun ? defaultStateFile() : "";
    }
    if (s.path.empty()) return;
    std::string text, error;
    std::map<std::string, Saved> entries;
    bool exists = false;
    if (!ReadFile(s.path, exists, text, error)) {
        std::fprintf(stderr,
                     "zapi: cannot use the saved lamp settings in %s (%s); the lamps start "
                     "from factory settings\n",
                     s.path.c_str(), error.c_str());
        return;
    }
    if (!exists) return;
    if (!Parse(text, entries, error)) {
        std::fprintf(stderr,
                     "zapi: the saved lamp settings in %s are corrupt (%s); the lamps start "
                     "from factory settings, and the file is replaced at the next save\n",
                     s.path.c_str(), error.c_str());
        return;
    }
    // Reached only when the whole file parsed, so settings are loaded completely or not at all.
    s.entries = std::move(entries);
}

// Returns false and leaves the device untouched when its serial is unknown or was saved under
// another kind.
bool StateApply(SimDevice &device) {
    const State &s = St();
    auto it = s.entries.find(device.serial);
    if (it == s.entries.end() || it->second.kind != device.kind) return false;
    device.savedNames = it->second.names;
    device.savedLuminosity = it->second.luminosity;
    if (device.kind == DeviceKind::Lamp)
        for (int i = 0; i < 2; ++i)
            device.led[i].savedPowerOn = it->second.powerOn[i];
    return true;
}

void StateRecord(const SimDevice &device) {
    State &s = St();
    if (s.path.empty()) return;
    // Adds the device or overwrites its entry. Entries of devices not on the bus stay in the map,
    // so rewriting the whole file keeps their settings.
    Saved &saved = s.entries[device.serial];
    saved.kind = device.kind;
    saved.names = device.savedNames;
    saved.luminosity = device.savedLuminosity;
    for (int i = 0; i < 2; ++i)
        saved.powerOn[i] = device.kind == DeviceKind::Lamp ? device.led[i].savedPowerOn : 0;
    std::string error;
    // After a failed write the entry stays in memory, so the next successful save includes it.
    if (!WriteAtomically(s.path, Compose(s.entries), error))
        std::fprintf(stderr, "zapi: cannot save the lamp settings to %s: %s\n", s.path.c_str(),
                     error.c_str());
}

} // namespace zapisim::detail

namespace zapisim {

// Relative paths in either variable are passed over. With HOME=/home/u and no XDG_STATE_HOME the
// result is /home/u/.local/state/glimberry/lamps. Without an absolute home it is empty, and
// StateConfigure then saves nothing.
std::string defaultStateFile() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/glimberry/lamps";
    std::string home;
    if (const char *env = std::getenv("HOME"); env != nullptr && env[0] == '/')
        home = env;
    else if (const passwd *pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    if (home.empty() || home[0] != '/') return "";
    return home + "/.local/state/glimberry/lamps";
}

void setStateFile(const std::string &path) {
    detail::StateOverride(path);
}

std::string stateFilePath() {
    return detail::StatePath();
}

// Leaves the shared state alone. The result is the normal form of the text: devices sorted by
// serial, fields in Compose's order, and a luminosity of "007" written as "7".
std::optional<std::string> parseStateText(const std::string &text, std::string &error) {
    std::map<std::string, detail::Saved> entries;
    if (!detail::Parse(text, entries, error)) return std::nullopt;
    return detail::Compose(entries);
}

} // namespace zapisim
