// Any bytes from clients of the control channel, over the real socket, to a program on a bus
// of a lamp, a hub with a lamp behind it, and a sensor. The channel is served from inside
// zapiUpdateDeviceList as in a program run; the clients send everything, hang up, and read
// until the channel closes their connection. Every client line gets exactly one final
// answer, answers are printable lines of the protocol's forms, and afterwards the bus is
// sound and a fresh client's "list" matches it.
//
// Input: the bytes of up to three clients, separated by lines "--" (a client's last newline
// stays its own).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

namespace {

const std::string_view kSeparator = "\n--\n";
constexpr size_t kMaxClients = 3;
constexpr size_t kMaxLine = 1024;
// A conversation needs at most one device list update per line; far more is a hang.
constexpr int kMaxPumps = 100000;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

std::string directory, socketPath;

void Cleanup() {
    zapisim::reset(); // closes the channel and removes its socket
    unlink((socketPath + ".lock").c_str());
    rmdir(directory.c_str());
}

std::vector<zapisim::DeviceSpec> Bus() {
    return {
        {zapisim::DeviceKind::Lamp, "ZHUELMP1-00A1F", "desk", ""},
        {zapisim::DeviceKind::Hub, "ZHUBHUB1-0001C", "", ""},
        {zapisim::DeviceKind::Lamp, "ZHUELMP1-00B2C", "", "ZHUBHUB1-0001C"},
        {zapisim::DeviceKind::Sensor, "ZTMPSEN1-00001", "", ""},
    };
}

size_t AnswersOwed(std::string_view sent);

struct Client {
    explicit Client(std::string_view bytes) : toSend(bytes), owed(AnswersOwed(bytes)) {}

    int fd = -1;
    std::string toSend;
    size_t sent = 0;
    size_t owed;       // final answers the channel owes
    size_t finals = 0; // final answers received
    size_t scanned = 0;
    bool hungUp = false;
    std::string received;
    bool closed = false;
};

int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    Check(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0);
    return fd;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Sends what the socket takes now and reads what has come, counting the final answers.
void Exchange(Client &c) {
    while (c.sent < c.toSend.size()) {
        const ssize_t n = send(c.fd, c.toSend.data() + c.sent, c.toSend.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        c.sent += size_t(n);
    }
    static char buf[65536]; // off the stack: the sanitizer would poison it on every call
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.received.append(buf, size_t(n));
            continue;
        }
        if (n == 0) c.closed = true;
        break;
    }
    for (size_t nl; (nl = c.received.find('\n', c.scanned)) != std::string::npos;) {
        const std::string_view line = std::string_view(c.received).substr(c.scanned);
        if (StartsWith(line, "ok ") || StartsWith(line, "error ")) ++c.finals;
        c.scanned = nl + 1;
    }
}

// Runs the clients' conversations to their end. They hang up together once each has sent
// everything and has its answers, so that a watcher hears what the others change.
void Converse(std::vector<Client> &clients) {
    for (Client &c : clients)
        c.fd = Connect();
    bool hungUp = false;
    for (int pumps = 0;; ++pumps) {
        Check(pumps < kMaxPumps);
        Check(zapiUpdateDeviceList(nullptr) == ZAPI_SUCCESS);
        bool answered = true, open = false;
        for (Client &c : clients) {
            if (!c.closed) Exchange(c);
            answered = answered && (c.closed || (c.sent == c.toSend.size() && c.finals >= c.owed));
            open = open || !c.closed;
        }
        if (!open) break;
        if (answered && !hungUp) {
            for (Client &c : clients)
                if (!c.closed) shutdown(c.fd, SHUT_WR);
            hungUp = true;
        }
    }
    for (Client &c : clients)
        close(c.fd);
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t b = 0; b < text.size();) {
        const size_t e = text.find('\n', b);
        Check(e != std::string_view::npos); // every answer ends its line
        lines.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return lines;
}

