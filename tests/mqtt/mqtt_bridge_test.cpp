// The bridge against a real broker (Debian's mosquitto on 127.0.0.1 at a free port, with its
// own password file and ACL; once over TLS with a CA made here) and real clients
// (mosquitto_sub, mosquitto_pub), on the stand-in's simulated lamps in private places: on its
// own, and through a running program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loopback_port.h"

// Starts the broker, the clients, the bridge, the program and glimberry-ctl as child processes and
// judges them by their output text and exit status. A typical test publishes a command as user ha,
// waits for the matching state line from mosquitto_sub, then reads the lamp through a separate
// glimberry-ctl, so the published state and the lamp itself are checked independently. Child
// output grows only while Step runs, directly or through Await, Finish or Logs. Tests note the
// output's size before an action and search from there, so an older equal message cannot satisfy
// them. vars_ and tls_ must be set before the processes start, because the environment and
// configuration files are built from them at that moment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The lamp directly on the bus, which the tests send commands to; scripts address it by its
// logical name "desk".
const std::string kDesk = "ZHUELMP1-00A1F";
const std::string kShelf = "ZHUELMP1-00B2C";
// Entries are separated by semicolons: the kind, the serial, then an optional logical name after a
// colon or the hub's serial after an @. The serials repeat those of kDesk and kShelf, so they must
// be changed together.
const std::string kBus =
    "lamp:ZHUELMP1-00A1F:desk;hub:ZHUBHUB1-0001C;lamp:ZHUELMP1-00B2C@ZHUBHUB1-0001C";
// WriteConfig gives this to the bridge and Topic builds on it, but several tests spell "testnode"
// out in their expected text.
const std::string kNode = "testnode";

