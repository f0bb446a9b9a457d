// The control channel: another process of the same user drives the simulated bus of a
// running program. Served without blocking from inside zapi calls, so the bus is only ever
// touched on the program's own thread and changes land in zapiUpdateDeviceList like real
// plug events. Everything a client sends is untrusted: bounded, checked, never a path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "bus.h"
#include "fd.h"
#include "parts.h"
#include "places.h"
#include "socket_place.h"

namespace zapisim::detail {

namespace {

constexpr size_t kMaxLine = kControlMaxLine;
constexpr size_t kMaxInput = 16 * kMaxLine; // buffered per client while it waits for an answer
constexpr PlaceLimits kPlaces{kControlMaxConnections, kControlMaxWatchers};
constexpr size_t kMaxPending = 1 << 20; // a watcher that falls this far behind is dropped
constexpr int kAcceptPerPoll = 16;
// What one pass may do, so that the zapi call serving the channel returns promptly: lines
// per client and in all, and answer bytes in all. A client is read from only once it has
// taken its answers, and gets no more lines handled while kOutHigh of them wait.
constexpr int kLinesPerClient = kControlLinesPerConnection;
constexpr int kLinesPerPass = kControlLinesPerCall;
constexpr size_t kAnswerBytesPerPass = 256 * 1024;
constexpr size_t kOutHigh = 64 * 1024;

struct Budget {
    int lines = kLinesPerPass;
    size_t bytes = kAnswerBytesPerPass;
    bool Spent() const { return lines <= 0 || bytes == 0; }
};

enum class Deferred { None, Plug, Unplug, PowerCycle };

struct Client {
    Fd fd;
    std::string in, out;
    bool watching = false;
    bool heard = false; // a line of it has been handled
    bool peerClosed = false;
    bool closing = false; // dropped once `out` is sent
    bool dead = false;
    Deferred awaiting = Deferred::None;
    std::string awaitingSerial;
    uint64_t lastActive = 0; // bus clock of its last complete message or answer bytes taken

    bool CanHandleLine() const { return in.find('\n') != std::string::npos && out.empty(); }
    // Nothing of it is under way: a newcomer may take its place, the idle timeout may end it.
    bool Idle() const { return awaiting == Deferred::None && !watching && !CanHandleLine(); }
    PlaceHolder Place() const { return {watching && !dead, !Idle(), lastActive}; }
};

std::string Errno() {
    return std::strerror(errno);
}

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    for (size_t b = 0; b < line.size();) {
        const size_t e = std::min(line.find(' ', b), line.size());
        if (e > b) words.push_back(line.substr(b, e - b));
        b = e + 1;
    }
    return words;
}

std::optional<DeviceKind> KindNamed(const std::string &name) {
    if (name == "lamp") return DeviceKind::Lamp;
    if (name == "hub") return DeviceKind::Hub;
    if (name == "sensor") return DeviceKind::Sensor;
    return std::nullopt;
}

DeviceKind KindBySerial(const std::string &serial) {
    if (serial.rfind("ZHUBHUB1", 0) == 0) return DeviceKind::Hub;
    if (serial.rfind("ZTMPSEN1", 0) == 0) return DeviceKind::Sensor;
    return DeviceKind::Lamp;
}

bool Present(const std::string &serial) {
    const auto plugged = Bus::Get().PluggedSerials();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

std::string DeviceLine(const SimDevice &d) {
    std::string line = "serial=" + d.serial + " kind=" + KindName(d.kind) +
                       " plugged=" + (d.plugged ? "1" : "0") + " name=" + d.names[0] +
                       " hub=" + d.hub;
    if (d.kind == DeviceKind::Lamp)
        line += " led1=" + Hex6(d.led[0].rgb) + " led2=" + Hex6(d.led[1].rgb) +
                " saved1=" + Hex6(d.led[0].savedPowerOn) + " saved2=" + Hex6(d.led[1].savedPowerOn);
    return line;
}

class Server {
public:
    ~Server() { Stop(); }

    bool Start(const std::string &path, std::string &error);
    void Stop();
    void Poll();
    void AfterUpdate();
    void CatchUpWatchers();
    void Event(const std::string &line);
    bool Running() const { return listen_.Valid(); }
    bool Watched() const {
        return std::any_of(clients_.begin(), clients_.end(),
                           [](const Client &c) { return c.watching && !c.dead; });
    }
    const std::string &Path() const { return path_; }

private:
    void Accept();
    void Read(Client &c);
    void Process(Client &c, Budget &budget);
    void Handle(Client &c, const std::string &line);
    void Change(Client &c, const std::vector<std::string> &words);
    static void Send(Client &c, const std::string &line) { c.out += line + "\n"; }
    void Flush(Client &c);
    void Expire(Client &c);
    Client *PlaceForNewcomer(bool &refused);
    void Sweep();

    Fd listen_, lock_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_ = 0; // a forked child must not remove its parent's socket
    std::list<Client> clients_;
    bool busy_ = false;
    uint64_t now_ = 0; // bus clock of the pass under way
};

// Said to a connection on its way out; it may not even read it.
void Farewell(int fd, const std::string &line) {
    [[maybe_unused]] ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Server &Srv() {
    static Server server;
    return server;
}

bool Server::Start(const std::string &path, std::string &error) {
    Stop();
    if (!checkSocketPath(path, error) ||
        checkPrivateDirectory(path, true, error) != PlaceCheck::Private)
        return false;
    // Held by the server only once bound: every way out before that closes what was opened.
    struct stat st;
    // Whoever holds the lock owns the socket, so two programs never fight over it.
    const std::string lockPath = path + ".lock";
    Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        error = "cannot open " + lockPath + ": " + Errno();
        return false;
    }
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another program already serves the simulated bus at " + path
                                     : "cannot lock " + lockPath + ": " + Errno();
        return false;
    }
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        unlink(path.c_str()); // left by a program that ended without cleaning up
    }
    Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening) {
        error = "cannot create a socket: " + Errno();
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + path + ": " + Errno();
        return false;
    }
    listen_ = std::move(listening);
    lock_ = std::move(lock);
    path_ = path;
    if (chmod(path.c_str(), 0600) != 0 || listen(listen_.Get(), 16) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + path + ": " + Errno();
        Stop();
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    owner_ = getpid();
    return true;
}

