// The zapi-sim tool, run as a separate process against the bus of this test process, which
// plays the running program: it pumps the API library while the tool waits for its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../shared_places.h"
#include "mivra_colorled.h"
#include "program_socket.h"
#include "zapi_sim.h"

// Starts the command-line tools as child processes and checks their exit status and both output
// streams. Tool spawns one and gathers its output in steps; the ZapiSimTool fixture holds the
// simulated bus and its control socket in this process, and Zapisim takes turns between a step of
// the tool and an update of the device list. Both have to go on together, because a command is
// answered from this process while the tool waits. Later tests put a FakeServer, or a child
// running as another user, in the program's place to see what the tool refuses. Loops that wait
// for a tool have a time guard, so one that hangs fails the test and does not block it.
extern char **environ;

namespace {

const std::string kLamp = "ZHUELMP1-00A1F"; // named "desk"
const std::string kHub = "ZHUBHUB1-0001C";
const std::string kHubLamp = "ZHUELMP1-00B2C";
const std::string kNewLamp = "ZHUELMP1-00C0D";

// Where the callbacks below write. They are plain functions with no object of their own, so the
// fixture lends them its list through this pointer; while it is null, arrivals and removals go
// unrecorded.
std::vector<std::string> *heard = nullptr;

// Writes "+SERIAL NAME". The blank stays when there is no name, so a hub without one is expected
// as its serial followed by a blank.
void Arrived(mivra::TZModule *m) {
    if (heard) heard->push_back("+" + m->GetSerialNumber() + " " + m->GetLogicalName());
}
void Removed(mivra::TZModule *m) {
    if (heard) heard->push_back("-" + m->GetSerialNumber());
}

struct Outcome {
    // Stays -1 until the tool was seen to end, so a tool that hung or did not start matches no
    // status expected here.
    int code = -1;
    std::string out, err;
};

// A tool process with its output read as it comes.
class Tool {
public:
    // `terminal`: its standard output is a terminal (a pseudo-terminal's other end), with
    // `environment` added to this process's.
    explicit Tool(const std::vector<std::string> &args, const char *program = ZAPI_SIM_TOOL,
                  bool terminal = false, const std::vector<std::string> &environment = {}) {
        int out[2], err[2];
        // Index 0 is this process's end and index 1 the tool's, for the pseudo-terminal as for the
        // pipe.
        if (terminal ? openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0
                     : pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // openpty takes no close-on-exec flag, so it is set afterwards. The copies made for
        // descriptors 1 and 2 do not carry it, and so they are the ones of these that the tool
        // keeps.
        if (terminal) {
            fcntl(out[0], F_SETFD, FD_CLOEXEC);
            fcntl(out[1], F_SETFD, FD_CLOEXEC);
        }
        if (pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // The caller's entries go in front of the inherited ones, so that they count where both
        // set the same name.
        std::vector<std::string> envText(environment);
        for (char **e = environ; *e != nullptr; ++e)
            envText.emplace_back(*e); // the first of a name wins
        // These pointers reach into the strings of envText, which therefore must not grow or
        // change until the tool is started. The same holds for all and argv below.
        std::vector<char *> env;
        for (std::string &e : envText)
            env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Takes the program as a path, without a search in PATH, and returns an error number
        // rather than setting errno.
        if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), env.data()) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            // Marks that there is no child: Step then reports the end at once, and neither Signal
            // nor the destructor sends anything.
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The tool's ends have to be closed here once it has its own copies; otherwise its exit
        // would not show as an end of the output.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A tool that still runs, as after a guard ran out, is killed and waited for, so it outlives
    // no test and leaves no zombie. One that Step has reaped has pid_ at -1 and is left alone.
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Collects what has arrived, waiting at most `ms` for something; true once it ended.
    bool Step(int ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // Wakes early for output or for a stream that closes. A descriptor still at -1, after a
        // failed start, is ignored by poll.
        poll(fds, 2, ms);
        // Both streams are emptied at each step, so the tool cannot block on a full pipe while the
        // test looks at the other one.
        Drain(out_, run.out);
        Drain(err_, run.err);
        if (pid_ <= 0) return true;
        int status = 0;
        // Does not wait: as long as the tool runs the call gives 0, and the caller goes on serving
        // the bus.
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        // Once more after the end, because the tool may have written between the first emptying
        // and its exit.
        Drain(out_, run.out);
        Drain(err_, run.err);
        // A death by signal is counted as a shell does: SIGTERM, 15, gives 143. A tool may also
        // return 143 itself, so exited_ keeps the two apart.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        exited_ = WIFEXITED(status);
        return true;
    }
    void Stop() { Signal(SIGTERM); }
    // Does nothing once the tool has been reaped. The check matters: kill with -1 would reach
    // every process this user may signal.
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // It ended by exit(), not killed by a signal.
    bool Exited() const { return exited_; }

    // Grows with each Step and can be read while the tool runs, as the watch tests do. The code is
    // valid only after Step returned true.
    Outcome run;

private:
    // Takes what is there without waiting. The descriptors are blocking, so each read comes after
    // a poll with no timeout.
    static void Drain(int fd, std::string &to) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // POLLHUP is let through as well, since output can still be waiting after the tool
            // closed its end.
            if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
            const ssize_t n = read(fd, buf, sizeof buf);
            // Zero is the end of a pipe; a pseudo-terminal whose other end is closed gives an
            // error instead. Both mean that nothing more comes.
            if (n <= 0) return;
            to.append(buf, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool exited_ = false;
};

// A directory for one test, removed with its contents at the end of the scope. mkdtemp makes it
// with mode 0700.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/zapi-sim-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TempDir() {
        // With an error code remove_all reports failures there and does not throw, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The bus, its control channel and the API library in this process, set up anew for each test.
// Three devices are on the bus at the start: a named lamp, a hub and a lamp behind the hub.
class ZapiSimTool : public ::testing::Test {
protected:
    void SetUp() override {
        zapisim::reset();
        // A file of this test's own, which the power-cycle test reads back.
        zapisim::setStateFile(dir_ / "lamps");
        std::string error;
        ASSERT_TRUE(zapisim::setBus(zapisim::defaultBus(), error)) << error;
        ASSERT_TRUE(zapisim::startControl(socket_, error)) << error;
        json_ = std::make_unique<mivra::ZJsonUnit>();
        api_ = std::make_unique<mivra::MivraApiUnit>();
        leds_ = std::make_unique<mivra::ColorLedUnit>();
        std::string message;
        ASSERT_EQ(mivra::RegisterHub("usb", message), 0) << message;
        mivra::DisableExceptions();
        heard = &events_;
        mivra::RegisterDeviceArrivalCallback(Arrived);
        mivra::RegisterDeviceRemovalCallback(Removed);
        // The first update reports what is on the bus already. Clearing the list after it leaves
        // each test with its own changes alone.
        Pump();
        events_.clear();
    }
    void TearDown() override {
        // First of all, so that nothing the taking down sets off is recorded.
        heard = nullptr;
        // The units go in the reverse order of their making, and before the simulated bus they
        // work on is reset. Left to the members' own destructors, they would go after it.
        leds_.reset();
        api_.reset();
        json_.reset();
        zapisim::reset();
    }

    // What the program's timer does: updates the device list, so plug callbacks run.
    static void Pump() {
        std::string message;
        EXPECT_EQ(mivra::UpdateDeviceList(message), 0) << message;
    }

    // Runs the tool to its end while this process serves the bus, as the program would.
    Outcome Zapisim(std::vector<std::string> args, bool withSocket = true,
                    const char *program = ZAPI_SIM_TOOL) {
        // Put in front of the command. Tests pass false when they name a socket themselves, need
        // none, or want to see where the tool looks on its own.
        if (withSocket) args.insert(args.begin(), {"--socket", socket_});
        Tool tool(args, program);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A step waits up to 2 ms for the tool, then the update lets this process answer it.
        // Without the update a plug would wait until the tool's own timeout.
        while (!tool.Step(2)) {
            Pump();
            if (std::chrono::steady_clock::now() > guard) {
                ADD_FAILURE() << "the tool did not end";
                // The code is still -1 then, and the Tool's destructor kills the process.
                break;
            }
        }
        return tool.run;
    }

    // Has to stand before socket_, whose initial value is built from it.
    TempDir dir_;
    // The directory run is not made by the fixture; starting the channel has to provide it.
    std::string socket_ = dir_ / "run/zapi-sim.sock";
    std::vector<std::string> events_;
    std::unique_ptr<mivra::ZJsonUnit> json_;
    std::unique_ptr<mivra::MivraApiUnit> api_;
    std::unique_ptr<mivra::ColorLedUnit> leds_;
};

TEST_F(ZapiSimTool, PlugAndUnplugReachTheApiLibrarysCallbacks) {
    Outcome r = Zapisim({"plug", kNewLamp, "--name", "kitchen"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kNewLamp + " plugged in\n");
    EXPECT_EQ(r.err, "");
    // Answered only after the program's update ran the arrival callback.
    EXPECT_EQ(events_, std::vector<std::string>{"+" + kNewLamp + " kitchen"});
    EXPECT_TRUE(mivra::FindModule(kNewLamp + ".module")->IsOnline());
    events_.clear();

    r = Zapisim({"unplug", kHub});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kHub + " pulled out\n");
    // Pulling out a hub takes the lamp behind it along, and the lamp's removal is reported first.
    EXPECT_EQ(events_, (std::vector<std::string>{"-" + kHubLamp, "-" + kHub}));
    events_.clear();

    // Back in, with the lamp behind it.
    EXPECT_EQ(Zapisim({"plug", kHub}).code, 0);
    // Plugging the hub in did not bring the lamp back, so it needs a command of its own. This one
    // also uses the --hub=VALUE form and puts the option before the serial.
    r = Zapisim({"plug", "--hub=" + kHub, kHubLamp});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(events_, (std::vector<std::string>{"+" + kHub + " ", "+" + kHubLamp + " "}));
}

TEST_F(ZapiSimTool, APowerCycleRestoresTheSavedPowerOnColour) {
    // The window's save button: power-on colour from the first LED, then the settings saved.
    mivra::TZColorLed *led1 = mivra::FindColorLed(kLamp + ".colorLed1");
    mivra::TZColorLed *led2 = mivra::FindColorLed(kLamp + ".colorLed2");
    // Hue, saturation and lightness, a byte each: hue 0xAA is 170 of 255, or 240 degrees, blue.
    // The 0x2A used further down is 42 of 255, about 59 degrees, yellow.
    ASSERT_EQ(led1->SetHslColor(0xAAFF7F), 0);
    ASSERT_EQ(led2->SetHslColor(0xAAFF7F), 0);
    // Read back from the simulated lamp and not worked out here, so the test does not depend on
    // how the conversion rounds.
    const int32_t blue = zapisim::lampState(kLamp)->led[0].rgbColor;
    // Set for the first LED and not for the second, which lets one power cycle show both cases: a
    // saved colour and the factory one.
    ASSERT_EQ(led1->SetRgbColorAtPowerOn(blue), 0);
    ASSERT_EQ(mivra::FindModule(kLamp + ".module")->SavePersistentSettings(), 0);
    Pump();
    ASSERT_EQ(zapisim::lampState(kLamp)->saveCount, 1);
    // Then moved on without saving.
    ASSERT_EQ(led1->SetHslColor(0x2AFF7F), 0);
    ASSERT_EQ(led2->SetHslColor(0x2AFF7F), 0);
    Pump();
    // Without a visible change first, a power cycle that restored nothing would look the same as
    // one that worked.
    ASSERT_NE(zapisim::lampState(kLamp)->led[0].rgbColor, blue);

    const Outcome r = Zapisim({"power-cycle", kLamp});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kLamp + " power-cycled\n");
    // For the program a power cycle is a removal and then an arrival, both seen before the tool
    // has its answer.
    EXPECT_EQ(events_, (std::vector<std::string>{"-" + kLamp, "+" + kLamp + " desk"}));
    const auto lamp = zapisim::lampState(kLamp);
    EXPECT_EQ(lamp->led[0].rgbColor, blue);     // its saved power-on colour
    EXPECT_EQ(lamp->led[1].rgbColor, 0xFF7F01); // never saved: factory power-on colour
    // led1 was looked up before the lamp went away, and it still reads the lamp after the return.
    EXPECT_EQ(led1->GetRgbColor(), blue);       // and so the API library reads it

    // The state file has it for the next start.
    char hex[8];
    // Six digits and the closing zero take 7 of the 8 bytes. The file is expected to hold
    // upper-case digits with leading zeros.
    std::snprintf(hex, sizeof hex, "%06X", unsigned(blue));
    std::ifstream file(dir_ / "lamps");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(text.find(std::string("colorLed1.powerOn=") + hex), std::string::npos) << text;
}

TEST_F(ZapiSimTool, ListShowsSerialsNamesColoursAndSavedPowerOn) {
    const Outcome r = Zapisim({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "ZHUELMP1-00A1F   lamp    desk                 on the bus\n"
              "    LED 1  now #FF7F01 (255,127,1)        saved power-on #FF7F01 (255,127,1)\n"
              "    LED 2  now #FF7F01 (255,127,1)        saved power-on #FF7F01 (255,127,1)\n"
              "ZHUBHUB1-0001C   hub     -                    on the bus\n"
              "ZHUELMP1-00B2C   lamp    -                    behind ZHUBHUB1-0001C\n"
              "    LED 1  now #FF7F01 (255,127,1)        saved power-on #FF7F01 (255,127,1)\n"
              "    LED 2  now #FF7F01 (255,127,1)        saved power-on #FF7F01 (255,127,1)\n");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos); // no swatches into a pipe

    // Swatches go to a terminal only, and not when NO_COLOR is set or the terminal is dumb.
    const struct {
        // Both variables are given in each row, so the terminal and settings of whoever starts the
        // tests do not count. The first row also shows that an empty NO_COLOR is the same as none.
        std::vector<std::string> environment;
        bool swatches;
    } terminals[] = {{{"TERM=xterm", "NO_COLOR="}, true},
                     {{"TERM=dumb", "NO_COLOR="}, false},
                     {{"TERM=xterm", "NO_COLOR=1"}, false}};
    for (const auto &t : terminals) {
        // Started directly, because Zapisim has no way to ask for a terminal; the loop below does
        // the same work.
        Tool tool({"--socket", socket_, "list"}, ZAPI_SIM_TOOL, true, t.environment);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!tool.Step(2) && std::chrono::steady_clock::now() < guard)
            Pump();
        EXPECT_EQ(tool.run.code, 0) << tool.run.err;
        EXPECT_NE(tool.run.out.find("ZHUELMP1-00A1F"), std::string::npos) << tool.run.out;
        // The escape sequence sets a 24-bit background of 255,127,1, the #FF7F01 that the list
        // gives as text. Whether it is found has to equal the row's swatches.
        EXPECT_EQ(tool.run.out.find("\x1b[48;2;255;127;1m") != std::string::npos, t.swatches)
            << t.environment[0] << " " << t.environment[1] << ": " << tool.run.out;
    }

