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
#include <string>
#include <vector>

#include "../shared_places.h"
#include "program_socket.h"

using programsocket::Meeting;

namespace {

// Tests for how a client finds the owner of the lamps at its socket paths, run on real
// directories, locks and sockets. MeetTest works on one explicit path in a fresh temporary
// directory and plays the owner itself through HoldTheLock. PlacesTest instead sets the process
// environment, lets the module work out its list of places under a private root, and then meets
// there. A meeting that ends Free carries the lock in its descriptor, so the tests decide how long
// a claim lasts by keeping, resetting or moving that object. Owner and client can share one
// process because flock conflicts between separate opens of the same file.
class MeetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/glimberry-meet-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        // The run directory is not made here: a test either lets Meet create it or makes it itself
        // with the mode it needs.
        path_ = dir_ + "/run/glimberry.sock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The deadline is absolute and is fixed before Meet starts, so the time spent on checks counts
    // against ms.
    Meeting Meet(int ms = 200) {
        return programsocket::Meet(path_,
                                   programsocket::Steady::now() + std::chrono::milliseconds(ms));
    }
    // Holds the lock as a program does; listening too when asked.
    void HoldTheLock(bool listening) {
        // Mode 0700 matters: a directory open to others would end the meeting as Untrusted before
        // the lock played any part.
        mkdir((dir_ + "/run").c_str(), 0700);
        lock_ = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The lock belongs to this open of the file and lasts until lock_ is closed, so a later
        // open by Meet finds it taken.
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);
        if (!listening) return;
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(bind(listen_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        // Nobody calls accept. The kernel completes a connection as long as the backlog has room,
        // which is enough for a client to be connected.
        ASSERT_EQ(listen(listen_, 4), 0);
    }
    // Runs after TearDown, so the lock and the listening socket outlive the removal of their
    // directory. The checks for -1 cover tests that never called HoldTheLock.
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
    // Meet made this directory itself, and with no access for group or others; otherwise its own
    // check would refuse it the next time.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held: a second client, like a program starting, has to wait.
    EXPECT_EQ(Meet(50).kind, Meeting::Kind::Busy);
    // Closing the descriptor gives up the lock, and the next meeting is Free again although the
    // lock's directory is still there.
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
    // start is taken before Meet works out its deadline, so a wait up to that deadline measures at
    // least the full 150 ms. A quick Busy would fail here.
    EXPECT_GE(programsocket::Steady::now() - start, std::chrono::milliseconds(150));
}

TEST_F(MeetTest, PlacesThatAreNotThisUsersAloneAreNotTrusted) {
    mkdir((dir_ + "/run").c_str(), 0755);
    // mkdir's mode is cut by the umask: under 077 the directory would come out as 0700 and pass as
    // private. chmod sets 0755 whatever the umask is.
    chmod((dir_ + "/run").c_str(), 0755);
    Meeting met = Meet();
    EXPECT_EQ(met.kind, Meeting::Kind::Untrusted);
    EXPECT_NE(met.error.find("is open to group or others"), std::string::npos) << met.error;
    // A directory that cannot even be made holds no program.
    path_ = dir_ + "/missing/deeper/glimberry.sock";
    // Two levels are missing here, while the first test needed only run to be made. The answer is
    // Unusable and not Untrusted, since there is nothing in place to distrust.
    EXPECT_EQ(Meet().kind, Meeting::Kind::Unusable);
}

// The control socket decides first: a path puts the program's socket beside it, and "none" gives
// an empty path even though a runtime directory is set. Without it the runtime directory is used,
// with a glimberry directory inside, and last the per-user directory under tmp.
TEST(ProgramSocketPath, FollowsTheControlSocketAndTheRuntimeDirectory) {
    const struct {
        const char *control, *runtime, *expected;
    } cases[] = {
        {"/x/y/zapi-sim.sock", "/run/user/7", "/x/y/glimberry.sock"},
        {"none", "/run/user/7", ""},
        {nullptr, "/run/user/7", "/run/user/7/glimberry/glimberry.sock"},
        {nullptr, nullptr, nullptr}, // ROOT/tmp/glimberry-UID/: no ROOT/run/user/UID
    };
    // The shared places under a root of the test's own, never the system's.
    char root[] = "/tmp/glimberry-roots-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("GLIMBERRY_PLACES_ROOT", root, 1);
    for (const auto &c : cases) {
        // Each row sets or unsets both variables, so no row inherits a value from the one before.
        c.control ? setenv("ZAPI_SIM_CONTROL", c.control, 1) : unsetenv("ZAPI_SIM_CONTROL");
        c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        // The last row has no fixed text because its path contains the random root and the user's
        // id; for uid 1000 it ends in /tmp/glimberry-1000/glimberry.sock.
        const std::string expected = c.expected ? c.expected
                                                : std::string(root) + "/tmp/glimberry-" +
                                                      std::to_string(geteuid()) + "/glimberry.sock";
        EXPECT_EQ(programsocket::ProgramSocketPath(), expected) << (c.control ? c.control : "-");
    }
    // The environment outlives this test. With "none" left behind, code that asks for the path
    // later in this process gets the empty one, not a place on the real system.
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    unsetenv("GLIMBERRY_PLACES_ROOT");
    rmdir(root);
}

// ---------------------------------------------------------------- one owner, every place

// A root standing for / with the shared places (ROOT/run/user, ROOT/tmp) as the system has
// them, this user's login place ROOT/run/user/UID, and another XDG_RUNTIME_DIR ROOT/a. The
// environment is the process's: ZAPI_SIM_CONTROL unset, the roots the test's.
class PlacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside a helper returns only from the helper; the macro makes SetUp stop
        // as well, before it makes directories under an empty root_.
        ASSERT_NO_FATAL_FAILURE(EnterSharedPlaces("/tmp/gp-XXXXXX", root_));
        ASSERT_EQ(mkdir(Login().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Other().c_str(), 0700), 0);
    }
    void TearDown() override { LeaveSharedPlaces(root_); }
    std::string Uid() const { return std::to_string(geteuid()); }
    std::string Login() const { return root_ + "/run/user/" + Uid(); }
    std::string Other() const { return root_ + "/a"; }
    std::string Tmp() const { return root_ + "/tmp/glimberry-" + Uid(); }
    // The environment: XDG_RUNTIME_DIR as given (nullptr: unset).
    std::vector<std::string> Environment(const char *runtime) {
        // The variable stays set after the return, which MeetIn relies on.
        runtime ? setenv("XDG_RUNTIME_DIR", runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        return programsocket::ProgramSocketPaths();
    }
    Meeting MeetIn(const char *runtime, int ms = 100) {
        // Called for its effect on the environment, and before ProgramSocketPath, which reads it.
        Environment(runtime);
        return programsocket::Meet(programsocket::ProgramSocketPath(),
                                   programsocket::Steady::now() + std::chrono::milliseconds(ms));
    }

    std::string root_;
};