// "ok N devices", the end of a list.
bool ListEnd(std::string_view line) {
    const std::string_view tail = " devices";
    if (!StartsWith(line, "ok ") || line.size() <= 3 + tail.size() ||
        line.substr(line.size() - tail.size()) != tail)
        return false;
    const std::string_view count = line.substr(3, line.size() - 3 - tail.size());
    return std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How many final answers the channel owes for these bytes: one per line up to the first
// line too long to trust, which gets one too and ends the connection. A last line without
// its newline is not a message.
size_t AnswersOwed(std::string_view sent) {
    size_t owed = 0;
    for (size_t b = 0;;) {
        const size_t e = sent.find('\n', b);
        const size_t length = (e == std::string_view::npos ? sent.size() : e) - b;
        if (length > kMaxLine) return owed + 1;
        if (e == std::string_view::npos) return owed;
        ++owed;
        b = e + 1;
    }
}

void CheckAnswer(const Client &c) {
    const std::string_view answer = c.received;
    for (char ch : answer)
        Check(ch == '\n' ||
              (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) <= 0x7E));
    size_t finals = 0, devices = 0;
    bool watching = false;
    for (std::string_view line : Lines(answer)) {
        if (StartsWith(line, "device serial=")) {
            ++devices;
            continue;
        }
        if (StartsWith(line, "event ")) {
            Check(watching && devices == 0);
            continue;
        }
        Check(StartsWith(line, "ok ") || StartsWith(line, "error "));
        ++finals;
        if (line == "ok watching") watching = true;
        // A device list is followed by its count, and only a list has one.
        if (ListEnd(line))
            Check(line == "ok " + std::to_string(devices) + " devices");
        else
            Check(devices == 0);
        devices = 0;
    }
    Check(devices == 0);
    Check(finals == c.owed && finals == c.finals);
}

// The bus as it must be after anything a client may send.
void CheckBus() {
    const std::vector<std::string> plugged = zapisim::pluggedSerials();
    Check(std::set<std::string>(plugged.begin(), plugged.end()).size() == plugged.size());
    for (const std::string &serial : plugged) {
        Check(zapisim::validSerial(serial));
        if (const auto lamp = zapisim::lampState(serial)) {
            Check(lamp->plugged && lamp->serial == serial);
            Check(zapisim::validLogicalName(lamp->logicalName));
            for (const zapisim::LedState &led : lamp->led)
                Check(led.hslColor >= 0 && led.hslColor <= 0xFFFFFF && led.rgbColor >= 0 &&
                      led.rgbColor <= 0xFFFFFF);
        }
    }
    // zapi knows exactly the plugged devices, each with its module.
    int32_t needed = 0;
    Check(zapiGetFunctionsByClass("Module", 0, nullptr, 0, &needed, nullptr) == ZAPI_SUCCESS);
    Check(needed == int32_t(plugged.size() * sizeof(zapiFunctionDescriptor)));

    // The channel still serves, and its list shows the plugged devices in their order.
    Check(zapisim::controlPath() == socketPath);
    std::vector<Client> check{Client("list\n")};
    Converse(check);
    std::vector<std::string_view> lines = Lines(check[0].received);
    Check(!lines.empty() && ListEnd(lines.back()));
    size_t at = 0;
    for (const std::string &serial : plugged) {
        Check(at < lines.size());
        Check(StartsWith(lines[at++], "device serial=" + serial + " "));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Never the user's saved lamps or control socket.
    setenv("ZAPI_SIM_STATE", "none", 1);
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    char place[] = "/tmp/fuzz-sim-control-XXXXXX";
    Check(mkdtemp(place) != nullptr); // 0700: the channel accepts only a private place
    directory = place;
    socketPath = directory + "/s";
    // The bus and its channel exist before the handler is registered, so that they are
    // destroyed after it runs.
    zapisim::reset();
    std::atexit(Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<Client> clients;
    for (size_t b = 0; clients.size() < kMaxClients;) {
        const size_t e =
            clients.size() + 1 == kMaxClients ? std::string_view::npos : input.find(kSeparator, b);
        clients.emplace_back(input.substr(b, e == std::string_view::npos ? e : e + 1 - b));
        if (e == std::string_view::npos) break;
        b = e + kSeparator.size();
    }
    zapisim::reset();
    std::string error;
    Check(zapisim::setBus(Bus(), error));
    zapisim::useManualClock(1000);
    Check(zapiInitAPI(0, nullptr) == ZAPI_SUCCESS);
    Check(zapiRegisterHub("usb", nullptr) == ZAPI_SUCCESS);
    Check(zapiUpdateDeviceList(nullptr) == ZAPI_SUCCESS);
    Check(zapisim::startControl(socketPath, error));

    Converse(clients);
    for (const Client &c : clients)
        CheckAnswer(c);
    CheckBus();
    return 0;
}
