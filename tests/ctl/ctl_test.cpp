// glimberry-ctl run as a person runs it from a shell: on its own, and through a running
// glimberry (started here on Qt's screenless platform), each in a private runtime directory
// with its own state file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Runs the real glimberry-ctl, glimberry and zapi-sim executables as child processes and checks
// exit codes, output and what the simulated bus holds. Process spawns one child and gathers its
// output through pipes; the Ctl fixture gives the children a private directory and environment, so
// they meet at the same sockets and state file. Several tests go through their steps twice, first
// with the tool alone and then after StartProgram. That order matters, because once the program
// runs it holds the lamps until it is stopped.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Three lamps among a hub and a sensor, which must not be taken for lamps. The second lamp sits
// behind the hub and has no name. Two serials end in B2C, so that short form is ambiguous, while
// 0a1f fits just one.
const std::string kBus = "lamp:ZHUELMP1-00A1F:desk;hub:ZHUBHUB1-0001C;"
                         "lamp:ZHUELMP1-00B2C@ZHUBHUB1-0001C;lamp:ZHUELMP1-0AB2C:Shelf;"
                         "sensor:ZTMPSEN1-00001";

// The code stays -1 until the process has been reaped; seconds runs from just before the spawn to
// that moment.
struct Outcome {
    int code = -1;
    std::string out, err;
    double seconds = 0;
};