TEST_F(PlacesTest, TheClaimPlacesInTheirOrder) {
    const std::string sock = "/glimberry.sock";
    // The first two places get a glimberry directory inside them. The one under tmp does not, as
    // its own name already carries the program and the uid.
    EXPECT_EQ(Environment(Other().c_str()),
              (std::vector<std::string>{Other() + "/glimberry" + sock,
                                        Login() + "/glimberry" + sock, Tmp() + sock}));
    EXPECT_EQ(Environment(nullptr),
              (std::vector<std::string>{Login() + "/glimberry" + sock, Tmp() + sock}));
    // A session's own XDG_RUNTIME_DIR is the login place: one place, not two.
    EXPECT_EQ(Environment((Login() + "/").c_str()),
              (std::vector<std::string>{Login() + "/glimberry" + sock, Tmp() + sock}));
    // The login place counts only while it is the user's own and private.
    const struct {
        const char *label;
        // Gets a fresh, private login directory and breaks one property of it, so that a dropped
        // place can have only that cause.
        void (*spoil)(const std::string &login);
    } notLogin[] = {
        {"missing (before login)", [](const std::string &l) { rmdir(l.c_str()); }},
        {"another user's",
         [](const std::string &l) { ASSERT_EQ(chown(l.c_str(), 65534, 65534), 0); }},
        {"open to others", [](const std::string &l) { chmod(l.c_str(), 0755); }},
        {"a link to a private directory",
         [](const std::string &l) {
             // The target stays private and this user's own, so the link itself is the only thing
             // left to object to.
             rename(l.c_str(), (l + "-real").c_str());
             ASSERT_EQ(symlink((l + "-real").c_str(), l.c_str()), 0);
         }},
    };
    for (const auto &c : notLogin) {
        std::filesystem::remove_all(Login());
        // remove_all takes away a link but not what it points to, so the renamed directory of the
        // link case needs its own removal.
        std::filesystem::remove_all(Login() + "-real");
        ASSERT_EQ(mkdir(Login().c_str(), 0700), 0);
        c.spoil(Login());
        // An unsuitable login place is left out of the list without an error, and the place under
        // tmp stands alone.
        EXPECT_EQ(Environment(nullptr), std::vector<std::string>{Tmp() + sock}) << c.label;
    }
}

