// The MQTT bridge on a loopback broker (Debian's mosquitto), every simulated device answering
// in 2 ms, beside the broker's own delivery of a message to the same client: a command to the
// lamp's first write and to the state message that follows it; a script's change to its state
// message; a flood of commands to one lamp (a few seconds; --flood-seconds=60 for the full
// minute); the idle bridge against mosquitto_sub; and the pure translation of one command and
// one state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/mqtt/loopback_port.h"
#include "mqtt_ha.h"

// POSIX leaves this declaration to the program; Rig copies from it the environment its children
// start with.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The only lamp on the simulated bus. The device list, the command topic and the state topic are
// all built from this serial, so they have to change together; the script bench reaches the same
// lamp by its label, desk.
const std::string kDesk = "ZHUELMP1-00A1F";

// How long the flood runs: short for CI's one brief run of every bench.
int floodSeconds = 3;

// Starts a program found on PATH, with its stderr dropped and its stdout sent to outFd, or dropped
// too when outFd is negative. Returns -1 when it could not start; otherwise the caller has to reap
// the child, through End or waitpid.
pid_t Spawn(const std::string &program, std::vector<std::string> args,
            const std::vector<std::string> &env, int outFd = -1) {
    // By convention argv[0] is the program's name, so callers pass only the real arguments. This
    // has to come before the pointers are taken, since inserting moves the strings.
    args.insert(args.begin(), program);
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // envp wants writable char pointers while env is const; the copy has to live until the spawn
    // call has returned.
    std::vector<std::string> copy = env;
    for (std::string &e : copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate at descriptor 1 does not inherit close-on-exec, so a pipe opened with
    // O_CLOEXEC still reaches this child as its stdout, and only there.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // A failed spawn leaves pid unspecified, so it is set back to the -1 that End passes over.
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Asks a child to stop and blocks until it has, so that what it used can be removed afterwards.
// The guard matters: kill with -1 would signal every process this user may signal, and with 0 this
// process's own group.
void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// An MQTT client of libmosquitto's that waits for a message holding a text.
class Client {
public:
    // The null id with a clean session lets the library make up an id, so nothing is carried over
    // from another client. The callback is set before the network thread starts, so no message can
    // arrive without it.
    explicit Client(int port) {
        m_ = mosquitto_new(nullptr, true, this);
        // Without this, small packets could be held back to be joined with later ones, and that
        // wait would show in the measured times.
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(
            m_, [](mosquitto *, void *self, const mosquitto_message *msg) {
                // Runs on libmosquitto's network thread while the bench waits on its own, hence
                // the lock around everything both of them touch.
                auto &c = *static_cast<Client *>(self);
                std::lock_guard<std::mutex> lock(c.mutex_);
                // The payload carries no terminating zero, so its length has to come from the
                // message.
                c.last_.assign(static_cast<const char *>(msg->payload), size_t(msg->payloadlen));
                // The log stops growing once it has reached 1 MiB, which bounds it during a flood,
                // where nobody calls Reset. The size is tested before the append, so the last
                // message may carry it past the mark.
                if (c.all_.size() < (1u << 20)) c.all_ += c.last_ + "\n";
                c.seen_ = true;
                c.wake_.notify_all();
            });
        // The broker has only just been started and may not listen yet: up to 100 tries 20 ms
        // apart, so about 2 s of waiting.
        for (int i = 0; i < 100 && mosquitto_connect(m_, "127.0.0.1", port, 30) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mosquitto_loop_start(m_);
    }
    // The order counts: the disconnect lets the network thread finish, the unforced stop joins it,
    // and only then may the client, and after it the mutex and strings the callback uses, go away.
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    void Subscribe(const std::string &topic) { mosquitto_subscribe(m_, nullptr, topic.c_str(), 1); }
    void Publish(const std::string &topic, const std::string &payload) {
        {
            // Cleared before sending, not after, or a quick answer could be wiped out. Await then
            // ignores whatever came before this command, and the lock is released before the
            // library is called.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_ = false;
        }
        mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
    }
    // Forgets what came; AwaitAny looks at what comes after.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = false;
        all_.clear();
    }
    // Until a message holding `text` came since Reset, at most 10 s.
    bool AwaitAny(const std::string &text) {
        // Searches everything logged since Reset, so a message counts even if another has replaced
        // it in last_, or if it came before this call.
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return all_.find(text) != std::string::npos; });
    }
    // Until a message holding `text` came, at most 10 s.
    bool Await(const std::string &text) {
        // Looks at the latest message only. One that came between Publish and this call counts
        // too, as the condition is tested before the first wait.
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(10),
                              [&] { return seen_ && last_.find(text) != std::string::npos; });
    }

private:
    mosquitto *m_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string last_, all_;
    bool seen_ = false;
};