void Server::Stop() {
    clients_.clear(); // each closes its connection
    if (listen_) {
        listen_.Reset();
        struct stat st;
        // Only our own socket: never remove what another program has put there since.
        if (!path_.empty() && owner_ == getpid() && lstat(path_.c_str(), &st) == 0 &&
            st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    lock_.Reset();
    path_.clear();
    dev_ = 0;
    ino_ = 0;
}

void Server::Accept() {
    for (int i = 0; i < kAcceptPerPoll; ++i) {
        Fd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) break; // nothing waiting, or a passing failure: the next poll retries
        std::string ignored;
        const char *refusal = nullptr;
        bool refused = false;
        if (!checkPeerIsThisUser(fd.Get(), ignored)) {
            refusal = "error refused: this channel serves only the user running the program\n";
        } else if (Client *idle = PlaceForNewcomer(refused)) {
            // Connections that hold a place and do nothing must not lock everyone out.
            Farewell(idle->fd.Get(), "error closed: a new connection needed the place of this "
                                     "idle one\n");
            idle->dead = true;
        } else if (refused) {
            refusal = "error refused: too many connections\n";
        }
        if (refusal != nullptr) {
            Farewell(fd.Get(), refusal);
            continue;
        }
        Client c;
        c.fd = std::move(fd);
        c.lastActive = now_;
        clients_.push_back(std::move(c));
    }
}

// The connection to close for a newcomer; nullptr with `refused` false when a place is free.
Client *Server::PlaceForNewcomer(bool &refused) {
    std::vector<Client *> live;
    for (Client &c : clients_)
        if (!c.dead) live.push_back(&c);
    refused = false;
    if (live.size() < kPlaces.places) return nullptr;
    // A command may already wait in a socket not read this pass (one accepted just now): it
    // is under way, not idle.
    std::vector<PlaceHolder> held;
    for (Client *c : live) {
        if (c->out.empty() && !c->watching) Read(*c);
        held.push_back(c->Place());
    }
    const Admission admission = AdmitNewcomer(held, kPlaces);
    refused = admission.verdict == Admission::Verdict::Refuse;
    return admission.verdict == Admission::Verdict::Evict ? live[admission.victim] : nullptr;
}

void Server::Read(Client &c) {
    char buf[4096];
    while (c.in.size() < kMaxInput && !c.peerClosed) {
        const ssize_t n = recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.in.append(buf, size_t(n));
        } else if (n == 0) {
            c.peerClosed = true;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
    }
}

void Server::Process(Client &c, Budget &budget) {
    for (int mine = kLinesPerClient; !c.dead && !c.closing && c.awaiting == Deferred::None &&
                                     mine > 0 && !budget.Spent() && c.out.size() < kOutHigh;
         --mine) {
        const size_t nl = c.in.find('\n');
        if (nl == std::string::npos ? c.in.size() > kMaxLine : nl > kMaxLine) {
            // No way to find the next message boundary we can trust: answer and hang up.
            Send(c, "error the message is longer than " + std::to_string(kMaxLine) + " bytes");
            c.in.clear();
            c.closing = true;
            break;
        }
        if (nl == std::string::npos) break;
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t before = c.out.size();
        Handle(c, line);
        c.heard = true;
        c.lastActive = now_;
        --budget.lines;
        budget.bytes -= std::min(budget.bytes, c.out.size() - before);
    }
    // Once it has hung up, what is left without a newline is no message.
    if (c.peerClosed && c.awaiting == Deferred::None && c.in.find('\n') == std::string::npos)
        c.closing = true;
}

void Server::Handle(Client &c, const std::string &line) {
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) {
            Send(c, "error the message holds bytes other than printable ASCII");
            return;
        }
    const std::vector<std::string> words = Words(line);
    if (words.empty()) {
        Send(c, "error empty message");
        return;
    }
    const std::string &command = words[0];
    Bus &bus = Bus::Get();
    if (command == "list" || command == "watch") {
        if (words.size() != 1) {
            Send(c, "error " + command + " takes no arguments");
            return;
        }
        if (command == "watch") {
            if (c.watching) {
                Send(c, "ok watching");
                return;
            }
            std::vector<PlaceHolder> held;
            for (const Client &other : clients_)
                if (!other.dead) held.push_back(other.Place());
            if (!MayWatch(held, kPlaces)) {
                Send(c, "error refused: " + std::to_string(kPlaces.watchers) +
                            " connections watch already, the most there may be (the other "
                            "places are kept for commands)");
                c.closing = true;
                return;
            }
            c.watching = true;
            Send(c, "ok watching");
            return;
        }
        size_t count = 0;
        for (const std::string &serial : bus.AllSerials())
            if (const SimDevice *sim = bus.Device(serial)) {
                Send(c, "device " + DeviceLine(*sim));
                ++count;
            }
        Send(c, "ok " + std::to_string(count) + " devices");
        return;
    }
    if (command == "plug" || command == "unplug" || command == "power-cycle") {
        Change(c, words);
        return;
    }
    Send(c, "error unknown command " + Quote(command) +
                " (expected list, plug, unplug, power-cycle or watch)");
}