// A process with its output collected as it comes; killed if it outlives the test.
class Process {
public:
    // Starts the program at once with exactly the given environment. If the pipes or the start
    // fail, the test is marked failed and pid_ stays -1, which the other methods treat as a
    // process that has ended.
    Process(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env) {
        int outPipe[2], errPipe[2];
        // Close-on-exec keeps these descriptors out of the children. A child that inherited
        // another's write end would hold that pipe open after its owner ended.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on 1 and 2 do not carry the close-on-exec flag, so the child keeps just
        // these two ends.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer into the strings of all and envCopy, so both vectors must be complete
        // before this and outlive the spawn. posix_spawnp needs writable strings, hence the
        // copies, and a null pointer ending each array.
        std::vector<char *> argv, envp;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        for (std::string &e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The result is an error number and errno is not used; after a failure the content of pid_
        // is unspecified, so it is set back to -1.
        if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            ADD_FAILURE() << "cannot start " << program;
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its write ends, otherwise it would itself keep the pipes open and
        // the read ends would not report the child's end.
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Process() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, so the wait that follows ends soon and leaves no zombie.
            // Once the destructor returns the process no longer uses the test's directory or port.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Collects output for at most `ms`; true once it ended.
    bool Step(int ms) {
        // Waits on both pipes together, so a child that fills one of them is not blocked while the
        // test waits for the other.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        poll(fds, 2, ms);
        Drain(out_, out);
        Drain(err_, err);
        // Covers a process that never started and one already reaped by an earlier call, so Step
        // may be called again after the end.
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        // The child may have written between the first drain and its exit; without this second
        // pass its last lines, often the error message, would be lost.
        Drain(out_, out);
        Drain(err_, err);
        // A death by signal is reported as a shell does it: SIGTERM (15) gives 143, SIGKILL (9)
        // gives 137, so it cannot pass for status 0.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    // Waits for the end while collecting output and returns the exit status, or -1 for a process
    // that never started. Past the limit it records a failure and kills the process, and the loop
    // goes on until Step has reaped it.
    int Finish(int seconds = 10) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (!Step(20))
            if (Clock::now() > end) {
                ADD_FAILURE() << "still running after " << seconds << " s: " << err;
                kill(pid_, SIGKILL);
            }
        return code;
    }
    // Until standard output (or error) holds `text` at or after `from`, at most `ms`.
    bool Await(const std::string &text, bool inErr = false, size_t from = 0, int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // A reference, not a copy: Step appends to the same string while the loop searches it.
        const std::string &where = inErr ? err : out;
        for (;;) {
            // Text already collected counts at once, without a Step. That is why callers pass the
            // size noted before their action as from.
            if (where.size() > from && where.find(text, from) != std::string::npos) return true;
            if (Clock::now() > end) return false;
            // An ended process writes nothing more, so this gives up early instead of waiting out
            // the time; text that came with the last output is still found on the next pass.
            if (Step(20) && where.find(text, from) == std::string::npos) return false;
        }
    }
    void Signal(int sig) {
        // The check matters because kill with -1 would signal every process the user may signal.
        if (pid_ > 0) kill(pid_, sig);
    }
    pid_t Pid() const { return pid_; }

    // Public for the tests to search; both hold just what Step has collected so far.
    std::string out, err;
    // The exit status, valid once Step has returned true for a started process.
    int code = -1;

private:
    // Takes what is there without waiting: a poll with no timeout goes before each read, since the
    // descriptors are blocking. POLLHUP counts as readable too, so that a closed pipe is read up
    // to its end, where read gives 0.
    static void Drain(int fd, std::string &to) {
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
};

// Returns the raw wait status, which is 0 only if the command exited with 0. The command gets the
// test's own environment, not the one from Env.
int Shell(const std::string &command) {
    return std::system(command.c_str());
}

// Red at half: a colour the simulated lamps give back exactly (they read 255 back as 254).
const char kRed[] = R"({"state":"ON","color":{"r":255,"g":0,"b":0},"brightness":128})";
// Matched as text, so key order and the lack of spaces matter. The "effect":null makes these
// states match only when no effect is shown, which is how the tests wait for an effect's end.
// Colour and brightness are separate: green 255 at brightness 128 is #008000 on the lamp.
const char kGreenState[] =
    R"({"brightness":128,"color":{"b":0,"g":255,"r":0},"color_mode":"rgb","effect":null,"state":"ON"})";
const char kBlueState[] =
    R"({"brightness":128,"color":{"b":255,"g":0,"r":0},"color_mode":"rgb","effect":null,"state":"ON"})";
const char kRedState[] =
    R"({"brightness":128,"color":{"b":0,"g":0,"r":255},"color_mode":"rgb","effect":null,"state":"ON"})";

// A private directory, port, broker accounts and simulated lamps for one test. SetUp starts no
// process, so a test can still change vars_ or tls_ and choose what runs and in which order.
class MqttBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and not a string
        // literal.
        char name[] = "/tmp/glimberry-mqtt-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        run_ = dir_ + "/run";
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
        // These replace the outer values in Env, so every process started with it finds the same
        // lamps, sockets and configuration directories, and not those of the user running the
        // tests.
        vars_ = {{"XDG_RUNTIME_DIR", run_},
                 {"XDG_CONFIG_HOME", dir_ + "/config"},
                 {"ZAPI_SIM_CONTROL", run_ + "/zapi-sim.sock"},
                 {"ZAPI_SIM_STATE", dir_ + "/lamps"},
                 {"ZAPI_SIM_DEVICES", kBus},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 // On its own the bridge reads the lamps this often for changes by others.
                 {"GLIMBERRY_MQTT_POLL_MS", "100"}};
        // Chosen once per test: a broker started again listens where the bridge tries to
        // reconnect.
        port_ = FreePort();
        // The first call creates the file (-c) and the second adds to it; with -c there too, the
        // account lamps would be lost.
        ASSERT_EQ(Shell("mosquitto_passwd -c -b " + dir_ +
                        "/passwd lamps secret-lamps && "
                        "mosquitto_passwd -b " +
                        dir_ + "/passwd ha secret-ha"),
                  0);
        // The bridge logs in as lamps and may use just its own two topic trees; the clients log in
        // as ha and may see everything. The temporary stream is closed at the end of the
        // statement, so the file is complete before a broker reads it.
        std::ofstream(dir_ + "/acl") << "user lamps\ntopic readwrite glimberry/#\n"
                                        "topic readwrite homeassistant/#\n"
                                        "user ha\ntopic readwrite #\n";
    }
    void TearDown() override {
        // Each reset kills and reaps its process. The directory goes last, when none of them can
        // write into it any more.
        bridge_.reset();
        program_.reset();
        broker_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The test's environment with vars_ in place of the outer values. Outer entries of the same
    // name are left out and not just followed by new ones, since a lookup usually takes the first
    // match. It is built anew for each start, so a change to vars_ reaches only processes started
    // later.
    std::vector<std::string> Env() const {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            // These two are dropped even when vars_ does not set them, so a latency or journal
            // setting around the test run does not reach the children; a test that sets the
            // latency in vars_ still gets it.
            if (vars_.count(key) == 0 && key != "ZAPI_SIM_LATENCY_MS" && key != "JOURNAL_STREAM")
                env.push_back(entry);
        }
        for (const auto &[key, value] : vars_)
            env.push_back(key + "=" + value);
        return env;
    }

    // The CA, and the broker's certificate for 127.0.0.1 signed by it.
    void MakeCertificates() {
        const std::string d = dir_;
        // The commands are chained, so a failure in one makes the whole result nonzero. The
        // address stands in subjectAltName because clients check the host they connect to against
        // that entry. StartBroker, WriteConfig and ClientArgs expect these file names.
        ASSERT_EQ(Shell("cd " + d +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                        " -days 1 -subj /CN=glimberry-test-ca 2>/dev/null"
                        " && openssl req -newkey rsa:2048 -nodes -keyout broker.key"
                        " -out broker.csr -subj /CN=127.0.0.1 2>/dev/null"
                        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
                        " && openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key"
                        " -CAcreateserial -out broker.pem -days 1 -extfile ext 2>/dev/null"),
                  0);
    }

    // Returns once the port accepts connections, so clients can be started right after it. Can be
    // called again after broker_.reset(); with persistence off the new broker knows no retained
    // message.
    void StartBroker() {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n"
             << "acl_file " << dir_ << "/acl\npersistence false\nlog_dest stderr\n"
             << "log_type error\n";
        // Run as root, the broker would become another user who cannot read this directory.
        if (const passwd *me = getpwuid(geteuid())) conf << "user " << me->pw_name << "\n";
        if (tls_)
            conf << "cafile " << dir_ << "/ca.pem\ncertfile " << dir_ << "/broker.pem\n"
                 << "keyfile " << dir_ << "/broker.key\n";
        // Flushes the buffered text; the broker reads the file as soon as it starts.
        conf.close();
        broker_ = std::make_unique<Process>(
            "mosquitto", std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"}, Env());
        const auto end = Clock::now() + std::chrono::seconds(5);
        // Step collects the broker's errors while waiting and notices when it ends, so a bad
        // configuration fails with its message instead of after 5 s.
        while (!Listening(port_) && Clock::now() < end)
            ASSERT_FALSE(broker_->Step(10)) << "the broker ended: " << broker_->err;
        ASSERT_TRUE(Listening(port_)) << broker_->err;
    }

    // Writes the bridge's configuration and returns its path. A second call overwrites the same
    // file. port_ and tls_ must have their final values by then.
    std::string WriteConfig(const std::string &password = "secret-lamps", mode_t mode = 0600) {
        const std::string path = dir_ + "/mqtt.conf";
        std::ofstream f(path);
        f << "[broker]\nhost=127.0.0.1\nport=" << port_ << "\ntls=" << (tls_ ? "true" : "false")
          << "\nusername=lamps\npassword=" << password << "\n";
        if (tls_) f << "ca=" << dir_ << "/ca.pem\n";
        f << "[topics]\nnode=" << kNode << "\n";
        f.close();
        // Sets the mode exactly, whatever the umask made of the new file. The bridge refuses a
        // password file that others can read, so the default is 0600.
        chmod(path.c_str(), mode);
        return path;
    }

    // Host, login and, with TLS, the CA for mosquitto_sub and mosquitto_pub; callers append their
    // own options.
    std::vector<std::string> ClientArgs() const {
        std::vector<std::string> a = {"-h", "127.0.0.1", "-p", std::to_string(port_),
                                      "-u", "ha",        "-P", "secret-ha"};
        if (tls_) {
            a.push_back("--cafile");
            a.push_back(dir_ + "/ca.pem");
        }
        return a;
    }

    // Every message from now on, one line each: "RETAINED TOPIC PAYLOAD".
    std::unique_ptr<Process> Subscribe(const std::string &filter = "#") {
        std::vector<std::string> a = ClientArgs();
        // The flag is 1 for a message the broker had stored before the subscription and 0 for one
        // delivered live, even if it was published as retained. The last -t takes the filter added
        // below.
        for (const char *x : {"-F", "%r %t %p", "-t"})
            a.push_back(x);
        a.push_back(filter);
        auto p = std::make_unique<Process>("mosquitto_sub", a, Env());
        // Gives the client up to 50 ms to connect, without proof that it is subscribed. Tests that
        // go on to publish first await a state line, which gives that proof.
        p->Step(50);
        return p;
    }

    // Runs one client per message and waits for its end. That shows the message was sent, not that
    // the bridge acted on it, so callers await the effect.
    void Publish(const std::string &topic, const std::string &payload, bool retain = false) {
        std::vector<std::string> a = ClientArgs();
        for (const std::string &x : {std::string("-t"), topic, std::string("-m"), payload})
            a.push_back(x);
        if (retain) a.push_back("-r");
        Process p("mosquitto_pub", a, Env());
        ASSERT_EQ(p.Finish(), 0) << p.err;
    }

    // Does not wait for the connection; tests await the bridge's first message or a line of its
    // log.
    void StartBridge(const std::string &config, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"mqtt", "--config", config};
        a.insert(a.end(), extra.begin(), extra.end());
        bridge_ = std::make_unique<Process>(GLIMBERRY_CTL, a, Env());
    }

    std::string Topic(const std::string &serial, const std::string &what) const {
        return "glimberry/" + kNode + "/" + serial + "/" + what;
    }

    // LED 1 of a lamp as glimberry-ctl reads it.
    std::string LampRgb(const std::string &serial) {
        // A separate process reads the lamp, so this checks the light and not what the bridge says
        // about it. The value has the brightness applied: blue 255 at brightness 128 reads
        // #000080.
        Process p(GLIMBERRY_CTL, {"get", serial, "--json"}, Env());
        EXPECT_EQ(p.Finish(), 0) << p.err;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(p.out)).object();
        return o["leds"].toArray()[0].toObject()["rgb"].toString().toStdString();
    }

