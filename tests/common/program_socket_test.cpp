// How a client meets the program at its socket: the lock free, held by a listening program,
// held by someone who does not listen, or a place it must not trust.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "program_socket.h"

using programsocket::Meeting;

namespace {

// Drives programsocket::Meet against a socket path in a fresh temporary directory, so no real
// program is involved. HoldTheLock plays the program from inside the test process, taking the lock
// first and then, if asked, listening, while Meet plays the client. The path lies in a directory
// "run" that SetUp does not make, so a test chooses whether Meet creates it or finds it prepared.
// The last test covers how the socket path follows from the environment.
class MeetTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/glimberry-meet-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/run/glimberry.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Meet takes a point in time rather than a duration, so the milliseconds are counted from this
    // call.
    Meeting Meet(int ms = 200) {
        return programsocket::Meet(path_,
                                   programsocket::Steady::now() + std::chrono::milliseconds(ms));
    }
    // Holds the lock as a program does; listening too when asked.
    void HoldTheLock(bool listening) {
        mkdir((dir_ + "/run").c_str(), 0700);
        lock_ = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        // An flock lock belongs to the open file, not the process, so Meet's own open of the lock
        // file conflicts with this one.
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        if (!listening) return;
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(bind(listen_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_, 4), 0);
    }
    ~MeetTest() override {
        if (lock_ >= 0) close(lock_);
        if (listen_ >= 0) close(listen_);
    }

    std::string dir_, path_;
    int lock_ = -1, listen_ = -1;
};

TEST_F(MeetTest, NoProgramLeavesTheLampsToTheClientAlone) {
    Meeting met = Meet();
    ASSERT_EQ(met.kind, Meeting::Kind::Free) << met.error;
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held: a second client, like a program starting, has to wait.
    EXPECT_EQ(Meet(50).kind, Meeting::Kind::Busy);
    // Giving up the descriptor releases the lock, so the next Meet is Free again.
    met.fd.Reset();
    EXPECT_EQ(Meet().kind, Meeting::Kind::Free);
}

TEST_F(MeetTest, AProgramHoldingTheLockIsReached) {
    HoldTheLock(true);
    const Meeting met = Meet();
    EXPECT_EQ(met.kind, Meeting::Kind::Program) << met.error;
    EXPECT_TRUE(met.fd.Valid());
}

TEST_F(MeetTest, ALockHeldByNoListenerIsWaitedForAndThenGivenUpOn) {
    HoldTheLock(false);
    const auto start = programsocket::Steady::now();
    EXPECT_EQ(Meet(150).kind, Meeting::Kind::Busy);
    // The start is taken before Meet sets its deadline, so giving up early would show as less than
    // 150 ms.
    EXPECT_GE(programsocket::Steady::now() - start, std::chrono::milliseconds(150));
}

TEST_F(MeetTest, PlacesThatAreNotThisUsersAloneAreNotTrusted) {
    mkdir((dir_ + "/run").c_str(), 0755);
    // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700 and count
    // as private.
    chmod((dir_ + "/run").c_str(), 0755);
    Meeting met = Meet();
    EXPECT_EQ(met.kind, Meeting::Kind::Untrusted);
    EXPECT_NE(met.error.find("is open to group or others"), std::string::npos) << met.error;
    // A directory that cannot even be made holds no program.
    path_ = dir_ + "/missing/deeper/glimberry.sock";
    EXPECT_EQ(Meet().kind, Meeting::Kind::Unusable);
}

TEST(ProgramSocketPath, FollowsTheControlSocketAndTheRuntimeDirectory) {
    // A null input means the variable is unset. The first two rows set both variables and show
    // that the control socket decides, with "none" giving an empty path.
    const struct {
        const char *control, *runtime, *expected;
    } cases[] = {
        {"/x/y/zapi-sim.sock", "/run/user/7", "/x/y/glimberry.sock"},
        {"none", "/run/user/7", ""},
        {nullptr, "/run/user/7", "/run/user/7/glimberry/glimberry.sock"},
        {nullptr, nullptr, nullptr}, // /tmp/glimberry-UID/
    };
    for (const auto &c : cases) {
        c.control ? setenv("ZAPI_SIM_CONTROL", c.control, 1) : unsetenv("ZAPI_SIM_CONTROL");
        c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        const std::string expected =
            c.expected ? c.expected
                       : "/tmp/glimberry-" + std::to_string(geteuid()) + "/glimberry.sock";
        EXPECT_EQ(programsocket::ProgramSocketPath(), expected) << (c.control ? c.control : "-");
    }
    // The last row leaves this variable unset; "none" keeps later code in this process from
    // getting a socket path.
    setenv("ZAPI_SIM_CONTROL", "none", 1);
}

} // namespace