    // A lamp pulled out stays in the list with its name and is marked as unplugged.
    EXPECT_EQ(Zapisim({"unplug", kLamp}).code, 0);
    const Outcome after = Zapisim({"list"});
    EXPECT_NE(after.out.find("ZHUELMP1-00A1F   lamp    desk                 unplugged\n"),
              std::string::npos)
        << after.out;
}

struct Case {
    const char *label;
    std::vector<std::string> args;
    // 1 where the command was well formed but could not be carried out on this bus, 2 where the
    // command line itself is wrong.
    int code;
    const char *errPart; // on stderr; nullptr: nothing on stderr
};

TEST_F(ZapiSimTool, ErrorsAndUsageHaveClearMessagesAndExitCodes) {
    const Case table[] = {
        {"unknown serial",
         {"unplug", "ZHUELMP1-99999"},
         1,
         "zapi-sim: unknown serial ZHUELMP1-99999: no such device"},
        {"not plugged", {"power-cycle", kNewLamp}, 1, "unknown serial"},
        {"plugged already", {"plug", kLamp}, 1, "zapi-sim: ZHUELMP1-00A1F is already plugged"},
        {"hub that is no hub", {"plug", kNewLamp, "--hub", kLamp}, 1, "is not a hub"},
        {"malformed serial", {"unplug", "desk lamp"}, 2, "'desk lamp' is not a serial"},
        {"serial too long", {"plug", "ZHUELMP1-0123456789A"}, 2, "is not a serial"},
        {"malformed name", {"plug", kNewLamp, "--name", "a.b"}, 2, "'a.b' is not a logical name"},
        {"unknown kind",
         {"plug", kNewLamp, "--kind", "toaster"},
         2,
         "--kind is lamp, hub or sensor"},
        {"name without plug", {"unplug", kLamp, "--name", "x"}, 2, "go with plug only"},
        {"no command", {}, 2, "zapi-sim: no command given\nTry 'zapi-sim --help'."},
        {"unknown command", {"explode"}, 2, "unknown command 'explode'"},
        {"missing serial", {"unplug"}, 2, "unplug needs the serial of a device"},
        {"two serials", {"unplug", kLamp, kHub}, 2, "takes one serial, not 2"},
        {"list with more", {"list", "all"}, 2, "list takes no arguments"},
        {"unknown option", {"list", "--colour"}, 2, "unknown option '--colour'"},
        {"option without value", {"list", "--timeout"}, 2, "--timeout needs a value"},
        {"bad timeout", {"--timeout", "soon", "list"}, 2, "--timeout takes whole seconds"},
        {"name twice", {"plug", kNewLamp, "--name=a", "--name=b"}, 2, "--name given twice"},
    };
    for (const Case &c : table) {
        const Outcome r = Zapisim(c.args);
        EXPECT_EQ(r.code, c.code) << c.label << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.label << ": " << r.err;
    }
    EXPECT_TRUE(events_.empty()); // nothing reached the program
    // Still the three devices of the start: the refused plugs added none and the refused unplugs
    // took none away.
    EXPECT_EQ(zapisim::pluggedSerials().size(), 3u);
}

TEST_F(ZapiSimTool, HelpAndVersion) {
    for (const char *flag : {"--help", "-h"}) {
        const Outcome r = Zapisim({flag}, false);
        EXPECT_EQ(r.code, 0);
        // A search from the back limited to position 0, so it finds the usage line only at the
        // very start.
        EXPECT_EQ(r.out.rfind("Usage: zapi-sim [OPTIONS] COMMAND [ARGUMENTS]\n", 0), 0u) << r.out;
        for (const char *part :
             {"list", "plug SERIAL", "unplug SERIAL", "power-cycle SERIAL", "watch",
              "--socket PATH", "Exit status", "4 the channel is not to be trusted"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part;
        EXPECT_EQ(r.err, "");
    }
    const Outcome v = Zapisim({"--version"}, false);
    EXPECT_EQ(v.code, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("zapi-sim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << v.out;
}

TEST_F(ZapiSimTool, NoProgramRunning) {
    // The bus stays, but nothing listens at the socket any more.
    zapisim::stopControl();
    Outcome r = Zapisim({"list"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "zapi-sim: no program with the simulated bus is running (nothing answers at " +
                         socket_ + ")\n");
    // No directory there, or a file on the way to it: nobody's place, nothing to distrust.
    std::ofstream(dir_ / "file") << "x";
    // Two ways for the place not to exist: a directory that is missing, and a plain file where the
    // path needs a directory. Both have to give 3, as when no program runs, and not the 4 for a
    // place that is refused.
    for (const std::string &elsewhere : {dir_ / "elsewhere/x.sock", dir_ / "file/run/x.sock"}) {
        r = Zapisim({"list", "--socket", elsewhere}, false);
        EXPECT_EQ(r.code, 3) << elsewhere << ": " << r.err;
        EXPECT_NE(r.err.find("no program with the simulated bus is running"), std::string::npos)
            << r.err;
    }
}

TEST_F(ZapiSimTool, AProgramThatDoesNotAnswerInTimeEndsTheWait) {
    // The channel is there, but this "program" makes no library call meanwhile.
    Tool tool({"--socket", socket_, "--timeout", "1", "list"});
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // There is deliberately no Pump here. The listening socket takes the connection by itself, but
    // the command stays unread, so the tool's one second runs out.
    while (!tool.Step(50) && std::chrono::steady_clock::now() < guard) {
    }
    EXPECT_EQ(tool.run.code, 3);
    EXPECT_NE(tool.run.err.find("did not answer within 1 s"), std::string::npos) << tool.run.err;
}

// The path is cut to what sun_path holds, 108 bytes on Linux with the closing zero, so a test's
// socket path has to stay below that.
sockaddr_un AddressOf(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

// The caller owns the descriptor and has to close it.
int ConnectTo(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = AddressOf(path);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << path;
    return fd;
}

TEST_F(ZapiSimTool, GetsInWhileEveryPlaceIsHeldByHalfOpenConnections) {
    std::vector<int> halfOpen;
    for (int i = 0; i < 16; ++i) {
        halfOpen.push_back(ConnectTo(socket_));
        // The start of a command without its line end, so the channel can neither answer nor
        // finish with this connection.
        ASSERT_EQ(send(halfOpen.back(), "lis", 3, MSG_NOSIGNAL), 3);
    }
    Pump(); // all taken in
    // A connection that has not yet sent a whole command must not keep out one that does, even
    // with all 16 places taken.
    const Outcome r = Zapisim({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ZHUELMP1-00A1F   lamp    desk"), std::string::npos) << r.out;
    for (int fd : halfOpen)
        close(fd);
}

// Refused or closed by the channel before its command's answer: no program answered it.
TEST_F(ZapiSimTool, AConnectionTurnedAwayBeforeItsAnswerIsStatus3) {
    // Served but never updated, so that the plugs below stay unanswered.
    const auto servedOnly = [&](const std::vector<std::string> &args) {
        // Like Zapisim, but it handles the channel's events without updating the device list. Pump
        // would answer the waiting plugs and free their places.
        std::vector<std::string> all = {"--socket", socket_};
        all.insert(all.end(), args.begin(), args.end());
        Tool tool(all);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!tool.Step(2) && std::chrono::steady_clock::now() < guard)
            EXPECT_EQ(zapiHandleEvents(nullptr), 0);
        return tool.run;
    };
    // Open for the whole test, since closing a connection would give its place back.
    std::vector<int> held;
    // Sends a whole line and has the channel handle it at once, so the connections are taken in
    // one by one and in order.
    const auto hold = [&](const std::string &line) {
        held.push_back(ConnectTo(socket_));
        ASSERT_EQ(send(held.back(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        ASSERT_EQ(zapiHandleEvents(nullptr), 0);
    };
    // Fills the share that watchers may have, 12 as the message below says. One more watcher is
    // turned away although other places are still free.
    for (size_t i = 0; i < zapisim::kControlMaxWatchers; ++i)
        hold("watch\n");
    Outcome r = servedOnly({"watch"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err, "zapi-sim: the program at " + socket_ +
                         " turned the connection away: 12 connections watch already, the most "
                         "there may be (the other places are kept for commands)\n");
    // Four commands that wait for an answer take the places the watchers may not use: 12 and 4
    // make 16. None of these connections is idle, so none can make room for the list.
    for (int i = 0; i < 4; ++i)
        hold("plug ZHUELMP1-0F00" + std::to_string(i) + "\n");
    r = servedOnly({"list"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err, "zapi-sim: the program at " + socket_ +
                         " turned the connection away: too many connections\n");
    EXPECT_EQ(r.out, "");
    // Once the plugs are answered, their places are idle again: the tool gets one.
    Pump();
    // The list shows the last of the four lamps, so the waiting plugs were carried out and not
    // dropped.
    r = Zapisim({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ZHUELMP1-0F003   lamp"), std::string::npos) << r.out;
    for (int fd : held)
        close(fd);
}

TEST_F(ZapiSimTool, WatchPrintsEachChangeAsItHappens) {
    Tool watch({"--socket", socket_, "watch"});
    // One guard for the whole test: the waits share 60 seconds and do not get that much each.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Serves the bus until the text turns up in either stream. Both are searched because the test
    // waits for the events as well as for notices about the watch itself.
    auto until = [&](const std::string &part) {
        while (watch.run.out.find(part) == std::string::npos &&
               watch.run.err.find(part) == std::string::npos &&
               std::chrono::steady_clock::now() < guard) {
            // When the tool has ended no more output can come. The check after the loop still sees
            // what the last step gathered.
            if (watch.Step(2)) break;
            Pump();
        }
        return watch.run.out.find(part) != std::string::npos ||
               watch.run.err.find(part) != std::string::npos;
    };
    ASSERT_TRUE(until("watching the simulated bus at " + socket_)) << watch.run.err;

    std::string error;
    // Changed through the simulation itself and not by a second tool, so the watch is the only
    // client on the channel.
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kNewLamp, "porch", ""}, error));
    EXPECT_TRUE(until("plugged      ZHUELMP1-00C0D  lamp \"porch\", on the bus   LED 1 #FF7F01 "
                      "(255,127,1)  LED 2 #FF7F01 (255,127,1)\n"))
        << watch.run.out;
    mivra::TZColorLed *led = mivra::FindColorLed(kNewLamp + ".colorLed2");
    // Hue 0x55 is 85 of 255, or 120 degrees, green. Lightness 0x7F is just under half, which gives
    // the 254 and not 255 in the line expected.
    ASSERT_EQ(led->SetHslColor(0x55FF7F), 0);
    EXPECT_TRUE(until("colour       ZHUELMP1-00C0D  LED 2 #00FE00 (0,254,0)\n")) << watch.run.out;
    ASSERT_EQ(mivra::FindModule(kNewLamp + ".module")->SavePersistentSettings(), 0);
    EXPECT_TRUE(until("saved        ZHUELMP1-00C0D  name \"porch\", power-on LED 1 #FF7F01"))
        << watch.run.out;
    ASSERT_TRUE(zapisim::powerCycle(kNewLamp, error));
    EXPECT_TRUE(until("power-cycle  ZHUELMP1-00C0D\n")) << watch.run.out;
    ASSERT_TRUE(zapisim::unplug(kNewLamp, error));
    EXPECT_TRUE(until("unplugged    ZHUELMP1-00C0D\n")) << watch.run.out;
    // Each line starts with the time of day.
    EXPECT_TRUE(
        std::regex_search(watch.run.out, std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2}  plugged")));

    // The program going away ends the watch.
    zapisim::stopControl();
    EXPECT_TRUE(until("the program closed the control channel"));
    // The last line can arrive before the process has ended, so its status has to be waited for.
    while (!watch.Step(10) && std::chrono::steady_clock::now() < guard) {
    }
    EXPECT_EQ(watch.run.code, 0);
}

// Ctrl-C and a plain kill end the watch with the statuses glimberry-ctl's watch ends with,
// as an exit of its own rather than a death by the signal.
TEST_F(ZapiSimTool, ASignalEndsTheWatchAsGlimberryCtlsDoes) {
    // 128 and the signal's number: 2 for SIGINT and 15 for SIGTERM.
    for (const auto &[sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        Tool watch({"--socket", socket_, "watch"});
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The signal has to wait for this notice; sent earlier, it would meet a tool that is still
        // starting and not a watch.
        while (watch.run.err.find("watching the simulated bus") == std::string::npos &&
               std::chrono::steady_clock::now() < guard) {
            if (watch.Step(2)) break;
            Pump();
        }
        ASSERT_NE(watch.run.err.find("watching the simulated bus"), std::string::npos)
            << watch.run.err;
        watch.Signal(sig);
        while (!watch.Step(10) && std::chrono::steady_clock::now() < guard)
            Pump();
        EXPECT_EQ(watch.run.code, code) << "signal " << sig;
        // Needed beside the status, because Step reports a death by the signal with the same
        // number.
        EXPECT_TRUE(watch.Exited()) << "signal " << sig;
    }
}

// ---------------------------------------------------------------- impostors

// Something else listening where the tool looks for the program: each connection is handed
// to `serve` on a thread of its own, which reports what the tool sent.
// ---------------------------------------------------------------- one owner, every place

// This process holds the lamps as a program started with another XDG_RUNTIME_DIR does: its
// claim at ROOT/a/glimberry, the locks and notes at the shared places (under a root of the
// test's own), the bus's channel beside it. The tools run in cron's environment.
class OwnerPlacesTool : public ZapiSimTool {
protected:
    void SetUp() override {
        // An ASSERT that fails inside the function returns from that function alone; this wrapper
        // makes SetUp stop too.
        ASSERT_NO_FATAL_FAILURE(EnterSharedPlaces("/tmp/gt-XXXXXX", root_));
        ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", (root_ + "/a").c_str(), 1);
        // Done while XDG_RUNTIME_DIR points to ROOT/a, so the claim is made there. Free means that
        // no other program holds the lamps.
        claim_ = programsocket::Meet(programsocket::ProgramSocketPath(),
                                     programsocket::Steady::now() + std::chrono::seconds(1));
        ASSERT_EQ(claim_.kind, programsocket::Meeting::Kind::Free) << claim_.error;
        std::string error;
        // Each of the other places gets a note that names the claimed one. A tool started without
        // this XDG_RUNTIME_DIR can find the owner through it.
        for (const std::string &place : claim_.otherPlaces)
            ASSERT_TRUE(programsocket::WriteOwnerNote(place, claim_.place, error)) << error;
        // Same directory, another file name. It has to be set before the base class's SetUp, which
        // opens the channel at socket_.
        socket_ = claim_.place.substr(0, claim_.place.find_last_of('/')) + "/zapi-sim.sock";
        ZapiSimTool::SetUp();
        // Only now, after the claim and the channel are in place. Tools started from here on
        // inherit an environment without it.
        unsetenv("XDG_RUNTIME_DIR"); // cron's
    }
    void TearDown() override {
        // The bus and its channel go first, then the claim, and the directory tree that holds
        // their files last.
        ZapiSimTool::TearDown();
        claim_ = {};
        LeaveSharedPlaces(root_);
    }

    std::string root_;
    // Kept for the whole test, because holding it is what makes this process the owner.
    programsocket::Meeting claim_;
};

TEST_F(OwnerPlacesTool, ZapiSimOfAnotherEnvironmentReachesTheOwnersBus) {
    // No socket is named, so the tool has to find the way to ROOT/a by itself.
    const Outcome r = Zapisim({"list"}, false);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(kLamp), std::string::npos) << r.out;
}

// The owner is found, but does not answer at its program socket: the tool of the other
// environment waits and fails, and never works on the lamps beside it.
TEST_F(OwnerPlacesTool, GlimberryCtlOfAnotherEnvironmentNeverWorksBesideTheOwner) {
    // The claim is held, but nothing in this process answers at the program socket. Status 3 and
    // the missing "sent" show that the tool did not turn to the lamps directly.
    const Outcome r = Zapisim({"set", "desk", "green"}, false, GLIMBERRY_CTL);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_EQ(r.out.find("sent"), std::string::npos) << r.out;
}

// Another user's directory at the shared place, an XDG_RUNTIME_DIR open to all: both tools
// refuse with status 4 and say why.
TEST(OwnerPlacesRefusal, BothToolsRefuseAPlaceTheyMayNotUse) {
    char name[] = "/tmp/gr-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string root = name;
    // mkdtemp gives 0700, while a root directory can be entered by everyone.
    chmod(root.c_str(), 0755);
    for (const char *d : {"/run", "/run/user", "/tmp"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    // Set by chmod, because the umask would take bits away from a mode given to mkdir.
    chmod((root + "/tmp").c_str(), 01777);
    const std::string tmp = root + "/tmp/glimberry-" + std::to_string(geteuid());
    const std::string other = root + "/a";
    unsetenv("ZAPI_SIM_CONTROL");
    setenv("GLIMBERRY_PLACES_ROOT", root.c_str(), 1);
    const struct {
        const char *label;
        // Whether XDG_RUNTIME_DIR is set to ROOT/a for this row or not set at all, which sends the
        // tools to the shared place.
        bool otherRuntime;
        // Makes the one directory that is wrong in this row. It runs after both were removed, so
        // nothing of the row before is left.
        std::function<void()> spoil;
        const char *reasonPart;
    } table[] = {
        {"another user's directory at the shared place", false,
         [&] {
             ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
             ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
         },
         "belongs to uid 65534"},
        {"an XDG_RUNTIME_DIR open to all", true,
         [&] {
             ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
             chmod(other.c_str(), 0777);
         },
         "can be written by group or others"},
    };
    for (const auto &c : table) {
        std::filesystem::remove_all(tmp);
        std::filesystem::remove_all(other);
        c.spoil();
        c.otherRuntime ? setenv("XDG_RUNTIME_DIR", other.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        for (const char *program : {GLIMBERRY_CTL, ZAPI_SIM_TOOL}) {
            Tool tool({"list"}, program);
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The body is empty because this process serves no bus in this test; the tools have to
            // refuse by themselves.
            while (!tool.Step(5) && std::chrono::steady_clock::now() < guard) {
            }
            EXPECT_EQ(tool.run.code, 4) << c.label << " " << program << ": " << tool.run.err;
            EXPECT_NE(tool.run.err.find(c.reasonPart), std::string::npos)
                << c.label << " " << program << ": " << tool.run.err;
            EXPECT_EQ(tool.run.out, "") << c.label << " " << program;
        }
    }
    // Back to what every test program starts with, so later tests in this process do not reach a
    // real control socket.
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    unsetenv("GLIMBERRY_PLACES_ROOT");
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(root);
}

// Listens on a socket and serves the connections one after another on a single thread, closing
// each one when serve returns. serve has to watch its stop flag, since the destructor waits for
// it.
class FakeServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool> &stop)>;
    FakeServer(const std::string &path, Serve serve) : path_(path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = AddressOf(path);
        // Bound and listening before the constructor returns, so a tool started afterwards finds
        // the socket even if the thread is not running yet.
        EXPECT_EQ(bind(listen_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(listen(listen_, 4), 0);
        thread_ = std::thread([this, serve] {
            while (!stop_) {
                pollfd p{listen_, POLLIN, 0};
                // Waits 20 ms at a time, so that the thread notices stop_ when nobody connects.
                if (poll(&p, 1, 20) <= 0) continue;
                const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                connections_ += 1;
                serve(fd, stop_);
                close(fd);
            }
        });
    }
    ~FakeServer() {
        // The order counts: the thread polls and accepts on listen_, so it has to be finished
        // before that descriptor is closed.
        stop_ = true;
        thread_.join();
        close(listen_);
        unlink(path_.c_str());
    }
    int connections() const { return connections_; }

private:
    std::string path_;
    int listen_ = -1;
    // Both are atomic because the test's thread and the serving thread use them at the same time.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Reads the tool's command line, sends `first`, then `answer` repeatedly, up to `total` bytes
// or until the tool hangs up; `pauseMs` between pieces.
FakeServer::Serve Sending(std::string answer, size_t total, int pauseMs = 0,
                          std::string first = "") {
    // Everything is captured by value, since the function is kept in a table and runs on another
    // thread long after this call.
    return [answer, total, pauseMs, first](int fd, const std::atomic<bool> &stop) {
        char buf[256];
        [[maybe_unused]] ssize_t n = recv(fd, buf, sizeof buf, 0);
        n = send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        // Counts whole answers, so the last one may go past total: the 13 bytes of "ok 0 devices"
        // with its line end are sent once for a total of 13, and a total of 1 also sends its
        // answer once.
        for (size_t sent = 0; sent < total && !stop; sent += answer.size()) {
            // The tool is expected to hang up on some of these servers. MSG_NOSIGNAL turns that
            // into an error here; the signal would otherwise end the test process.
            if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) return;
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
}

// For servers that run on a thread or in a child, so no bus is updated here. The 90 seconds leave
// room beyond the 30 that the slowest of them goes on sending.
Outcome RunToItsEnd(const std::vector<std::string> &args) {
    Tool tool(args);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!tool.Step(20) && std::chrono::steady_clock::now() < guard) {
    }
    return tool.run;
}

struct Impostor {
    const char *label;
    // Makes the directory, with whatever is wrong about it, and returns the path at which the
    // server then binds.
    std::function<std::string(const TempDir &)> place; // gives the socket path
    FakeServer::Serve serve;
    std::vector<std::string> args;
    int code;
    const char *errPart;
    // False where the directory alone has to be reason enough; the test then also checks that the
    // server saw no connection.
    bool connects; // whether the tool may get as far as connecting
};

TEST(ZapiSimToolTrust, RefusesPlacesAndServersItCannotTrust) {
    // A well-formed line, so in the rows that use it only the amount or the pace can be the reason
    // for the refusal.
    const std::string device =
        "device serial=ZHUELMP1-00001 kind=lamp plugged=1 name=x hub= led1=FF0000 led2=FF0000 "
        "saved1=FF0000 saved2=FF0000\n";
    const auto in = [](const char *dir, mode_t mode) {
        return [dir, mode](const TempDir &d) {
            mkdir((d / dir).c_str(), mode);
            // mkdir applies the umask, so with 022 a mode of 0730 would come out as 0710. chmod
            // sets the mode the message has to name.
            chmod((d / dir).c_str(), mode);
            return d / dir + "/s.sock";
        };
    };
    // The amounts are chosen to pass the limits clearly: 8 MiB of device lines against 4 MiB, and
    // pieces of 4096 bytes without a line end against 1024. Status 4 stands for a place or an
    // answer refused, 3 for one that comes too late.
    const Impostor table[] = {
        {"a directory open to others",
         in("open", 0755),
         Sending("ok 0 devices\n", 13),
         {"list"},
         4,
         "is open to group or others (mode 0755); it must be 0700",
         false},
        {"a directory open to the group",
         in("group", 0730),
         Sending("ok 0 devices\n", 13),
         {"list"},
         4,
         "is open to group or others (mode 0730)",
         false},
        {"a link to a private directory",
         [](const TempDir &d) {
             // The directory behind the link has the right mode, so the link itself is the one
             // thing to refuse.
             mkdir((d / "real").c_str(), 0700);
             symlink((d / "real").c_str(), (d / "link").c_str());
             return d / "link/s.sock";
         },
         Sending("ok 0 devices\n", 13),
         {"list"},
         4,
         "is not a directory",
         false},
        {"a flood of device lines",
         in("flood", 0700),
         Sending(device, 8 << 20),
         {"list"},
         4,
         "goes on past 4 MiB, more than any bus has to say; refusing it",
         true},
        {"a line without end",
         in("long", 0700),
         Sending(std::string(4096, 'x'), 2 << 20),
         {"list"},
         4,
         "sent a line longer than 1024 bytes",
         true},
        {"a watch fed a line without end",
         in("wlong", 0700),
         Sending(std::string(4096, 'x'), 2 << 20, 0, "ok watching\n"),
         {"watch"},
         4,
         "sent a line longer than 1024 bytes",
         true},
        // A line every 100 ms for 30 s: each line is on time, the command as a whole is not.
        {"a trickling server",
         in("trickle", 0700),
         Sending(device, 300 * device.size(), 100),
         {"--timeout", "1", "list"},
         3,
         "did not answer within 1 s",
         true},
    };
    for (const Impostor &c : table) {
        // Declared before the server and so destroyed after it: the server removes its socket
        // while the directory still exists.
        TempDir dir;
        const std::string path = c.place(dir);
        FakeServer server(path, c.serve);
        std::vector<std::string> args = {"--socket", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = RunToItsEnd(args);
        EXPECT_EQ(r.code, c.code) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.label << ": " << r.err;
        // Nothing of a refused answer is printed, not even the lines that were well formed.
        EXPECT_EQ(r.out, "") << c.label;
        if (!c.connects) {
            EXPECT_NE(r.err.find("refusing the control channel at " + path), std::string::npos)
                << c.label << ": " << r.err;
            // The refusal comes from looking at the path, before any connection is made.
            EXPECT_EQ(server.connections(), 0) << c.label;
        }
    }
}

// What the other side says reaches the terminal escaped, as it is: no byte of it a control
// sequence, and no escape of its own mistaken for one.
TEST(ZapiSimToolTrust, ShowsWhatTheOtherSideSaysEscaped) {
    TempDir dir;
    mkdir((dir / "run").c_str(), 0700);
    const std::string path = dir / "run/s.sock";
    // Holds a control sequence, a backslash followed by text that looks like an escape, and a byte
    // that is not valid UTF-8. An answer of "error" is an ordinary refusal, hence status 1.
    FakeServer server(path, Sending("error \x1b]0;owned\x07 \\x41 \xff\n", 1));
    const Outcome r = RunToItsEnd({"--socket", path, "unplug", "ZHUELMP1-00001"});
    EXPECT_EQ(r.code, 1) << r.err;
    // The backslash sent is doubled. Otherwise the four characters \x41 in the message would look
    // the same as an escaped byte 0x41.
    EXPECT_EQ(r.err, "zapi-sim: \\x1b]0;owned\\x07 \\\\x41 \\xff\n");
    EXPECT_EQ(r.out, "");
}

// Only root can hand a directory, a socket or a listening process to another user.
TEST(ZapiSimToolTrust, RefusesWhatBelongsToAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make things of another user";
    constexpr uid_t kOther = 65534;
    const struct {
        const char *socket; // below a private directory of the test
        const char *given;  // what is given to the other user
        const char *errPart;
    } givenAway[] = {
        {"theirs/s.sock", "theirs", "theirs belongs to uid 65534, not to this user"},
        {"run/s.sock", "run/s.sock", "s.sock belongs to uid 65534, not to this user"},
    };
    for (const auto &c : givenAway) {
        TempDir dir;
        // Makes the directory that will hold the socket, with the mode the tool asks for, so that
        // the owner is the one thing wrong.
        mkdir((dir / c.socket).substr(0, (dir / c.socket).rfind('/')).c_str(), 0700);
        FakeServer server(dir / c.socket, Sending("ok 0 devices\n", 13));
        // After the server has bound, because the socket has to exist to be given away. The server
        // goes on listening whoever owns the file.
        ASSERT_EQ(lchown((dir / c.given).c_str(), kOther, kOther), 0);
        const Outcome r = RunToItsEnd({"--socket", dir / c.socket, "list"});
        EXPECT_EQ(r.code, 4) << c.given << ": " << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(server.connections(), 0) << c.given;
    }
    // A socket of our own in a place of our own, but another user's process listening on it.
    TempDir dir;
    mkdir((dir / "run").c_str(), 0700);
    const std::string path = dir / "run/s.sock";
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    // The child leaves through _exit in every branch, so it does not run the test program's own
    // cleanup or report results a second time.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = AddressOf(path);
        // Bound while still root: the directory is 0700, and the socket file stays root's, so the
        // path gives no reason to refuse.
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
        // The peer credentials a client sees are those of the listening process.
        if (setgid(kOther) != 0 || setuid(kOther) != 0 || listen(fd, 1) != 0) _exit(3);
        // Tells the parent that it is listening. The tool must not start before that, or it would
        // find nobody there.
        [[maybe_unused]] ssize_t w = write(toParent[1], "L", 1);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) _exit(4);
        const int conn = accept(fd, nullptr, nullptr);
        std::string got;
        char buf[256];
        // Reads until the tool hangs up, then passes on to the parent whatever it was told.
        for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(n));
        w = write(toParent[1], got.data(), got.size());
        _exit(0);
    }
    // The parent's copy of the writing end has to go, or the last read below would wait for ever
    // and not see the end of the pipe.
    close(toParent[1]);
    char ready = 0;
    // If the child failed before listening, the pipe closes without a byte and the test stops
    // here.
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    const Outcome r = RunToItsEnd({"--socket", path, "plug", "ZHUELMP1-00C0D"});
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 means that the child did take a connection: the tool got as far as connecting and
    // turned away only then.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[256];
    const ssize_t n = read(toParent[0], buf, sizeof buf);
    close(toParent[0]);
    // The end of the pipe without a byte: the tool looked at who is on the other end before it
    // sent its command.
    EXPECT_EQ(n, 0) << "the tool told another user's process: " << std::string(buf, size_t(n));
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("the other end runs as uid 65534, not as this user"), std::string::npos)
        << r.err;
}

} // namespace
