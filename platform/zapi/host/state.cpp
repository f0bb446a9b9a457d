// Saved device settings across restarts, as a real lamp keeps them in its own memory.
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
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "bus.h"
#include "fd.h"
#include "parts.h"

namespace zapisim::detail {

namespace {

constexpr const char *kHeader = "glimberry-zapi-state 1";
constexpr size_t kMaxFileSize = kMaxStateFileSize;
// Quoted in messages: a path may be long, a field of a corrupt file anything.
constexpr size_t kQuotedPath = 200, kQuotedText = 40;
// Another program holds the lock only for the few milliseconds it merges and writes; a save
// runs on a UI thread, which waits no longer than this.
constexpr auto kLockWait = std::chrono::milliseconds(200);
// A temporary file is FILE.tmp-XXXXXX, made and renamed under the lock only: any found by the
// holder of the lock was left by a writer that died.
constexpr const char *kTempInfix = ".tmp-";
constexpr size_t kTempRandom = 6;

// A lamp's colours are written at most this often while a program runs, and when it ends.
constexpr uint64_t kKeepColoursEveryMs = kKeptColoursEveryMs;

struct Saved {
    DeviceKind kind = DeviceKind::Lamp;
    bool settings = true;           // the group below is there
    std::vector<std::string> names; // as SimDevice::savedNames
    int32_t luminosity = 50;
    int32_t powerOn[2] = {0, 0};
    std::optional<LitColours> lit; // lamps
};

struct State {
    std::optional<std::string> override;
    std::string path;
    std::map<std::string, Saved> entries;
    std::set<std::string> owned; // serials saved since zapiInitAPI: their version is ours
    // Lamps whose colours changed since the last write: what they show now, nullopt for
    // one unplugged (it shows nothing any more). Written by the next write, whichever it is.
    std::map<std::string, std::optional<LitColours>> lit;
    uint64_t lastWrite = 0;         // bus clock
    bool colourFailureSaid = false; // quiet until a write succeeds again
    bool flushAtExit = false;       // registered with atexit
    pid_t owner = 0;                // the process that read the file (not a child forked from it)
};

State &St() {
    static State state;
    return state;
}

std::string Errno() {
    return std::strerror(errno);
}

// Length of the UTF-8 sequence at `i` when it is a printable character (no C1 control, no
// overlong form, no surrogate); 0 otherwise.
size_t PrintableUtf8(const std::string &text, size_t i) {
    const auto at = [&](size_t k) { return k < text.size() ? (unsigned char)text[k] : 0u; };
    const unsigned c = at(i), c1 = at(i + 1);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        if (c == 0xC2) low = 0xA0;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (c1 < low || c1 > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

// A text quoted on stderr: at most about `max` bytes, with every byte a terminal would act on
// escaped as \xNN (and the backslash doubled), so that what is shown is what is there.
std::string Printable(const std::string &text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        std::string piece;
        if (c == '\\') {
            piece = "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            piece = char(c);
        } else if ((length = PrintableUtf8(text, i)) > 0) {
            piece = text.substr(i, length);
        } else {
            length = 1;
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            piece = hex;
        }
        if (out.size() + piece.size() > max) return out + "...";
        out += piece;
        i += length;
    }
    return out;
}

std::string QuotePath(const std::string &path) {
    return Printable(path, kQuotedPath);
}

std::string Dirname(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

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
        error = "unknown kind '" + Printable(fields[0], kQuotedText) + "'";
        return false;
    }
    serial = fields[1];
    if (!ValidSerial(serial)) {
        error = "malformed serial '" + Printable(serial, kQuotedText) + "'";
        return false;
    }
    const auto &functions = FunctionsOf(out.kind);
    out.names.assign(functions.size(), "");
    // Each group's keys exactly once, or none of them.
    std::set<std::string> settings = {"name", "luminosity"}, colours;
    for (size_t i = 1; i < functions.size(); ++i)
        settings.insert(std::string(functions[i].id) + ".name");
    if (out.kind == DeviceKind::Lamp) {
        settings.insert({"colorLed1.powerOn", "colorLed2.powerOn"});
        colours = {"colorLed1.hslColor", "colorLed2.hslColor"};
    }
    const size_t settingsKeys = settings.size(), colourKeys = colours.size();
    LitColours lit{};
    for (size_t f = 2; f < fields.size(); ++f) {
        const size_t eq = fields[f].find('=');
        const std::string key = fields[f].substr(0, eq);
        if (eq == std::string::npos || (settings.erase(key) == 0 && colours.erase(key) == 0)) {
            error = "unexpected field '" + Printable(fields[f], kQuotedText) + "'";
            return false;
        }
        const std::string value = fields[f].substr(eq + 1);
        if (key == "colorLed1.hslColor" || key == "colorLed2.hslColor") {
            const auto v = ParseHex6(value);
            if (!v) {
                error = key + " '" + Printable(value, kQuotedText) + "' is not six hex digits";
                return false;
            }
            lit[key == "colorLed2.hslColor"] = *v;
        } else if (key == "luminosity") {
            const auto v = ParseLuminosity(value);
            if (!v) {
                error = "luminosity '" + Printable(value, kQuotedText) + "' is not 0 to 100";
                return false;
            }
            out.luminosity = *v;
        } else if (key.size() > 8 && key.compare(key.size() - 8, 8, ".powerOn") == 0) {
            const auto v = ParseHex6(value);
            if (!v) {
                error = key + " '" + Printable(value, kQuotedText) + "' is not six hex digits";
                return false;
            }
            out.powerOn[key == "colorLed2.powerOn"] = *v;
        } else {
            if (!ValidLogicalName(value)) {
                error = key + " '" + Printable(value, kQuotedText) + "' is not a logical name";
                return false;
            }
            size_t index = 0;
            if (key != "name")
                for (size_t i = 1; i < functions.size(); ++i)
                    if (key == std::string(functions[i].id) + ".name") index = i;
            out.names[index] = value;
        }
    }
    out.settings = settings.size() < settingsKeys;
    const bool hasColours = colours.size() < colourKeys;
    for (const std::set<std::string> *missing : {&settings, &colours}) {
        const bool wanted = missing == &settings ? out.settings || !hasColours : hasColours;
        if (wanted && !missing->empty()) {
            error = "missing field '" + *missing->begin() + "'";
            return false;
        }
    }
    if (hasColours) out.lit = lit;
    return true;
}

enum class Disk {
    Missing,    // nothing saved yet
    Sound,      // read and parsed
    Corrupt,    // these three are moved aside before a save replaces them
    Unreadable, //
    TooLarge,   //
    Special,    // not a regular file: neither read nor replaced
    NoPlace,    // a folder on the way is no directory: no file can be there
};

struct Reading {
    Disk disk = Disk::Missing;
    std::string why; // for all but Missing and Sound
    std::map<std::string, Saved> entries;
};

std::string TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

bool Parse(const std::string &text, std::map<std::string, Saved> &entries, std::string &error);

std::string Dirname(const std::string &path);

// The folder on the way to `path` that exists but is no directory, with what it is instead.
std::optional<std::string> NotADirectoryOnTheWay(const std::string &path) {
    for (std::string dir = Dirname(path); dir != "/" && dir != ".";) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return std::nullopt;
            return QuotePath(dir) + " is " + TypeOf(st.st_mode) + ", not a directory";
        }
        if (dir == Dirname(dir)) break;
        dir = Dirname(dir);
    }
    return std::nullopt;
}