// A process with its output collected as it comes; killed if it outlives the test.
class Process {
public:
    // The program is given as a path, since posix_spawn does not search PATH. If the pipes or the
    // spawn fail, the test is marked failed and pid_ stays -1, which Step treats as already ended.
    Process(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env) {
        int out[2], err[2];
        // Close-on-exec keeps these pipe ends out of other children, where a stray write end would
        // hold back end of file. The copies made onto 1 and 2 below do not carry the flag, so the
        // child keeps its output.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        // The pointers lead into the strings of this vector, so it must not grow or change between
        // here and the spawn.
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        for (std::string &e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write ends closed, the child's end (and that of anything it started)
        // is what brings end of file on the read ends.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Process() {
        // Step sets pid_ to -1 once it has reaped the child, so no signal goes to a number the
        // system may have given to another process. SIGKILL also ends a child that is stopped.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Collects output for at most `ms`; true once it ended.
    bool Step(int ms) {
        // Waits until either pipe has something or the time is up, empties both, then asks without
        // blocking whether the child has ended. Finish and AwaitOutput call this in a loop, which
        // also keeps a talkative child from blocking on a full pipe.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(fds, 2, ms);
        Drain(out_, run.out);
        Drain(err_, run.err);
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        // The child may have written more between the first drain and its exit; that text is still
        // in the pipes and would be lost without a second pass.
        Drain(out_, run.out);
        Drain(err_, run.err);
        // Death by a signal is reported the way a shell does: SIGKILL, number 9, gives 137.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        return true;
    }
    // Until it ends, at most `seconds`; then it is killed and the test fails.
    Outcome Finish(int seconds = 20) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        // After the kill the loop goes on until Step reaps the child, so the outcome returned
        // carries a real exit code and the last output.
        while (!Step(20))
            if (Clock::now() > end) {
                ADD_FAILURE() << "still running after " << seconds << " s: " << run.err;
                kill(pid_, SIGKILL);
            }
        return run;
    }
    // Until its standard output holds `text`, at most `ms`.
    bool AwaitOutput(const std::string &text, int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (run.out.find(text) == std::string::npos && Clock::now() < end)
            if (Step(20) && run.out.find(text) == std::string::npos) return false;
        return run.out.find(text) != std::string::npos;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    Outcome run;

private:
    static void Drain(int fd, std::string &to) {
        // The descriptors are blocking, so a poll with no wait goes before each read. POLLHUP
        // counts as readable because a closed pipe may still hold text; after that text read
        // returns 0 and the loop ends.
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            to.append(buf, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Clock::time_point started_;
};

// A row of the tables run both ways.
struct Row {
    std::vector<std::string> args;
    int code;
    const char *out;     // exactly; nullptr: not checked here (compared between the ways)
    const char *errPart; // "" for no standard error at all
};

class Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/glimberry-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        run_ = dir_ + "/run";
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
        // The tool and the program both derive their socket from these variables: with the control
        // socket in run_, the program's socket lies beside it, where ProgramSocket looks. A test
        // may change an entry before it starts a process; children already running keep what they
        // were given.
        vars_ = {{"XDG_RUNTIME_DIR", run_},
                 {"ZAPI_SIM_CONTROL", run_ + "/zapi-sim.sock"},
                 {"ZAPI_SIM_STATE", dir_ + "/lamps"},
                 {"ZAPI_SIM_DEVICES", kBus},
                 {"QT_QPA_PLATFORM", "offscreen"}};
    }
    void TearDown() override {
        // The program must be gone before its directory is removed, or it could still write there.
        program_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::vector<std::string> Env() const {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (vars_.count(key) == 0 && key != "NO_COLOR" && key != "ZAPI_SIM_LATENCY_MS")
                env.push_back(entry);
        }
        for (const auto &[key, value] : vars_)
            env.push_back(key + "=" + value);
        return env;
    }
    Outcome Run(const std::string &tool, const std::vector<std::string> &args, int seconds = 20) {
        Process p(tool, args, Env());
        return p.Finish(seconds);
    }
    Outcome Tool(const std::vector<std::string> &args) { return Run(GLIMBERRY_CTL, args); }
    Outcome ZapiSim(const std::vector<std::string> &args) { return Run(ZAPI_SIM_TOOL, args); }
    // A row through the tool, checked against what it expects; its outcome, for comparing
    // the ways (clean: applied to its standard error first).
    Outcome CheckRow(const Row &row, bool through,
                     std::string (*clean)(const std::string &) = nullptr) {
        std::string shown;
        for (const std::string &a : row.args)
            shown += a + " ";
        shown += through ? "(through the program)" : "(on its own)";
        Outcome r = Tool(row.args);
        if (clean != nullptr) r.err = clean(r.err);
        EXPECT_EQ(r.code, row.code) << shown << "\n" << r.err;
        if (row.out != nullptr) {
            EXPECT_EQ(r.out, row.out) << shown;
        }
        if (row.errPart[0] == '\0') {
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_NE(r.err.find(row.errPart), std::string::npos) << shown << "\n" << r.err;
        }
        return r;
    }

    std::string ProgramSocket() const { return run_ + "/glimberry.sock"; }

    // The program, once it listens on its socket (commands sent before its window is up
    // wait for it).
    void StartProgram() {
        program_ = std::make_unique<Process>(GLIMBERRY_PROGRAM, std::vector<std::string>{}, Env());
        AwaitProgramSocket();
    }
    void AwaitProgramSocket() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        struct stat st;
        while (lstat(ProgramSocket().c_str(), &st) != 0 && Clock::now() < end)
            if (program_->Step(10)) break;
        ASSERT_EQ(lstat(ProgramSocket().c_str(), &st), 0) << program_->run.err;
    }
    Outcome StopProgram() {
        program_->Signal(SIGTERM);
        Outcome o = program_->Finish();
        program_.reset();
        return o;
    }

    std::string dir_, run_;
    std::map<std::string, std::string> vars_;
    std::unique_ptr<Process> program_;
};

// ---------------------------------------------------------------- both ways, one table

const Row kTable[] = {
    // Each colour form.
    {{"set", "desk", "red"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  #FF0000 (255,0,0)  sent as rgbColor\n",
     ""},
    {{"set", "ZHUELMP1-00B2C", "#00ff00", "--led", "2"},
     0,
     "ZHUELMP1-00B2C  LED 2  #00FF00 (0,255,0)  sent as rgbColor\n",
     ""},
    {{"set", "0a1f", "#00f"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  #0000FF (0,0,255)  sent as rgbColor\n",
     ""},
    {{"set", "SHELF", "rgb(1, 2,3)"},
     0,
     "ZHUELMP1-0AB2C  LED 1, 2  #010203 (1,2,3)  sent as rgbColor\n",
     ""},
    {{"set", "desk", "0000FF", "--led", "1"},
     0,
     "ZHUELMP1-00A1F  LED 1  #0000FF (0,0,255)  sent as rgbColor\n",
     ""},
    {{"set", "desk", "hsl(170,255,128)"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  hsl(170,255,128)  sent as hslColor\n",
     ""},
    {{"set", "desk", "Orange"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  #FFA500 (255,165,0)  sent as rgbColor\n",
     ""},
    {{"set", "--all", "off"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  #000000 (0,0,0)  sent as rgbColor\n"
     "ZHUELMP1-00B2C  LED 1, 2  #000000 (0,0,0)  sent as rgbColor\n"
     "ZHUELMP1-0AB2C  LED 1, 2  #000000 (0,0,0)  sent as rgbColor\n",
     ""},
    // Each lamp form, and lamps that are no lamp or too many.
    {{"set", "desk", "nosuch", "hsl(0,255,128)"},
     1,
     "ZHUELMP1-00A1F  LED 1, 2  hsl(0,255,128)  sent as hslColor\n",
     "glimberry-ctl: no lamp 'nosuch' is connected; connected: ZHUELMP1-00A1F (desk), "
     "ZHUELMP1-00B2C, ZHUELMP1-0AB2C (Shelf)\n"},
    {{"set", "B2C", "red"},
     1,
     "",
     "glimberry-ctl: 'B2C' fits 2 lamps: ZHUELMP1-00B2C, ZHUELMP1-0AB2C (Shelf); name one by "
     "its serial\n"},
    {{"get", "ZHUBHUB1-0001C"}, 1, "", "glimberry-ctl: ZHUBHUB1-0001C is a hub, not a lamp\n"},
    {{"get", "ZTMPSEN1-00001"}, 1, "", "glimberry-ctl: ZTMPSEN1-00001 is a sensor, not a lamp\n"},
    {{"save", "desk"}, 0, "ZHUELMP1-00A1F  LED 1  power-on colour  #FF0101 (255,1,1)  saved\n", ""},
    {{"get", "desk"}, 0, nullptr, ""},
    {{"list"}, 0, nullptr, ""},
    // Usage errors change nothing.
    {{"set", "desk", "blurple"}, 2, "", "'blurple' is no colour; a colour is #RRGGBB, RRGGBB"},
    {{"set", "desk", "#FF00FF00"}, 2, "", "is no colour"},
    {{"set", "desk", "red", "--led", "3"}, 2, "", "--led is 1 or 2, not '3'"},
    {{"set", "red"}, 2, "", "set needs a lamp (or --all) and a colour"},
    {{"set", "--all", "desk", "red"}, 2, "", "set takes lamps or --all, not both"},
    {{"set", "desk", "red", "--json"}, 2, "", "--json goes with list, get and watch"},
    {{"frobnicate"},
     2,
     "",
     "unknown command 'frobnicate' (list, get, set, save, watch, blink, pulse, stop or mqtt)"},
    {{"list", "--bogus"}, 2, "", "Unknown option 'bogus'"},
    {{"get"}, 2, "", "get takes one lamp"},
    {{"list"}, 0, nullptr, ""},
};

TEST_F(Ctl, TheSameCommandsGiveTheSameResultsOnItsOwnAndThroughTheProgram) {
    std::vector<Outcome> ways[2];
    for (int through = 0; through < 2; ++through) {
        std::filesystem::remove(dir_ + "/lamps");
        if (through) StartProgram();
        for (const Row &row : kTable)
            ways[through].push_back(CheckRow(row, through));
        if (through) {
            // What the program's bus holds is what the tool said it set.
            const Outcome sim = ZapiSim({"list"});
            EXPECT_NE(sim.out.find("LED 1  now #FF0101 (255,1,1)          saved power-on #FF0101"),
                      std::string::npos)
                << sim.out;
            StopProgram();
        }
    }
    for (size_t i = 0; i < std::size(kTable); ++i) {
        EXPECT_EQ(ways[0][i].out, ways[1][i].out) << kTable[i].args[0] << " row " << i;
        EXPECT_EQ(ways[0][i].err, ways[1][i].err) << kTable[i].args[0] << " row " << i;
    }
    // The last list: the lamps as the commands left them (the lamp's own rule turns
    // hsl(0,255,128) into #FF0101), the saved colour kept.
    EXPECT_EQ(ways[0].back().out,
              "SERIAL          NAME   ONLINE  LED 1                              LED 2        "
              "                      POWER-ON (LED 1)\n"
              "ZHUELMP1-00A1F  desk   yes     #FF0101 (255,1,1)  hsl(0,255,128)  #FF0101 "
              "(255,1,1)  hsl(0,255,128)  #FF0101 (255,1,1)\n"
              "ZHUELMP1-00B2C  -      yes     #000000 (0,0,0)    hsl(0,0,0)      #000000 (0,0,0)  "
              "  hsl(0,0,0)      #FF7F01 (255,127,1)\n"
              "ZHUELMP1-0AB2C  Shelf  yes     #000000 (0,0,0)    hsl(0,0,0)      #000000 (0,0,0)  "
              "  hsl(0,0,0)      #FF7F01 (255,127,1)\n");
}

TEST_F(Ctl, TheJsonOutputIsReadBackByAJsonReader) {
    StartProgram();
    ASSERT_EQ(Tool({"set", "desk", "hsl(85,255,128)"}).code, 0);
    const Outcome list = Tool({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list.err;
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(list.out), &error);
    ASSERT_TRUE(document.isArray()) << error.errorString().toStdString() << "\n" << list.out;
    const QJsonArray lamps = document.array();
    ASSERT_EQ(lamps.size(), 3);
    // Six upper-case digits after the sign; regex_match needs the whole string to fit, so a short
    // form or trailing text fails.
    const std::regex rgb("#[0-9A-F]{6}");
    QStringList serials;
    for (const QJsonValue &v : lamps) {
        const QJsonObject lamp = v.toObject();
        // QJsonObject returns its keys sorted, so this compares the exact set of keys whatever
        // order the tool wrote them in.
        EXPECT_EQ(lamp.keys(), (QStringList{"leds", "name", "online", "serial"}));
        serials << lamp["serial"].toString();
        EXPECT_TRUE(lamp["online"].toBool());
        ASSERT_EQ(lamp["leds"].toArray().size(), 2);
        for (const QJsonValue &led : lamp["leds"].toArray()) {
            EXPECT_TRUE(std::regex_match(led["rgb"].toString().toStdString(), rgb));
            EXPECT_TRUE(std::regex_match(led["powerOn"].toString().toStdString(), rgb));
            EXPECT_TRUE(led["hsl"].isDouble());
        }
    }
    EXPECT_EQ(serials, (QStringList{"ZHUELMP1-00A1F", "ZHUELMP1-00B2C", "ZHUELMP1-0AB2C"}));
    const QJsonObject desk = lamps[0].toObject();
    EXPECT_EQ(desk["name"].toString(), "desk");
    EXPECT_EQ(lamps[1].toObject()["name"].toString(), ""); // a lamp without a name
    const QJsonArray deskLeds = desk["leds"].toArray();
    // One number packs the three parts, hue highest: 85 * 65536 + 255 * 256 + 128 = 5635968.
    EXPECT_EQ(deskLeds[0].toObject()["hsl"].toInt(), 85 << 16 | 255 << 8 | 128);
    // The same colour as the program's bus holds.
    const std::string green = deskLeds[1].toObject()["rgb"].toString().mid(1).toStdString();
    EXPECT_NE(ZapiSim({"list"}).out.find("LED 2  now #" + green), std::string::npos) << green;

    // The name is stored as "Shelf", so this also shows that case does not matter. For one lamp
    // the JSON is an object, not an array holding one object.
    const Outcome get = Tool({"get", "shelf", "--json"});
    const QJsonDocument one = QJsonDocument::fromJson(QByteArray::fromStdString(get.out));
    ASSERT_TRUE(one.isObject()) << get.out;
    EXPECT_EQ(one.object()["serial"].toString(), "ZHUELMP1-0AB2C");
}

TEST_F(Ctl, NoLampIsNothingOnStandardOutputAndALineOnStandardError) {
    vars_["ZAPI_SIM_DEVICES"] = "sensor:ZTMPSEN1-00001";
    for (int through = 0; through < 2; ++through) {
        if (through) StartProgram();
        const Outcome plain = Tool({"list"});
        EXPECT_EQ(plain.code, 0);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, "glimberry-ctl: no lamp is connected\n");
        const Outcome json = Tool({"list", "--json"});
        EXPECT_EQ(json.out, "[]\n");
        // A build light that silently does nothing is the failure a script must hear of.
        const Outcome all = Tool({"set", "--all", "red"});
        EXPECT_EQ(all.code, 1);
        EXPECT_EQ(all.out, "");
        EXPECT_EQ(all.err, "glimberry-ctl: no lamp is connected: nothing was set\n");
    }
}

// What the tool takes fits the program's line, or is refused first in the program's words;
// an argument is quoted cut. The same both ways.
TEST_F(Ctl, TheBoundsOfACommandAreTheSameOnItsOwnAndThroughTheProgram) {
    std::vector<std::string> many = {"set"};
    for (int i = 0; i < 1000; ++i)
        many.push_back("ZHUELMP1-" + std::to_string(10000 + i));
    many.push_back("red");
    const std::string hugeColour(120 * 1000, 'q');
    for (int through = 0; through < 2; ++through) {
        SCOPED_TRACE(through ? "through the program" : "on its own");
        if (through) StartProgram();
        const Outcome names = Tool(many);
        EXPECT_EQ(names.code, 2);
        EXPECT_EQ(names.err.rfind("glimberry-ctl: the request is longer than 16384 bytes\n", 0), 0u)
            << names.err.substr(0, 300);
        const Outcome colour = Tool({"set", "desk", hugeColour});
        EXPECT_EQ(colour.code, 2);
        EXPECT_LT(colour.err.size(), 400u);
        EXPECT_NE(colour.err.find("...' is no colour"), std::string::npos) << colour.err;
        const Outcome command = Tool({hugeColour});
        EXPECT_EQ(command.code, 2);
        EXPECT_LT(command.err.size(), 400u);
        const Outcome led = Tool({"set", "desk", "red", "--led", hugeColour});
        EXPECT_EQ(led.code, 2);
        EXPECT_LT(led.err.size(), 400u);
    }
    StopProgram();
}

// A colour or a save the bus cannot keep for the next program (here a directory where its
// state file would be) ends with status 1 and says why, both ways; the lamp keeps its colour.
TEST_F(Ctl, AColourOrASaveThatCannotBeKeptEndsWithStatusOne) {
    const std::string blocked = dir_ + "/lamps";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    for (int through = 0; through < 2; ++through) {
        SCOPED_TRACE(through ? "through the program" : "on its own");
        if (through) StartProgram();
        const Outcome set = Tool({"set", "desk", "hsl(85,255,128)"});
        EXPECT_EQ(set.code, 1);
        EXPECT_EQ(set.out, "");
        EXPECT_NE(set.err.find("ZHUELMP1-00A1F: hsl(85,255,128) not set (LED 1: cannot keep the "
                               "colour in " +
                               blocked),
                  std::string::npos)
            << set.err;
        const Outcome save = Tool({"save", "desk"});
        EXPECT_EQ(save.code, 1);
        EXPECT_NE(
            save.err.find("did not save its settings (cannot save the lamp settings to " + blocked),
            std::string::npos)
            << save.err;
        const Outcome list = Tool({"get", "desk", "--json"});
        EXPECT_EQ(list.out.find(std::to_string(85 << 16 | 255 << 8 | 128)), std::string::npos)
            << list.out;
    }
    StopProgram();
}

// A user with no home anywhere (no HOME, no entry in the user database): nowhere to keep a
// colour or a save, and the tool says so.
TEST_F(Ctl, NowhereToKeepAColourOrASaveEndsWithStatusOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
    const std::string theirs = dir_ + "/run-54321";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 54321, 54321), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    vars_.erase("ZAPI_SIM_STATE");
    vars_["XDG_RUNTIME_DIR"] = theirs;
    vars_["ZAPI_SIM_CONTROL"] = theirs + "/zapi-sim.sock";
    std::vector<std::string> env;
    for (const std::string &entry : Env())
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_STATE_HOME=", 0) != 0 &&
            entry.rfind("ZAPI_SIM_STATE=", 0) != 0)
            env.push_back(entry);
    const auto asThem = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"--reuid=54321", "--regid=54321", "--clear-groups", "--", GLIMBERRY_CTL});
        Process p("/usr/bin/setpriv", args, env);
        return p.Finish();
    };
    const Outcome set = asThem({"set", "desk", "red"});
    EXPECT_EQ(set.code, 1) << set.err;
    EXPECT_NE(set.err.find("cannot keep the colour: nowhere to keep it"), std::string::npos)
        << set.err;
    const Outcome save = asThem({"save", "desk"});
    EXPECT_EQ(save.code, 1) << save.err;
    EXPECT_NE(save.err.find("cannot save the lamp settings: nowhere to keep them"),
              std::string::npos)
        << save.err;
    EXPECT_NE(save.out.find("  not saved\n"), std::string::npos) << save.out;
    chmod(dir_.c_str(), 0700);
}

TEST_F(Ctl, ALampPulledOutBetweenTwoSets) {
    StartProgram();
    EXPECT_EQ(Tool({"set", "desk", "red"}).code, 0);
    const Outcome pulled = ZapiSim({"unplug", "ZHUELMP1-00A1F"});
    ASSERT_EQ(pulled.code, 0) << pulled.err;
    // One lamp is missing and one is present: the present one is still set and reported, and the
    // exit code 1 tells of the other. The pulled lamp's name stops working along with its serial
    // and leaves the list of connected lamps.
    const Outcome again = Tool({"set", "desk", "ZHUELMP1-00B2C", "blue"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "ZHUELMP1-00B2C  LED 1, 2  #0000FF (0,0,255)  sent as rgbColor\n");
    EXPECT_EQ(again.err, "glimberry-ctl: no lamp 'desk' is connected; connected: "
                         "ZHUELMP1-00B2C, ZHUELMP1-0AB2C (Shelf)\n");
    // Back with the colour it had.
    ASSERT_EQ(ZapiSim({"plug", "ZHUELMP1-00A1F"}).code, 0);
    // The lamp can be found by its name again, although it was plugged in by serial alone.
    EXPECT_EQ(Tool({"get", "desk"}).code, 0);
}

TEST_F(Ctl, WatchTellsPlugsPullsAndColoursBothWays) {
    for (int through = 0; through < 2; ++through) {
        if (through) StartProgram();
        Process watch(GLIMBERRY_CTL, {"watch", "--json"}, Env());
        // On its own the tool's own bus takes zapi-sim's commands while it watches.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (watch.run.err.find("watching") == std::string::npos && Clock::now() < end)
            ASSERT_FALSE(watch.Step(20)) << watch.run.err;
        ASSERT_EQ(ZapiSim({"plug", "ZHUELMP1-00C0D"}).code, 0);
        EXPECT_TRUE(
            watch.AwaitOutput(R"({"event":"plug","name":"","serial":"ZHUELMP1-00C0D","time":")"))
            << watch.run.out << watch.run.err;
        if (through) {
            ASSERT_EQ(Tool({"set", "C0D", "blue", "--led", "2"}).code, 0);
            EXPECT_TRUE(watch.AwaitOutput(
                R"({"event":"colour","led":2,"rgb":"#0000FE","serial":"ZHUELMP1-00C0D","time":")"))
                << watch.run.out;
        }
        ASSERT_EQ(ZapiSim({"unplug", "ZHUELMP1-00C0D"}).code, 0);
        EXPECT_TRUE(watch.AwaitOutput(R"({"event":"unplug","serial":"ZHUELMP1-00C0D","time":")"))
            << watch.run.out;
        // Ctrl-C ends it as a shell's interrupted command ends.
        watch.Signal(SIGINT);
        EXPECT_EQ(watch.Finish().code, 130);
        // One JSON object per line, nothing else; about the new lamp, what was done to it
        // (the window may have sent the chosen lamp its opening colour meanwhile).
        size_t aboutIt = 0;
        for (size_t at = 0, nl; (nl = watch.run.out.find('\n', at)) != std::string::npos;
             at = nl + 1) {
            const QJsonDocument line = QJsonDocument::fromJson(
                QByteArray::fromStdString(watch.run.out.substr(at, nl - at)));
            EXPECT_TRUE(line.isObject()) << watch.run.out.substr(at, nl - at);
            aboutIt += line.object()["serial"].toString() == "ZHUELMP1-00C0D";
        }
        EXPECT_EQ(aboutIt, through ? 3u : 2u) << watch.run.out;
    }
}

// A program that holds the lamps and stops answering (here: stopped) is never bypassed.
TEST_F(Ctl, AProgramThatDoesNotAnswerGivesStatusThreeInTime) {
    StartProgram();
    // An answered command first shows that the program is up, so the silence that follows comes
    // from stopping it and not from a slow start.
    ASSERT_EQ(Tool({"list"}).code, 0);
    // The kernel still completes connections to a stopped process's listening socket, so the tool
    // connects and then waits for an answer that does not come.
    program_->Signal(SIGSTOP);
    const Outcome r = Tool({"set", "desk", "red"});
    program_->Signal(SIGCONT);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("took the connection but did not answer within 5 s"), std::string::npos)
        << r.err;
    // The lower bound leaves a little slack below the 5 s of the message; the upper one stays
    // under the 20 s after which Finish would kill the tool.
    EXPECT_GE(r.seconds, 4.5);
    EXPECT_LT(r.seconds, 15.0);
    EXPECT_EQ(r.out, "");
    // Nothing was done on its own meanwhile, nor by the program once it went on: the lamp
    // kept its colour.
    EXPECT_EQ(Tool({"list"}).code, 0);
    EXPECT_EQ(ZapiSim({"list"}).out.find("LED 1  now #FE0000"), std::string::npos);
}

// A plain kill, a session's logout and Ctrl-C end the program as closing its window does:
// its units end, so the bus writes the colours the lamps show (it writes them only every few
// seconds while it runs), and the program's socket goes.
TEST_F(Ctl, AStopSignalEndsTheProgramAsAClosedWindowDoes) {
    // The kept text is the colour's three numbers in hexadecimal: 149, 167, 52 become 95, A7, 34.
    // The code for SIGINT is the shell's 128 + 2, while the other two signals end the program with
    // 0.
    struct Case {
        int signal;
        const char *colour, *kept;
        int code;
    };
    const Case cases[] = {{SIGTERM, "hsl(149,167,52)", "95A734", 0},
                          {SIGHUP, "hsl(20,30,40)", "141E28", 0},
                          {SIGINT, "hsl(200,100,150)", "C86496", 130}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        // Without this, the state from the previous round would still be there when the program
        // starts.
        std::filesystem::remove(dir_ + "/lamps");
        StartProgram();
        // Answered once the window is up.
        ASSERT_EQ(Tool({"set", "desk", c.colour}).code, 0);
        program_->Signal(c.signal);
        // The file is read after the program has ended, because the write being tested happens on
        // its way out.
        const Outcome o = program_->Finish();
        program_.reset();
        EXPECT_EQ(o.code, c.code) << o.err;
        std::ifstream file(dir_ + "/lamps");
        const std::string kept((std::istreambuf_iterator<char>(file)), {});
        EXPECT_NE(kept.find(std::string("lamp ZHUELMP1-00A1F colorLed1.hslColor=") + c.kept +
                            " colorLed2.hslColor=" + c.kept),
                  std::string::npos)
            << kept;
        struct stat st;
        EXPECT_NE(lstat(ProgramSocket().c_str(), &st), 0);
    }
}

// ---------------------------------------------------------------- trust

// Only root can make a place, a socket or a listening process of another user.
TEST_F(Ctl, PlacesAndPeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make things of another user";
    constexpr uid_t kOther = 65534;
    // The program's directory given away, or an impostor's socket in our own directory.
    const std::string place = run_ + "/glimberry";
    // Moves the sockets one level down, into a directory this test can give away while the
    // fixture's own stays as it is. Three cases follow, each with the earlier obstacle taken away:
    // a foreign directory, a foreign socket file in our directory, and a foreign process behind
    // our own socket.
    vars_["ZAPI_SIM_CONTROL"] = place + "/zapi-sim.sock";
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    ASSERT_EQ(chown(place.c_str(), kOther, kOther), 0);
    Outcome r = Tool({"set", "desk", "red"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("belongs to uid 65534, not to this user"), std::string::npos) << r.err;
    ASSERT_EQ(chown(place.c_str(), 0, 0), 0);

    const std::string socketPath = place + "/glimberry.sock";
    const int impostor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // Binding is enough to create the socket file. Nobody listens on it, so the refusal has to
    // come from who owns the file.
    ASSERT_EQ(bind(impostor, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(lchown(socketPath.c_str(), kOther, kOther), 0);
    r = Tool({"set", "desk", "red"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("glimberry.sock belongs to uid 65534"), std::string::npos) << r.err;
    close(impostor);
    // Closing a socket leaves its file behind, and the child could not bind to the same path while
    // it exists.
    unlink(socketPath.c_str());

    // A socket of our own in a place of our own, the lock held, but another user's process
    // listening: it hears nothing.
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        const int lock = open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Lock and socket file are made while still root, so they belong to this user and pass the
        // checks of the first two cases. The group is changed before the user, since after setuid
        // the process may no longer change its group.
        if (flock(lock, LOCK_EX) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            _exit(2);
        // The peer credentials a client sees are those of the listening process.
        if (setgid(kOther) != 0 || setuid(kOther) != 0 || listen(fd, 1) != 0) _exit(3);
        [[maybe_unused]] ssize_t w = write(toParent[1], "L", 1);
        pollfd p{fd, POLLIN, 0};
        // The limit lets the child end by itself if the tool never connects; otherwise the
        // parent's waitpid would hang.
        if (poll(&p, 1, 30000) <= 0) _exit(4);
        const int conn = accept(fd, nullptr, nullptr);
        std::string got;
        char buf[256];
        // Reads until the tool closes its end, so text sent at any point of the connection is
        // caught.
        for (ssize_t n; (n = recv(conn, buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(n));
        w = write(toParent[1], got.data(), got.size());
        _exit(0);
    }
    // The parent must drop its own write end, or the last read would wait forever when the child
    // has nothing to report.
    close(toParent[1]);
    char ready = 0;
    // Holds the tool back until the child listens. If the child fails earlier, its end of the pipe
    // closes, read returns 0 and the test stops here.
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    r = Tool({"set", "desk", "red"});
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char buf[256];
    const ssize_t n = read(toParent[0], buf, sizeof buf);
    close(toParent[0]);
    // Zero bytes means end of file with nothing written: the tool checked who listens before it
    // sent its command.
    EXPECT_EQ(n, 0) << "the tool told another user's process: " << std::string(buf, size_t(n));
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("the other end runs as uid 65534, not as this user"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Nothing was done."), std::string::npos) << r.err;
}

TEST_F(Ctl, TheProgramTurnsAwayAClientOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    StartProgram();
    // Opened up by hand, so that only the program's own check stands in the way.
    chmod(dir_.c_str(), 0711);
    // Search permission on both directories lets another user reach the socket by its path, and
    // connecting needs write permission on the socket itself.
    chmod(run_.c_str(), 0711);
    chmod(ProgramSocket().c_str(), 0666);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ProgramSocket().c_str());
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) _exit(3);
        // Two commands go out together, one of which would leave a visible colour on the lamp if
        // it were carried out.
        const std::string command = R"({"command":"set","lamps":["desk"],"colour":"#123456"})"
                                    "\n"
                                    R"({"command":"raise"})"
                                    "\n";
        [[maybe_unused]] ssize_t w = send(fd, command.data(), command.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[512];
        // This ends when the program closes the connection, so the test also depends on the
        // program hanging up on a refused client.
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, size_t(n));
        w = write(answer[1], got.data(), got.size());
        // _exit skips the destructors. The forked copy of the fixture holds the program's process
        // number too, and destroying it would kill the program under the parent.
        _exit(0);
    }
    close(answer[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char buf[512];
    const ssize_t n = read(answer[0], buf, sizeof buf);
    close(answer[0]);
    // A failed read counts as empty text instead of a huge length. The comparison is exact, so the
    // two commands get a single refusal line between them.
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))),
              R"({"errors":["refused: this socket serves only the user running the program"],)"
              R"("lamps":[],"notes":[],"status":4,"written":[]})"
              "\n");
    chmod(dir_.c_str(), 0700);
    chmod(run_.c_str(), 0700);
    EXPECT_EQ(ZapiSim({"list"}).out.find("#123456"), std::string::npos);
}

TEST_F(Ctl, HelpAndVersionNeedNoDisplayAndNoLamp) {
    vars_["ZAPI_SIM_DEVICES"] = "lamp"; // a bus that would not even start
    // Help and version have to work without the screenless platform the other tests ask for.
    vars_.erase("QT_QPA_PLATFORM");
    const Outcome help = Tool({"--help"});
    EXPECT_EQ(help.code, 0);
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(help.out.rfind("Usage: glimberry-ctl COMMAND [OPTIONS] [ARGUMENTS]\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    const Outcome version = Tool({"--version"});
    EXPECT_EQ(version.out, "glimberry-ctl " GLIMBERRY_VERSION "\n");
    // The counterpart to the above: in the same environment a command that needs the bus fails,
    // which shows that help and version did without it.
    const Outcome failed = Tool({"list"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("cannot reach the lamps: Mivra-api init failed: "), std::string::npos)
        << failed.err;
}

} // namespace

// ---------------------------------------------------------------- effects

namespace {

// The stand-in's own line on standard error while a tool on its own holds the bus: no
// word of the tool's.
std::string WithoutStandIn(const std::string &err) {
    std::string kept;
    for (size_t at = 0, nl; at < err.size(); at = nl + 1) {
        nl = err.find('\n', at);
        if (nl == std::string::npos) nl = err.size();
        const std::string line = err.substr(at, nl - at);
        if (line.rfind("zapi: ", 0) != 0) kept += line + "\n";
    }
    return kept;
}

const char kBefore[] = "ZHUELMP1-00A1F  LED 1, 2  hsl(10,20,30)  sent as hslColor\n";

const Row kEffects[] = {
    {{"set", "desk", "hsl(10,20,30)"}, 0, kBefore, ""},
    // Each ends on the colour before, its packed HSL written back.
    {{"blink", "desk", "red", "--times", "2", "--ms", "30"}, 0, kBefore, ""},
    {{"pulse", "desk", "blue", "--times", "1", "--ms", "60"}, 0, kBefore, ""},
    {{"set", "desk", "lime", "--fade", "40ms", "--for", "20"}, 0, kBefore, ""},
    {{"pulse", "desk", "blue", "--ms", "40", "--times", "1", "--led", "2"},
     0,
     "ZHUELMP1-00A1F  LED 2  hsl(10,20,30)  sent as hslColor\n",
     ""},
    // A fade alone ends as a plain set does.
    {{"set", "desk", "red", "--fade", "0.04s"},
     0,
     "ZHUELMP1-00A1F  LED 1, 2  #FF0000 (255,0,0)  sent as rgbColor\n",
     ""},
    {{"stop", "desk"}, 0, "", "glimberry-ctl: ZHUELMP1-00A1F (desk): no effect runs there\n"},
    {{"blink", "nosuch", "red"}, 1, "", "no lamp 'nosuch' is connected"},
    // Usage errors start nothing.
    {{"blink", "desk", "red", "--ms", "5"}, 2, "", "glimberry-ctl: "},
    {{"blink", "desk", "red", "--times", "x"}, 2, "", "--times is a whole number"},
    {{"set", "desk", "red", "--for", "1h"}, 2, "", "--for: "},
    {{"stop"}, 2, "", "stop needs a lamp (or --all)\n"},
    {{"get", "desk", "--times", "2"}, 2, "", "--times goes with blink and pulse only"},
    {{"list"}, 0, nullptr, ""},
};

} // namespace

TEST_F(Ctl, EffectsGiveTheSameResultsOnItsOwnAndThroughTheProgram) {
    vars_["ZAPI_SIM_LATENCY_MS"] = "0";
    std::vector<Outcome> ways[2];
    for (int through = 0; through < 2; ++through) {
        std::filesystem::remove(dir_ + "/lamps");
        if (through) StartProgram();
        for (const Row &row : kEffects)
            ways[through].push_back(CheckRow(row, through, WithoutStandIn));
        if (through) StopProgram();
    }
    for (size_t i = 0; i < std::size(kEffects); ++i) {
        EXPECT_EQ(ways[0][i].out, ways[1][i].out) << kEffects[i].args[0] << " row " << i;
        EXPECT_EQ(ways[0][i].err, ways[1][i].err) << kEffects[i].args[0] << " row " << i;
    }
}

// The effect's owner is found by the other commands: while it runs, get shows it; the
// waiting tool hears how it ended; the colour before comes back or the new colour stays.
class CtlEffects : public Ctl {
protected:
    void SetUp() override {
        Ctl::SetUp();
        vars_["ZAPI_SIM_LATENCY_MS"] = "0";
    }
    void Both(const std::function<void(bool through)> &test) {
        for (int through = 0; through < 2; ++through) {
            SCOPED_TRACE(through ? "through the program" : "on its own");
            std::filesystem::remove(dir_ + "/lamps");
            if (through) StartProgram();
            ASSERT_EQ(Tool({"set", "desk", "shelf", "hsl(10,20,30)"}).code, 0);
            test(through != 0);
            if (through) StopProgram();
        }
    }
    // Until `get LAMP --json` shows an effect on LED 1 (or none, `running` false).
    bool AwaitEffect(const std::string &lamp, bool running) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            const Outcome get = Tool({"get", lamp, "--json"});
            const QJsonObject led = QJsonDocument::fromJson(QByteArray::fromStdString(get.out))
                                        .object()["leds"]
                                        .toArray()[0]
                                        .toObject();
            if (led.contains("effect") && led["effect"].isNull() != running) return true;
        }
        return false;
    }
    int32_t HslOf(const std::string &lamp, int led) {
        const Outcome get = Tool({"get", lamp, "--json"});
        return QJsonDocument::fromJson(QByteArray::fromStdString(get.out))
            .object()["leds"]
            .toArray()[led - 1]
            .toObject()["hsl"]
            .toInt(-1);
    }
    static constexpr int32_t kBeforeHsl = 10 << 16 | 20 << 8 | 30;
};

TEST_F(CtlEffects, AWaitingToolHearsHowItsEffectEnded) {
    Both([&](bool) {
        // Replaced by a colour for a while: that goes back to the colour before the first.
        {
            Process blink(GLIMBERRY_CTL, {"blink", "desk", "red", "--times", "0", "--ms", "30"},
                          Env());
            ASSERT_TRUE(AwaitEffect("desk", true)) << blink.run.err;
            EXPECT_EQ(Tool({"set", "desk", "blue", "--for", "40ms"}).code, 0);
            const Outcome ended = blink.Finish();
            EXPECT_EQ(ended.code, 0) << ended.err;
            EXPECT_NE(ended.err.find("ZHUELMP1-00A1F: LED 1, 2: blink replaced by another command"),
                      std::string::npos)
                << ended.err;
            EXPECT_EQ(HslOf("desk", 1), kBeforeHsl);
            EXPECT_EQ(HslOf("desk", 2), kBeforeHsl);
        }
        // Stopped by another command.
        {
            Process pulse(GLIMBERRY_CTL, {"pulse", "desk", "red", "--times", "0", "--ms", "60"},
                          Env());
            ASSERT_TRUE(AwaitEffect("desk", true)) << pulse.run.err;
            const Outcome stop = Tool({"stop", "desk"});
            EXPECT_EQ(stop.code, 0);
            EXPECT_EQ(stop.err, "glimberry-ctl: ZHUELMP1-00A1F (desk): stopped; the colour before "
                                "is back\n");
            const Outcome ended = pulse.Finish();
            EXPECT_EQ(ended.code, 0);
            EXPECT_NE(ended.err.find("pulse stopped; the colour before is back"), std::string::npos)
                << ended.err;
            EXPECT_EQ(HslOf("desk", 1), kBeforeHsl);
        }
        // A plain set ends it for good: its colour stays.
        {
            Process blink(GLIMBERRY_CTL, {"blink", "desk", "red", "--times", "0", "--ms", "30"},
                          Env());
            ASSERT_TRUE(AwaitEffect("desk", true)) << blink.run.err;
            EXPECT_EQ(Tool({"set", "desk", "hsl(40,50,60)"}).code, 0);
            EXPECT_EQ(blink.Finish().code, 0);
            EXPECT_EQ(HslOf("desk", 1), 40 << 16 | 50 << 8 | 60);
            EXPECT_EQ(HslOf("desk", 2), 40 << 16 | 50 << 8 | 60);
            ASSERT_EQ(Tool({"set", "desk", "hsl(10,20,30)"}).code, 0);
        }
    });
}

TEST_F(CtlEffects, ALampPulledOutEndsItsEffectTheOthersGoOnAndTheToolSaysWhich) {
    Both([&](bool through) {
        Process pulse(GLIMBERRY_CTL,
                      {"pulse", "desk", "shelf", "red", "--times", "0", "--ms", "60"}, Env());
        ASSERT_TRUE(AwaitEffect("desk", true)) << pulse.run.err;
        ASSERT_EQ(ZapiSim({"unplug", "ZHUELMP1-00A1F"}).code, 0);
        EXPECT_TRUE(AwaitEffect("shelf", true)) << "the other lamp's effect ended too";
        EXPECT_EQ(Tool({"stop", "shelf"}).code, 0);
        const Outcome ended = pulse.Finish();
        EXPECT_EQ(ended.code, 1);
        EXPECT_NE(ended.err.find("ZHUELMP1-00A1F: LED 1, 2: pulse ended: the lamp is gone"),
                  std::string::npos)
            << ended.err;
        EXPECT_EQ(HslOf("shelf", 1), kBeforeHsl);
        // On its own the bus went with the tool; the next one starts with every lamp.
        if (through) {
            ASSERT_EQ(ZapiSim({"plug", "ZHUELMP1-00A1F"}).code, 0);
        }
    });
}

// Ctrl-C: through the program the hang-up stops the effect there; on its own the tool puts
// the colour before back itself, then ends 130 (SIGTERM: 143).
TEST_F(CtlEffects, AToolThatEndsEarlyPutsTheColourBeforeBack) {
    Both([&](bool through) {
        for (const int sig : {SIGINT, SIGTERM}) {
            Process blink(GLIMBERRY_CTL, {"blink", "desk", "red", "--times", "0", "--ms", "30"},
                          Env());
            ASSERT_TRUE(AwaitEffect("desk", true)) << blink.run.err;
            blink.Signal(sig);
            const Outcome ended = blink.Finish();
            EXPECT_EQ(ended.code, 128 + sig);
            if (!through) {
                EXPECT_NE(ended.err.find("blink stopped; the colour before is back"),
                          std::string::npos)
                    << ended.err;
            }
            ASSERT_TRUE(AwaitEffect("desk", false));
            EXPECT_EQ(HslOf("desk", 1), kBeforeHsl);
            EXPECT_EQ(HslOf("desk", 2), kBeforeHsl);
        }
    });
}

TEST_F(CtlEffects, DetachReturnsOnceStartedThroughAProgramAndIsAUsageErrorOnItsOwn) {
    const Outcome alone = Tool({"blink", "desk", "red", "--detach"});
    EXPECT_EQ(alone.code, 2);
    EXPECT_NE(alone.err.find("--detach needs a running program"), std::string::npos) << alone.err;
    StartProgram();
    ASSERT_EQ(Tool({"set", "desk", "hsl(10,20,30)"}).code, 0);
    const Outcome detached = Tool({"pulse", "desk", "red", "--times", "0", "--detach"});
    EXPECT_EQ(detached.code, 0) << detached.err;
    EXPECT_EQ(detached.out, "");
    EXPECT_TRUE(AwaitEffect("desk", true));
    const Outcome list = Tool({"list"});
    EXPECT_NE(list.out.find("EFFECT"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("pulse (LED 1), pulse (LED 2)"), std::string::npos) << list.out;
    EXPECT_EQ(Tool({"stop", "desk"}).code, 0);
    EXPECT_EQ(HslOf("desk", 1), kBeforeHsl);
}

TEST_F(CtlEffects, WatchShowsAnEffectAsOneLineAtItsStartAndOneAtItsEnd) {
    Both([&](bool) {
        Process watch(GLIMBERRY_CTL, {"watch", "--json"}, Env());
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (watch.run.err.find("watching") == std::string::npos && Clock::now() < end)
            ASSERT_FALSE(watch.Step(20)) << watch.run.err;
        EXPECT_EQ(Tool({"blink", "desk", "red", "--times", "3", "--ms", "20"}).code, 0);
        Process pulse(GLIMBERRY_CTL, {"pulse", "shelf", "red", "--times", "0", "--ms", "40"},
                      Env());
        ASSERT_TRUE(AwaitEffect("shelf", true));
        EXPECT_EQ(Tool({"stop", "shelf"}).code, 0);
        EXPECT_EQ(pulse.Finish().code, 0);
        EXPECT_TRUE(watch.AwaitOutput(
            R"({"event":"effect","kind":"pulse","serial":"ZHUELMP1-0AB2C","state":"stopped","time":")"))
            << watch.run.out;
        watch.Signal(SIGINT);
        watch.Finish();
        const std::string &out = watch.run.out;
        const std::string started =
            R"({"event":"effect","kind":"blink","serial":"ZHUELMP1-00A1F","state":"started","time":")";
        const std::string ended =
            R"({"event":"effect","kind":"blink","serial":"ZHUELMP1-00A1F","state":"ended","time":")";
        ASSERT_NE(out.find(started), std::string::npos) << out;
        EXPECT_NE(out.find(ended, out.find(started)), std::string::npos) << out;
        EXPECT_EQ(out.find(started, out.find(started) + 1), std::string::npos) << out;
    });
}

// A watch on its own holds the lamps as every command on its own does; a program that
// starts asks it to step aside and takes the lamps only once it has. The other way round,
// a watch goes through the program.
TEST_F(Ctl, WatchAndAProgramStartInBothOrdersLeaveOneOwner) {
    {
        Process watch(GLIMBERRY_CTL, {"watch"}, Env());
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (watch.run.err.find("watching") == std::string::npos && Clock::now() < end)
            ASSERT_FALSE(watch.Step(20)) << watch.run.err;
        program_ = std::make_unique<Process>(GLIMBERRY_PROGRAM, std::vector<std::string>{}, Env());
        const Outcome ended = watch.Finish();
        EXPECT_EQ(ended.code, 0);
        EXPECT_NE(ended.err.find("a program now holds the lamps; a new watch goes through it"),
                  std::string::npos)
            << ended.err;
        // The watch's socket has gone with it; the next is the program's.
        AwaitProgramSocket();
        // The program holds the lamps: a set through it reaches its bus.
        ASSERT_EQ(Tool({"set", "desk", "red"}).code, 0);
        const Outcome bus = ZapiSim({"list"});
        EXPECT_NE(bus.out.find("LED 1  now #FE0000"), std::string::npos) << bus.out;
        program_->Step(0);
        EXPECT_EQ(program_->run.err.find("without a control channel"), std::string::npos)
            << "the program's bus started beside the watch's: " << program_->run.err;
    }
    {
        Process watch(GLIMBERRY_CTL, {"watch"}, Env());
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (watch.run.err.find("watching") == std::string::npos && Clock::now() < end)
            ASSERT_FALSE(watch.Step(20)) << watch.run.err;
        EXPECT_NE(watch.run.err.find("watching the lamps of the program"), std::string::npos)
            << watch.run.err;
        StopProgram();
        EXPECT_EQ(watch.Finish().code, 0);
    }
}

// The hand-over at the tool's deadline: a program stopped while the command comes and
// resumed just before, at and just after the deadline either carries it out and says so, or
// the tool says it is withdrawn and it is never carried out. (The deadline is made short.)
TEST_F(Ctl, ACommandReportedWithdrawnIsNeverCarriedOut) {
    vars_["ZAPI_SIM_LATENCY_MS"] = "0";
    StartProgram();
    // Only the command under test waits briefly: the sets and gets around it keep the usual
    // wait, so that a loaded machine cannot fail them.
    std::vector<std::string> shortWait = Env();
    shortWait.push_back("GLIMBERRY_CTL_WAIT_MS=300");
    int withdrawn = 0, done = 0;
    for (const int resumeMs : {150, 250, 280, 300, 320, 350, 450}) {
        for (int again = 0; again < 2; ++again) {
            const std::string shown = "resumed after " + std::to_string(resumeMs) + " ms";
            ASSERT_EQ(Tool({"set", "desk", "red"}).code, 0) << shown;
            program_->Signal(SIGSTOP);
            Process set(GLIMBERRY_CTL, {"set", "desk", "blue"}, shortWait);
            // The timing is what is tested here.
            std::this_thread::sleep_for(std::chrono::milliseconds(resumeMs));
            program_->Signal(SIGCONT);
            const Outcome r = set.Finish();
            // Asked after the program has handled the connection that came first.
            const Outcome get = Tool({"get", "desk", "--json"});
            const std::string rgb = QJsonDocument::fromJson(QByteArray::fromStdString(get.out))
                                        .object()["leds"]
                                        .toArray()[0]
                                        .toObject()["rgb"]
                                        .toString()
                                        .toStdString();
            if (r.code == 0) {
                ++done;
                EXPECT_EQ(rgb, "#0000FE") << shown << ": said done, not done";
            } else {
                EXPECT_EQ(r.code, 3) << shown << "\n" << r.err;
                if (r.err.find("the command is withdrawn") != std::string::npos) {
                    ++withdrawn;
                    EXPECT_EQ(rgb, "#FE0000") << shown << ": said withdrawn, carried out";
                } else {
                    // Confirmed, then the program was slow to answer: it says it may have.
                    EXPECT_NE(r.err.find("it may have been carried out"), std::string::npos)
                        << shown << "\n"
                        << r.err;
                }
            }
        }
    }
    EXPECT_GT(withdrawn, 0);
    EXPECT_GT(done, 0);
}

// One command's help from the table, both ways of asking: its usage, its options with this
// command's defaults, an example.
TEST_F(Ctl, HelpForOneCommandGivesItsUsageOptionsDefaultsAndAnExample) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"help", "pulse"}, std::vector<std::string>{"pulse", "--help"}}) {
        const Outcome help = Tool(args);
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind("Usage:\n  glimberry-ctl pulse LAMP... COLOUR\n", 0), 0u)
            << help.out;
        EXPECT_NE(help.out.find("--times N"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("default 1000"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\nExample:\n  glimberry-ctl pulse "), std::string::npos)
            << help.out;
    }
    EXPECT_NE(Tool({"help", "blink"}).out.find("default 300"), std::string::npos);
    const Outcome unknown = Tool({"help", "frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos);
}

// A program started while a tool on its own runs an effect waits for it, as for any command
// on its own, and takes the lamps once it is over: never two owners.
TEST_F(CtlEffects, AProgramStartedDuringAnEffectOnItsOwnWaitsForIt) {
    Process blink(GLIMBERRY_CTL, {"blink", "desk", "red", "--times", "0", "--ms", "30"}, Env());
    ASSERT_TRUE(AwaitEffect("desk", true)) << blink.run.err;
    program_ = std::make_unique<Process>(GLIMBERRY_PROGRAM, std::vector<std::string>{}, Env());
    // It has asked the holder by now, and waits.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(program_->Step(30)) << program_->run.err;
    EXPECT_EQ(Tool({"stop", "desk"}).code, 0);
    const Outcome ended = blink.Finish();
    EXPECT_EQ(ended.code, 0) << ended.err;
    AwaitProgramSocket();
    ASSERT_EQ(Tool({"set", "desk", "red"}).code, 0);
    EXPECT_NE(ZapiSim({"list"}).out.find("LED 1  now #FE0000"), std::string::npos);
    program_->Step(0);
    EXPECT_EQ(program_->run.err.find("without a control channel"), std::string::npos)
        << program_->run.err;
    EXPECT_EQ(program_->run.err.find("not starting"), std::string::npos) << program_->run.err;
}
