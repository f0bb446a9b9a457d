// A script's colour through the running program: glimberry-ctl, run as its own process,
// sets the chosen lamp's colour while the program body runs in this process; the window's
// sliders and preview follow it without sending it back, and zapi-sim sees it on the bus.
// The suite runs again on a real X server (Xvfb), see the tests' CMakeLists.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "app_fixture.h"
#include "program.h"

extern char **environ;

namespace {

const std::string kDesk = "ZHUELMP1-00A1F";  // the default bus's first lamp, named desk
const std::string kOther = "ZHUELMP1-00B2C"; // behind the hub

// A tool run to its end from the event loop, so that the program in this process answers.
struct ToolRun {
    pid_t pid = -1;
    int out = -1;
    std::string said;
    int code = -1;

    explicit ToolRun(std::vector<std::string> args) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        out = pipeFds[0];
    }
    ~ToolRun() {
        if (pid > 0 && code < 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        close(out);
    }
    bool Ended() {
        char buf[4096];
        for (pollfd p{out, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));) {
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, size_t(n));
        }
        int status = 0;
        if (pid <= 0) return true;
        if (code >= 0) return true;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
            said.append(buf, size_t(n));
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
};

class ScriptFollow : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        char name[] = "/tmp/glimberry-script-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        setenv("ZAPI_SIM_CONTROL", (dir_ + "/run/zapi-sim.sock").c_str(), 1);
        // The program's bus answers on the real clock, as the tools' processes wait on it.
        zapisim::useRealClock();
    }
    void TearDown() override {
        setenv("ZAPI_SIM_CONTROL", "none", 1);
        AppTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    // Runs the program body; `steps` run one after the other from its event loop, each
    // starting once the one before has said it is done. The window closes after the last.
    int RunProgramWith(std::vector<std::function<bool()>> steps) {
        size_t at = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (Form1 == nullptr) return;
            while (at < steps.size() && steps[at]())
                ++at;
            if (at == steps.size()) {
                poll.stop();
                Form1->close();
            }
        });
        poll.start(10);
        int exitCode = -1;
        EXPECT_TRUE(RunsToItsEnd(exitCode));
        return exitCode;
    }

    std::string dir_;
};

std::vector<std::string> Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), GLIMBERRY_CTL);
    return args;
}

int Slider(const TTrackBar *bar) {
    return bar->value();
}

TEST_F(ScriptFollow, TheWindowShowsAScriptsColourOfTheChosenLampAndSendsNothingBack) {
    std::unique_ptr<ToolRun> tool;
    size_t setsBefore = 0;
    std::string simList;
    int hsl = 0, saturation = 0, luminance = 0;
    QRgb preview = 0;
    std::vector<SetRequest> afterScript, afterWait;
    QElapsedTimer waited;
    QElapsedTimer open;
    const int code = RunProgramWith({
        [&] { // the window is up, and has sent the colour it opened with
            if (!open.isValid()) open.start();
            return open.elapsed() >= 500;
        },
        [&] { // the desk lamp is the one chosen
            if (Form1->ComboBox1->currentIndex() != 0) return false;
            setsBefore = SetRequests(kDesk).size();
            tool = std::make_unique<ToolRun>(Ctl({"set", "desk", "hsl(170,200,100)"}));
            return true;
        },
        [&] {
            if (!tool->Ended()) return false;
            EXPECT_EQ(tool->code, 0);
            EXPECT_EQ(tool->said, "ZHUELMP1-00A1F  LED 1, 2  hsl(170,200,100)  sent as hslColor\n");
            hsl = Slider(Form1->HTrackBar);
            saturation = Slider(Form1->STrackBar);
            luminance = Slider(Form1->LTrackBar);
            preview = Form1->Image1->Picture().pixel(40, 30);
            afterScript = SetRequests(kDesk);
            waited.start();
            return true;
        },
        [&] { // a device-list update and its rebuild later, nothing went back
            if (waited.elapsed() < 3500) return false;
            afterWait = SetRequests(kDesk);
            tool = std::make_unique<ToolRun>(std::vector<std::string>{ZAPI_SIM_TOOL, "list"});
            return true;
        },
        [&] {
            if (!tool->Ended()) return false;
            simList = tool->said;
            // Another lamp's colour leaves the window alone.
            tool = std::make_unique<ToolRun>(Ctl({"set", kOther, "red"}));
            return true;
        },
        [&] {
            if (!tool->Ended()) return false;
            EXPECT_EQ(tool->code, 0);
            EXPECT_EQ(Slider(Form1->HTrackBar), 170);
            // An RGB colour: the window shows what the lamp made of it.
            tool = std::make_unique<ToolRun>(Ctl({"set", "desk", "blue", "--led", "1"}));
            return true;
        },
        [&] {
            if (!tool->Ended()) return false;
            EXPECT_EQ(tool->code, 0);
            const int32_t lamp = LampHsl(kDesk, 0);
            EXPECT_EQ(Slider(Form1->HTrackBar) << 16 | Slider(Form1->STrackBar) << 8 |
                          Slider(Form1->LTrackBar),
                      lamp);
            EXPECT_EQ(lamp >> 16, 170); // blue
            return true;
        },
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::tie(hsl, saturation, luminance), std::make_tuple(170, 200, 100));
    EXPECT_EQ(preview & 0xFFFFFFu, QColor(ToQColor(HslToRgb(0xAAC864))).rgb() & 0xFFFFFFu);
    // Exactly the script's two writes; the window sent nothing of its own.
    ASSERT_EQ(afterScript.size(), setsBefore + 2);
    EXPECT_EQ(std::vector<SetRequest>(afterScript.end() - 2, afterScript.end()), HslSend(0xAAC864));
    EXPECT_EQ(afterWait.size(), afterScript.size());
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "%06X", unsigned(HslToRgb(0xAAC864)));
    const std::string lampRgb =
        std::string(rgb + 4, 2) + std::string(rgb + 2, 2) + std::string(rgb, 2);
    EXPECT_NE(simList.find("LED 1  now #" + lampRgb), std::string::npos) << lampRgb << "\n"
                                                                         << simList;
}

} // namespace
