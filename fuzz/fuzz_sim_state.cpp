// Any bytes as the saved lamp settings file. The reading is strict: a file is either sound,
// and then the text the next save writes for it reads back to itself, or corrupt with a
// reason naming the line. A sound file also goes the whole way: written where zapiInitAPI
// reads it, on a bus of the devices it lists, whose lamps must start with what it holds (in
// the colours kept for them), and a save that changes nothing must write back exactly that
// text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

namespace {

// The whole way costs a few file operations; enough lines to cover many devices.
constexpr size_t kMaxDevicesOnBus = 16;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::string directory, file;

void Cleanup() {
    zapisim::reset();
    unlink(file.c_str());
    unlink((file + ".lock").c_str()); // saves leave their lock file
    rmdir(directory.c_str());
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (size_t b = 0;;) {
        const size_t e = text.find(separator, b);
        parts.emplace_back(text.substr(b, e == std::string_view::npos ? e : e - b));
        if (e == std::string_view::npos) return parts;
        b = e + 1;
    }
}

void WriteFile(const std::string &path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    Check(write(fd, text.data(), text.size()) == ssize_t(text.size()));
    close(fd);
}

std::string ReadFile(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0);
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(fd);
    return text;
}

// One entry of a file in the form a save writes: KIND SERIAL key=value ...
struct Entry {
    zapisim::DeviceKind kind;
    std::string serial;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> Find(const std::string &key) const {
        for (const auto &[k, v] : fields)
            if (k == key) return v;
        return std::nullopt;
    }
    std::string Value(const std::string &key) const {
        const std::optional<std::string> value = Find(key);
        Check(value.has_value());
        return value.value_or("");
    }
    bool Saved() const { return Find("name").has_value(); }
};

int32_t Hex(const std::string &text) {
    return int32_t(std::strtol(text.c_str(), nullptr, 16));
}

Entry ParseCanonicalLine(const std::string &line) {
    const std::vector<std::string> words = Split(line, ' ');
    Check(words.size() >= 4);
    Entry entry;
    const std::optional<zapisim::DeviceKind> kind = zapisim::kindNamed(words[0]);
    Check(kind.has_value());
    entry.kind = *kind;
    entry.serial = words[1];
    Check(zapisim::validSerial(entry.serial));
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        Check(eq != std::string::npos);
        entry.fields.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    return entry;
}

std::string Request(const std::string &serial, const std::string &path) {
    zapiRequestHandle handle{};
    Check(zapiRequestOpen(&handle, serial.c_str(), nullptr) == ZAPI_SUCCESS);
    const std::string text = "GET " + path + " HTTP/1.1\r\n\r\n";
    Check(zapiRequestWrite(&handle, text.data(), int32_t(text.size()), nullptr) == ZAPI_SUCCESS);
    std::string answer;
    char buf[ZAPI_READ_MAX];
    while (zapiRequestEOF(&handle, nullptr) == 0) {
        const int32_t n = zapiRequestReadNonBlock(&handle, buf, ZAPI_READ_MAX, nullptr);
        Check(n >= 0);
        answer.append(buf, size_t(n));
    }
    zapiRequestClose(&handle);
    return answer;
}

// The sound file read at start-up, its lamps' saved settings in place, and a save of what is
// there already written back unchanged.
void CheckWholeWay(std::string_view text, const std::string &canonical,
                   const std::vector<Entry> &entries) {
    zapisim::reset();
    std::vector<zapisim::DeviceSpec> bus;
    for (const Entry &e : entries)
        bus.push_back({e.kind, e.serial, "", ""});
    std::string error;
    Check(zapisim::setBus(bus, error));
    zapisim::useManualClock(1000);
    WriteFile(file, text);
    zapisim::setStateFile(file);
    Check(zapiInitAPI(0, nullptr) == ZAPI_SUCCESS);
    Check(zapisim::stateFilePath() == file);
    for (const Entry &e : entries) {
        const auto lamp = zapisim::lampState(e.serial);
        Check(lamp.has_value() == (e.kind == zapisim::DeviceKind::Lamp));
        if (!lamp) continue;
        for (int i = 0; i < 2; ++i) {
            const std::string led = "colorLed" + std::to_string(i + 1);
            // Left lit by an earlier program: in those colours.
            if (const auto hsl = e.Find(led + ".hslColor"))
                Check(lamp->led[i].hslColor == Hex(*hsl));
            if (!e.Saved()) continue;
            Check(lamp->led[i].logicalName == e.Value(led + ".name"));
            const int32_t powerOn = Hex(e.Value(led + ".powerOn"));
            Check(lamp->savedRgbColorAtPowerOn[i] == powerOn &&
                  lamp->led[i].rgbColorAtPowerOn == powerOn);
        }
        if (e.Saved())
            Check(lamp->logicalName == e.Value("name") &&
                  lamp->savedLogicalName == e.Value("name"));
    }
    Check(ReadFile(file) == text); // reading leaves the file as it is
    Check(zapiRegisterHub("usb", nullptr) == ZAPI_SUCCESS);
    // A save of a device that has saved settings already changes nothing.
    const auto saved =
        std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return e.Saved(); });
    if (saved == entries.end()) return;
    const std::string &serial = saved->serial;
    const std::string answer =
        Request(serial, "/api/module/persistentSettings?persistentSettings=1");
    Check(answer.rfind("HTTP/1.1 200 ", 0) == 0);
    Check(ReadFile(file) == canonical);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("ZAPI_SIM_STATE", "none", 1);
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    // In memory where there is a place for it: the whole way writes and syncs files.
    char shm[] = "/dev/shm/fuzz-sim-state-XXXXXX", tmp[] = "/tmp/fuzz-sim-state-XXXXXX";
    const char *place = mkdtemp(shm);
    if (place == nullptr) place = mkdtemp(tmp);
    Check(place != nullptr);
    directory = place;
    file = directory + "/lamps";
    // The bus exists before the handler is registered, so that it is destroyed after it runs.
    zapisim::reset();
    std::atexit(Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    const std::optional<std::string> canonical = zapisim::parseStateText(text, error);
    if (!canonical) {
        // "line N: why", N a line the text has.
        Check(error.rfind("line ", 0) == 0);
        const size_t colon = error.find(": ");
        Check(colon != std::string::npos && colon > 5 && colon < 5 + 8 && colon + 2 < error.size());
        size_t line = 0;
        for (size_t i = 5; i < colon; ++i) {
            Check(error[i] >= '0' && error[i] <= '9');
            line = line * 10 + size_t(error[i] - '0');
        }
        Check(line >= 1 && line <= Split(text, '\n').size());
        return 0;
    }
    // What a save writes reads back to itself, and keeps every entry.
    std::string again;
    const std::optional<std::string> twice = zapisim::parseStateText(*canonical, again);
    Check(twice && *twice == *canonical);
    Check(canonical->back() == '\n');
    std::vector<std::string> lines = Split(*canonical, '\n');
    lines.pop_back();
    std::vector<std::string> given = Split(text, '\n');
    if (given.back().empty()) given.pop_back();
    Check(lines.size() == given.size() && lines[0] == "glimberry-zapi-state 1");

    if (lines.size() - 1 > kMaxDevicesOnBus) return 0;
    std::vector<Entry> entries;
    for (size_t i = 1; i < lines.size(); ++i)
        entries.push_back(ParseCanonicalLine(lines[i]));
    CheckWholeWay(text, *canonical, entries);
    zapisim::reset();
    return 0;
}
