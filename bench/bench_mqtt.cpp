// The MQTT bridge on a loopback broker (Debian's mosquitto), every simulated device answering
// in 2 ms: a command to the state message that follows it, on its own and through a running
// program, beside the broker's own delivery of a message to the same client; and the pure
// translation of one command and one state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_ha.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDesk = "ZHUELMP1-00A1F";

pid_t Spawn(const std::string &program, std::vector<std::string> args,
            const std::vector<std::string> &env) {
    args.insert(args.begin(), program);
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> copy = env;
    for (std::string &e : copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// An MQTT client of libmosquitto's that waits for a message holding a text.
class Client {
public:
    explicit Client(int port) {
        m_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(
            m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
                auto &c = *static_cast<Client *>(self);
                std::lock_guard<std::mutex> lock(c.mutex_);
                c.last_.assign(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
                c.seen_ = true;
                c.wake_.notify_all();
            });
        for (int i = 0; i < 100 && mosquitto_connect(m_, "127.0.0.1", port, 30) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mosquitto_loop_start(m_);
    }
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    void Subscribe(const std::string &topic) { mosquitto_subscribe(m_, nullptr, topic.c_str(), 1); }
    void Publish(const std::string &topic, const std::string &payload) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_ = false;
        }
        mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    // Until a message holding `text` came, at most 10 s.
    bool Await(const std::string &text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return seen_ && last_.find(text) != std::string::npos; });
    }

private:
    mosquitto *m_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string last_;
    bool seen_ = false;
};

// A broker, the lamps' private places, and the bridge (through a program when asked).
class Rig {
public:
    explicit Rig(bool throughProgram) {
        char name[] = "/tmp/glimberry-bench-mqtt-XXXXXX";
        if (mkdtemp(name) != nullptr) dir_ = name;
        mkdir((dir_ + "/run").c_str(), 0700);
        port_ = FreePort();
        const std::map<std::string, std::string> vars = {
            {"XDG_RUNTIME_DIR", dir_ + "/run"},  {"ZAPI_SIM_CONTROL", dir_ + "/run/zapi-sim.sock"},
            {"ZAPI_SIM_STATE", dir_ + "/lamps"}, {"ZAPI_SIM_DEVICES", "lamp:" + kDesk + ":desk"},
            {"ZAPI_SIM_LATENCY_MS", "2"},        {"QT_QPA_PLATFORM", "offscreen"}};
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (vars.count(entry.substr(0, entry.find('='))) == 0) env_.push_back(entry);
        }
        for (const auto &[k, v] : vars)
            env_.push_back(k + "=" + v);
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "set_tcp_nodelay true\n";
        if (const passwd *me = getpwuid(geteuid())) conf << "user " << me->pw_name << "\n";
        conf.close();
        broker_ = Spawn("mosquitto", {"-c", dir_ + "/mosquitto.conf"}, env_);
        std::ofstream(dir_ + "/mqtt.conf")
            << "[broker]\nhost=127.0.0.1\nport=" << port_ << "\n[topics]\nnode=bench\n";
        if (throughProgram) {
            program_ = Spawn(GLIMBERRY_PROGRAM, {}, env_);
            struct stat st;
            for (int i = 0; i < 500 && lstat((dir_ + "/run/glimberry.sock").c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        client_ = std::make_unique<Client>(port_);
        client_->Subscribe("glimberry/bench/" + kDesk + "/state");
        client_->Subscribe("bench/echo");
        bridge_ = Spawn(GLIMBERRY_CTL, {"mqtt", "--config", dir_ + "/mqtt.conf"}, env_);
        ready_ = client_->Await("\"color_mode\"");
    }
    ~Rig() {
        End(bridge_);
        client_.reset();
        End(program_);
        End(broker_);
        std::filesystem::remove_all(dir_);
    }
    bool ready_ = false;
    std::unique_ptr<Client> client_;
    std::string dir_;
    std::vector<std::string> env_;
    int port_ = 0;
    pid_t broker_ = -1, bridge_ = -1, program_ = -1;
};

void CommandToState(benchmark::State &state, bool throughProgram) {
    Rig rig(throughProgram);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    int brightness = 10;
    for (auto _ : state) {
        brightness = brightness == 10 ? 20 : 10;
        rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                             R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                                 std::to_string(brightness) + "}");
        if (!rig.client_->Await("\"brightness\":" + std::to_string(brightness) + ",")) {
            state.SkipWithError("no state for the command");
            return;
        }
    }
}

void BM_CommandToStateOnItsOwn(benchmark::State &state) {
    CommandToState(state, false);
}
void BM_CommandToStateThroughProgram(benchmark::State &state) {
    CommandToState(state, true);
}

// The broker's own delivery: a message to a topic this client takes, back to it.
void BM_BrokerDelivery(benchmark::State &state) {
    Rig rig(false);
    int n = 0;
    for (auto _ : state) {
        const std::string text = "echo " + std::to_string(++n);
        rig.client_->Publish("bench/echo", text);
        if (!rig.client_->Await(text)) {
            state.SkipWithError("the broker did not deliver");
            return;
        }
    }
}

// Resident memory in KiB, and CPU time in ms, of a process and the children it waited for.
double RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}
double CpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field); // its own and its children's: the lamp operations
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The idle bridge (on its own, reading one lamp every second) against mosquitto_sub on the
// same broker, over 5 s: memory, and CPU per second.
void BM_IdleAgainstMosquittoSub(benchmark::State &state) {
    Rig rig(false);
    const pid_t sub =
        Spawn("mosquitto_sub",
              {"-h", "127.0.0.1", "-p", std::to_string(rig.port_), "-t", "glimberry/#"}, rig.env_);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double bridgeCpu = 0, subCpu = 0;
    for (auto _ : state) {
        const double b0 = CpuMs(rig.bridge_), s0 = CpuMs(sub);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        bridgeCpu = (CpuMs(rig.bridge_) - b0) / 5;
        subCpu = (CpuMs(sub) - s0) / 5;
    }
    state.counters["bridge_rss_KiB"] = RssKiB(rig.bridge_);
    state.counters["sub_rss_KiB"] = RssKiB(sub);
    state.counters["bridge_cpu_ms_per_s"] = bridgeCpu;
    state.counters["sub_cpu_ms_per_s"] = subCpu;
    End(sub);
}