// The bus changes queued here land in the next zapiUpdateDeviceList; the answer waits for it.
void Server::Change(Client &c, const std::vector<std::string> &words) {
    const std::string &command = words[0];
    if (words.size() < 2) {
        Send(c, "error " + command + " needs a serial");
        return;
    }
    const std::string &serial = words[1];
    if (!ValidSerial(serial)) {
        Send(c, "error malformed serial " + Quote(serial) +
                    ": a serial has 1 to 19 characters of A-Z a-z 0-9 -");
        return;
    }
    Bus &bus = Bus::Get();
    if (command != "plug" && words.size() != 2) {
        Send(c, "error " + command + " takes only a serial");
        return;
    }
    DeviceSpec spec;
    spec.serial = serial;
    std::optional<DeviceKind> kind;
    if (command == "plug") {
        bool seenName = false, seenHub = false;
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            const std::string key = words[i].substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
            if (eq == std::string::npos || (key != "name" && key != "hub" && key != "kind")) {
                Send(c, "error unknown plug option " + Quote(words[i]) +
                            " (expected name=, hub= or kind=)");
                return;
            }
            if ((key == "name" && seenName) || (key == "hub" && seenHub) ||
                (key == "kind" && kind)) {
                Send(c, "error " + key + "= given twice");
                return;
            }
            if (key == "name") {
                if (value.empty() || !ValidLogicalName(value)) {
                    Send(c, "error malformed logical name " + Quote(value) +
                                ": 1 to 19 characters of A-Z a-z 0-9 _ -");
                    return;
                }
                spec.logicalName = value;
                seenName = true;
            } else if (key == "hub") {
                if (!ValidSerial(value)) {
                    Send(c, "error malformed hub serial " + Quote(value));
                    return;
                }
                spec.hub = value;
                seenHub = true;
            } else {
                kind = KindNamed(value);
                if (!kind) {
                    Send(c,
                         "error unknown kind " + Quote(value) + " (expected lamp, hub or sensor)");
                    return;
                }
            }
        }
    }
    if (!bus.HubRegistered()) {
        Send(c, "error the program has not registered the USB hub yet");
        return;
    }
    const SimDevice *sim = bus.Device(serial);
    std::string error;
    bool queued = false;
    if (command == "plug") {
        spec.kind = kind ? *kind : sim != nullptr ? sim->kind : KindBySerial(serial);
        queued = bus.Plug(spec, error);
        c.awaiting = Deferred::Plug;
    } else {
        queued = command == "unplug" ? bus.Unplug(serial, error) : bus.PowerCycle(serial, error);
        if (!queued && sim == nullptr) error = "unknown serial " + serial + ": no such device";
        c.awaiting = command == "unplug" ? Deferred::Unplug : Deferred::PowerCycle;
    }
    if (!queued) {
        c.awaiting = Deferred::None;
        Send(c, "error " + error);
        return;
    }
    c.awaitingSerial = serial;
}

