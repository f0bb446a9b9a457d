// glimberry-ctl as a script meets it, from exec to exit, with every simulated device
// answering in 2 ms (ZAPI_SIM_LATENCY_MS): the tool's own start, a set through a running
// program and on its own, and a set of a whole bus through the program. Each row runs the
// real programs, in private runtime and state folders.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr const char *kAnswerMs = "2";

// Two lamps, one behind a hub, as on a desk.
std::string DeskBus() {
    return "lamp:ZHUELMP1-00A1F:desk;hub:ZHUBHUB1-0001C;lamp:ZHUELMP1-00B2C@ZHUBHUB1-0001C";
}

// A full bus: 4 hubs and 123 lamps behind them, 127 devices.
std::string FullBus() {
    std::string bus = "hub:ZHUBHUB1-00001;hub:ZHUBHUB1-00002;hub:ZHUBHUB1-00003;"
                      "hub:ZHUBHUB1-00004";
    for (int i = 1; i <= 123; ++i) {
        char entry[64];
        std::snprintf(entry, sizeof entry, ";lamp:ZHUELMP1-%05d@ZHUBHUB1-%05d", i, (i - 1) % 4 + 1);
        bus += entry;
    }
    return bus;
}

// A private place for the program's socket and the lamps' state file.
class Place {
public:
    explicit Place(const std::string &bus) {
        char name[] = "/tmp/glimberry-bench-ctl-XXXXXX";
        if (mkdtemp(name) != nullptr) dir_ = name;
        mkdir((dir_ + "/run").c_str(), 0700);
        vars_ = {
            {"XDG_RUNTIME_DIR", dir_ + "/run"},  {"ZAPI_SIM_CONTROL", dir_ + "/run/zapi-sim.sock"},
            {"ZAPI_SIM_STATE", dir_ + "/lamps"}, {"ZAPI_SIM_DEVICES", bus},
            {"ZAPI_SIM_LATENCY_MS", kAnswerMs},  {"QT_QPA_PLATFORM", "offscreen"}};
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (vars_.count(entry.substr(0, entry.find('='))) == 0) env_.push_back(entry);
        }
        for (const auto &[key, value] : vars_)
            env_.push_back(key + "=" + value);
    }
    ~Place() {
        StopProgram();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Exec to exit; -1 when it could not start.
    int Run(std::vector<std::string> args, bool quiet = true) {
        std::vector<char *> argv, envp;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        pid_t pid = -1;
        const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The program, once it answers the tool (its window is up and its lamps listed) and its
    // first device-list update is behind it, as for a script run while the window is open.
    bool StartProgram() {
        std::vector<std::string> args = {GLIMBERRY_PROGRAM};
        std::vector<char *> argv = {args[0].data(), nullptr}, envp;
        for (std::string &e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int started =
            posix_spawn(&program_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0) return false;
        for (int tries = 0; tries < 200; ++tries) {
            struct stat st;
            if (lstat((dir_ + "/run/glimberry.sock").c_str(), &st) == 0 &&
                Run({GLIMBERRY_CTL, "list"}) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3200));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void StopProgram() {
        if (program_ <= 0) return;
        kill(program_, SIGTERM);
        waitpid(program_, nullptr, 0);
        program_ = -1;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> vars_;
    std::vector<std::string> env_;
    pid_t program_ = -1;
};

void Time(benchmark::State &state, Place &place, const std::vector<std::string> &args,
          double msLimit) {
    int failures = 0;
    for (auto _ : state)
        failures += place.Run(args) != 0;
    if (failures != 0) state.SkipWithError("the tool did not end with status 0");
    state.counters["msLimit"] = msLimit;
}

// The tool's own start: loading, its libraries, the command line; no socket, no lamp.
void BM_ToolStart(benchmark::State &state) {
    Place place(DeskBus());
    Time(state, place, {GLIMBERRY_CTL, "--version"}, 0);
}

void BM_SetThroughProgram(benchmark::State &state) {
    Place place(DeskBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    Time(state, place, {GLIMBERRY_CTL, "set", "desk", "red"}, 25);
}

void BM_SetOnItsOwn(benchmark::State &state) {
    Place place(DeskBus());
    Time(state, place, {GLIMBERRY_CTL, "set", "desk", "red"}, 60);
}

void BM_SetAllFullBusThroughProgram(benchmark::State &state) {
    Place place(FullBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    Time(state, place, {GLIMBERRY_CTL, "set", "--all", "red"}, 500);
}

// One lamp of a full bus, named by the end of its serial.
void BM_SetOneOfAFullBusThroughProgram(benchmark::State &state) {
    Place place(FullBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    Time(state, place, {GLIMBERRY_CTL, "set", "00042", "red"}, 25);
}

// Effects through the program, exec to exit: the tool waits for the end (a 1 s fade, one
// pulse of a whole bus), or only for the start (--detach; the effect is stopped untimed).
void BM_Fade1sThroughProgram(benchmark::State &state) {
    Place place(DeskBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    Time(state, place, {GLIMBERRY_CTL, "set", "desk", "red", "--fade", "1s"}, 1025);
}

void BM_PulseAllFullBusThroughProgram(benchmark::State &state) {
    Place place(FullBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    // The 123 lamps' colours before are read first, a few lamps a call: about 250 ms.
    Time(state, place, {GLIMBERRY_CTL, "pulse", "--all", "red", "--times", "1", "--ms", "1000"},
         1350);
}

void BM_BlinkDetachThroughProgram(benchmark::State &state) {
    Place place(DeskBus());
    if (!place.StartProgram()) return state.SkipWithError("the program did not start");
    int failures = 0;
    for (auto _ : state) {
        failures += place.Run({GLIMBERRY_CTL, "blink", "desk", "red", "--times", "0", "--detach"});
        state.PauseTiming();
        failures += place.Run({GLIMBERRY_CTL, "stop", "desk"});
        state.ResumeTiming();
    }
    if (failures != 0) state.SkipWithError("the tool did not end with status 0");
    state.counters["msLimit"] = 25;
}

BENCHMARK(BM_ToolStart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetThroughProgram)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOnItsOwn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAllFullBusThroughProgram)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOneOfAFullBusThroughProgram)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fade1sThroughProgram)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseAllFullBusThroughProgram)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlinkDetachThroughProgram)->UseRealTime()->Unit(benchmark::kMillisecond);

// After the table: each figure against its goal, and the share of the tool's own start.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) runs_.push_back(run);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double start = 0;
        for (const Run &run : runs_)
            if (run.benchmark_name().rfind("BM_ToolStart", 0) == 0) start = Ms(run);
        std::printf("\nExec to exit, %s ms per device answer (the tool's own start: %.1f ms)\n",
                    kAnswerMs, start);
        std::printf("%-44s %9s %8s %12s  %s\n", "operation", "ms", "limit", "beyond start",
                    "verdict");
        for (const Run &run : runs_) {
            const double limit = run.counters.at("msLimit").value;
            if (limit <= 0) continue;
            const double ms = Ms(run);
            std::printf("%-44s %9.1f %8.0f %12.1f  %s\n", run.benchmark_name().c_str(), ms, limit,
                        ms - start, ms < limit ? "held" : "MISSED");
        }
    }

private:
    static double Ms(const Run &run) {
        const double scale = run.time_unit == benchmark::kMillisecond   ? 1
                             : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                        : 1e-6;
        return run.GetAdjustedRealTime() * scale;
    }
    std::vector<Run> runs_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