// Never blocks: a FIFO or device is refused before it is opened, and the open cannot wait
// for one planted in between.
Reading ReadState(const std::string &path) {
    Reading r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return r;
        if (errno == ENOTDIR)
            if (const auto why = NotADirectoryOnTheWay(path)) return {Disk::NoPlace, *why, {}};
        return {Disk::Unreadable, "cannot read it: " + Errno(), {}};
    }
    if (!S_ISREG(st.st_mode))
        return {Disk::Special, "it is " + TypeOf(st.st_mode) + ", not a regular file", {}};
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return r;
        if (errno == ELOOP) return {Disk::Special, "it is a symbolic link, not a regular file", {}};
        return {Disk::Unreadable, "cannot read it: " + Errno(), {}};
    }
    std::string text;
    r.disk = Disk::Sound;
    if (fstat(fd.Get(), &st) != 0) {
        r = {Disk::Unreadable, "cannot read it: " + Errno(), {}};
    } else if (!S_ISREG(st.st_mode)) {
        r = {Disk::Special, "it is " + TypeOf(st.st_mode) + ", not a regular file", {}};
    } else if (size_t(st.st_size) > kMaxFileSize) {
        r = {Disk::TooLarge, "it is larger than " + std::to_string(kMaxFileSize) + " bytes", {}};
    }
    char buf[8192];
    while (r.disk == Disk::Sound) {
        const ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = {Disk::Unreadable, "cannot read it: " + Errno(), {}};
        } else if (n == 0) {
            break;
        } else {
            text.append(buf, size_t(n));
            if (text.size() > kMaxFileSize)
                r = {Disk::TooLarge,
                     "it is larger than " + std::to_string(kMaxFileSize) + " bytes",
                     {}};
        }
    }
    if (r.disk == Disk::Sound && !Parse(text, r.entries, r.why)) {
        r.disk = Disk::Corrupt;
        r.entries.clear();
    }
    return r;
}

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

