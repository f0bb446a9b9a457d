// From exec until the first painted frame: the program itself (its body as glimberry runs
// it, on the simulated bus with 2 ms per answer) against a bare Qt program with the same
// controls and no devices, side by side in one run, each started afresh as its own process.
// The frame counts when the paint that the window's first paint event starts has ended; the
// program's frame must show the whole list by then.
//
// Then what a newcomer's second terminal meets: zapi-sim list, and the first line of zapi-sim
// watch, against a program that sits idle, from exec to exit (to that line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program.h"
#include "zapi_sim.h"

namespace {

constexpr uint32_t kAnswerMs = 2;
constexpr int kHubs = 4;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------- the child

int64_t startedAt = 0;
bool stayUp = false; // the program runs on after its first frame

// Reports the first frame of the first window painted, then ends the process at once: its
// end is no part of the start.
class FirstFrame : public QObject {
protected:
    bool eventFilter(QObject *object, QEvent *event) override {
        if (!seen_ && !stayUp && event->type() == QEvent::Paint && object->isWidgetType() &&
            static_cast<QWidget *>(object)->isWindow()) {
            seen_ = true;
            auto *window = static_cast<QWidget *>(object);
            // Runs once the paint under way, children included, is done.
            QTimer::singleShot(0, [window] {
                const int64_t elapsed = Now() - startedAt;
                const auto *list = window->findChild<QComboBox *>();
                std::printf("%lld %d\n", static_cast<long long>(elapsed),
                            list != nullptr ? list->count() : -1);
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool seen_ = false;
};

void WatchForTheFirstFrame() {
    static FirstFrame watcher;
    qApp->installEventFilter(&watcher);
}
Q_COREAPP_STARTUP_FUNCTION(WatchForTheFirstFrame)

// The same controls as the control window, where it has them, and nothing behind them: the
// list holds as many entries as the program lists.
int RunBare(int argc, char **argv, int lamps) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Glimberry control"));
    auto *label = new QLabel(QStringLiteral("Use device"), &window);
    label->move(8, 10);
    auto *list = new QComboBox(&window);
    list->setGeometry(74, 7, 359, 21);
    for (int i = 0; i < lamps; ++i)
        list->addItem(QStringLiteral("ZHUELMP1-%1 (lamp)").arg(i + 1, 5, 16, QLatin1Char('0')));
    int y = 48;
    for (const char *caption : {"Hue", "Saturation", "Luminance"}) {
        auto *name = new QLabel(QString::fromLatin1(caption), &window);
        name->move(8, y + 8);
        auto *slider = new QSlider(Qt::Horizontal, &window);
        slider->setRange(0, 255);
        slider->setTickPosition(QSlider::TicksBelow);
        slider->setTickInterval(32);
        slider->setGeometry(72, y, 256, 30);
        y += 40;
    }
    auto *preview = new QLabel(&window);
    preview->setGeometry(336, 53, 97, 75);
    preview->setAutoFillBackground(true);
    auto *button = new QPushButton(QStringLiteral("use at  startup"), &window);
    button->setGeometry(336, 133, 99, 25);
    auto *status = new QStatusBar(&window);
    status->setGeometry(0, 169, 449, 19);
    status->showMessage(QStringLiteral("One device connected"));
    QTimer timer;
    timer.start(250);
    window.resize(449, 188);
    window.show();
    return QApplication::exec();
}

// The lamps of the bus the program opens on: `lamps`, behind kHubs hubs when there are many.
std::string BusText(int lamps, std::vector<std::string> &serials) {
    const int hubs = lamps > 1 ? kHubs : 0;
    std::string text;
    for (int h = 0; h < hubs; ++h) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUBHUB1-%05X", h + 1);
        text += std::string(text.empty() ? "" : ";") + "hub:" + serial;
        serials.push_back(serial);
    }
    for (int i = 0; i < lamps; ++i) {
        char serial[20];
        std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", i + 1);
        text += std::string(text.empty() ? "" : ";") + "lamp:" + serial + ":lamp";
        if (hubs > 0) {
            char hub[20];
            std::snprintf(hub, sizeof hub, "ZHUBHUB1-%05X", i % hubs + 1);
            text += std::string("@") + hub;
        }
        serials.push_back(serial);
    }
    return text;
}

int RunChild(const std::string &kind, int lamps) {
    char name[] = "glimberry";
    char *argv[] = {name, nullptr};
    int argc = 1;
    if (kind == "bare") return RunBare(argc, argv, lamps);
    stayUp = kind == "idle";
    std::vector<std::string> serials;
    setenv("ZAPI_SIM_DEVICES", BusText(lamps, serials).c_str(), 1);
    for (const std::string &serial : serials)
        zapisim::setLatency(serial, kAnswerMs, 0);
    return RunProgram(argc, argv);
}

// ---------------------------------------------------------------- the benchmark

std::string self;
std::string controlDir;

struct Frame {
    double ms = 0;
    int listed = -1;
};

// Starts this program as a child of the given kind and waits for its first frame.
Frame Start(const std::string &kind, int lamps) {
    int out[2];
    Frame frame;
    if (pipe(out) != 0) return frame;
    const std::string lampText = std::to_string(lamps);
    const int64_t start = Now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        // What the program says on its way up is no part of the figure.
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
        close(out[0]);
        close(out[1]);
        setenv("GLIMBERRY_BENCH_STARTED", std::to_string(start).c_str(), 1);
        execl(self.c_str(), self.c_str(), "--child", kind.c_str(), lampText.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[128] = {};
    size_t got = 0;
    for (ssize_t n;
         got < sizeof buf - 1 && (n = read(out[0], buf + got, sizeof buf - 1 - got)) > 0;)
        got += static_cast<size_t>(n);
    close(out[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    long long ns = 0;
    if (std::sscanf(buf, "%lld %d", &ns, &frame.listed) == 2)
        frame.ms = static_cast<double>(ns) / 1e6;
    return frame;
}

// Each iteration starts the bare program, then glimberry; the time is glimberry's.
void BM_ExecUntilPainted(benchmark::State &state) {
    const int lamps = static_cast<int>(state.range(0));
    double bare = 0, program = 0;
    int listed = 0;
    for (auto _ : state) {
        const Frame b = Start("bare", lamps);
        const Frame g = Start("glimberry", lamps);
        if (b.listed < 0 || g.listed < 0) {
            state.SkipWithError("a child did not paint");
            break;
        }
        bare += b.ms;
        program += g.ms;
        listed = g.listed;
        state.SetIterationTime(g.ms / 1000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bareMs"] = bare / n;
    state.counters["glimberryMs"] = program / n;
    const double ratio = bare > 0 ? program / bare : 0;
    // Every lamp asked at once: a full bus costs about one answer more than one lamp.
    const double ratioLimit = lamps > 1 ? 2 : 1.25;
    state.counters["ratio"] = ratio;
    state.counters["ratioLimit"] = ratioLimit;
    state.counters["listedAtFirstFrame"] = listed;
    state.counters["lamps"] = lamps;
    state.SetLabel(ratio > 0 && ratio <= ratioLimit && listed == lamps ? "held" : "MISSED");
}
BENCHMARK(BM_ExecUntilPainted)
    ->Arg(1)
    ->Arg(122)
    ->ArgName("lamps")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

#ifdef ZAPI_SIM_TOOL
// Runs zapi-sim with `command` and returns the milliseconds from exec until it ended, or,
// for watch, until it said it is watching; -1 when it failed.
double TimeTool(const std::string &command) {
    int err[2];
    if (pipe(err) != 0) return -1;
    const int64_t start = Now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
        close(err[0]);
        close(err[1]);
        execl(ZAPI_SIM_TOOL, ZAPI_SIM_TOOL, command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string said;
    char buf[512];
    double ms = -1;
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<size_t>(n));
        if (said.find("watching") != std::string::npos) {
            ms = static_cast<double>(Now() - start) / 1e6;
            break;
        }
    }
    close(err[0]);
    if (command == "watch") kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (command != "watch")
        ms = WIFEXITED(status) && WEXITSTATUS(status) == 0
                 ? static_cast<double>(Now() - start) / 1e6
                 : -1;
    return ms;
}

// The program started and left idle; the tool run again and again against it.
void BM_ToolAgainstAnIdleProgram(benchmark::State &state) {
    const std::string command = state.range(0) == 0 ? "list" : "watch";
    const std::string socket = controlDir + "/zapi-sim.sock";
    const pid_t program = fork();
    if (program == 0) {
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
        execl(self.c_str(), self.c_str(), "--child", "idle", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Up once its channel answers; then a second for the window to settle.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        usleep(50000);
        up = access(socket.c_str(), F_OK) == 0 && TimeTool("list") >= 0;
    }
    sleep(1);
    double longest = 0;
    int tries = 0;
    for (auto _ : state) {
        const double ms = up ? TimeTool(command) : -1;
        if (ms < 0) {
            state.SkipWithError("zapi-sim failed against the program");
            break;
        }
        longest = std::max(longest, ms);
        state.SetIterationTime(ms / 1000);
        // Each try starts at another moment of the program's 250 ms timer.
        tries = (tries + 1) % 10;
        usleep(static_cast<useconds_t>(tries * 27000));
    }
    kill(program, SIGTERM);
    waitpid(program, nullptr, 0);
    state.counters["longestMs"] = longest;
    state.counters["msLimit"] = 300;
    state.SetLabel(command);
}
BENCHMARK(BM_ToolAgainstAnIdleProgram)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("watch")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") {
        const char *started = std::getenv("GLIMBERRY_BENCH_STARTED");
        startedAt = started != nullptr ? std::atoll(started) : Now();
        return RunChild(argv[2], std::atoi(argv[3]));
    }
    self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Both children paint offscreen; the program keeps nothing and takes commands at a
    // socket of this run's own.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ZAPI_SIM_STATE", "none", 1);
    char dir[] = "/tmp/glimberry-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    controlDir = dir;
    setenv("ZAPI_SIM_CONTROL", (controlDir + "/zapi-sim.sock").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(controlDir);
    return 0;
}
