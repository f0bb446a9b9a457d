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

#include "zapi_internal.h"

namespace zapisim::detail {

namespace {

// Counts the bytes before the newline, including a carriage return: a line of 1024 bytes is
// accepted, one of 1025 ends the connection.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxInput = 16 * kMaxLine; // buffered per client while it waits for an answer
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxPending = 1 << 20; // a watcher that falls this far behind is dropped
constexpr size_t kReadPerPoll = 64 * 1024;
constexpr int kAcceptPerPoll = 16;

// Which answer a client is owed once the next device list update has run.
enum class Deferred { None, Plug, Unplug, PowerCycle };

// One connection. Bytes wait in `in` until Process takes whole lines from it, and answers wait in
// `out` until Flush sends them. The struct does not close its descriptor: Sweep and Stop do, so an
// entry must not be erased without closing it.
struct Client {
    int fd = -1;
    std::string in, out;
    bool watching = false;
    bool peerClosed = false;
    bool closing = false; // dropped once `out` is sent
    // Only a mark, because the code that sets it may be inside a loop over the clients; Sweep
    // erases the entry afterwards.
    bool dead = false;
    Deferred awaiting = Deferred::None;
    std::string awaitingSerial;
};

std::string Errno() {
    return std::strerror(errno);
}

// Splits at spaces and yields no empty words, so "plug  A" with two spaces gives two words. When
// no space is left, find returns npos, min turns it into the line's length, and the loop ends
// after the last word.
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

// rfind with position 0 can match only at the start, so this is a prefix test. Change uses it
// last, when neither the command nor a remembered device gives the kind.
DeviceKind KindBySerial(const std::string &serial) {
    if (serial.rfind("ZHUBHUB1", 0) == 0) return DeviceKind::Hub;
    if (serial.rfind("ZTMPSEN1", 0) == 0) return DeviceKind::Sensor;
    return DeviceKind::Lamp;
}

bool Present(const std::string &serial) {
    const auto plugged = Bus::Get().PluggedSerials();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

// Owns the listening socket, its lock and the clients. Poll takes in commands and queues bus
// changes; AfterUpdate sends the answers those changes were waiting for; Event pushes lines to
// watchers at any time. It has no thread of its own, so nothing moves unless these are called.
class Server {
public:
    ~Server() { Stop(); }

    bool Start(const std::string &path, std::string &error);
    void Stop();
    void Poll();
    void AfterUpdate();
    void Event(const std::string &line);
    bool Running() const { return listenFd_ >= 0; }
    // Clients marked dead but not yet swept do not count.
    bool Watched() const {
        return std::any_of(clients_.begin(), clients_.end(),
                           [](const Client &c) { return c.watching && !c.dead; });
    }
    const std::string &Path() const { return path_; }

private:
    void Accept();
    void Read(Client &c);
    void Process(Client &c);
    void Handle(Client &c, const std::string &line);
    void Change(Client &c, const std::vector<std::string> &words);
    // Only appends to the buffer; the bytes leave with the next Flush.
    static void Send(Client &c, const std::string &line) { c.out += line + "\n"; }
    static void Flush(Client &c);
    void Sweep();

    int listenFd_ = -1, lockFd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_ = 0; // a forked child must not remove its parent's socket
    std::list<Client> clients_;
    // Set while Poll or AfterUpdate walks the clients, so that a nested call returns at once
    // instead of sweeping entries the outer loop still uses.
    bool busy_ = false;
};

Server &Srv() {
    static Server server;
    return server;
}

// Checks the path and its directory, takes the lock, and only then touches the socket file. On
// failure the reason is in error and the server is not running, even if it was before the call,
// because Stop comes first.
bool Server::Start(const std::string &path, std::string &error) {
    // A restart at the same path needs the old lock released: a second open of the lock file
    // conflicts with it even inside one process.
    Stop();
    if (path.empty() || path[0] != '/') {
        error = "the control socket path '" + Sanitize(path) + "' is not absolute";
        return false;
    }
    // The array must also hold the terminating zero. On Linux it has 108 bytes, so a path of 107
    // characters fits and one of 108 is refused.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error = "the control socket path " + path + " is too long for a Unix socket";
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (slash + 1 >= path.size()) {
        error = "the control socket path " + path + " names no file";
        return false;
    }
    // Creates only the last level, so the parent must exist. An existing entry is accepted for now
    // and judged by the checks below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + Errno();
        return false;
    }
    // Only a directory of our own, closed to everyone else, keeps other users away.
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the directory fails the
    // directory test.
    if (lstat(dir.c_str(), &st) != 0) {
        error = "cannot inspect " + dir + ": " + Errno();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return false;
    }
    // The mask 077 covers all group and other permission bits: mode 0750 leaves 050 and is
    // refused, 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        error = dir + " is open to group or others (mode " + mode + "); it must be 0700";
        return false;
    }
    // Whoever holds the lock owns the socket, so two programs never fight over it.
    const std::string lockPath = path + ".lock";
    // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps a program started
    // with exec from inheriting the lock. The file itself stays behind after Stop; only the lock
    // on it matters.
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        error = "cannot open " + lockPath + ": " + Errno();
        return false;
    }
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before Stop, whose own calls could change it.
        error = errno == EWOULDBLOCK ? "another program already serves the simulated bus at " + path
                                     : "cannot lock " + lockPath + ": " + Errno();
        Stop();
        return false;
    }
    // Done only while holding the lock, so a socket found here has no server using this lock
    // behind it. It has to go, because bind fails on a path that exists.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            Stop();
            return false;
        }
        unlink(path.c_str()); // left by a program that ended without cleaning up
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = "cannot create a socket: " + Errno();
        Stop();
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listenFd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + path + ": " + Errno();
        Stop();
        return false;
    }
    // Set only after bind has created the file, so a failure before this point makes Stop leave
    // the path alone.
    path_ = path;
    // The mode is narrowed before listen, and until listen no client can connect.
    if (chmod(path.c_str(), 0600) != 0 || listen(listenFd_, 16) != 0 ||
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

// Can be called at any stage, also after a Start that failed halfway, because each part is
// released only if it is held. The lock goes last: until then no other program can pass Start and
// put its own socket at the path while this one is being removed.
void Server::Stop() {
    for (Client &c : clients_)
        close(c.fd);
    clients_.clear();
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        struct stat st;
        // Only our own socket: never remove what another program has put there since.
        if (!path_.empty() && owner_ == getpid() && lstat(path_.c_str(), &st) == 0 &&
            st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    if (lockFd_ >= 0) {
        // A flock belongs to the open file shared across fork, so a child closing its copy does
        // not release the lock its parent still holds.
        close(lockFd_);
        lockFd_ = -1;
    }
    path_.clear();
    dev_ = 0;
    ino_ = 0;
}

void Server::Accept() {
    // Dead clients wait for the sweep at the end of Poll and should not take places from new ones.
    size_t live = size_t(
        std::count_if(clients_.begin(), clients_.end(), [](const Client &c) { return !c.dead; }));
    for (int i = 0; i < kAcceptPerPoll; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break; // nothing waiting, or a passing failure: the next poll retries
        ucred cred{};
        socklen_t len = sizeof cred;
        const char *refusal = nullptr;
        // The kernel fills in the peer's credentials, so the user id is not something the client
        // states itself. It must equal the effective uid of this program.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
            cred.uid != geteuid())
            refusal = "error refused: this channel serves only the user running the program\n";
        else if (live >= kMaxClients)
            refusal = "error refused: too many connections\n";
        // The refusal is sent once without waiting and its result ignored, since the connection is
        // closed either way. MSG_NOSIGNAL avoids a SIGPIPE if the peer has already gone.
        if (refusal != nullptr) {
            [[maybe_unused]] ssize_t n =
                send(fd, refusal, std::strlen(refusal), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        clients_.push_back(std::move(c));
        ++live;
    }
}

// Takes what has arrived without waiting. Once the buffer is full the rest stays in the socket,
// which holds back a client that sends faster than its lines are handled.
void Server::Read(Client &c) {
    char buf[4096];
    // The size is tested before each read, so the buffer can pass kMaxInput by less than one read:
    // at 16383 bytes another 4096 may follow, making 20479 at most.
    for (size_t got = 0; got < kReadPerPoll && c.in.size() < kMaxInput && !c.peerClosed;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.in.append(buf, size_t(n));
            got += size_t(n);
        } else if (n == 0) {
            // The peer may have closed only its sending side, so the lines already buffered are
            // still handled and answered; Process decides when to close.
            c.peerClosed = true;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            break;
        }
    }
}

// Handles whole lines in order and stops as soon as one of them has to wait for a bus update. The
// lines behind it stay in the buffer, so answers come in the order of the commands.
void Server::Process(Client &c) {
    while (!c.dead && !c.closing && c.awaiting == Deferred::None) {
        const size_t nl = c.in.find('\n');
        // Without a newline the whole buffer is measured, with one only the line before it, so
        // many short lines together may exceed kMaxLine.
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
        Handle(c, line);
    }
    // With no answer owed, nothing more can come of this connection and an unfinished last line is
    // dropped. Closing rather than dead lets Flush send what is still in `out`.
    if (c.peerClosed && c.awaiting == Deferred::None) c.closing = true;
}

// Answers each line with a final "ok" or "error" line, except an accepted bus change, whose answer
// AfterUpdate sends.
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
            c.watching = true;
            Send(c, "ok watching");
            return;
        }
        // The count goes out after the device lines, so a client knows the list is complete when
        // it reads the "ok" line.
        size_t count = 0;
        for (const std::string &serial : bus.AllSerials())
            if (const SimDevice *sim = bus.Sim(serial)) {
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
            // Without an equals sign the key is the whole word, which the npos test below refuses
            // even if it reads "name" or "hub".
            const size_t eq = words[i].find('=');
            const std::string key = words[i].substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
            if (eq == std::string::npos || (key != "name" && key != "hub" && key != "kind")) {
                Send(c, "error unknown plug option " + Quote(words[i]) +
                            " (expected name=, hub= or kind=)");
                return;
            }
            // kind needs no flag of its own: the optional is filled only by a valid kind=, and an
            // invalid one has already returned.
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
    if (!bus.hubRegistered) {
        Send(c, "error the program has not registered the USB hub yet");
        return;
    }
    const SimDevice *sim = bus.Sim(serial);
    std::string error;
    bool queued = false;
    if (command == "plug") {
        // A kind given in the command comes first, then that of a device already known, then the
        // serial's prefix. An unknown serial starting with ZHUBHUB1 and no kind= is plugged as a
        // hub.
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
    // With awaiting set, Process stops after this line, and AfterUpdate uses the serial to find
    // out how the change went.
    c.awaitingSerial = serial;
}

// A send may take only part of the buffer, so what was sent is cut off and the rest tried again
// until the socket is full. What remains waits for a later Flush.
void Server::Flush(Client &c) {
    while (!c.dead && !c.out.empty()) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            c.out.erase(0, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            c.dead = true;
    }
    // Judged after sending, so only bytes the client has not taken count: more than 1048576 of
    // them ends the connection.
    if (c.out.size() > kMaxPending) c.dead = true;
    if (c.closing && c.out.empty()) c.dead = true;
}

void Server::Sweep() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->dead) {
            close(it->fd);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

// Accepting first means a new client can be read and answered in the same call. Sweeping comes
// last because the loop holds references into the list.
void Server::Poll() {
    if (!Running() || busy_) return;
    busy_ = true;
    Accept();
    for (Client &c : clients_) {
        if (!c.dead) Read(c);
        Process(c);
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

// Judges each change by whether the serial is present now, not by following the change itself. If
// one client plugs a serial and another unplugs it before the same update, the first is told it
// could not be plugged and the second gets its ok.
void Server::AfterUpdate() {
    if (!Running() || busy_) return;
    busy_ = true;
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
        // Cleared before Process, which handles no lines while an answer is owed. One of those
        // lines may queue a new change, which then waits for the next update.
        c.awaiting = Deferred::None;
        Process(c); // the lines that waited behind that answer
        Flush(c);
    }
    Sweep();
    busy_ = false;
}

// Does not test busy_, so watchers get lines even while Poll or AfterUpdate is running. That works
// because it only appends, sends and marks clients dead, leaving the list itself unchanged.
void Server::Event(const std::string &line) {
    for (Client &c : clients_)
        if (c.watching && !c.dead) {
            Send(c, line);
            Flush(c);
        }
}

} // namespace

// Pairs of key and value separated by spaces. An unnamed device or one without a hub leaves the
// value empty, as in "name=", so the fields keep their places; the colours follow for lamps only.
std::string DeviceLine(const SimDevice &d) {
    std::string line = "serial=" + d.serial + " kind=" + KindName(d.kind) +
                       " plugged=" + (d.plugged ? "1" : "0") + " name=" + d.names[0] +
                       " hub=" + d.hub;
    if (d.kind == DeviceKind::Lamp)
        line += " led1=" + Hex6(d.led[0].rgb) + " led2=" + Hex6(d.led[1].rgb) +
                " saved1=" + Hex6(d.led[0].savedPowerOn) + " saved2=" + Hex6(d.led[1].savedPowerOn);
    return line;
}

void ControlAutoStart() {
    const std::string path = controlSocketPath();
    // An empty path is how controlSocketPath says that the channel is switched off, so nothing is
    // printed.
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

bool ControlWatched() {
    return Srv().Watched();
}

void ControlEvent(const std::string &line) {
    Srv().Event(line);
}

void ControlStop() {
    Srv().Stop();
}

} // namespace zapisim::detail

namespace zapisim {

// The control variable wins, with "none" giving an empty path that turns the automatic start off.
// Next comes the runtime directory, if it is absolute, since Start refuses relative paths. The
// fallback in /tmp carries the effective uid, such as 1000, so that users do not share a
// directory.
std::string controlSocketPath() {
    if (const char *env = std::getenv("ZAPI_SIM_CONTROL"); env != nullptr && env[0] != '\0')
        return std::string(env) == "none" ? "" : env;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/glimberry/zapi-sim.sock";
    return "/tmp/glimberry-" + std::to_string(geteuid()) + "/zapi-sim.sock";
}

// A channel already running is stopped first, and its clients are disconnected, even when the new
// path is then refused.
bool startControl(const std::string &socketPath, std::string &error) {
    return detail::Srv().Start(socketPath, error);
}

void stopControl() {
    detail::Srv().Stop();
}

// Empty while no channel is being served, since Stop clears the path.
std::string controlPath() {
    return detail::Srv().Path();
}

} // namespace zapisim