void Server::Flush(Client &c) {
    while (!c.dead && !c.out.empty()) {
        const ssize_t n = send(c.fd.Get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            c.lastActive = now_;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            c.dead = true;
        }
    }
    if (c.out.size() > kMaxPending) c.dead = true;
    if (c.closing && c.out.empty()) c.dead = true;
}

// A half-open connection, or one that never takes its answers, holds a place for nothing.
void Server::Expire(Client &c) {
    if (c.dead || !c.Idle() || (c.watching && c.out.empty())) return;
    if (now_ < c.lastActive || now_ - c.lastActive < kControlIdleMs) return;
    if (c.out.empty())
        Farewell(c.fd.Get(), "error closed: no complete message for " +
                                 std::to_string(kControlIdleMs / 1000) + " s\n");
    c.dead = true;
}

void Server::Sweep() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->dead) {
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::Poll() {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = Bus::Get().Now();
    Accept();
    Budget budget;
    for (Client &c : clients_) {
        Flush(c); // what it has taken since, so that a reader is not held back a pass
        if (!c.dead && c.out.empty()) Read(c);
        Process(c, budget);
        Flush(c);
        Expire(c);
    }
    // Who goes first takes turns, so the pass's bounds never starve the same client.
    if (clients_.size() > 1) clients_.splice(clients_.end(), clients_, clients_.begin());
    Sweep();
    busy_ = false;
}

void Server::AfterUpdate() {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = Bus::Get().Now();
    Budget budget;
    for (Client &c : clients_) {
        if (c.dead || c.awaiting == Deferred::None) continue;
        const std::string &s = c.awaitingSerial;
        const bool present = Present(s);
        switch (c.awaiting) {
        case Deferred::Plug:
            Send(c, present ? "ok plugged " + s : "error " + s + " could not be plugged");
            break;
        case Deferred::Unplug:
            Send(c, present ? "error " + s + " is still plugged" : "ok unplugged " + s);
            break;
        case Deferred::PowerCycle:
            Send(c, present ? "ok power-cycled " + s : "error " + s + " did not come back");
            break;
        case Deferred::None:
            break;
        }
        c.awaiting = Deferred::None;
        c.lastActive = now_;
        Process(c, budget); // the lines that waited behind that answer
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

// A watcher whose request already waits in its socket hears the change under way, not only
// those after the next pass. Nothing but such a first "watch" is served here.
void Server::CatchUpWatchers() {
    if (!Running() || busy_) return;
    busy_ = true;
    now_ = Bus::Get().Now();
    Accept();
    for (Client &c : clients_) {
        if (c.dead || c.heard || c.awaiting != Deferred::None || !c.out.empty()) continue;
        Read(c);
        if (c.in != "watch\n" && c.in != "watch\r\n") continue;
        Budget budget;
        Process(c, budget);
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

void Server::Event(const std::string &line) {
    now_ = Bus::Get().Now();
    for (Client &c : clients_)
        if (c.watching && !c.dead) {
            Send(c, line);
            Flush(c);
        }
}

} // namespace

void ControlAutoStart() {
    const std::string path = controlSocketPath();
    if (path.empty()) return;
    std::string error;
    if (Srv().Start(path, error))
        std::fprintf(stderr, "zapi: the simulated bus takes commands at %s (zapi-sim --help)\n",
                     path.c_str());
    else
        std::fprintf(stderr, "zapi: %s; this program runs without a control channel\n",
                     error.c_str());
}

void ControlPoll() {
    Srv().Poll();
}

void ControlAfterUpdate() {
    Srv().AfterUpdate();
}

void ControlChanged(Change change, const SimDevice &d, size_t function) {
    Server &server = Srv();
    server.CatchUpWatchers();
    if (!server.Watched()) return; // nobody to tell: not worth composing the line
    switch (change) {
    case Change::Plug:
        server.Event("event plug " + DeviceLine(d));
        break;
    case Change::Unplug:
        server.Event("event unplug serial=" + d.serial);
        break;
    case Change::PowerCycle:
        server.Event("event power-cycle serial=" + d.serial);
        break;
    case Change::Name:
        server.Event("event name serial=" + d.serial + " function=" +
                     FunctionsOf(d.kind)[function].id + " name=" + d.names[function]);
        break;
    case Change::Saved:
        server.Event("event saved " + DeviceLine(d));
        break;
    case Change::Color: {
        const SimLed &l = d.led[function == 2 ? 1 : 0];
        server.Event("event color serial=" + d.serial + " led=" + (function == 2 ? "2" : "1") +
                     " rgb=" + Hex6(l.rgb) + " hsl=" + Hex6(l.hsl));
        break;
    }
    }
}

void ControlStop() {
    Srv().Stop();
}

} // namespace zapisim::detail

namespace zapisim {

std::string controlSocketPath() {
    if (const char *env = std::getenv("ZAPI_SIM_CONTROL"); env != nullptr && env[0] != '\0')
        return std::string(env) == "none" ? "" : env;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/glimberry/zapi-sim.sock";
    return "/tmp/glimberry-" + std::to_string(geteuid()) + "/zapi-sim.sock";
}

bool startControl(const std::string &socketPath, std::string &error) {
    return detail::Srv().Start(socketPath, error);
}

void stopControl() {
    detail::Srv().Stop();
}

std::string controlPath() {
    return detail::Srv().Path();
}

// The one implementation lives with the program's own guard; the channel's callers see it
// through the stand-in's controls.
bool checkSocketPath(const std::string &path, std::string &error) {
    return socketplace::CheckSocketPath(path, "control socket", error);
}

namespace {

PlaceCheck FromShared(socketplace::PlaceCheck check) {
    switch (check) {
    case socketplace::PlaceCheck::Private:
        return PlaceCheck::Private;
    case socketplace::PlaceCheck::Missing:
        return PlaceCheck::Missing;
    case socketplace::PlaceCheck::Unsafe:
        break;
    }
    return PlaceCheck::Unsafe;
}

} // namespace

PlaceCheck checkPrivateDirectory(const std::string &socketPath, bool create, std::string &error) {
    return FromShared(socketplace::CheckPrivateDirectory(socketPath, create, error));
}

PlaceCheck checkOwnSocket(const std::string &socketPath, std::string &error) {
    return FromShared(socketplace::CheckOwnSocket(socketPath, error));
}

bool checkPeerIsThisUser(int fd, std::string &error) {
    return socketplace::CheckPeerIsThisUser(fd, error);
}

} // namespace zapisim
