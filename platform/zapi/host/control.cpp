// The control channel: another process of the same user drives the simulated bus of a
// running program. Served without blocking from inside zapi calls, so the bus is only ever
// touched on the program's own thread and changes land in zapiUpdateDeviceList like real
// plug events. The socket and its clients are control_server.h's, the commands' grammar and
// the lines sent control_protocol.h's; here a command is carried out on the bus.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bus.h"
#include "control_protocol.h"
#include "control_server.h"
#include "parts.h"

namespace zapisim::detail {

namespace {

using Connection = ControlServer::Connection;

bool Present(const std::string &serial) {
    const auto plugged = Bus::Get().Topology().PluggedSerials();
    return std::find(plugged.begin(), plugged.end(), serial) != plugged.end();
}

std::string FarewellLine(ControlServer::Farewell why) {
    switch (why) {
    case ControlServer::Farewell::OtherUser:
        return OtherUserLine();
    case ControlServer::Farewell::TooMany:
        return TooManyLine();
    case ControlServer::Farewell::Evicted:
        return EvictedLine();
    case ControlServer::Farewell::Idle:
        return IdleLine(kControlIdleMs);
    case ControlServer::Farewell::LineTooLong:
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

void Handle(Connection &c, const std::string &line) {
    std::string error;
    const std::optional<Command> command = ParseCommand(line, error);
    if (!command) {
        c.Send(ErrorLine(error));
        return;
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
        return;
    }
    case Command::Kind::Watch:
        if (c.Watch()) {
            c.Send(WatchingLine());
        } else {
            c.Send(WatchRefusedLine(kControlMaxWatchers));
            c.CloseAfterSending();
        }
        return;
    case Command::Kind::Plug:
    case Command::Kind::Unplug:
    case Command::Kind::PowerCycle:
        CarryOut(c, *command);
        return;
    }
}

ControlServer &Channel() {
    static ControlServer server(Handle, FarewellLine);
    return server;
}

} // namespace

void ControlAutoStart() {
    const std::string path = controlSocketPath();
    if (path.empty()) return;
    std::string error;
    if (Channel().Start(path, error))
        std::fprintf(stderr, "zapi: the simulated bus takes commands at %s (zapi-sim --help)\n",
                     path.c_str());
    else
        std::fprintf(stderr, "zapi: %s; this program runs without a control channel\n",
                     error.c_str());
}

void ControlPoll() {
    Channel().Serve(Bus::Get().Now());
}

void ControlAfterUpdate() {
    Channel().Settle(Bus::Get().Now());
}

void ControlChanged(Change change, const SimDevice &device, size_t function) {
    ControlServer &server = Channel();
    // A watcher whose request already waits in its socket hears the change under way, not
    // only those after the next pass.
    server.ServeNewcomers(Bus::Get().Now(), IsLoneWatch);
    if (!server.Watched()) return; // nobody to tell: not worth composing the line
    server.Broadcast(EventLine(change, device, function), Bus::Get().Now());
}

void ControlStop() {
    Channel().Stop();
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
    return detail::Channel().Start(socketPath, error);
}

void stopControl() {
    detail::Channel().Stop();
}

std::string controlPath() {
    return detail::Channel().Path();
}

} // namespace zapisim