std::string Compose(const std::map<std::string, Saved> &entries) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto &[serial, s] : entries) {
        const auto &functions = FunctionsOf(s.kind);
        text += std::string(KindName(s.kind)) + " " + serial;
        if (s.settings) {
            text += " name=" + s.names[0] + " luminosity=" + std::to_string(s.luminosity);
            for (size_t i = 1; i < functions.size(); ++i)
                text += " " + std::string(functions[i].id) + ".name=" + s.names[i];
            if (s.kind == DeviceKind::Lamp)
                text += " colorLed1.powerOn=" + Hex6(s.powerOn[0]) +
                        " colorLed2.powerOn=" + Hex6(s.powerOn[1]);
        }
        if (s.lit)
            text += " colorLed1.hslColor=" + Hex6((*s.lit)[0]) +
                    " colorLed2.hslColor=" + Hex6((*s.lit)[1]);
        text += "\n";
    }
    return text;
}

// The default file's directories are ours to create; a path given by the user is not.
bool MakeDirs(const std::string &dir) {
    if (dir.empty() || dir == "/" || dir == ".") return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeDirs(Dirname(dir))) return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAtomically(const std::string &path, const std::string &text, std::string &error) {
    const std::string dir = Dirname(path);
    std::string temp = path + kTempInfix + std::string(kTempRandom, 'X');
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot create a file next to it: " + Errno();
        return false;
    }
    temp = name.data();
    bool ok = fchmod(fd.Get(), 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    ok = ok && fsync(fd.Get()) == 0;
    if (!ok) error = "cannot write " + QuotePath(temp) + ": " + Errno();
    if (!fd.Close() && ok) {
        error = "cannot write " + QuotePath(temp) + ": " + Errno();
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + QuotePath(temp) + " to it: " + Errno();
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    if (const Fd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory)
        fsync(directory.Get());
    return true;
}

// An advisory lock on FILE.lock, held for one read-merge-write. Its own file because the
// state file is replaced at every save: a lock on the replaced one would exclude nobody.
class SaveLock {
public:
    bool Take(const std::string &path, std::string &error) {
        fd_.Reset(open(path.c_str(),
                       O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600));
        if (!fd_) {
            error = "cannot open its lock file " + QuotePath(path) + ": " + Errno();
            return false;
        }
        struct stat st;
        if (fstat(fd_.Get(), &st) != 0) {
            error = "cannot open its lock file " + QuotePath(path) + ": " + Errno();
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "its lock file " + QuotePath(path) + " is " + TypeOf(st.st_mode) +
                    ", not a regular file";
            return false;
        }
        if (st.st_uid != geteuid()) {
            error = "its lock file " + QuotePath(path) + " belongs to another user";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            if (flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                error = "cannot lock " + QuotePath(path) + ": " + Errno();
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error = "another program has held its lock file " + QuotePath(path) +
                        " for more than " + std::to_string(kLockWait.count()) + " ms";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    Fd fd_;
};

// Under the lock: the temporary files of writers that died while they held it. Only names
// of that form, and only this user's regular files of mode 0600 as they are made; never a
// link followed.
void RemoveDeadTemporaries(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
    DIR *dir = opendir(Dirname(path).c_str());
    if (dir == nullptr) return;
    const auto random = [](const std::string &tail) {
        return tail.size() == kTempRandom && std::all_of(tail.begin(), tail.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9');
               });
    };
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || !random(name.substr(prefix.size())))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

// Gives the file at `path` a name of its own beside it, never over an existing one.
bool MoveAside(const std::string &path, const Reading &r, std::string &error) {
    const char *label = r.disk == Disk::Corrupt    ? "corrupt"
                        : r.disk == Disk::TooLarge ? "too-large"
                                                   : "unreadable";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + "." + label + "-" + stamp;
    std::string why;
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        int done = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a second link cannot replace anything either.
            done = link(path.c_str(), aside.c_str());
            if (done == 0 && unlink(path.c_str()) != 0 && errno != ENOENT) {
                const int saved = errno;
                unlink(aside.c_str());
                errno = saved;
                done = -1;
            }
        }
        if (done == 0) {
            std::fprintf(stderr,
                         "zapi: the saved lamp settings in %s %s (%s); moved the file "
                         "aside to %s\n",
                         QuotePath(path).c_str(),
                         r.disk == Disk::Corrupt ? "are corrupt" : "cannot be used", r.why.c_str(),
                         QuotePath(aside).c_str());
            return true;
        }
        if (errno != EEXIST) {
            why = Errno();
            break;
        }
        why = "every name for it is taken";
    }
    error = r.why + ", and it cannot be moved aside (" + why + "); it is left as it is";
    return false;
}

// Under the lock: what is on disk now, with this process's own entries in it, written back.
bool Save(State &s, std::string &error) {
    const std::string dir = Dirname(s.path);
    if (s.path == defaultStateFile() && !MakeDirs(dir)) {
        error = "cannot create " + QuotePath(dir) + ": " + Errno();
        return false;
    }
    SaveLock lock;
    if (!lock.Take(s.path + ".lock", error)) return false;
    RemoveDeadTemporaries(s.path);
    Reading disk = ReadState(s.path);
    switch (disk.disk) {
    case Disk::Special:
        error = disk.why + "; it is left as it is";
        return false;
    case Disk::NoPlace:
        error = disk.why;
        return false;
    case Disk::Corrupt:
    case Disk::Unreadable:
    case Disk::TooLarge:
        if (!MoveAside(s.path, disk, error)) return false;
        break;
    case Disk::Missing:
    case Disk::Sound:
        break;
    }
    std::map<std::string, Saved> merged = std::move(disk.entries);
    for (const std::string &serial : s.owned) {
        // Our settings; the colours stay as the disk has them unless ours changed.
        const Saved &ours = s.entries.at(serial);
        auto [it, added] = merged.try_emplace(serial, ours);
        const std::optional<LitColours> lit =
            !added && it->second.kind == ours.kind ? it->second.lit : std::nullopt;
        it->second = ours;
        it->second.lit = lit;
    }
    for (const auto &[serial, lit] : s.lit) {
        auto [it, added] = merged.try_emplace(serial);
        if (added) it->second.settings = false; // a lamp never saved: its colours alone
        if (it->second.kind != DeviceKind::Lamp) continue;
        it->second.lit = lit;
        if (!it->second.settings && !lit) merged.erase(it);
    }
    const std::string text = Compose(merged);
    if (text.size() > kMaxFileSize) {
        error = "the settings would take " + std::to_string(text.size()) + " bytes, more than " +
                "the " + std::to_string(kMaxFileSize) + " a start reads; the file is left as it is";
        return false;
    }
    if (!WriteAtomically(s.path, text, error)) return false;
    s.entries = std::move(merged);
    s.lit.clear();
    s.lastWrite = Bus::Get().Now();
    s.colourFailureSaid = false;
    return true;
}

// Writes the colours that changed since the last write; says the first failure of a row.
void KeepColours(State &s) {
    std::string error;
    if (Save(s, error) || s.colourFailureSaid) return;
    s.colourFailureSaid = true;
    std::fprintf(stderr, "zapi: cannot keep the lamps' colours in %s: %s\n",
                 QuotePath(s.path).c_str(), error.c_str());
}

void FlushAtExit() {
    State &s = St();
    if (!s.path.empty() && !s.lit.empty() && s.owner == getpid()) KeepColours(s);
}

} // namespace