// A broker, the lamps' private places, and the bridge (through a program when asked).
class Rig {
public:
    // Builds everything in order of need: directory, configuration, broker, program, subscribed
    // client, and the bridge last, so that its first state message finds the client already
    // listening.
    explicit Rig(bool throughProgram) {
        char name[] = "/tmp/glimberry-bench-mqtt-XXXXXX";
        if (mkdtemp(name) != nullptr) dir_ = name;
        mkdir((dir_ + "/run").c_str(), 0700);
        port_ = FreePort();
        const std::map<std::string, std::string> vars = {
            {"XDG_RUNTIME_DIR", dir_ + "/run"},  {"ZAPI_SIM_CONTROL", dir_ + "/run/zapi-sim.sock"},
            {"ZAPI_SIM_STATE", dir_ + "/lamps"}, {"ZAPI_SIM_DEVICES", "lamp:" + kDesk + ":desk"},
            {"ZAPI_SIM_LATENCY_MS", "2"},        {"QT_QPA_PLATFORM", "offscreen"}};
        // Inherited values of the names set above are left out rather than overridden, since with
        // two entries of one name it is unclear which a child would read. An inherited
        // QT_QPA_PLATFORM=xcb is cut at the equals sign, found in vars and dropped; offscreen is
        // added below.
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (vars.count(entry.substr(0, entry.find('='))) == 0) env_.push_back(entry);
        }
        for (const auto &[k, v] : vars)
            env_.push_back(k + "=" + v);
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
             << "set_tcp_nodelay true\n";
        // A mosquitto started by root switches to another account unless told otherwise, and that
        // account could not enter the 0700 directory mkdtemp made.
        if (const passwd *me = getpwuid(geteuid())) conf << "user " << me->pw_name << "\n";
        // Closed here so that the text is on disk before the broker reads it; the temporary stream
        // for mqtt.conf is flushed the same way at the end of its statement.
        conf.close();
        broker_ = Spawn("mosquitto", {"-c", dir_ + "/mosquitto.conf"}, env_);
        std::ofstream(dir_ + "/mqtt.conf")
            << "[broker]\nhost=127.0.0.1\nport=" << port_ << "\n[topics]\nnode=bench\n";
        if (throughProgram) {
            // Waits up to 10 s for the program's socket to appear, so that the bridge finds it
            // when it starts. Without the program, that socket never exists in this private
            // runtime directory.
            program_ = Spawn(GLIMBERRY_PROGRAM, {}, env_);
            struct stat st;
            for (int i = 0; i < 500 && lstat((dir_ + "/run/glimberry.sock").c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        client_ = std::make_unique<Client>(port_);
        client_->Subscribe("glimberry/bench/" + kDesk + "/state");
        client_->Subscribe("bench/echo");
        bridge_ = Spawn(GLIMBERRY_CTL, {"mqtt", "--config", dir_ + "/mqtt.conf"}, env_);
        // No Publish went before, but seen_ starts out false, so the first state message that
        // comes is the one that counts.
        ready_ = client_->Await("\"color_mode\"");
    }
    // Takes things down against the flow: the bridge and the client go while the broker still
    // answers, and the directory goes last, when no child uses it.
    ~Rig() {
        End(bridge_);
        client_.reset();
        End(program_);
        End(broker_);
        std::filesystem::remove_all(dir_);
    }
    // False when no state message came within 10 s; benches that need the lamp check it before
    // they measure.
    bool ready_ = false;
    std::unique_ptr<Client> client_;
    std::string dir_;
    std::vector<std::string> env_;
    int port_ = 0;
    // The -1 stands for not started, and End skips it; program_ keeps it when the bridge runs on
    // its own.
    pid_t broker_ = -1, bridge_ = -1, program_ = -1;
};

// The rig is built once, outside the timed loop, so an iteration holds only the publish and the
// wait for its state.
void CommandToState(benchmark::State &state, bool throughProgram) {
    Rig rig(throughProgram);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    int brightness = 10;
    for (auto _ : state) {
        // Switches between 20 and 10, so each command really changes the lamp and the state
        // awaited differs from the one before.
        brightness = brightness == 10 ? 20 : 10;
        rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                             R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                                 std::to_string(brightness) + "}");
        // The comma ends the number: without it, a wait for 20 would also accept 200.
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
        // The growing number keeps an older echo from matching: echo 9 does not hold echo 10.
        // State messages that arrive in between do not match either, and the wait goes on.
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
    // The line reads like "VmRSS: 5120 kB": dropping the six characters of the label leaves stod
    // to skip the blanks and stop at the unit. A process without such a line gives 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}
double CpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold blanks or
    // parentheses, so counting starts after the last closing one, at field 3. The process must
    // still have its /proc entry.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field); // its own and its children's: the lamp operations
    // With the usual 100 ticks a second, 25 ticks make 250 ms, and nothing finer than 10 ms can be
    // seen.
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The idle bridge against mosquitto_sub on the same broker, over 5 s: memory, and CPU per
// second (on its own it reads the lamps every second; through the program it waits on the
// program's watch).
void IdleAgainstMosquittoSub(benchmark::State &state, bool throughProgram) {
    Rig rig(throughProgram);
    const pid_t sub =
        Spawn("mosquitto_sub",
              {"-h", "127.0.0.1", "-p", std::to_string(rig.port_), "-t", "glimberry/#"}, rig.env_);
    // Keeps the start of mosquitto_sub out of the measured span.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double bridgeCpu = 0, subCpu = 0;
    for (auto _ : state) {
        const double b0 = CpuMs(rig.bridge_), s0 = CpuMs(sub);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // A difference over 5 s, so 50 ms of CPU time shows as 10 ms per second. The values are
        // set, not summed, which fits the single iteration this bench is registered with.
        bridgeCpu = (CpuMs(rig.bridge_) - b0) / 5;
        subCpu = (CpuMs(sub) - s0) / 5;
    }
    // Both memory readings have to come before End, while the processes still exist.
    state.counters["bridge_rss_KiB"] = RssKiB(rig.bridge_);
    state.counters["sub_rss_KiB"] = RssKiB(sub);
    state.counters["bridge_cpu_ms_per_s"] = bridgeCpu;
    state.counters["sub_cpu_ms_per_s"] = subCpu;
    End(sub);
}
void BM_IdleAgainstMosquittoSubOnItsOwn(benchmark::State &state) {
    IdleAgainstMosquittoSub(state, false);
}
void BM_IdleAgainstMosquittoSubThroughProgram(benchmark::State &state) {
    IdleAgainstMosquittoSub(state, true);
}

// 200 commands a second to one lamp for --flood-seconds: the bridge's memory before, half-way
// and after, and how long after the last command its state shows (the backlog).
void CommandFlood(benchmark::State &state, bool throughProgram) {
    Rig rig(throughProgram);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    const double before = RssKiB(rig.bridge_);
    double backlogMs = 0, half = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto length = std::chrono::seconds(floodSeconds);
        int n = 0;
        for (; Clock::now() - start < length; ++n) {
            // Zero means not taken yet, so the half-way reading is made once, by the first command
            // past the middle.
            if (half == 0 && Clock::now() - start >= length / 2) half = RssKiB(rig.bridge_);
            rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                                 R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                                     std::to_string(n % 100 + 1) + "}");
            // Waits for a moment counted from the start, not for a fixed span, so a late command
            // is caught up and the rate holds: command 200 is due at 1 s, and 3 s give about 600.
            std::this_thread::sleep_until(start + n * std::chrono::milliseconds(5));
        }
        const auto last = Clock::now();
        // The flood used brightness 1 to 100, so a state with 200 can only answer this command,
        // and its delay shows how much was still queued before it.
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
    state.counters["rss_half_KiB"] = half;
    state.counters["rss_after_KiB"] = RssKiB(rig.bridge_);
    state.counters["last_state_ms"] = backlogMs;
}

// glimberry-ctl watch --json through the program: the moment each of the lamp's writes lands.
class Watcher {
public:
    // If the pipe fails, fd_ stays -1; poll passes over a negative descriptor, so Await then runs
    // into its time limit and returns false.
    explicit Watcher(const std::vector<std::string> &env) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = Spawn(GLIMBERRY_CTL, {"watch", "--json"}, env, ends[1]);
        // Once this copy is closed, only the child holds the writing end, so read reports the end
        // of the stream when the watch exits.
        close(ends[1]);
        fd_ = ends[0];
    }
    ~Watcher() {
        End(pid_);
        if (fd_ >= 0) close(fd_);
    }
    // A copy would end the same process and close the same descriptor a second time.
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    // Until a line holding `text` came, at most 10 s.
    bool Await(const std::string &text) {
        // One deadline for the whole call, so a stream of lines without the text cannot stretch
        // the wait.
        const auto end = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Takes complete lines only; an unfinished one stays in text_ until the rest has been
            // read.
            for (size_t at; (at = text_.find('\n')) != std::string::npos;) {
                const bool hit = text_.substr(0, at).find(text) != std::string::npos;
                // Erased before returning, so the next Await begins after the matching line, while
                // lines already read behind it are kept.
                text_.erase(0, at + 1);
                if (hit) return true;
            }
            pollfd p{fd_, POLLIN, 0};
            const int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string text_;
};

// A command to the lamp's first write (as the program's watch tells it), through the
// program; what the watch itself adds is in it too.
void BM_CommandToFirstWriteThroughProgram(benchmark::State &state) {
    Rig rig(true);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    // Declared after the rig and therefore destroyed before it: the watch ends while the program
    // still runs.
    Watcher watch(rig.env_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // its watch begun
    int brightness = 10;
    for (auto _ : state) {
        brightness = brightness == 10 ? 20 : 10;
        char rgb[8];
        // The command's full blue at brightness 10 is written as 00000A, at 20 as 000014; that is
        // the text looked for in the watch.
        std::snprintf(rgb, sizeof rgb, "0000%02X", brightness);
        rig.client_->Publish("glimberry/bench/" + kDesk + "/set",
                             R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                                 std::to_string(brightness) + "}");
        if (!watch.Await(rgb)) {
            state.SkipWithError("the watch told no write");
            return;
        }
        // The state message is awaited off the clock, so that this command's work is over before
        // the next one is timed.
        state.PauseTiming();
        rig.client_->Await("\"brightness\":" + std::to_string(brightness) + ",");
        state.ResumeTiming();
    }
}

// A script's set (glimberry-ctl set) to the bridge's state message, from the script's start;
// the script's own run, and what comes after its end, beside it.
void ScriptToState(benchmark::State &state, bool throughProgram) {
    Rig rig(throughProgram);
    if (!rig.ready_) {
        state.SkipWithError("the bridge published no state");
        return;
    }
    int level = 0x10;
    double scriptMs = 0, afterMs = 0;
    for (auto _ : state) {
        level = level == 0x10 ? 0x20 : 0x10;
        char colour[8];
        // The script takes hex and the state message shows decimal: 0x10 is sent as #000010 and
        // awaited as brightness 16, 0x20 as 32. Seven characters and the terminating zero fill the
        // buffer exactly.
        std::snprintf(colour, sizeof colour, "#0000%02X", level);
        // The script does not go through Publish, so the log is cleared by hand, before the start.
        // The state may come while the script still runs and be followed by another, which is why
        // AwaitAny searches the log.
        rig.client_->Reset();
        const auto start = Clock::now();
        const pid_t script = Spawn(GLIMBERRY_CTL, {"set", "desk", colour}, rig.env_);
        waitpid(script, nullptr, 0);
        const auto ended = Clock::now();
        if (!rig.client_->AwaitAny("\"brightness\":" + std::to_string(level) + ",")) {
            state.SkipWithError("no state for the script's change");
            return;
        }
        const auto seen = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(seen - start).count());
        scriptMs += std::chrono::duration<double, std::milli>(ended - start).count();
        // If the state came before the script ended, the log already holds it and this adds next
        // to nothing; otherwise it is the wait that was left after the script's end.
        afterMs += std::max(0.0, std::chrono::duration<double, std::milli>(seen - ended).count());
    }
    const double n = double(std::max<int64_t>(1, state.iterations()));
    state.counters["script_run_ms"] = scriptMs / n;
    state.counters["after_its_end_ms"] = afterMs / n;
}
void BM_ScriptToStateThroughProgram(benchmark::State &state) {
    ScriptToState(state, true);
}
void BM_ScriptToStateOnItsOwn(benchmark::State &state) {
    ScriptToState(state, false);
}

void BM_CommandFloodOnItsOwn(benchmark::State &state) {
    CommandFlood(state, false);
}
void BM_CommandFloodThroughProgram(benchmark::State &state) {
    CommandFlood(state, true);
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

// Real time, because the work happens in other processes while this one sleeps; its own CPU time
// would say little about the delay.
BENCHMARK(BM_BrokerDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandToStateOnItsOwn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandToStateThroughProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandToFirstWriteThroughProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
// Manual time takes the figure from SetIterationTime, from the script's start to its state, and
// leaves out the preparation of each round.
BENCHMARK(BM_ScriptToStateThroughProgram)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ScriptToStateOnItsOwn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IdleAgainstMosquittoSubOnItsOwn)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_IdleAgainstMosquittoSubThroughProgram)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
// One iteration is a whole flood of floodSeconds, and the memory readings before, half-way and
// after describe just that one.
BENCHMARK(BM_CommandFloodOnItsOwn)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CommandFloodThroughProgram)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ParseCommand);
BENCHMARK(BM_StateJson);

} // namespace

int main(int argc, char **argv) {
    // Ours first: --flood-seconds=N (the issue's minute is 60).
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The prefix is 16 characters long, so the number starts at offset 16. Text that is no
        // number reads as 0 and is raised to 1 second.
        if (a.rfind("--flood-seconds=", 0) == 0)
            floodSeconds = std::max(1, std::atoi(a.c_str() + 16));
        else
            rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    // Takes out the flags it knows and lowers n; whatever is left besides the program's name is
    // reported as unknown and ends the run before any bench starts.
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
