// One program per user: the guard on its own, then a second start of the real program
// against the program body running in this process.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../shared_places.h"
#include "app_fixture.h"
#include "command_server.h"
#include "instance.h"
#include "program.h"

extern char **environ;

namespace {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/glimberry-instance-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Claims `path` in a child process, as a second program would, while this process runs its
// message loop; the child's outcome.
InstanceGuard::Outcome ClaimFromAnotherProcess(const std::string &path, int waitMs) {
    const pid_t child = fork();
    if (child == 0) {
        InstanceGuard second;
        std::string error;
        _exit(int(second.Claim(path, error, waitMs))); // no Qt in the child
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(WIFEXITED(status));
    return InstanceGuard::Outcome(WEXITSTATUS(status));
}

TEST(InstanceGuard, ASecondClaimRaisesTheFirstAndEndsThere) {
    TempDir dir;
    const std::string path = dir / "run/glimberry.sock";
    int raised = 0;
    {
        InstanceGuard first;
        std::string error;
        ASSERT_EQ(first.Claim(path, error), InstanceGuard::Outcome::First) << error;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(lstat((dir / "run").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Not serving yet (still starting up): the second waits, then gives up.
        EXPECT_EQ(ClaimFromAnotherProcess(path, 300), InstanceGuard::Outcome::Unanswered);
        CommandServer server(first.ListeningSocket(), [&raised] { ++raised; });
        EXPECT_EQ(ClaimFromAnotherProcess(path, 5000), InstanceGuard::Outcome::Raised);
        EXPECT_EQ(ClaimFromAnotherProcess(path, 5000), InstanceGuard::Outcome::Raised);
        EXPECT_EQ(raised, 3); // the one left waiting in the queue is answered too
    }
    // Gone with its program: the next one is first again.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    InstanceGuard next;
    std::string error;
    EXPECT_EQ(next.Claim(path, error), InstanceGuard::Outcome::First) << error;
}

TEST(InstanceGuard, ASocketLeftByAProgramThatDiedDoesNotStopAStart) {
    TempDir dir;
    mkdir((dir / "run").c_str(), 0700);
    const std::string path = dir / "run/glimberry.sock";
    // Bound and never listened on, and its lock file left behind: what a killed program leaves.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    close(stale);
    close(open((path + ".lock").c_str(), O_CREAT | O_WRONLY, 0600));
    InstanceGuard guard;
    std::string error;
    ASSERT_EQ(guard.Claim(path, error), InstanceGuard::Outcome::First) << error;
    int raised = 0;
    CommandServer server(guard.ListeningSocket(), [&raised] { ++raised; });
    EXPECT_EQ(ClaimFromAnotherProcess(path, 5000), InstanceGuard::Outcome::Raised);
    EXPECT_EQ(raised, 1);
}

// A place another user could reach could hide or fake an owner: no start beside it.
TEST(InstanceGuard, WithoutAPrivatePlaceTheProgramRefusesToStart) {
    TempDir dir;
    mkdir((dir / "open").c_str(), 0755);
    chmod((dir / "open").c_str(), 0755);
    mkdir((dir / "f").c_str(), 0700);
    close(open((dir / "f/glimberry.sock").c_str(), O_CREAT | O_WRONLY, 0600));
    const struct {
        const char *label;
        std::string path;
        const char *reasonPart; // nullptr: no channel, no check, nothing to say
    } table[] = {
        {"no control channel", "", nullptr},
        {"a directory open to others", dir / "open/glimberry.sock", "is open to group or others"},
        {"a file in the socket's place", dir / "f/glimberry.sock", "exists and is not a socket"},
        {"a relative path", "run/glimberry.sock", "is not absolute"},
    };
    for (const auto &c : table) {
        InstanceGuard guard;
        std::string error;
        EXPECT_EQ(guard.Claim(c.path, error), c.reasonPart == nullptr
                                                  ? InstanceGuard::Outcome::Unguarded
                                                  : InstanceGuard::Outcome::Refused)
            << c.label;
        if (c.reasonPart == nullptr)
            EXPECT_EQ(error, "") << c.label;
        else
            EXPECT_NE(error.find(c.reasonPart), std::string::npos) << c.label << ": " << error;
    }
}

TEST(InstanceGuard, LivesBesideTheControlSocket) {
    EXPECT_EQ(InstanceSocketPath("/run/user/7/glimberry/zapi-sim.sock"),
              "/run/user/7/glimberry/glimberry.sock");
    EXPECT_EQ(InstanceSocketPath(""), ""); // no channel, no check
}

// ---------------------------------------------------------------- one owner, every place

// The shared places under a root of the test's own (ROOT/run/user, ROOT/tmp), this user's
// login place, and another XDG_RUNTIME_DIR (ROOT/a); ZAPI_SIM_CONTROL unset, so that the
// places are the program's own.
class OwnerPlaces : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(EnterSharedPlaces("/tmp/gi-XXXXXX", root_));
        ASSERT_EQ(mkdir(Login().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Other().c_str(), 0700), 0);
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        LeaveSharedPlaces(root_);
        AppTest::TearDown();
    }
    std::string Login() const { return root_ + "/run/user/" + std::to_string(geteuid()); }
    std::string Other() const { return root_ + "/a"; }
    std::string Tmp() const { return root_ + "/tmp/glimberry-" + std::to_string(geteuid()); }

    std::string root_;
};

// In a child with XDG_RUNTIME_DIR as given (nullptr: unset), a program's claim at its own
// places; the outcome.
InstanceGuard::Outcome ClaimInEnvironment(const char *runtime, int waitMs) {
    const pid_t child = fork();
    if (child == 0) {
        runtime ? setenv("XDG_RUNTIME_DIR", runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        InstanceGuard second;
        std::string error;
        _exit(int(second.Claim(ProgramInstancePath(), error, waitMs)));
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(WIFEXITED(status));
    return InstanceGuard::Outcome(WEXITSTATUS(status));
}

// A program started from another XDG_RUNTIME_DIR, and one from cron's environment: the
// second start of either raises the first, whichever came first.
TEST_F(OwnerPlaces, ProgramsOfTwoEnvironmentsMakeOneOwner) {
    const std::string other = Other();
    for (const bool otherFirst : {true, false}) {
        const char *first = otherFirst ? other.c_str() : nullptr;
        const char *second = otherFirst ? nullptr : other.c_str();
        first ? setenv("XDG_RUNTIME_DIR", first, 1) : unsetenv("XDG_RUNTIME_DIR");
        int raised = 0;
        {
            InstanceGuard guard;
            std::string error;
            ASSERT_EQ(guard.Claim(ProgramInstancePath(), error), InstanceGuard::Outcome::First)
                << error;
            const std::string claimed = ProgramInstancePath();
            CommandServer server(guard.ListeningSocket(), [&raised] { ++raised; });
            EXPECT_EQ(ClaimInEnvironment(second, 5000), InstanceGuard::Outcome::Raised)
                << otherFirst;
            // The note at the shared place names the first's socket.
            std::ifstream note(Tmp() + "/glimberry.sock.owner");
            std::string named;
            std::getline(note, named);
            EXPECT_EQ(named, claimed);
        }
        EXPECT_EQ(raised, 1);
        EXPECT_NE(access((Tmp() + "/glimberry.sock.owner").c_str(), F_OK), 0); // gone with it
    }
}

// What another user puts at a place stops a start, with the reason and where, status 1; from
// the desktop (no terminal on standard error) also in the start-up error's box.
TEST_F(OwnerPlaces, AnUnsafePlaceStopsTheProgramWithItsReason) {
    const struct {
        const char *label;
        const char *runtime; // "a": the other XDG_RUNTIME_DIR
        void (*spoil)(const std::string &tmp, const std::string &other);
        const char *reasonPart;
    } table[] = {
        {"another user's directory at the shared place", nullptr,
         [](const std::string &tmp, const std::string &) {
             mkdir(tmp.c_str(), 0700);
             ASSERT_EQ(chown(tmp.c_str(), 65534, 65534), 0);
         },
         "belongs to uid 65534"},
        {"an XDG_RUNTIME_DIR open to all", "a",
         [](const std::string &, const std::string &other) { chmod(other.c_str(), 0777); },
         "can be written by group or others"},
        {"a file at the socket", "a",
         [](const std::string &, const std::string &other) {
             mkdir((other + "/glimberry").c_str(), 0700);
             close(open((other + "/glimberry/glimberry.sock").c_str(), O_CREAT | O_WRONLY, 0600));
         },
         "is not a socket"},
    };
    for (const auto &c : table) {
        std::filesystem::remove_all(Tmp());
        std::filesystem::remove_all(Other());
        ASSERT_EQ(mkdir(Other().c_str(), 0700), 0);
        c.spoil(Tmp(), Other());
        c.runtime ? setenv("XDG_RUNTIME_DIR", Other().c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        ShownStartupErrors.clear();
        // Standard error is a file here, as for a program the desktop's menu started.
        fflush(stderr);
        const std::string said = root_ + "/said";
        const int saved = dup(2);
        const int file = open(said.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(file, 2);
        close(file);
        int argc = 1;
        char name[] = "glimberry";
        char *argv[] = {name, nullptr};
        const int exitCode = RunProgram(argc, argv);
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::ifstream in(said);
        const std::string text((std::istreambuf_iterator<char>(in)), {});

        EXPECT_EQ(exitCode, 1) << c.label;
        EXPECT_EQ(text.rfind("glimberry: cannot claim the lamps safely: ", 0), 0u)
            << c.label << ": " << text;
        EXPECT_NE(text.find(c.reasonPart), std::string::npos) << c.label << ": " << text;
        EXPECT_NE(text.find("not starting"), std::string::npos) << c.label << ": " << text;
        ASSERT_EQ(ShownStartupErrors.size(), 1u) << c.label;
        EXPECT_NE(ShownStartupErrors[0].toStdString().find(c.reasonPart), std::string::npos)
            << c.label;
        EXPECT_EQ(Form1, nullptr) << c.label; // no window, no bus
    }
}

// ---------------------------------------------------------------- the real second start

class SecondStart : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        setenv("ZAPI_SIM_CONTROL", (dir_ / "run/zapi-sim.sock").c_str(), 1);
    }
    void TearDown() override {
        setenv("ZAPI_SIM_CONTROL", "none", 1);
        AppTest::TearDown();
    }
    TempDir dir_;
};

struct Started {
    pid_t pid = -1;
    int err = -1;
    std::string said;
    int code = -1;
};

// Starts the program itself with this process's environment; stderr is collected.
Started StartProgram() {
    Started s;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return s;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char name[] = GLIMBERRY_PROGRAM;
    char *argv[] = {name, nullptr};
    if (posix_spawn(&s.pid, GLIMBERRY_PROGRAM, &actions, nullptr, argv, environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    s.err = err[0];
    return s;
}

// True once it ended; collects what it said meanwhile.
bool Ended(Started &s) {
    char buf[512];
    for (pollfd p{s.err, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));) {
        const ssize_t n = read(s.err, buf, sizeof buf);
        if (n <= 0) break;
        s.said.append(buf, size_t(n));
    }
    int status = 0;
    if (s.pid <= 0 || waitpid(s.pid, &status, WNOHANG) != s.pid) return s.pid <= 0;
    for (ssize_t n; (n = read(s.err, buf, sizeof buf)) > 0;)
        s.said.append(buf, size_t(n));
    close(s.err);
    s.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Started by cron (no terminal, no display), the refusal is its one line and status 1: no box
// to wait on.
TEST_F(OwnerPlaces, StartedWithoutADisplayTheRefusalIsOneLine) {
    mkdir(Tmp().c_str(), 0700);
    ASSERT_EQ(chown(Tmp().c_str(), 65534, 65534), 0);
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const std::string kept = platform != nullptr ? platform : "";
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    Started program = StartProgram();
    if (platform != nullptr) setenv("QT_QPA_PLATFORM", kept.c_str(), 1);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Ended(program) && std::chrono::steady_clock::now() < guard)
        poll(nullptr, 0, 5);
    if (program.code < 0 && program.pid > 0) kill(program.pid, SIGKILL);
    EXPECT_EQ(program.code, 1) << program.said;
    EXPECT_EQ(program.said, "glimberry: cannot claim the lamps safely: " + Tmp() +
                                " belongs to uid 65534, not to this user; not starting\n");
}

TEST_F(SecondStart, BringsTheRunningWindowToTheFrontAndEndsWithoutABus) {
    Started second;
    bool wasMinimized = false, isMinimizedAfter = true;
    std::string servedBy;
    QTimer poll;
    QTimer::singleShot(0, [&] {
        if (Form1 == nullptr) return;
        servedBy = zapisim::controlPath();
        Form1->showMinimized();
        wasMinimized = Form1->isMinimized();
        second = StartProgram();
        poll.start(10);
    });
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!Ended(second)) return;
        poll.stop();
        isMinimizedAfter = Form1->isMinimized();
        Form1->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    int argc = 1;
    char name[] = "glimberry";
    char *argv[] = {name, nullptr};
    const int exitCode = RunProgram(argc, argv);
    if (second.pid > 0 && second.code < 0)
        kill(second.pid, SIGKILL), waitpid(second.pid, nullptr, 0);

    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(servedBy, dir_ / "run/zapi-sim.sock"); // the first one has the bus
    EXPECT_EQ(second.code, 0) << second.said;
    // Its only word: nothing of the access library started (it says where its channel is).
    EXPECT_EQ(second.said, "glimberry: already running; its window was brought to the front\n");
    EXPECT_TRUE(wasMinimized);
    EXPECT_FALSE(isMinimizedAfter);
}

// The first program answers from its event loop; a second start that comes while it waits
// for a lamp that does not answer (5 s) still gets its answer once the wait is over.
TEST_F(SecondStart, WaitsForTheFirstToComeOutOfASlowDeviceWait) {
    zapisim::useRealClock();
    Started second;
    qint64 blockedMs = 0;
    QTimer poll;
    QTimer::singleShot(0, [&] {
        if (Form1 == nullptr) return;
        second = StartProgram();
        QTimer::singleShot(300, [&] {
            zapisim::injectRequestFault("ZHUELMP1-00A1F", zapisim::RequestFault::Stall);
            QElapsedTimer inside;
            inside.start();
            Form1->ReadDeviceColor(); // the chosen lamp: its /api.json never comes
            blockedMs = inside.elapsed();
            poll.start(10);
        });
    });
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!Ended(second)) return;
        poll.stop();
        Form1->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(25000);
    int argc = 1;
    char name[] = "glimberry";
    char *argv[] = {name, nullptr};
    const int exitCode = RunProgram(argc, argv);
    if (second.pid > 0 && second.code < 0)
        kill(second.pid, SIGKILL), waitpid(second.pid, nullptr, 0);

    EXPECT_EQ(exitCode, 0);
    EXPECT_GE(blockedMs, 4500); // the wait was real
    EXPECT_EQ(second.code, 0) << second.said;
    EXPECT_EQ(second.said, "glimberry: already running; its window was brought to the front\n");
}

} // namespace