    // The bridge's log so far.
    std::string Logs() {
        // Collects without waiting, since err grows only in Step. Useful in failure messages after
        // a wait on another process.
        bridge_->Step(0);
        return bridge_->err;
    }

    // What a lamp's LED 1 runs, as glimberry-ctl reads it ("" none).
    std::string LampEffect(const std::string &serial) {
        Process p(GLIMBERRY_CTL, {"get", serial, "--json"}, Env());
        EXPECT_EQ(p.Finish(), 0) << p.err;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(p.out)).object();
        // A null or absent field also becomes the empty string.
        return o["leds"].toArray()[0].toObject()["effect"].toString().toStdString();
    }

    // A fade, blink and pulse until "None", and a short flash: each ends on the colour it
    // should, and the state names the effect while it runs but follows none of its steps.
    void EffectsRoundTrip() {
        auto sub = Subscribe(Topic(kDesk, "state"));
        ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << Logs();
        Publish(Topic(kDesk, "set"),
                R"({"state":"ON","color":{"r":0,"g":255,"b":0},"brightness":128})");
        ASSERT_TRUE(sub->Await(kGreenState)) << sub->out << Logs();

        // Messages before this position are ignored; the mark is taken before publishing so that a
        // quick answer is not missed.
        size_t mark = sub->out.size();
        Publish(Topic(kDesk, "set"), R"({"color":{"r":0,"g":0,"b":255},"transition":0.4})");
        ASSERT_TRUE(sub->Await(kBlueState, false, mark)) << sub->out.substr(mark) << Logs();
        EXPECT_EQ(LampRgb(kDesk), "#000080");
        // Only where it began and where it ended: no step of the fade.
        for (size_t at = sub->out.find('\n', mark);
             at != std::string::npos && at + 1 < sub->out.size();
             at = sub->out.find('\n', at + 1)) {
            const std::string line = sub->out.substr(at + 1, sub->out.find('\n', at + 1) - at - 1);
            if (line.empty()) continue;
            // A colour on the way, such as green 192 with blue 64, matches neither text and fails
            // here.
            EXPECT_TRUE(line.find(kGreenState) != std::string::npos ||
                        line.find(kBlueState) != std::string::npos)
                << line;
        }

        for (const std::string effect : {"blink", "pulse"}) {
            mark = sub->out.size();
            // The effect's red differs from the blue underneath, so the checks after "None" can
            // tell whether the old colour came back or the effect's stayed.
            Publish(Topic(kDesk, "set"),
                    R"({"effect":")" + effect + R"(","color":{"r":255,"g":0,"b":0}})");
            ASSERT_TRUE(sub->Await(R"("effect":")" + effect + "\"", false, mark))
                << effect << ": " << sub->out.substr(mark) << Logs();
            EXPECT_EQ(LampEffect(kDesk), effect);
            mark = sub->out.size();
            Publish(Topic(kDesk, "set"), R"({"effect":"None"})");
            ASSERT_TRUE(sub->Await(kBlueState, false, mark))
                << effect << ": " << sub->out.substr(mark) << Logs();
            // The state alone could be right while the lamp still shows a step of the effect, so
            // the lamp is read as well.
            EXPECT_EQ(LampRgb(kDesk), "#000080");
            EXPECT_EQ(LampEffect(kDesk), "");
        }

        // One effect after another: the second takes over, and "None" brings blue back.
        mark = sub->out.size();
        Publish(Topic(kDesk, "set"), R"({"effect":"blink","color":{"r":255,"g":0,"b":0}})");
        ASSERT_TRUE(sub->Await(R"("effect":"blink")", false, mark)) << sub->out.substr(mark);
        mark = sub->out.size();
        Publish(Topic(kDesk, "set"), R"({"effect":"pulse","color":{"r":0,"g":255,"b":0}})");
        ASSERT_TRUE(sub->Await(R"("effect":"pulse")", false, mark)) << sub->out.substr(mark);
        // The return to blue below also shows that the second effect did not take the first one's
        // red for the colour to restore.
        EXPECT_EQ(LampEffect(kDesk), "pulse");
        mark = sub->out.size();
        Publish(Topic(kDesk, "set"), R"({"effect":"None"})");
        ASSERT_TRUE(sub->Await(kBlueState, false, mark)) << sub->out.substr(mark) << Logs();
        EXPECT_EQ(LampRgb(kDesk), "#000080");

        // A short flash blinks red for 2 s, then blue comes back by itself.
        mark = sub->out.size();
        Publish(Topic(kDesk, "set"), R"({"flash":"short","color":{"r":255,"g":0,"b":0}})");
        ASSERT_TRUE(sub->Await(R"("effect":"blink")", false, mark))
            << sub->out.substr(mark) << Logs();
        // Taken while the flash runs: the blue state awaited next must come without a further
        // command. The default 10 s of Await leave room for the 2 s flash.
        mark = sub->out.size();
        ASSERT_TRUE(sub->Await(kBlueState, false, mark)) << sub->out.substr(mark) << Logs();
        EXPECT_EQ(LampRgb(kDesk), "#000080");
        EXPECT_EQ(bridge_->err.find("not carried out"), std::string::npos) << Logs();
    }

    void StartProgram() {
        program_ = std::make_unique<Process>(GLIMBERRY_PROGRAM, std::vector<std::string>{}, Env());
        // The socket's appearance in the private runtime directory is the sign that the program
        // can be reached. The loop also stops when the program ends, and the check after it then
        // fails with its error output.
        const auto end = Clock::now() + std::chrono::seconds(10);
        struct stat st;
        while (lstat((run_ + "/glimberry.sock").c_str(), &st) != 0 && Clock::now() < end)
            if (program_->Step(10)) break;
        ASSERT_EQ(lstat((run_ + "/glimberry.sock").c_str(), &st), 0) << program_->err;
    }

    std::string dir_, run_;
    std::map<std::string, std::string> vars_;
    int port_ = 0;
    // Read by StartBroker, WriteConfig and ClientArgs, so it must be set before the first of them;
    // otherwise broker, bridge and clients would disagree.
    bool tls_ = false;
    std::unique_ptr<Process> broker_, bridge_, program_;
};