void StateReset() {
    State &s = St();
    s.override.reset();
    s.path.clear();
    s.entries.clear();
    s.owned.clear();
    s.lit.clear();
    s.colourFailureSaid = false;
}

void StateConfigure(bool programRun) {
    State &s = St();
    s.entries.clear();
    s.owned.clear();
    s.lit.clear();
    s.colourFailureSaid = false;
    s.lastWrite = Bus::Get().Now();
    s.owner = getpid();
    if (s.override) {
        s.path = *s.override;
    } else if (const char *env = std::getenv("ZAPI_SIM_STATE")) {
        s.path = std::string(env) == "none" ? "" : env;
        if (env[0] == '\0')
            std::fprintf(stderr, "zapi: ZAPI_SIM_STATE is empty: saved settings are off\n");
    } else {
        s.path = programRun ? defaultStateFile() : "";
    }
    if (s.path.empty()) return;
    // Registered once the state exists, so that it runs before the state is destroyed.
    if (!s.flushAtExit) s.flushAtExit = std::atexit(FlushAtExit) == 0;
    Reading r = ReadState(s.path);
    const std::string path = QuotePath(s.path);
    switch (r.disk) {
    case Disk::Missing:
        break;
    case Disk::Sound:
        s.entries = std::move(r.entries);
        break;
    case Disk::Corrupt:
        std::fprintf(stderr,
                     "zapi: the saved lamp settings in %s are corrupt (%s); the lamps start "
                     "from factory settings, and the file is moved aside at the next save\n",
                     path.c_str(), r.why.c_str());
        break;
    case Disk::Unreadable:
    case Disk::TooLarge:
        std::fprintf(stderr,
                     "zapi: cannot use the saved lamp settings in %s (%s); the lamps start "
                     "from factory settings, and the file is moved aside at the next save\n",
                     path.c_str(), r.why.c_str());
        break;
    case Disk::Special:
        std::fprintf(stderr,
                     "zapi: cannot use the saved lamp settings in %s (%s); the lamps start "
                     "from factory settings, and no save replaces it\n",
                     path.c_str(), r.why.c_str());
        break;
    case Disk::NoPlace:
        std::fprintf(stderr,
                     "zapi: no saved lamp settings can be kept in %s: %s; the lamps start from "
                     "factory settings, and saving is off (every save fails) until it is one\n",
                     path.c_str(), r.why.c_str());
        break;
    }
}