// 200 commands a second to one lamp for 10 s, on its own: the bridge's memory before and
// after, and how long after the last command its state shows (the backlog).
void BM_CommandFlood(benchmark::State &state) {
    Rig rig(false);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    const double before = RssKiB(rig.bridge_);
    double backlogMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        int n = 0;
        for (; Clock::now() - start < std::chrono::seconds(10); ++n) {
            rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                                 R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                                     std::to_string(n % 100 + 1) + "}");
            std::this_thread::sleep_until(start + n * std::chrono::milliseconds(5));
        }
        const auto last = Clock::now();
        rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                             R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":200})");
        if (!rig.client_->Await("\"brightness\":200,")) {
            state.SkipWithError("no state after the flood");
            return;
        }
        backlogMs = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
        state.counters["commands"] = n;
    }
    state.counters["rss_before_KiB"] = before;
    state.counters["rss_after_KiB"] = RssKiB(rig.bridge_);
    state.counters["last_state_ms"] = backlogMs;
}

void BM_ParseCommand(benchmark::State &state) {
    const std::string payload =
        R"({"state":"ON","color":{"r":255,"g":128,"b":0},"brightness":200,"transition":0})";
    std::string reason;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            mqtt::ParseCommand(payload, {0x804000, 0x804000, mqtt::Effect::None}, reason));
}

void BM_StateJson(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(mqtt::StateJson(0x804020, std::nullopt, mqtt::Effect::None));
}

BENCHMARK(BM_BrokerDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandToStateOnItsOwn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandToStateThroughProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleAgainstMosquittoSub)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CommandFlood)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ParseCommand);
BENCHMARK(BM_StateJson);

} // namespace

BENCHMARK_MAIN();
