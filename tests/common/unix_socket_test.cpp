// The Unix-socket module on real sockets: the lock, the listening socket that removes only
// itself, and what a client finds before anything is sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "unix_socket.h"

namespace {

// Tests the lock, the listener and the client's connect on real files in a temporary directory.
// Open takes the lock and creates the socket, Connect examines the place before it reaches anyone,
// and Close removes the socket only if it is still the listener's own. The tests change what lies
// at the path between these calls and check what each one then does, with both sides mostly in a
// single process.
class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/glimberry-unix-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/run/s.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    unixsocket::Reach Reach() {
        return unixsocket::Connect(path_, unixsocket::Steady::now() + std::chrono::seconds(1));
    }
    std::string dir_, path_;
};

TEST_F(UnixSocketTest, OneListenerAtATimeAndOnlyItRemovesItsSocket) {
    EXPECT_EQ(Reach().kind, unixsocket::Reach::Kind::Nobody); // no directory yet
    unixsocket::Listener first;
    std::string error;
    ASSERT_TRUE(first.Open(path_, "test socket", "the test", error)) << error;
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    unixsocket::Listener second;
    // Refused by the lock, which conflicts even within one process because each listener opens the
    // file for itself.
    EXPECT_FALSE(second.Open(path_, "test socket", "the test", error));
    EXPECT_EQ(error, "another program already serves the test at " + path_);
    EXPECT_EQ(Reach().kind, unixsocket::Reach::Kind::Connected) << Reach().error;

    // A forked child that ends never takes its parent's socket along.
    if (const pid_t child = fork(); child == 0) {
        // The child has copies of the parent's descriptors and of the listener's state, so Close
        // runs here with everything it would need to remove the socket.
        first.Close();
        // _exit skips destructors and the fixture's TearDown, which would delete the directory the
        // parent is still using.
        _exit(0);
    } else {
        // Waits until the child's Close is over, so that the check below cannot come too early.
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(lstat(path_.c_str(), &st), 0);

    // Replaced since by someone else: left in place.
    unlink(path_.c_str());
    // The path is the same but the file is another one, so a Close that went by name alone would
    // delete it.
    close(open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
    first.Close();
    EXPECT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Something that is not a socket is never replaced.
    EXPECT_FALSE(second.Open(path_, "test socket", "the test", error));
    // first has closed and given up the lock, so this refusal is about the file and not about
    // another listener.
    EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
    EXPECT_EQ(Reach().kind, unixsocket::Reach::Kind::Untrusted);
}

TEST_F(UnixSocketTest, TheLockSaysWhoServes) {
    mkdir((dir_ + "/run").c_str(), 0700);
    const std::string lockPath = unixsocket::LockPath(path_);
    unixsocket::Lock held = unixsocket::TakeLock(lockPath);
    ASSERT_EQ(held.kind, unixsocket::Lock::Kind::Taken) << held.error;
    EXPECT_EQ(unixsocket::TakeLock(lockPath).kind, unixsocket::Lock::Kind::Held);
    held.fd.Reset();
    // The temporary result releases the lock again at the end of the statement.
    EXPECT_EQ(unixsocket::TakeLock(lockPath).kind, unixsocket::Lock::Kind::Taken);
    unlink(lockPath.c_str());
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), lockPath.c_str()), 0);
    const unixsocket::Lock linked = unixsocket::TakeLock(lockPath);
    EXPECT_EQ(linked.kind, unixsocket::Lock::Kind::Failed);
    // The link's target does not exist, and opening it with O_CREAT through the link would have
    // made it. That it is still missing shows the link was not followed.
    EXPECT_NE(access((dir_ + "/elsewhere").c_str(), F_OK), 0); // never followed
}

TEST_F(UnixSocketTest, AClientChecksThePlaceBeforeItConnects) {
    unixsocket::Listener listener;
    std::string error;
    ASSERT_TRUE(listener.Open(path_, "test socket", "the test", error)) << error;
    // Access for the group alone is enough to be refused, even with a live listener behind it.
    chmod((dir_ + "/run").c_str(), 0750);
    const unixsocket::Reach open = Reach();
    EXPECT_EQ(open.kind, unixsocket::Reach::Kind::Untrusted);
    EXPECT_NE(open.error.find("is open to group or others"), std::string::npos) << open.error;
    // Made private again first, so that the answer below is about the missing socket and not about
    // the mode.
    chmod((dir_ + "/run").c_str(), 0700);
    listener.Close();
    EXPECT_EQ(Reach().kind, unixsocket::Reach::Kind::Nobody); // no socket
}

} // namespace