std::optional<SavedSettings> StateFor(const std::string &serial, DeviceKind kind) {
    const State &s = St();
    auto it = s.entries.find(serial);
    if (it == s.entries.end() || it->second.kind != kind || !it->second.settings)
        return std::nullopt;
    SavedSettings saved;
    saved.names = it->second.names;
    saved.luminosity = it->second.luminosity;
    if (kind == DeviceKind::Lamp)
        for (int i = 0; i < 2; ++i)
            saved.powerOn[i] = it->second.powerOn[i];
    return saved;
}

std::optional<LitColours> StateKeptColours(const std::string &serial, DeviceKind kind) {
    const State &s = St();
    auto it = s.entries.find(serial);
    if (kind != DeviceKind::Lamp || it == s.entries.end() || it->second.kind != kind)
        return std::nullopt;
    return it->second.lit;
}

void StateLit(const SimDevice &device) {
    State &s = St();
    if (s.path.empty() || device.kind != DeviceKind::Lamp) return;
    if (device.plugged)
        s.lit[device.serial] = LitColours{device.led[0].hsl, device.led[1].hsl};
    else
        s.lit[device.serial] = std::nullopt;
}

void StateServe() {
    State &s = St();
    if (s.path.empty() || s.lit.empty()) return;
    const uint64_t now = Bus::Get().Now();
    if (now >= s.lastWrite && now - s.lastWrite < kKeepColoursEveryMs) return;
    KeepColours(s);
    s.lastWrite = now; // also after a failure: the next try waits its turn
}

bool StateRecord(const SimDevice &device, std::string &error) {
    State &s = St();
    if (s.path.empty()) return true; // the device's own memory is all there is
    // A save that fails leaves no trace here either: no later save writes what it held.
    const auto found = s.entries.find(device.serial);
    const std::optional<Saved> before =
        found == s.entries.end() ? std::nullopt : std::optional<Saved>(found->second);
    const bool ownedBefore = s.owned.count(device.serial) > 0;
    Saved &saved = s.entries[device.serial];
    if (saved.kind != device.kind) saved.lit.reset();
    saved.kind = device.kind;
    saved.settings = true;
    saved.names = device.savedNames;
    saved.luminosity = device.savedLuminosity;
    for (int i = 0; i < 2; ++i)
        saved.powerOn[i] = device.kind == DeviceKind::Lamp ? device.led[i].savedPowerOn : 0;
    s.owned.insert(device.serial);
    std::string why;
    if (Save(s, why)) return true;
    if (before)
        s.entries[device.serial] = *before;
    else
        s.entries.erase(device.serial);
    if (!ownedBefore) s.owned.erase(device.serial);
    error = "cannot save the lamp settings to " + QuotePath(s.path) + ": " + why;
    std::fprintf(stderr, "zapi: %s\n", error.c_str());
    return false;
}

} // namespace zapisim::detail

namespace zapisim {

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
    detail::St().override = path;
}

std::string stateFilePath() {
    return detail::St().path;
}

std::optional<std::string> parseStateText(const std::string &text, std::string &error) {
    std::map<std::string, detail::Saved> entries;
    if (!detail::Parse(text, entries, error)) return std::nullopt;
    return detail::Compose(entries);
}

} // namespace zapisim