// Cron's environment (no XDG_RUNTIME_DIR), a shell's with another one, a service's without
// DISPLAY: whoever holds the lamps first, the other sees it.
TEST_F(PlacesTest, TwoEnvironmentsOfOneUserFindOneOwnerOnItsOwn) {
    unsetenv("DISPLAY");
    // A named copy, because the pointers from c_str() below must stay valid through both rounds; a
    // temporary from Other() would be gone after its statement.
    const std::string other = Other();
    for (const bool otherFirst : {true, false}) {
        const char *first = otherFirst ? other.c_str() : nullptr;
        const char *second = otherFirst ? nullptr : other.c_str();
        Meeting held = MeetIn(first);
        ASSERT_EQ(held.kind, Meeting::Kind::Free) << held.error;
        // With first unset, the claim is made at the login place while the second environment's
        // own first place, under ROOT/a, is still free. Busy shows that a client looks at its
        // other places too before it claims.
        EXPECT_EQ(MeetIn(second, 50).kind, Meeting::Kind::Busy) << otherFirst;
        EXPECT_EQ(MeetIn(first, 50).kind, Meeting::Kind::Busy) << otherFirst;
        // Assigning an empty Meeting drops the held claim. Without this, the next meeting would
        // time out as Busy.
        held = {};
        Meeting next = MeetIn(second);
        EXPECT_EQ(next.kind, Meeting::Kind::Free) << next.error;
    }
}

// A program claims at its first place and leaves a note at the others: a client whose
// places do not include the first still reaches it.
TEST_F(PlacesTest, TwoEnvironmentsOfOneUserFindOneOwnerThroughTheProgram) {
    const std::string other = Other();
    for (const bool otherFirst : {true, false}) {
        const char *first = otherFirst ? other.c_str() : nullptr;
        const char *second = otherFirst ? nullptr : other.c_str();
        Meeting claim = MeetIn(first);
        ASSERT_EQ(claim.kind, Meeting::Kind::Free) << claim.error;
        unixsocket::Listener program;
        std::string error;
        // Only the descriptor is moved out: the listener now keeps the lock, while claim.place and
        // claim.otherPlaces are still needed below.
        ASSERT_TRUE(program.Listen(claim.place, std::move(claim.fd), error)) << error;
        for (const std::string &place : claim.otherPlaces)
            ASSERT_TRUE(programsocket::WriteOwnerNote(place, claim.place, error)) << error;
        const Meeting met = MeetIn(second);
        EXPECT_EQ(met.kind, Meeting::Kind::Program) << otherFirst << ": " << met.error;
        // The place reported is where the program listens, not where the note was found. With
        // otherFirst the claim is under ROOT/a, which the second environment does not list, so
        // only a note can lead there.
        EXPECT_EQ(met.place, claim.place);
        const Meeting again = MeetIn(first);
        EXPECT_EQ(again.kind, Meeting::Kind::Program) << again.error;
    }
}

