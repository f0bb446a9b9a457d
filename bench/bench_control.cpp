// One service pass of the control channel while clients send "list" and never read their
// answers: the time a zapi call that serves the channel adds to the window's frame, and what
// the program's memory grows to meanwhile.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

namespace {

std::string Serial(int i) {
    char serial[20];
    std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", i + 1);
    return serial;
}

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// A program's bus that knows `devices` lamps (half of them unplugged, so that the bus's cap
// on plugged devices never gets in the way), its channel in a private directory, and
// clients that fill their sockets with "list" and read nothing.
class Flood {
public:
    Flood(int devices, int clients) : clients_(size_t(clients), -1) {
        setenv("ZAPI_SIM_STATE", "none", 1);
        setenv("ZAPI_SIM_CONTROL", "none", 1);
        char place[] = "/tmp/bench-control-XXXXXX";
        if (mkdtemp(place) == nullptr) std::abort();
        directory_ = place;
        socket_ = directory_ + "/s";
        zapisim::reset();
        const int first = devices / 2;
        std::vector<zapisim::DeviceSpec> bus;
        for (int i = 0; i < first; ++i)
            bus.push_back({zapisim::DeviceKind::Lamp, Serial(i), "lamp", ""});
        std::string error;
        if (!zapisim::setBus(bus, error) || zapiInitAPI(0, nullptr) != ZAPI_SUCCESS ||
            zapiRegisterHub("usb", nullptr) != ZAPI_SUCCESS ||
            zapiUpdateDeviceList(nullptr) != ZAPI_SUCCESS)
            Fail(error);
        for (int i = 0; i < first; ++i)
            if (!zapisim::unplug(Serial(i), error)) Fail(error);
        zapiUpdateDeviceList(nullptr);
        for (int i = first; i < devices; ++i)
            if (!zapisim::plug({zapisim::DeviceKind::Lamp, Serial(i), "", ""}, error)) Fail(error);
        zapiUpdateDeviceList(nullptr);
        if (!zapisim::startControl(socket_, error)) Fail(error);
    }
    ~Flood() {
        for (int fd : clients_)
            if (fd >= 0) close(fd);
        zapisim::reset();
        unlink((socket_ + ".lock").c_str());
        rmdir(directory_.c_str());
    }

    // New clients in place of the old ones, whose hang-up the channel has seen.
    void Renew() {
        for (int &fd : clients_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        zapiHandleEvents(nullptr);
    }

    // Every client's socket as full of "list" lines as it takes; a client the channel
    // dropped is replaced by a new one. Returns how many were replaced.
    int TopUp() {
        static const std::string lines = [] {
            std::string text;
            while (text.size() < 65536)
                text += "list\n";
            return text;
        }();
        int replaced = 0;
        for (int &fd : clients_) {
            for (;;) {
                if (fd < 0) {
                    fd = Connect();
                    ++replaced;
                }
                const ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                close(fd); // dropped by the channel
                fd = -1;
            }
        }
        return replaced;
    }

    // `idle` clients connect and say nothing, then one asks for "list"; clients waiting in
    // connect() take the queue's room first. Returns the passes (zapiHandleEvents) until
    // the whole list has come back.
    int ListBehindIdle(size_t idle) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        const auto tryConnect = [&addr](int &fd) {
            if (fd < 0) fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            return connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
        };
        std::vector<int> sockets(idle, -1);
        std::vector<bool> queued(idle, false);
        int command = -1, passes = 0;
        bool sent = false;
        std::string answer;
        while (passes < 1000 && answer.find("\nok") == std::string::npos) {
            bool waiting = false;
            for (size_t i = 0; i < idle; ++i)
                if (!queued[i]) waiting = !(queued[i] = tryConnect(sockets[i])) || waiting;
            if (!sent && !waiting && tryConnect(command))
                sent = send(command, "list\n", 5, MSG_NOSIGNAL) == 5;
            zapiHandleEvents(nullptr);
            ++passes;
            char buf[65536];
            for (ssize_t n; sent && (n = recv(command, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                answer.append(buf, size_t(n));
        }
        for (int fd : sockets)
            if (fd >= 0) close(fd);
        if (command >= 0) close(command);
        zapiHandleEvents(nullptr); // the hang-ups seen
        return passes;
    }

private:
    [[noreturn]] static void Fail(const std::string &why) {
        std::fprintf(stderr, "bench_control: %s\n", why.c_str());
        std::abort();
    }
    int Connect() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            Fail("cannot connect to the channel");
        return fd;
    }

    std::string directory_, socket_;
    std::vector<int> clients_;
};

// One zapiHandleEvents, as the window's timer makes, with 16 clients flooding the channel.
// Counters: peak resident memory of the process, and how many clients the channel dropped
// (replaced before the next pass).
void BM_PassWithNonReadingClients(benchmark::State &state) {
    Flood flood(int(state.range(0)), 16);
    flood.TopUp();
    zapiHandleEvents(nullptr); // the clients are accepted
    int64_t replaced = 0;
    for (auto _ : state) {
        state.PauseTiming();
        replaced += flood.TopUp();
        state.ResumeTiming();
        zapiHandleEvents(nullptr);
    }
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["dropped_per_pass"] =
        benchmark::Counter(double(replaced), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PassWithNonReadingClients)
    ->Arg(20)
    ->Arg(200)
    ->ArgName("devices")
    ->Unit(benchmark::kMillisecond);

// The dearest pass: 16 new clients, their sockets full of "list", nothing answered yet.
void BM_FirstPassOfNewFloodingClients(benchmark::State &state) {
    Flood flood(int(state.range(0)), 16);
    for (auto _ : state) {
        state.PauseTiming();
        flood.Renew();
        flood.TopUp();
        state.ResumeTiming();
        zapiHandleEvents(nullptr);
    }
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_FirstPassOfNewFloodingClients)
    ->Arg(20)
    ->Arg(200)
    ->ArgName("devices")
    ->Unit(benchmark::kMillisecond);

// "list" from a client that comes after `idle` clients that connect and say nothing: how
// long until its answer, and in how many passes (each a zapiHandleEvents of the window's
// timer, some 160 ms apart in the program).
void BM_ListBehindIdleConnections(benchmark::State &state) {
    Flood flood(20, 0);
    int64_t passes = 0;
    for (auto _ : state)
        passes += flood.ListBehindIdle(size_t(state.range(0)));
    state.counters["passes"] =
        benchmark::Counter(double(passes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListBehindIdleConnections)
    ->Arg(0)
    ->Arg(200)
    ->ArgName("idle")
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
