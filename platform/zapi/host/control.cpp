// The control channel: another process of the same user drives the simulated bus of a
// running program. Served without blocking from inside zapi calls, so the bus is only ever
// touched on the program's own thread and changes land in zapiUpdateDeviceList like real
// plug events. Its socket is common/unix_socket.h's, the rules for its clients common/
// line_server.h's (the program's own socket keeps the same), the commands' grammar and the
// lines sent control_protocol.h's; here a command is carried out on the bus.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bus.h"
#include "control_protocol.h"
#include "line_server.h"
#include "parts.h"
#include "socket_place.h"
#include "unix_socket.h"

namespace zapisim::detail {

namespace {

using socketserver::Connection;
using socketserver::Farewell;

// What zapi_sim.h tells its users of the channel's bounds is what the server keeps.
static_assert(kControlMaxConnections == socketserver::kMaxConnections);
static_assert(kControlMaxWatchers == socketserver::kMaxWatchers);
static_assert(kControlIdleMs == socketserver::kIdleMs);
static_assert(kControlLinesPerConnection == socketserver::kLinesPerConnection);
static_assert(kControlLinesPerCall == socketserver::kLinesPerPass);

// What a watcher may fall behind.
constexpr size_t kMaxQueued = 1 << 20;

bool Present(const std::string &serial) {
    const auto plugged = Bus::Get().Topology().PluggedSerials();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

std::string FarewellLine(Farewell why) {
    switch (why) {
    case Farewell::OtherUser:
        return OtherUserLine();
    case Farewell::TooMany:
        return TooManyLine();
    case Farewell::Evicted:
        return EvictedLine();
    case Farewell::Idle:
        return IdleLine(kControlIdleMs);
    case Farewell::LineTooLong:
        break;
    }
    return LineTooLongLine(kControlMaxLine);
}

// The bus changes queued here land in the next zapiUpdateDeviceList; the answer waits for it.
void CarryOut(Connection &c, Command command) {
    BusTopology &topology = Bus::Get().Topology();
    if (!topology.HubRegistered()) {
        c.Send(ErrorLine("the program has not registered the USB hub yet"));
        return;
    }
    const std::string serial = command.device.serial;
    const SimDevice *sim = topology.Device(serial);
    std::string error;
    bool queued = false;
    if (command.kind == Command::Kind::Plug) {
        command.device.kind = command.deviceKind ? *command.deviceKind
                              : sim != nullptr   ? sim->kind
                                                 : kindOfSerial(serial);
        queued = topology.Plug(command.device, error);
    } else {
        queued = command.kind == Command::Kind::Unplug ? topology.Unplug(serial, error)
                                                       : topology.PowerCycle(serial, error);
        if (!queued && sim == nullptr) error = "unknown serial " + serial + ": no such device";
    }
    if (!queued) {
        c.Send(ErrorLine(error));
        return;
    }
    c.Owe([kind = command.kind, serial](Connection &owed) {
        owed.Send(ChangeAnswerLine(kind, serial, Present(serial)));
    });
}

// Every line is taken at once; a change's answer is owed until the device list is updated.
bool Handle(Connection &c, const std::string &line) {
    std::string error;
    const std::optional<Command> command = ParseCommand(line, error);
    if (!command) {
        c.Send(ErrorLine(error));
        return true;
    }
    switch (command->kind) {
    case Command::Kind::List: {
        const BusTopology &topology = Bus::Get().Topology();
        size_t count = 0;
        for (const std::string &serial : topology.AllSerials())
            if (const SimDevice *sim = topology.Device(serial)) {
                c.Send(ListLine(*sim));
                ++count;
            }
        c.Send(ListEndLine(count));
        return true;
    }
    case Command::Kind::Watch:
        if (c.Watch()) {
            c.Send(WatchingLine());
        } else {
            c.Send(WatchRefusedLine(kControlMaxWatchers));
            c.CloseAfterSending();
        }
        return true;
    case Command::Kind::Plug:
    case Command::Kind::Unplug:
    case Command::Kind::PowerCycle:
        CarryOut(c, *command);
        return true;
    }
    return true;
}

// The socket, and the server of its clients while it listens.
class Channel {
public:
    bool Start(const std::string &path, std::string &error) {
        Stop();
        // At most one program serves a socket: whoever holds the lock beside it.
        if (!socket_.Open(path, "control socket", "the simulated bus", error)) return false;
        server_.emplace(
            socket_.Descriptor(),
            socketserver::LineServer::Options{kControlMaxLine, kMaxQueued, FarewellLine}, Handle);
        return true;
    }
    void Stop() {
        server_.reset(); // closes every connection
        socket_.Close();
    }
    const std::string &Path() const { return socket_.Path(); }
    // The server while the channel runs; nullptr without one.
    socketserver::LineServer *Server() { return server_ ? &*server_ : nullptr; }

private:
    unixsocket::Listener socket_;
    std::optional<socketserver::LineServer> server_;
};

Channel &TheChannel() {
    static Channel channel;
    return channel;
}

} // namespace

void ControlAutoStart() {
    const std::string path = controlSocketPath();
    if (path.empty()) return;
    std::string error;
    if (TheChannel().Start(path, error))
        std::fprintf(stderr, "zapi: the simulated bus takes commands at %s (zapi-sim --help)\n",
                     path.c_str());
    else
        std::fprintf(stderr, "zapi: %s; this program runs without a control channel\n",
                     error.c_str());
}

void ControlPoll() {
    if (socketserver::LineServer *server = TheChannel().Server()) server->Serve(Bus::Get().Now());
}

void ControlAfterUpdate() {
    if (socketserver::LineServer *server = TheChannel().Server()) server->Settle(Bus::Get().Now());
}

void ControlChanged(Change change, const SimDevice &device, size_t function) {
    socketserver::LineServer *server = TheChannel().Server();
    if (server == nullptr) return;
    // A watcher whose request already waits in its socket hears the change under way, not
    // only those after the next pass.
    server->ServeNewcomers(Bus::Get().Now(), IsLoneWatch);
    if (server->Watchers() == 0) return; // nobody to tell: not worth composing the line
    server->Broadcast(EventLine(change, device, function), Bus::Get().Now());
}

void ControlStop() {
    TheChannel().Stop();
}

} // namespace zapisim::detail

namespace zapisim {

std::string controlSocketPath() {
    if (const char *env = std::getenv("ZAPI_SIM_CONTROL"); env != nullptr && env[0] != '\0')
        return std::string(env) == "none" ? "" : env;
    return socketplace::RuntimeDirectory() + "/zapi-sim.sock";
}

bool startControl(const std::string &socketPath, std::string &error) {
    return detail::TheChannel().Start(socketPath, error);
}

void stopControl() {
    detail::TheChannel().Stop();
}

std::string controlPath() {
    return detail::TheChannel().Path();
}

} // namespace zapisim