// Whatever another user (or a mistake) puts at any place, the meeting ends in a refusal:
// never a claim beside it, never a second owner.
TEST_F(PlacesTest, AnythingUnsafeAtAnyPlaceIsARefusal) {
    const struct {
        const char *label;
        // Part of the expected message, so that a refusal for some other reason does not pass.
        const char *reasonPart;
        void (*spoil)(const std::string &dir); // the claim directory of the place
    } attacks[] = {
        {"another user's directory", "belongs to uid 65534",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         }},
        {"a directory open to all", "is open to group or others",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0777);
         }},
        {"a link at the directory", "is not a directory",
         [](const std::string &d) {
             mkdir((d + "-real").c_str(), 0700);
             ASSERT_EQ(symlink((d + "-real").c_str(), d.c_str()), 0);
         }},
        {"a link at the lock", "cannot open",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             // The directory is in order here; the link is where the lock file would be opened,
             // and it must not be followed.
             ASSERT_EQ(symlink("/tmp/elsewhere", (d + "/glimberry.sock.lock").c_str()), 0);
         }},
        {"a file at the socket", "is not a socket",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             close(open((d + "/glimberry.sock").c_str(), O_CREAT | O_WRONLY, 0600));
         }},
        {"another user's socket", "belongs to uid 65534",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             const std::string path = d + "/glimberry.sock";
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
             // Closing a bound socket leaves its file in place, so a socket with no listener
             // remains to be given away with lchown.
             close(fd);
             ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
         }},
        {"another user's lock", "is not a file of this user's",
         [](const std::string &d) {
             mkdir(d.c_str(), 0700);
             const std::string lock = d + "/glimberry.sock.lock";
             close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600));
             ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
         }},
    };
    const std::string other = Other();
    // Seven cases at three places, each met from two environments less the one skipped below: 7 x
    // 5 = 35 meetings.
    for (const auto &a : attacks)
        for (const std::string &dir : {Other() + "/glimberry", Login() + "/glimberry", Tmp()}) {
            std::filesystem::remove_all(dir);
            std::filesystem::remove_all(dir + "-real");
            a.spoil(dir);
            // The cast gives both elements the type const char *; a bare nullptr would leave the
            // list without a common type.
            for (const char *environment : {other.c_str(), static_cast<const char *>(nullptr)}) {
                // With XDG_RUNTIME_DIR unset, ROOT/a is not among the places, so nothing done
                // there can be noticed.
                if (environment == nullptr && dir == Other() + "/glimberry") continue;
                const Meeting met = MeetIn(environment);
                // This holds for the later places too: a bad directory under tmp ends the meeting
                // although the places before it are in order.
                EXPECT_EQ(met.kind, Meeting::Kind::Untrusted)
                    << a.label << " at " << dir << ": " << met.error;
                EXPECT_NE(met.error.find(a.reasonPart), std::string::npos)
                    << a.label << " at " << dir << ": " << met.error;
            }
            // Cleared before the next place is tried, or the refusal there could come from this
            // one.
            std::filesystem::remove_all(dir);
            std::filesystem::remove_all(dir + "-real");
        }
    // What XDG_RUNTIME_DIR itself may be.
    const struct {
        const char *label;
        const char *reasonPart;
        void (*spoil)(const std::string &runtime);
    } runtimes[] = {
        {"open to all", "can be written by group or others",
         [](const std::string &r) { chmod(r.c_str(), 0777); }},
        {"a regular file", "is not a directory",
         [](const std::string &r) {
             std::filesystem::remove_all(r);
             close(open(r.c_str(), O_CREAT | O_WRONLY, 0600));
         }},
        {"missing", "cannot inspect", [](const std::string &r) { std::filesystem::remove_all(r); }},
        {"another user's", "belongs to uid 65534",
         [](const std::string &r) { ASSERT_EQ(chown(r.c_str(), 65534, 65534), 0); }},
    };
    // The login place and the one under tmp stay usable throughout. A bad XDG_RUNTIME_DIR is still
    // refused, not skipped in favour of them, unlike a bad login place, which is merely left out.
    for (const auto &r : runtimes) {
        std::filesystem::remove_all(Other());
        ASSERT_EQ(mkdir(Other().c_str(), 0700), 0);
        r.spoil(Other());
        const Meeting met = MeetIn(other.c_str());
        EXPECT_EQ(met.kind, Meeting::Kind::Untrusted) << r.label << ": " << met.error;
        EXPECT_NE(met.error.find(r.reasonPart), std::string::npos) << r.label << ": " << met.error;
    }
}

} // namespace