// No program runs here, so the bridge works the effects itself; the next test expects the same
// results with the program in between.
TEST_F(MqttBridge, EffectsOnItsOwn) {
    StartBroker();
    StartBridge(WriteConfig());
    EffectsRoundTrip();
}

TEST_F(MqttBridge, EffectsThroughTheProgram) {
    StartBroker();
    StartProgram();
    StartBridge(WriteConfig());
    EffectsRoundTrip();
}

// A flash without a colour: the lamp's own colour blinks against black (against itself it
// would not show), as the program's watch sees it, and comes back.
TEST_F(MqttBridge, AFlashOfTheLampsOwnColourBlinksAgainstBlack) {
    StartBroker();
    StartProgram();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << Logs();
    Publish(Topic(kDesk, "set"),
            R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":128})");
    ASSERT_TRUE(sub->Await(kBlueState)) << sub->out << Logs();
    Process watch(GLIMBERRY_CTL, {"watch", "--json"}, Env());
    // The watch must be running before the flash starts, or it could miss the black phase. The
    // state topic does not carry the steps of an effect and a single read would catch one moment,
    // so black is looked for here.
    ASSERT_TRUE(watch.Await("watching", true)) << watch.err;
    size_t mark = sub->out.size();
    Publish(Topic(kDesk, "set"), R"({"flash":"short"})");
    EXPECT_TRUE(watch.Await(R"("rgb":"#000000")")) << watch.out;
    ASSERT_TRUE(sub->Await(R"("effect":"blink")", false, mark)) << sub->out.substr(mark);
    mark = sub->out.size();
    ASSERT_TRUE(sub->Await(kBlueState, false, mark)) << sub->out.substr(mark) << Logs();
    EXPECT_EQ(LampRgb(kDesk), "#000080");
}

// Through the program a script's change comes by the program's watch, not by a poll (which
// would take a minute here).
TEST_F(MqttBridge, AScriptsChangeComesByTheProgramsWatch) {
    // Must come before StartBridge, which copies the environment. The 5 s limit below is far under
    // this minute, so a poll cannot make the test pass by chance.
    vars_["GLIMBERRY_MQTT_POLL_MS"] = "60000";
    StartBroker();
    StartProgram();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << bridge_->err;
    for (const char *colour : {"#000040", "#400000"}) {
        const size_t mark = sub->out.size();
        Process script(GLIMBERRY_CTL, {"set", "desk", colour}, Env());
        ASSERT_EQ(script.Finish(), 0) << script.err;
        // The second character tells the two colours apart: "#000040" has '0' there and gives
        // blue, "#400000" has '4' and gives red. Hex 40 is 64, which becomes the brightness, with
        // the colour itself scaled up to 255.
        const std::string expected = colour[1] == '0'
                                         ? R"("brightness":64,"color":{"b":255,"g":0,"r":0})"
                                         : R"("brightness":64,"color":{"b":0,"g":0,"r":255})";
        EXPECT_TRUE(sub->Await(expected, false, mark, 5000)) << sub->out.substr(mark);
    }
}

TEST_F(MqttBridge, DiscoveryStateAndAvailabilityRetainedForEveryLamp) {
    StartBroker();
    // Subscribed before the bridge starts, so its messages arrive live, with the flag 0 that the
    // next check expects.
    auto early = Subscribe();
    StartBridge(WriteConfig());
    ASSERT_TRUE(early->Await("0 glimberry/testnode/availability online")) << bridge_->err;
    for (const std::string &serial : {kDesk, kShelf}) {
        EXPECT_TRUE(early->Await("homeassistant/light/testnode/" + serial + "/config {"))
            << early->out;
        EXPECT_TRUE(early->Await(Topic(serial, "availability") + " online")) << early->out;
        EXPECT_TRUE(early->Await(Topic(serial, "state") + " {")) << early->out;
    }
    // A client that comes later gets all of it from the broker, retained.
    auto late = Subscribe();
    EXPECT_TRUE(late->Await("1 glimberry/testnode/availability online")) << late->out;
    EXPECT_TRUE(
        late->Await("1 homeassistant/light/testnode/" + kDesk + "/config {\"availability\""))
        << late->out;
    EXPECT_TRUE(late->Await("1 " + Topic(kShelf, "state") + " {")) << late->out;
    EXPECT_TRUE(bridge_->Await("connected to 127.0.0.1:" + std::to_string(port_), true))
        << bridge_->err;
    // The wait above has collected the log up to the connection, so this looks at the lines where
    // the login would show.
    EXPECT_EQ(bridge_->err.find("secret-lamps"), std::string::npos);
}

TEST_F(MqttBridge, CommandsReachTheLampAndItsStateFollows) {
    StartBroker();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << bridge_->err;

    // Brightness 128 is hex 80, hence #800000 on the lamp.
    Publish(Topic(kDesk, "set"), kRed);
    ASSERT_TRUE(sub->Await(kRedState)) << sub->out << bridge_->err;
    EXPECT_EQ(LampRgb(kDesk), "#800000");

    // Half of that: the colour stays red, the lamp gets half of it.
    size_t mark = sub->out.size();
    // Without a colour the command must keep the red: 64 is hex 40, so the lamp goes to #400000
    // while the published colour stays 255.
    Publish(Topic(kDesk, "set"), R"({"state":"ON","brightness":64})");
    ASSERT_TRUE(sub->Await(R"("brightness":64,"color":{"b":0,"g":0,"r":255})", false, mark))
        << sub->out;
    EXPECT_EQ(LampRgb(kDesk), "#400000");

    // OFF is black; ON alone brings the colour before back.
    mark = sub->out.size();
    Publish(Topic(kDesk, "set"), R"({"state":"OFF"})");
    ASSERT_TRUE(sub->Await(R"("state":"OFF")", false, mark)) << sub->out;
    EXPECT_EQ(LampRgb(kDesk), "#000000");
    mark = sub->out.size();
    // The lamp itself is black by now, so colour and brightness must come from what was kept
    // before the OFF.
    Publish(Topic(kDesk, "set"), R"({"state":"ON"})");
    ASSERT_TRUE(sub->Await(
        R"("brightness":64,"color":{"b":0,"g":0,"r":255},"color_mode":"rgb","effect":null,"state":"ON")",
        false, mark))
        << sub->out;
    EXPECT_EQ(LampRgb(kDesk), "#400000");

    // A script's set shows in the state too.
    mark = sub->out.size();
    // Sets the lamp without going through the broker; with no program here the bridge finds the
    // change at its next poll, every 100 ms.
    Process script(GLIMBERRY_CTL, {"set", "desk", "#000040"}, Env());
    ASSERT_EQ(script.Finish(), 0) << script.err;
    EXPECT_TRUE(sub->Await(R"("brightness":64,"color":{"b":255,"g":0,"r":0})", false, mark))
        << sub->out;
}

TEST_F(MqttBridge, ABadCommandChangesNothingIsLoggedOnceAndTheStateComesAgain) {
    StartBroker();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << bridge_->err;
    Publish(Topic(kDesk, "set"),
            R"({"state":"ON","color":{"r":0,"g":255,"b":0},"brightness":128})");
    ASSERT_TRUE(sub->Await(R"("brightness":128,"color":{"b":0,"g":255,"r":0})")) << sub->out;
    // Each payload breaks one rule: cut-off JSON, brightness 300 above 255, a negative colour
    // part, an unknown flash length, and 20000 bytes where 16 KiB is 16384.
    const struct {
        std::string payload;
        const char *logPart;
    } cases[] = {
        {"{\"state\":", "not JSON"},
        {R"({"state":"ON","brightness":300})", "\"brightness\" is a whole number 0-255"},
        {R"({"state":"ON","color":{"r":-1,"g":0,"b":0}})", "\"color\" is"},
        {R"({"state":"ON","flash":"medium"})", "\"flash\""},
        {std::string(20000, ' '), "larger than 16 KiB (20000 bytes)"},
    };
    for (const auto &c : cases) {
        // Both positions are taken before publishing, so the log line and the repeated state must
        // belong to this case and not to an earlier one with the same text.
        const size_t mark = sub->out.size(), logMark = bridge_->err.size();
        Publish(Topic(kDesk, "set"), c.payload);
        EXPECT_TRUE(
            bridge_->Await("refused a command for " + kDesk + ": " + c.logPart, true, logMark))
            << bridge_->err;
        // Published again, unchanged.
        EXPECT_TRUE(sub->Await(R"("brightness":128,"color":{"b":0,"g":255,"r":0})", false, mark))
            << c.logPart << ": " << sub->out.substr(mark);
        const std::string log = bridge_->err.substr(logMark);
        // Searches for a second "refused" after the first; finding none means one log entry for
        // one bad command.
        EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos) << log;
    }
    // Green at 128 from before the cases: none of the refused commands was applied in part, not
    // even the valid "state":"ON".
    EXPECT_EQ(LampRgb(kDesk), "#008000");
}

// Commands that come while the lamp is busy: only the newest is carried out.
TEST_F(MqttBridge, OfTheCommandsForABusyLampOnlyTheNewestIsCarriedOut) {
    // Slows the simulated lamp so that commands pile up behind a running one. Must be set before
    // the bridge starts.
    vars_["ZAPI_SIM_LATENCY_MS"] = "5";
    StartBroker();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << bridge_->err;
    // 40 commands at once, from one client: brightness 1 to 40 of blue.
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += R"({"state":"ON","color":{"r":0,"g":0,"b":255},"brightness":)" +
                 std::to_string(i) + "}\n";
    const size_t mark = sub->out.size();
    std::ofstream(dir_ + "/commands") << lines;
    // With -l one client sends each line as its own message over a single connection. A call of
    // Publish for each would start 40 processes and spread the commands out.
    ASSERT_EQ(Shell("cat " + dir_ + "/commands | mosquitto_pub -h 127.0.0.1 -p " +
                    std::to_string(port_) + " -u ha -P secret-ha -t " + Topic(kDesk, "set") +
                    " -l"),
              0);
    ASSERT_TRUE(sub->Await(R"("brightness":40,)", false, mark)) << sub->out.substr(mark);
    // 40 is hex 28: the last command is the one the lamp ends on.
    EXPECT_EQ(LampRgb(kDesk), "#000028");
    size_t states = 0;
    // Counts the states published since the mark. Carrying out each command on its own would give
    // about 40, so fewer shows that some were skipped.
    for (size_t at = sub->out.find(Topic(kDesk, "state"), mark); at != std::string::npos;
         at = sub->out.find(Topic(kDesk, "state"), at + 1))
        ++states;
    EXPECT_LT(states, 40u) << sub->out.substr(mark);
}

TEST_F(MqttBridge, ARetainedCommandIsNotReplayed) {
    StartBroker();
    // Stored by the broker before the bridge connects, so the bridge gets it with the retained
    // flag on subscribing. Replaying it would undo later changes at each restart.
    Publish(Topic(kDesk, "set"), R"({"state":"ON","color":{"r":1,"g":2,"b":3}})", true);
    StartBridge(WriteConfig());
    ASSERT_TRUE(bridge_->Await("a retained command on " + Topic(kDesk, "set") +
                                   " is older than this connection; not carried out",
                               true))
        << bridge_->err;
    // Checked after the log line, when the bridge has already decided about the command.
    EXPECT_NE(LampRgb(kDesk), "#010203");
}

TEST_F(MqttBridge, SigtermEndsWithAvailabilityOfflineAndStatusZero) {
    StartBroker();
    auto sub = Subscribe("glimberry/testnode/availability");
    StartBridge(WriteConfig());
    ASSERT_TRUE(sub->Await("availability online")) << bridge_->err;
    bridge_->Signal(SIGTERM);
    // Status 0 needs the bridge to handle the signal; if the signal itself ended it, Step would
    // give 143.
    EXPECT_EQ(bridge_->Finish(), 0) << bridge_->err;
    EXPECT_TRUE(sub->Await("0 glimberry/testnode/availability offline")) << sub->out;
    // The first subscriber saw the message live; this one shows that the broker also kept it, so a
    // later client does not read the old "online".
    auto late = Subscribe("glimberry/testnode/availability");
    EXPECT_TRUE(late->Await("1 glimberry/testnode/availability offline")) << late->out;
}

TEST_F(MqttBridge, AKilledBridgeLeavesItsLastWill) {
    StartBroker();
    auto sub = Subscribe("glimberry/testnode/availability");
    StartBridge(WriteConfig());
    ASSERT_TRUE(sub->Await("availability online")) << bridge_->err;
    // Gives the bridge no chance to publish anything, so the "offline" must come from the broker,
    // which sends the will when the connection breaks.
    bridge_->Signal(SIGKILL);
    bridge_->Finish();
    EXPECT_TRUE(sub->Await("glimberry/testnode/availability offline")) << sub->out;
}

TEST_F(MqttBridge, ARefusedLoginIsRetriedAndCheckSaysWhy) {
    StartBroker();
    const std::string config = WriteConfig("wrong-password");
    Process check(GLIMBERRY_CTL, {"mqtt", "--config", config, "--check"}, Env());
    EXPECT_EQ(check.Finish(), 1);
    EXPECT_NE(check.err.find("refused the connection: Connection Refused: not authorised"),
              std::string::npos)
        << check.err;
    // The message gives the reason but must not show the password that was tried.
    EXPECT_EQ(check.err.find("wrong-password"), std::string::npos);
    StartBridge(config);
    EXPECT_TRUE(bridge_->Await("refused the connection", true)) << bridge_->err;
    EXPECT_TRUE(bridge_->Await("reconnecting in 1 s", true)) << bridge_->err;
    EXPECT_EQ(bridge_->err.find("wrong-password"), std::string::npos);
    // Step returns false while the process runs: a refused login must not end the bridge, unlike
    // --check, which gives 1.
    EXPECT_FALSE(bridge_->Step(0)) << "the bridge ended: " << bridge_->err;
}

TEST_F(MqttBridge, CheckSaysWhatItWouldPublish) {
    StartBroker();
    Process check(GLIMBERRY_CTL, {"mqtt", "--config", WriteConfig(), "--check"}, Env());
    EXPECT_EQ(check.Finish(), 0) << check.err;
    EXPECT_NE(check.out.find("glimberry/testnode/availability online"), std::string::npos);
    EXPECT_NE(check.out.find("homeassistant/light/testnode/" + kDesk + "/config {"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find(Topic(kShelf, "state") + " {"), std::string::npos) << check.out;
    // No broker there: 1 and why.
    broker_.reset();
    Process none(GLIMBERRY_CTL, {"mqtt", "--config", WriteConfig(), "--check"}, Env());
    EXPECT_EQ(none.Finish(), 1);
    EXPECT_NE(none.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << none.err;
}

TEST_F(MqttBridge, APasswordFileOpenToOthersIsRefused) {
    StartBroker();
    StartBridge(WriteConfig("secret-lamps", 0644));
    // The bridge must end by itself with status 1; one that ran on would be killed by Finish after
    // 10 s and fail.
    EXPECT_EQ(bridge_->Finish(), 1);
    EXPECT_NE(bridge_->err.find("holds a password and can be read by others (mode 0644)"),
              std::string::npos)
        << bridge_->err;
    EXPECT_EQ(bridge_->err.find("secret-lamps"), std::string::npos);
}

TEST_F(MqttBridge, ABrokerStartedAgainGetsEverythingAgain) {
    StartBroker();
    StartBridge(WriteConfig());
    {
        // In its own scope, so this client ends before the broker does.
        auto sub = Subscribe(Topic(kDesk, "state"));
        ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << bridge_->err;
    }
    broker_.reset(); // killed: it kept nothing
    ASSERT_TRUE(bridge_->Await("disconnected from 127.0.0.1", true)) << bridge_->err;
    EXPECT_TRUE(bridge_->Await("reconnecting in 1 s", true)) << bridge_->err;
    // On the same port, with nothing stored: whatever the new subscriber receives has been
    // published again by the bridge.
    StartBroker();
    auto sub = Subscribe();
    // Twice the usual limit, because the bridge returns at its own reconnect interval.
    EXPECT_TRUE(sub->Await("glimberry/testnode/availability online", false, 0, 20000))
        << bridge_->err;
    EXPECT_TRUE(sub->Await("homeassistant/light/testnode/" + kShelf + "/config")) << sub->out;
    EXPECT_TRUE(sub->Await(Topic(kDesk, "state") + " {")) << sub->out;
    // And it takes commands again.
    Publish(Topic(kDesk, "set"), kRed);
    EXPECT_TRUE(sub->Await(kRedState)) << sub->out;
}

TEST_F(MqttBridge, OverTlsWithACaMadeHere) {
    // First of all, since the broker's and bridge's configuration and the client arguments depend
    // on it; the certificates must exist before the broker loads them.
    tls_ = true;
    MakeCertificates();
    StartBroker();
    auto sub = Subscribe();
    StartBridge(WriteConfig());
    EXPECT_TRUE(sub->Await("glimberry/testnode/availability online")) << bridge_->err;
    EXPECT_TRUE(sub->Await("homeassistant/light/testnode/" + kDesk + "/config {")) << sub->out;
    Publish(Topic(kDesk, "set"), kRed);
    EXPECT_TRUE(sub->Await(kRedState)) << sub->out;
    EXPECT_TRUE(bridge_->Await("connected to 127.0.0.1:" + std::to_string(port_) + " (TLS)", true))
        << bridge_->err;
}

TEST_F(MqttBridge, ACommandGoesThroughTheRunningProgram) {
    StartBroker();
    StartProgram();
    auto sub = Subscribe();
    StartBridge(WriteConfig());
    ASSERT_TRUE(sub->Await(Topic(kShelf, "availability") + " online")) << bridge_->err;
    Publish(Topic(kDesk, "set"), kRed);
    EXPECT_TRUE(sub->Await(kRedState)) << sub->out;
    // glimberry-ctl runs with the same environment as the program and the bridge, so it reads the
    // same lamp.
    EXPECT_EQ(LampRgb(kDesk), "#800000");
    // The window's own change (through the program's socket) shows too.
    const size_t mark = sub->out.size();
    Process script(GLIMBERRY_CTL, {"set", "desk", "#004000"}, Env());
    ASSERT_EQ(script.Finish(), 0) << script.err;
    EXPECT_TRUE(sub->Await(R"("brightness":64,"color":{"b":0,"g":255,"r":0})", false, mark))
        << sub->out;
}

// Idle on its own the bridge holds nothing: a program starts beside it, and the bridge goes
// through it from then on, its watch too (a poll here would take a minute).
TEST_F(MqttBridge, AProgramStartsBesideTheIdleBridgeWhichThenGoesThroughIt) {
    // With a minute between polls, the script's change further down can show within the 10 s limit
    // only through the watch.
    vars_["GLIMBERRY_MQTT_POLL_MS"] = "60000";
    StartBroker();
    StartBridge(WriteConfig());
    auto sub = Subscribe(Topic(kDesk, "state"));
    ASSERT_TRUE(sub->Await(Topic(kDesk, "state"))) << Logs();
    // Started after the bridge has published its first state. StartProgram fails if the socket
    // does not appear, so the bridge must not be in the way.
    StartProgram();
    Publish(Topic(kDesk, "set"), kRed);
    ASSERT_TRUE(sub->Await(kRedState)) << sub->out << Logs();
    EXPECT_EQ(LampRgb(kDesk), "#800000");
    const size_t mark = sub->out.size();
    Process script(GLIMBERRY_CTL, {"set", "desk", "#004000"}, Env());
    ASSERT_EQ(script.Finish(), 0) << script.err;
    EXPECT_TRUE(sub->Await(R"("brightness":64,"color":{"b":0,"g":255,"r":0})", false, mark))
        << sub->out.substr(mark);
    // Collects the program's last errors before they are searched.
    program_->Step(0);
    EXPECT_EQ(program_->err.find("not starting"), std::string::npos) << program_->err;
}

TEST_F(MqttBridge, LampsPluggedAndPulledThroughTheProgram) {
    StartBroker();
    StartProgram();
    auto sub = Subscribe();
    StartBridge(WriteConfig());
    ASSERT_TRUE(sub->Await(Topic(kShelf, "availability") + " online")) << bridge_->err;
    // "online" for this lamp is already in the output, so the steps below need fresh marks to tell
    // the return from the first arrival.
    size_t mark = sub->out.size();
    Process pull(ZAPI_SIM_TOOL, {"unplug", kShelf}, Env());
    ASSERT_EQ(pull.Finish(), 0) << pull.err;
    EXPECT_TRUE(sub->Await(Topic(kShelf, "availability") + " offline", false, mark)) << sub->out;
    mark = sub->out.size();
    // Back behind the same hub as in kBus, so the lamp returns to its old place.
    Process back(ZAPI_SIM_TOOL, {"plug", kShelf, "--hub", "ZHUBHUB1-0001C"}, Env());
    ASSERT_EQ(back.Finish(), 0) << back.err;
    EXPECT_TRUE(sub->Await(Topic(kShelf, "availability") + " online", false, mark)) << sub->out;
    mark = sub->out.size();
    // A serial that kBus does not contain: the bridge must announce a lamp it has not seen before,
    // with a discovery message of its own.
    Process fresh(ZAPI_SIM_TOOL, {"plug", "ZHUELMP1-00C0D", "--name", "kitchen"}, Env());
    ASSERT_EQ(fresh.Finish(), 0) << fresh.err;
    EXPECT_TRUE(sub->Await("homeassistant/light/testnode/ZHUELMP1-00C0D/config {", false, mark))
        << sub->out;
    EXPECT_TRUE(bridge_->Await("lamp ZHUELMP1-00C0D (kitchen) is connected", true)) << bridge_->err;
}

} // namespace
