// Saved device settings across restarts, as a real lamp keeps them in its own memory: which
// file a program uses, what it read there, what it saved itself, and when it writes. The
// file's text is state_format.h's, its handling on disk state_file.h's.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "bus.h"
#include "parts.h"
#include "state_file.h"

namespace zapisim::detail {

namespace {

// A lamp's colours are written at most this often while a program runs, and when it ends.
constexpr uint64_t kKeepColoursEveryMs = kKeptColoursEveryMs;

struct RunState {
    std::optional<std::string> override;
    std::string path;
    StateEntries entries;
    std::set<std::string> owned; // serials saved since zapiInitAPI: their version is ours
    // Lamps whose colours changed since the last write: what they show now, nullopt for
    // one unplugged (it shows nothing any more). Written by the next write, whichever it is.
    std::map<std::string, std::optional<LitColours>> lit;
    uint64_t lastWrite = 0;     // bus clock
    bool lastWriteGood = false; // the last write of this run went well
    // Why a program run has no place for the file at all ("" when it has one, or needs none).
    std::string noPlace;
    bool colourFailureSaid = false; // quiet until a write succeeds again
    bool flushAtExit = false;       // registered with atexit
    pid_t owner = 0;                // the process that read the file (not a child forked from it)
};

RunState &ThisRun() {
    static RunState state;
    return state;
}

// What is on disk now, with this process's own entries in it, written back.
bool Save(RunState &s, std::string &error) {
    const auto merge = [&s](StateEntries &merged) {
        for (const std::string &serial : s.owned) {
            // Our settings; the colours stay as the disk has them unless ours changed.
            const StateEntry &ours = s.entries.at(serial);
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
    };
    // The default file's directories are ours to create; a path given by the user is not.
    if (!RewriteStateFile(s.path, s.path == defaultStateFile(), merge, s.entries, error)) {
        s.lastWriteGood = false;
        return false;
    }
    s.lastWriteGood = true;
    s.lit.clear();
    s.lastWrite = Bus::Get().Now();
    s.colourFailureSaid = false;
    return true;
}

// Writes the colours that changed since the last write; says the first failure of a row.
void KeepColours(RunState &s) {
    std::string error;
    if (Save(s, error) || s.colourFailureSaid) return;
    s.colourFailureSaid = true;
    std::fprintf(stderr, "zapi: cannot keep the lamps' colours in %s: %s\n",
                 QuotePath(s.path).c_str(), error.c_str());
}

void FlushAtExit() {
    RunState &s = ThisRun();
    if (!s.path.empty() && !s.lit.empty() && s.owner == getpid()) KeepColours(s);
}

} // namespace

void StateReset() {
    RunState &s = ThisRun();
    s.override.reset();
    s.path.clear();
    s.entries.clear();
    s.owned.clear();
    s.lit.clear();
    s.colourFailureSaid = false;
    s.lastWriteGood = false;
    s.noPlace.clear();
}

void StateConfigure(bool programRun) {
    RunState &s = ThisRun();
    s.entries.clear();
    s.owned.clear();
    s.lit.clear();
    s.colourFailureSaid = false;
    s.lastWrite = Bus::Get().Now();
    s.lastWriteGood = false;
    s.noPlace.clear();
    s.owner = getpid();
    if (s.override) {
        s.path = *s.override;
    } else if (const char *env = std::getenv("ZAPI_SIM_STATE")) {
        s.path = std::string(env) == "none" ? "" : env;
        if (env[0] == '\0')
            std::fprintf(stderr, "zapi: ZAPI_SIM_STATE is empty: saved settings are off\n");
    } else {
        s.path = programRun ? defaultStateFile() : "";
        // A program run keeps what it saves; with no home to keep it in, nothing is kept.
        if (programRun && s.path.empty())
            s.noPlace = "neither XDG_STATE_HOME nor HOME names a directory, and this user has "
                        "no home in the user database";
    }
    if (s.path.empty()) return;
    // Registered once the state exists, so that it runs before the state is destroyed.
    if (!s.flushAtExit) s.flushAtExit = std::atexit(FlushAtExit) == 0;
    Reading r = ReadStateFile(s.path);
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
    const RunState &s = ThisRun();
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
    const RunState &s = ThisRun();
    auto it = s.entries.find(serial);
    if (kind != DeviceKind::Lamp || it == s.entries.end() || it->second.kind != kind)
        return std::nullopt;
    return it->second.lit;
}

void StateLit(const SimDevice &device) {
    RunState &s = ThisRun();
    if (s.path.empty() || device.kind != DeviceKind::Lamp) return;
    if (device.plugged)
        s.lit[device.serial] = LitColours{device.led[0].hsl, device.led[1].hsl};
    else
        s.lit[device.serial] = std::nullopt;
}

void StateServe() {
    RunState &s = ThisRun();
    if (s.path.empty() || s.lit.empty()) return;
    const uint64_t now = Bus::Get().Now();
    if (now >= s.lastWrite && now - s.lastWrite < kKeepColoursEveryMs) return;
    KeepColours(s);
    s.lastWrite = now; // also after a failure: the next try waits its turn
}

bool StateKeepLit(const SimDevice &device, std::string &error) {
    RunState &s = ThisRun();
    if (s.path.empty()) {
        if (s.noPlace.empty()) return true; // nothing is to be kept
        error = "cannot keep the colour: nowhere to keep it (" + s.noPlace + ")";
        return false;
    }
    const auto found = s.lit.find(device.serial);
    const std::optional<std::optional<LitColours>> before =
        found == s.lit.end() ? std::nullopt : std::optional(found->second);
    StateLit(device);
    // A write that went well a short while ago shows the place keeps colours: this one waits
    // for the next write. Else it is written now, so that a failure is known at the set.
    const uint64_t now = Bus::Get().Now();
    if (s.lastWriteGood && now >= s.lastWrite && now - s.lastWrite < kKeepColoursEveryMs)
        return true;
    std::string why;
    if (Save(s, why)) return true;
    s.lastWrite = now;
    if (before)
        s.lit[device.serial] = *before;
    else
        s.lit.erase(device.serial);
    error = "cannot keep the colour in " + QuotePath(s.path) + ": " + why;
    return false;
}

bool StateRecord(const SimDevice &device, std::string &error) {
    RunState &s = ThisRun();
    if (s.path.empty()) {
        if (s.noPlace.empty()) return true; // the device's own memory is all there is
        error = "cannot save the lamp settings: nowhere to keep them (" + s.noPlace + ")";
        std::fprintf(stderr, "zapi: %s\n", error.c_str());
        return false;
    }
    // A save that fails leaves no trace here either: no later save writes what it held.
    const auto found = s.entries.find(device.serial);
    const std::optional<StateEntry> before =
        found == s.entries.end() ? std::nullopt : std::optional<StateEntry>(found->second);
    const bool ownedBefore = s.owned.count(device.serial) > 0;
    StateEntry &saved = s.entries[device.serial];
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
    detail::ThisRun().override = path;
}

std::string stateFilePath() {
    return detail::ThisRun().path;
}

std::optional<std::string> parseStateText(const std::string &text, std::string &error) {
    detail::StateEntries entries;
    if (!detail::ParseStateEntries(text, entries, error)) return std::nullopt;
    return detail::ComposeStateEntries(entries);
}

} // namespace zapisim
