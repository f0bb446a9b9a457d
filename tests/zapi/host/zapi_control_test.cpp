// The control channel at the socket: who may connect, what parses, what the bus does with it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "places.h"
#include "zapi_temp_dir.h"
#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Three of these serials are on the bus when a test starts, which is where the recurring "ok 3
// devices" comes from. kNewLamp is the one that is not there yet, so a test that plugs it expects
// "ok 4 devices".
const std::string kLamp = "ZHUELMP1-00A1F"; // on the bus, named "desk"
const std::string kHub = "ZHUBHUB1-0001C";  // with kHubLamp behind it
const std::string kHubLamp = "ZHUELMP1-00B2C";
const std::string kNewLamp = "ZHUELMP1-00C0D";

// Returns a descriptor the caller must close, or -1 when nothing listens at the path. A Unix
// stream connect completes as soon as the other side is listening, before any accept, so a test in
// the same thread can connect first and run the channel afterwards. A path longer than sun_path is
// cut by snprintf, not rejected.
int Connect(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client in the test process: whatever it sends waits in the socket until the library
// serves the channel inside one of its calls.
class Client {
public:
    // A failed connect leaves fd_ at -1 and is not reported here, so tests that depend on the
    // connection check connected() or the answers they get back.
    explicit Client(const std::string &path) : fd_(Connect(path)) {}
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void Send(const std::string &bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion
        // reports, where SIGPIPE would kill the whole test program. The send may block, and the
        // reader runs in this same thread, so what is sent has to fit in the socket buffer. A
        // failing ASSERT leaves only Send, not the test that called it.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The lines that have arrived, without waiting; sets closed when the server hung up.
    std::vector<std::string> Lines() {
        char buf[65536];
        for (;;) {
            // With MSG_DONTWAIT an empty socket gives -1 and EAGAIN, which ends the loop below
            // without setting closed. A blocking read would hang, since the server runs only when
            // this thread calls into the library.
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                pending_.append(buf, size_t(n));
                continue;
            }
            // A connection closed with what it sent still unread is reset.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
            break;
        }
        std::vector<std::string> lines;
        // Cuts complete lines off the front and drops their newline. An unfinished tail stays in
        // pending_ for the next call, so "ok 3 dev" followed later by "ices\n" comes out as one
        // line, the second time.
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return lines;
    }
    // Changes only inside Lines(), so it tells what the last read met, not what the socket would
    // say now. Lines that arrived before the hang-up are still returned by the call that sets it.
    bool closed = false;

private:
    int fd_;
    std::string pending_;
};

// Gives the channel one pass without applying queued bus changes. A plug, unplug or power-cycle
// sent before it is read and queued here, but lands and is answered only in Update().
void Serve() {
    ASSERT_RESULT(zapiHandleEvents(nullptr), ZAPI_SUCCESS);
}
void Update() {
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
}

// The line about `serial` among the answer lines; empty when there is none.
std::string LineOf(const std::vector<std::string> &lines, const std::string &serial) {
    // The space after the serial keeps a short serial from matching a longer one that begins the
    // same way: "serial=X1 " does not match "serial=X12 ". It also means a line that ends with the
    // serial, as the unplug events do, is not found.
    for (const std::string &line : lines)
        if (line.find("serial=" + serial + " ") != std::string::npos) return line;
    return "";
}

// Everything a test can see of the bus, to show a refused message left it as it was.
std::string BusPicture() {
    // Built from the plugged serials in the order the simulator gives them, so a device that
    // appeared, left or moved changes the string. A serial without a lamp state adds just its own
    // name; a lamp adds its logical name and the current and saved colour of its first LED.
    std::string picture;
    for (const std::string &serial : zapisim::pluggedSerials()) {
        picture += serial + " ";
        if (auto lamp = zapisim::lampState(serial))
            picture += lamp->logicalName + " " + std::to_string(lamp->led[0].rgbColor) + " " +
                       std::to_string(lamp->savedRgbColorAtPowerOn[0]) + "; ";
    }
    return picture;
}

// Starts each test with a running channel, an initialised library and the three-device bus, so
// that the tests need only open clients and compare answers.
class ZapiControl : public ZapiTest {
protected:
    void SetUp() override {
        ZapiTest::SetUp();
        // The "ctl" directory need not exist: startControl creates the last directory of the path
        // itself, private to the user, and would refuse one that others can enter.
        socket_ = dir_ / "ctl/zapi-sim.sock";
        std::string error;
        // An ASSERT that fails in SetUp keeps the test body from running, so no test goes on to
        // connect to a channel that did not start.
        ASSERT_TRUE(zapisim::startControl(socket_, error)) << error;
        Start();
        Update();
    }

    // Sends one message and serves it; the answer lines.
    std::vector<std::string> Ask(Client &c, const std::string &bytes) {
        // Send, one pass, then read what is there. An empty result is meaningful: it shows that
        // the command was taken but its answer is still owed, as for a plug that waits for
        // Update().
        c.Send(bytes);
        Serve();
        return c.Lines();
    }

    TempDir dir_;
    std::string socket_;
};

TEST_F(ZapiControl, ListShowsEveryDeviceWithItsColoursAndSavedPowerOn) {
    Client c(socket_);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(zapisim::controlPath(), socket_);
    const auto lines = Ask(c, "list\n");
    // Three device lines and the closing "ok" line. It is an ASSERT because the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "device serial=ZHUELMP1-00A1F kind=lamp plugged=1 name=desk hub= "
                        "led1=FF7F01 led2=FF7F01 saved1=FF7F01 saved2=FF7F01");
    EXPECT_EQ(lines[1], "device serial=ZHUBHUB1-0001C kind=hub plugged=1 name= hub=");
    // rfind with position 0 can match only at the start, so this is a prefix test; the colours of
    // the lamp behind the hub are left out of the comparison.
    EXPECT_EQ(lines[2].rfind("device serial=ZHUELMP1-00B2C kind=lamp plugged=1 name= "
                             "hub=ZHUBHUB1-0001C led1=",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3], "ok 3 devices");
    // Several commands on one connection, CR LF endings too.
    EXPECT_EQ(Ask(c, "list\r\nlist\n").size(), 8u);
}

TEST_F(ZapiControl, ChangesLandInsideTheNextDeviceListUpdateAndAreAnsweredThen) {
    Client c(socket_);
    // Plugging goes through two stages: the pass in Ask() queues it and answers nothing, then
    // Update() plugs the device and writes the "ok plugged" line. The checks in between hold the
    // bus to three devices until then.
    EXPECT_TRUE(Ask(c, "plug " + kNewLamp + " name=kitchen\n").empty());
    EXPECT_EQ(zapisim::pluggedSerials().size(), 3u); // queued, not yet plugged
    Update();
    EXPECT_EQ(c.Lines(), std::vector<std::string>{"ok plugged " + kNewLamp});
    ASSERT_TRUE(zapisim::lampState(kNewLamp));
    EXPECT_TRUE(zapisim::lampState(kNewLamp)->plugged);
    EXPECT_EQ(zapisim::lampState(kNewLamp)->logicalName, "kitchen");

    // A list sent behind a change waits for the change's answer, so answers keep their order.
    c.Send("unplug " + kHub + "\nlist\n");
    Serve();
    EXPECT_TRUE(c.Lines().empty());
    Update();
    const auto lines = c.Lines();
    // One line for the unplug, four devices and the closing "ok 4 devices". Unplugged devices stay
    // in the list with plugged=0, and the hub takes the lamp behind it along, so both show as
    // unplugged while the count stays at 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "ok unplugged " + kHub);
    EXPECT_NE(LineOf(lines, kHub).find("kind=hub plugged=0"), std::string::npos);
    EXPECT_NE(LineOf(lines, kHubLamp).find("kind=lamp plugged=0"), std::string::npos);
    EXPECT_EQ(lines[5], "ok 4 devices");

    EXPECT_TRUE(Ask(c, "power-cycle " + kLamp + "\n").empty());
    Update();
    EXPECT_EQ(c.Lines(), std::vector<std::string>{"ok power-cycled " + kLamp});

    // The kind follows the serial unless given.
    EXPECT_TRUE(Ask(c, "plug ZHUBHUB1-0002A\nplug ZTMPSEN1-0001\nplug X1 kind=sensor\n").empty());
    // One change per update: each waits for the answer of the one before it.
    for (const char *serial : {"ZHUBHUB1-0002A", "ZTMPSEN1-0001", "X1"}) {
        Update();
        EXPECT_EQ(c.Lines(), std::vector<std::string>{std::string("ok plugged ") + serial});
    }
    const auto kinds = Ask(c, "list\n");
    EXPECT_NE(LineOf(kinds, "ZHUBHUB1-0002A").find("kind=hub plugged=1"), std::string::npos);
    EXPECT_NE(LineOf(kinds, "ZTMPSEN1-0001").find("kind=sensor plugged=1"), std::string::npos);
    EXPECT_NE(LineOf(kinds, "X1").find("kind=sensor plugged=1"), std::string::npos);
}

TEST_F(ZapiControl, AClientThatHangsUpBeforeItsAnswerHarmsNothing) {
    {
        // The inner block matters: Serve() reads and queues the plug while the client is alive,
        // then the destructor closes the socket before Update() has an answer to write. The change
        // must still be made, since it was accepted, and the channel must go on serving others.
        Client c(socket_);
        c.Send("plug " + kNewLamp + "\n");
        Serve();
    }
    Update();
    EXPECT_TRUE(zapisim::lampState(kNewLamp)->plugged);
    Client next(socket_);
    EXPECT_EQ(Ask(next, "list\n").back(), "ok 4 devices");
}

// One row of the table below. The bytes are a std::string because one message contains a NUL, and
// answerPart may match anywhere in the line, so a row can name the telling words and leave out the
// serial before them.
struct Refused {
    const char *label;
    std::string bytes;
    const char *answerPart;
};

TEST_F(ZapiControl, MessagesThatDoNotParseOrAreRefusedLeaveTheBusAsItWas) {
    // The NUL row passes its length, 6 for "list", the NUL and the newline, because the plain
    // constructor would stop at the NUL and send a valid "list" without a newline. The overlong
    // serial has 20 characters. Rows that concern the hub or an option use a well-formed serial,
    // so that the serial cannot be the cause of the refusal.
    const Refused table[] = {
        {"empty", "\n", "error empty message"},
        {"unknown command", "bogus\n", "error unknown command 'bogus'"},
        {"commands are lower case", "LIST\n", "error unknown command 'LIST'"},
        {"list with an argument", "list all\n", "error list takes no arguments"},
        {"watch with an argument", "watch now\n", "error watch takes no arguments"},
        {"plug without serial", "plug\n", "error plug needs a serial"},
        {"serial too long", "plug ZHUELMP1-0123456789A\n", "error malformed serial"},
        {"a path for a serial", "plug ../../etc/passwd\n", "error malformed serial"},
        {"name with a dot", "plug ZHUELMP1-1 name=a.b\n", "error malformed logical name"},
        {"empty name", "plug ZHUELMP1-1 name=\n", "error malformed logical name"},
        {"unknown option", "plug ZHUELMP1-1 colour=red\n", "error unknown plug option"},
        {"option without value", "plug ZHUELMP1-1 name\n", "error unknown plug option"},
        {"option twice", "plug ZHUELMP1-1 name=a name=b\n", "error name= given twice"},
        {"unknown kind", "plug ZHUELMP1-1 kind=toaster\n", "error unknown kind 'toaster'"},
        {"bad hub serial", "plug ZHUELMP1-1 hub=a/b\n", "error malformed hub serial"},
        {"hub that is a lamp", "plug ZHUELMP1-1 hub=" + kLamp + "\n", "is not a hub"},
        {"hub not plugged", "plug ZHUELMP1-1 hub=ZHUBHUB1-9\n", "hub ZHUBHUB1-9 is not plugged"},
        {"plugged already", "plug " + kLamp + "\n", "is already plugged"},
        {"unplug without serial", "unplug\n", "error unplug needs a serial"},
        {"unplug with more", "unplug " + kLamp + " now\n", "error unplug takes only a serial"},
        {"unknown serial", "unplug ZHUELMP1-99999\n", "error unknown serial ZHUELMP1-99999"},
        {"power-cycle unknown", "power-cycle ZHUELMP1-9\n", "error unknown serial"},
        {"NUL inside", std::string("list\0\n", 6), "error the message holds bytes other"},
        {"escape sequence", "plug ZHUELMP1-1\x1b[2J\n", "error the message holds bytes other"},
        {"high bytes", "\xff\xfe\n", "error the message holds bytes other"},
        {"tab", "list\tall\n", "error the message holds bytes other"},
    };
    // Taken once before the loop, so the rows are compared with the same starting point and a
    // change left by one row would also show in the rows after it.
    const std::string before = BusPicture();
    Client c(socket_);
    for (const Refused &r : table) {
        const auto lines = Ask(c, r.bytes);
        ASSERT_EQ(lines.size(), 1u) << r.label;
        EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << r.label << ": " << lines[0];
        EXPECT_NE(lines[0].find(r.answerPart), std::string::npos) << r.label << ": " << lines[0];
        // A wrongly accepted change would only be queued by Ask(), and the bus would still look
        // untouched. The update gives it the chance to land before the pictures are compared.
        Update();
        EXPECT_EQ(BusPicture(), before) << r.label;
        EXPECT_FALSE(c.closed) << r.label;
    }
    // Still serving, on the same connection.
    EXPECT_EQ(Ask(c, "list\n").back(), "ok 3 devices");
}

TEST_F(ZapiControl, AnOverlongMessageIsRefusedAndTheConnectionClosed) {
    // The first and third messages have no newline: 1025 bytes, and 5 + 1100 = 1105 bytes. They
    // show that the refusal comes as soon as the limit is passed, without waiting for the line to
    // end. The second has its newline, but only after 5000 bytes.
    for (const std::string &bytes : {std::string(1025, 'a'), std::string(5000, 'p') + "\n",
                                     "list " + std::string(1100, 'x')}) {
        Client c(socket_);
        const auto lines = Ask(c, bytes);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "error the message is longer than 1024 bytes");
        // The rest of an overlong line may still lie unread when the server closes, which reaches
        // the client as a reset; Lines() counts that as closed too.
        EXPECT_TRUE(c.closed);
    }
    // A line of exactly 1024 bytes is still read as a message.
    Client c(socket_);
    // 4 + 1020 = 1024 bytes before the newline, so the newline itself does not count towards the
    // limit. The trailing spaces are not taken as an argument either, or list would refuse them.
    const auto lines = Ask(c, "list" + std::string(1020, ' ') + "\n");
    EXPECT_EQ(lines.back(), "ok 3 devices");
    Client after(socket_);
    EXPECT_EQ(Ask(after, "list\n").back(), "ok 3 devices");
}

TEST_F(ZapiControl, WatchersHearEveryChange) {
    Client w(socket_);
    EXPECT_EQ(Ask(w, "watch\n"), std::vector<std::string>{"ok watching"});
    std::string error;
    // The plug comes from the simulator's own interface here, not from a client, and the watcher
    // is told of it all the same.
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kNewLamp, "", ""}, error)) << error;
    Update();
    EXPECT_EQ(w.Lines(), std::vector<std::string>{
                             "event plug serial=ZHUELMP1-00C0D kind=lamp plugged=1 name= hub= "
                             "led1=FF7F01 led2=FF7F01 saved1=FF7F01 saved2=FF7F01"});

    // Four requests but three events: setting the power-on colour is not announced by itself and
    // shows up in the "saved" event once the settings are stored. No Serve() or Update() stands
    // between these and the read below, so the events are written while the requests are handled.
    Get(kNewLamp, "/api/colorLed2/hslColor?hslColor=0x55FF7F");
    Get(kNewLamp, "/api/module/logicalName?logicalName=porch");
    Get(kNewLamp, "/api/colorLed1/rgbColorAtPowerOn?rgbColorAtPowerOn=0x0000FE");
    Get(kNewLamp, "/api/module/persistentSettings?persistentSettings=1");
    // The colour follows from the HSL value: hue 0x55 is a third of 0xFF, which is green, and at
    // full saturation lightness 0x7F gives twice 0x7F, or 0xFE. Hence 00FE00 and not 00FF00. The
    // saved colour of LED 2 keeps its old value because only LED 1 was given a new one.
    EXPECT_EQ(w.Lines(),
              (std::vector<std::string>{
                  "event color serial=ZHUELMP1-00C0D led=2 rgb=00FE00 hsl=55FF7F",
                  "event name serial=ZHUELMP1-00C0D function=module name=porch",
                  "event saved serial=ZHUELMP1-00C0D kind=lamp plugged=1 name=porch hub= "
                  "led1=FF7F01 led2=00FE00 saved1=0000FE saved2=FF7F01"}));

    // Both changes are queued before one Update(), and the watcher must hear them in that order. A
    // power-cycle counts as three events, the cycle itself, an unplug and a plug; the hub adds one
    // for the lamp behind it and one for itself, 5 in all.
    ASSERT_TRUE(zapisim::powerCycle(kNewLamp, error)) << error;
    ASSERT_TRUE(zapisim::unplug(kHub, error)) << error;
    Update();
    const auto lines = w.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "event power-cycle serial=ZHUELMP1-00C0D");
    EXPECT_EQ(lines[1], "event unplug serial=ZHUELMP1-00C0D");
    EXPECT_EQ(lines[2].rfind("event plug serial=ZHUELMP1-00C0D", 0), 0u);
    EXPECT_NE(lines[2].find("led1=0000FE"), std::string::npos) << lines[2]; // saved power-on
    EXPECT_EQ(lines[3], "event unplug serial=" + kHubLamp);                 // behind the hub: first
    EXPECT_EQ(lines[4], "event unplug serial=" + kHub);

    // Watching does not stop the connection taking commands.
    EXPECT_EQ(Ask(w, "list\n").back(), "ok 4 devices");
}

// A watcher hears every change from the moment its request is sent, even before the channel's
// next pass: a colour written meanwhile is not lost.
TEST_F(ZapiControl, AWatcherHearsChangesFromItsRequestOn) {
    // Neither client has been served when the colour changes. The write has to take in the waiting
    // "watch" first, confirm it and then send the event, or this watcher would miss a change made
    // after its request.
    Client w(socket_);
    w.Send("watch\n");
    Client other(socket_);
    other.Send("list\n");
    Get(kLamp, "/api/colorLed1/hslColor?hslColor=0x2A80C0");
    const auto lines = w.Lines();
    // Two lines in this order: the confirmation goes ahead of the event, so a client can treat
    // whatever follows "ok watching" as news.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ok watching");
    EXPECT_EQ(lines[1].rfind("event color serial=" + kLamp + " led=1 ", 0), 0u) << lines[1];
    // Anything else waits for the channel's own pass.
    EXPECT_TRUE(other.Lines().empty());
    Serve();
    EXPECT_EQ(other.Lines().back(), "ok 3 devices");
}

TEST_F(ZapiControl, TheChannelIsServedOnlyInsideTheLibrarysOwnCalls) {
    Client c(socket_);
    c.Send("list\n");
    EXPECT_TRUE(c.Lines().empty());
    // Reading the tick count is a library call that does not serve the channel, while a sleep
    // does, even one of 0 ms. The command sent above stays unanswered until that sleep.
    zapiGetTickCount();
    EXPECT_TRUE(c.Lines().empty());
    ASSERT_RESULT(zapiSleep(0, nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(c.Lines().back(), "ok 3 devices");
}

// ---------------------------------------------------------------- clients that hold on

TEST(ControlPlaces, WatchersLeaveRoomForCommandsAndNewcomersTakeOnlyIdlePlaces) {
    using socketserver::Admission;
    using socketserver::PlaceHolder;
    using Verdict = Admission::Verdict;
    // Four places, of which watchers may hold three. Small numbers let the rows below spell out
    // who holds each place; the decision is tested on plain values, with no sockets or clock.
    constexpr socketserver::PlaceLimits kLimits{4, 3};
    // The fields are watching, command under way and time of last activity. The times are chosen
    // against the rule: the watcher (1) and the busy one (2) are older than either idle connection
    // (3 and 9), so picking a victim by age alone would take the wrong one.
    const PlaceHolder watcher{true, false, 1}, busy{false, true, 2}, idleOld{false, false, 3},
        idleNew{false, false, 9};
    struct Case {
        const char *label;
        std::vector<PlaceHolder> held;
        Verdict verdict;
        size_t victim;
        bool mayWatch;
    };
    // Each row lists who holds the places, what happens to a newcomer, the index that must go, and
    // whether one more watcher is allowed. In the third row the idle ones stand at index 0 with
    // time 9 and index 2 with time 3, so 2 goes. In the last row a newcomer still gets a place,
    // but may not watch, since three watchers are there already.
    const Case table[] = {
        {"a free place", {watcher, watcher, busy}, Verdict::Free, 0, true},
        {"the idle one goes", {watcher, idleNew, busy, watcher}, Verdict::Evict, 1, true},
        {"the one idle longest goes", {idleNew, busy, idleOld, watcher}, Verdict::Evict, 2, true},
        // A command sent is under way however long ago the connection was last active.
        {"a command under way stays", {busy, busy, idleNew, watcher}, Verdict::Evict, 2, true},
        {"all held by watchers and commands",
         {watcher, busy, watcher, watcher},
         Verdict::Refuse,
         0,
         false},
        {"watchers in every place they may hold",
         {watcher, watcher, watcher, idleOld},
         Verdict::Evict,
         3,
         false},
    };
    for (const Case &c : table) {
        const Admission a = socketserver::AdmitNewcomer(c.held, kLimits);
        EXPECT_EQ(a.verdict, c.verdict) << c.label;
        // The victim index means something only when a place is taken from somebody; the zeros in
        // the other rows are fillers and are not compared.
        if (c.verdict == Verdict::Evict) {
            EXPECT_EQ(a.victim, c.victim) << c.label;
        }
        EXPECT_EQ(socketserver::MayWatch(c.held, kLimits), c.mayWatch) << c.label;
    }
    // The real limits must keep the same relation as the small ones above: if watchers could hold
    // as many places as there are, none would remain for commands.
    EXPECT_LT(zapisim::kControlMaxWatchers, zapisim::kControlMaxConnections);
}

TEST_F(ZapiControl, WatchersCannotLockCommandsOutAndACommandSentIsNeverIdle) {
    // Each Client is held by pointer so that one object owns each descriptor. Client declares a
    // destructor and has no move, so a vector of plain Clients would copy them as it grows, and
    // destroying the old copies would close sockets still in use.
    std::vector<std::unique_ptr<Client>> watchers;
    for (size_t i = 0; i < zapisim::kControlMaxWatchers; ++i) {
        watchers.push_back(std::make_unique<Client>(socket_));
        ASSERT_EQ(Ask(*watchers.back(), "watch\n"), std::vector<std::string>{"ok watching"});
    }
    // The connection is accepted, because four places are free, and refused only when it asks to
    // watch. It is closed as well, so it does not use up one of the places the next step counts
    // on.
    Client thirteenth(socket_);
    EXPECT_EQ(Ask(thirteenth, "watch\n"),
              std::vector<std::string>{"error refused: 12 connections watch already, the most "
                                       "there may be (the other places are kept for commands)"});
    EXPECT_TRUE(thirteenth.closed);

    // Five clients connect and send their command before the channel is served: the places
    // left take four, none of which a later one in the same pass may take.
    std::vector<std::unique_ptr<Client>> askers;
    for (int i = 0; i < 5; ++i) {
        askers.push_back(std::make_unique<Client>(socket_));
        askers.back()->Send("list\n");
    }
    // All five are waiting when this single pass begins. The first four fill the 16 places beside
    // the 12 watchers, and each has a command under way, so the fifth finds nobody idle to replace
    // and is refused.
    Serve();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(askers[size_t(i)]->Lines(),
                  (std::vector<std::string>{"device serial=ZHUELMP1-00A1F kind=lamp plugged=1 "
                                            "name=desk hub= led1=FF7F01 led2=FF7F01 "
                                            "saved1=FF7F01 saved2=FF7F01",
                                            "device serial=ZHUBHUB1-0001C kind=hub plugged=1 "
                                            "name= hub=",
                                            "device serial=ZHUELMP1-00B2C kind=lamp plugged=1 "
                                            "name= hub=ZHUBHUB1-0001C led1=FF7F01 led2=FF7F01 "
                                            "saved1=FF7F01 saved2=FF7F01",
                                            "ok 3 devices"}))
            << i;
        EXPECT_FALSE(askers[size_t(i)]->closed) << i;
    }
    // The refusal is written before the connection is closed, so the client can tell a full
    // channel from a program that went away.
    EXPECT_EQ(askers[4]->Lines(), std::vector<std::string>{"error refused: too many connections"});
    EXPECT_TRUE(askers[4]->closed);
    // Answered, they are idle: the next newcomer takes a place of theirs.
    Client later(socket_);
    // The same situation as for the fifth asker except that the four have their answers by now,
    // which is what makes one of them replaceable. The first of them is told why it was closed.
    EXPECT_EQ(Ask(later, "list\n").back(), "ok 3 devices");
    EXPECT_EQ(askers[0]->Lines(),
              std::vector<std::string>{"error closed: a new connection needed the place of this "
                                       "idle one"});
    // The watchers have been quiet for longer than the askers, yet none of them lost its place,
    // and none was sent anything since no device changed.
    for (auto &w : watchers) {
        EXPECT_TRUE(w->Lines().empty());
        EXPECT_FALSE(w->closed);
    }
}

TEST_F(ZapiControl, ANewcomerTakesThePlaceOfTheConnectionIdleLongest) {
    // A manual clock gives each connection its own time of last activity. With real time several
    // could fall into the same millisecond, and which one is oldest would be left open.
    zapisim::useManualClock(1000);
    std::vector<std::unique_ptr<Client>> halfOpen;
    // Sixteen connections fill every place at times 1000, 1010 and so on up to 1150. The whole
    // test advances 190 ms, far below the idle timeout, so a connection that closes here was
    // replaced and did not time out.
    for (int i = 0; i < 16; ++i) {
        halfOpen.push_back(std::make_unique<Client>(socket_));
        // Part of a command does not count as a command under way; otherwise a client could keep
        // its place for good by never sending the newline.
        halfOpen.back()->Send("lis"); // never finished
        Serve();
        zapisim::advanceClock(10);
    }
    for (int round = 0; round < 3; ++round) {
        {
            Client newcomer(socket_);
            // In round 0 the newcomer replaces the connection from time 1000, in round 1 the one
            // from 1010, and so on, so the round number is also the index of the victim.
            EXPECT_EQ(Ask(newcomer, "list\n").back(), "ok 3 devices") << round;
            // The oldest half-open one went, one per newcomer.
            EXPECT_EQ(halfOpen[size_t(round)]->Lines(),
                      std::vector<std::string>{
                          "error closed: a new connection needed the place of this idle one"})
                << round;
            EXPECT_TRUE(halfOpen[size_t(round)]->closed) << round;
            EXPECT_FALSE(halfOpen[size_t(round) + 1]->closed) << round;
        }
        Serve(); // the newcomer's hang-up: every place is taken again by a half-open one
        // Refills the place the newcomer gave up, so the next round starts full again. The new
        // connection is the youngest and cannot be the next victim.
        halfOpen.push_back(std::make_unique<Client>(socket_));
        Serve();
        zapisim::advanceClock(10);
    }
}

TEST_F(ZapiControl, ConnectionsThatFinishNoMessageAreClosedAfterTheIdleTimeout) {
    zapisim::useManualClock(1000);
    // All six connect before the first pass, at time 1000, so they start their idle time together.
    // Four of them finish no message or have nothing owed and must time out; the watcher and the
    // waiting client must not.
    Client silent(socket_), halfOpen(socket_), trickling(socket_), watcher(socket_), done(socket_),
        waiting(socket_);
    EXPECT_EQ(Ask(watcher, "watch\n"), std::vector<std::string>{"ok watching"});
    EXPECT_EQ(Ask(done, "list\n").back(), "ok 3 devices");
    halfOpen.Send("plug ZHUELMP1-1");
    EXPECT_TRUE(Ask(waiting, "plug " + kNewLamp + "\n").empty()); // answered at the update
    // Stops one step short of the timeout. With 5000 ms the loop runs 49 times and reaches 4900
    // ms, and the separate step after it makes up the full 5000. The steps are small so that the
    // trickling client sends something well within each period.
    for (uint64_t waited = 0; waited + 100 < zapisim::kControlIdleMs; waited += 100) {
        trickling.Send("l"); // bytes, but never a line
        zapisim::advanceClock(100);
        Serve();
    }
    zapisim::advanceClock(100);
    Serve();
    const std::vector<std::string> closed{"error closed: no complete message for 5 s"};
    // The trickling client shows that bytes alone do not restart the timer, and "done" shows that
    // having been answered once gives no lasting right to the place.
    for (Client *c : {&silent, &halfOpen, &trickling, &done}) {
        EXPECT_EQ(c->Lines(), closed);
        EXPECT_TRUE(c->closed);
    }
    // A watcher with nothing to take, and a client whose answer is still owed, stay.
    EXPECT_FALSE(watcher.closed);
    EXPECT_TRUE(watcher.Lines().empty());
    Update();
    // The plug was queued five seconds earlier on the clock, and its answer still reaches the
    // client that asked.
    EXPECT_EQ(waiting.Lines(), std::vector<std::string>{"ok plugged " + kNewLamp});
    EXPECT_EQ(Ask(watcher, "list\n").back(), "ok 4 devices");
}

// Fills the socket with "list" lines as far as it takes them now; false once it is full.
bool Stuff(int fd) {
    // Built once and shared by the calls. Five bytes are added until 16384 is reached, which gives
    // 3277 whole lines or 16385 bytes.
    static const std::string lines = [] {
        std::string text;
        while (text.size() < 16384)
            text += "list\n";
        return text;
    }();
    // MSG_DONTWAIT is essential: the only reader is the channel in this same thread, so a blocking
    // send to a full socket would never return. A partial send counts as taken, and the next call
    // then starts a new line in the middle of the old one, which does no harm because these
    // answers are not examined.
    return send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

TEST_F(ZapiControl, OneServingCallHandlesABoundedNumberOfLines) {
    // Forty lines from each of 16 clients make 640 commands, more than one pass may handle, so the
    // work has to be spread over several passes.
    std::string many;
    for (int line = 0; line < 40; ++line)
        many += "list\n";
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(std::make_unique<Client>(socket_));
    // Takes in the connections before anything is sent, so the counted passes below deal with
    // commands alone.
    Serve(); // accepted
    for (auto &c : clients)
        c->Send(many);
    size_t total = 0;
    // The limit of 100 passes turns a channel that stops making progress into a failed total
    // instead of an endless loop.
    for (int pass = 0; pass < 100 && total < 640; ++pass) {
        Serve();
        size_t inThisPass = 0;
        for (auto &c : clients) {
            size_t answered = 0;
            // Counts the closing line of each list, one per command, so device lines do not
            // inflate the number. The two limits checked after it bound one connection and the
            // whole pass separately.
            for (const std::string &line : c->Lines())
                answered += line == "ok 3 devices";
            EXPECT_LE(answered, size_t(zapisim::kControlLinesPerConnection)) << pass;
            inThisPass += answered;
        }
        EXPECT_LE(inThisPass, size_t(zapisim::kControlLinesPerCall)) << pass;
        total += inThisPass;
    }
    EXPECT_EQ(total, 640u); // everyone gets all answers, in turns
}

TEST_F(ZapiControl, ClientsThatNeverReadAreNoLongerReadFromAndOthersAreStillAnswered) {
    std::string error;
    for (int i = 0; i < 60; ++i) { // answers of some size
        char serial[20];
        // Gives serials from ZHUELMP1-00100 to ZHUELMP1-0013B, clear of the ones already on the
        // bus. With the three devices there, the list grows to 63, and answers this long soon fill
        // the socket of a client that never reads.
        std::snprintf(serial, sizeof serial, "ZHUELMP1-%05X", 0x100 + i);
        ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, serial, "", ""}, error)) << error;
    }
    Update();
    // Bare descriptors and not Clients, since Stuff() writes to them directly and nothing here
    // reads their answers. With the reader they make 16 connections, exactly the number of places,
    // so none has to be turned out.
    std::vector<int> floods;
    for (int i = 0; i < 15; ++i)
        floods.push_back(Connect(socket_));
    Client reader(socket_);
    // Until the channel stops reading them, their sockets take more.
    for (int pass = 0; pass < 200; ++pass) {
        bool took = false;
        for (int fd : floods)
            took = Stuff(fd) || took;
        // The channel runs between the rounds of filling, because what it reads makes room for
        // more. The loop ends at the first round in which no socket took a byte; Stuff(fd) stands
        // before "|| took" so that every socket is tried even after one has succeeded.
        Serve();
        if (!took) break;
    }
    for (int pass = 0; pass < 20; ++pass) {
        // Sockets that are still full after another pass prove that the channel has stopped
        // reading them. Meanwhile the reader must get its complete answer in the same pass, so the
        // held clients do not delay it.
        for (int fd : floods)
            EXPECT_FALSE(Stuff(fd)) << "the channel read from a client that takes no answers";
        reader.Send("list\n");
        Serve();
        const auto lines = reader.Lines();
        ASSERT_FALSE(lines.empty()) << pass;
        EXPECT_EQ(lines.back(), "ok 63 devices") << pass;
    }
    for (int fd : floods) {
        // An empty send adds nothing and so works on a full socket, but it would fail if the other
        // side had closed.
        EXPECT_EQ(send(fd, "", 0, MSG_NOSIGNAL), 0); // still connected, only held
        close(fd);
    }
}

TEST_F(ZapiControl, PlugWaitsForTheHubRegistration) {
    // Undoes the fixture's set-up, the channel included, which is why the channel is started
    // again. The bus is then set and the library initialised, but no hub is registered, and the
    // plug is refused at once instead of being queued for an update.
    zapisim::reset();
    std::string error;
    ASSERT_TRUE(zapisim::startControl(socket_, error)) << error;
    ASSERT_TRUE(zapisim::setBus(zapisim::defaultBus(), error)) << error;
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    Client c(socket_);
    EXPECT_EQ(Ask(c, "plug " + kNewLamp + "\n"),
              std::vector<std::string>{"error the program has not registered the USB hub yet"});
}

// ---------------------------------------------------------------- who may reach it

mode_t ModeOf(const std::string &path) {
    // lstat looks at the entry itself and does not follow a link. The mask drops the file type and
    // keeps the permission, setuid, setgid and sticky bits. When lstat fails the test is marked
    // failed and the mode comes back as 0.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Descriptors this process holds, to show a refused start keeps none of those it opened.
size_t OpenDescriptors() {
    // The count includes the "." and ".." entries and the descriptor opendir itself uses. They are
    // the same in each call, so only the difference between two calls means anything.
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// Starts neither the library nor the channel, so the tests can prepare the place first and choose
// when each begins.
class ZapiControlPlace : public ZapiTest {
protected:
    TempDir dir_;
};

TEST_F(ZapiControlPlace, TheSocketAndItsDirectoryAreTheUsersAlone) {
    const std::string socket = dir_ / "run/zapi-sim.sock";
    std::string error;
    // The "run" directory does not exist yet, so the mode checked next is the one startControl
    // gave it.
    ASSERT_TRUE(zapisim::startControl(socket, error)) << error;
    EXPECT_EQ(ModeOf(dir_ / "run"), 0700u);
    EXPECT_EQ(ModeOf(socket), 0600u);
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // Stopping must remove the socket file too, not only close the listener, and clear the path
    // that is reported.
    zapisim::stopControl();
    EXPECT_NE(access(socket.c_str(), F_OK), 0); // removed
    EXPECT_EQ(zapisim::controlPath(), "");
    EXPECT_EQ(Connect(socket), -1);
}

struct BadPlace {
    const char *label;
    // Runs inside the test, because the paths depend on the temporary directory that exists only
    // then.
    std::function<std::string(const TempDir &)> prepare; // gives the socket path
    const char *reasonPart;
};

TEST_F(ZapiControlPlace, PlacesOthersCouldReachAreRefused) {
    // The chmod after mkdir is needed because mkdir applies the umask: 0770 under a umask of 022
    // would become 0750, and the message would show another mode. The linked directory is itself
    // private, so only the link can be the reason. In "no/such" two levels are missing, and only
    // the last one would be created. The long name has 125 characters, more than a socket address
    // holds.
    const BadPlace table[] = {
        {"directory open to others",
         [](const TempDir &d) {
             mkdir((d / "open").c_str(), 0755);
             chmod((d / "open").c_str(), 0755);
             return d / "open/s.sock";
         },
         "is open to group or others (mode 0755); it must be 0700"},
        {"directory open to the group",
         [](const TempDir &d) {
             mkdir((d / "grp").c_str(), 0770);
             chmod((d / "grp").c_str(), 0770);
             return d / "grp/s.sock";
         },
         "is open to group or others (mode 0770)"},
        {"a link to a private directory",
         [](const TempDir &d) {
             mkdir((d / "real").c_str(), 0700);
             symlink((d / "real").c_str(), (d / "link").c_str());
             return d / "link/s.sock";
         },
         "is not a directory"},
        {"a file in place of the socket",
         [](const TempDir &d) {
             mkdir((d / "f").c_str(), 0700);
             WriteAll(d / "f/s.sock", "not a socket");
             return d / "f/s.sock";
         },
         "exists and is not a socket"},
        {"missing parent", [](const TempDir &d) { return d / "no/such/s.sock"; }, "cannot create"},
        {"relative path", [](const TempDir &) { return std::string("run/s.sock"); },
         "is not absolute"},
        {"too long for a socket",
         [](const TempDir &d) { return d / (std::string(120, 'x') + ".sock"); }, "too long"},
        {"no file name", [](const TempDir &d) { return d / ""; }, "names no file"},
    };
    for (const BadPlace &b : table) {
        const std::string path = b.prepare(dir_);
        std::string error;
        // Counted after the row is prepared, so only what startControl opens and fails to close
        // can make a difference.
        const size_t before = OpenDescriptors();
        EXPECT_FALSE(zapisim::startControl(path, error)) << b.label;
        EXPECT_EQ(OpenDescriptors(), before) << b.label << ": a descriptor was left open";
        EXPECT_NE(error.find(b.reasonPart), std::string::npos) << b.label << ": " << error;
        EXPECT_EQ(zapisim::controlPath(), "") << b.label;
    }
    // The refused file was left alone.
    EXPECT_EQ(ReadAll(dir_ / "f/s.sock"), "not a socket");
}

TEST_F(ZapiControlPlace, ADirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    // The mode is the private 0700 that would otherwise be accepted, which leaves the owner as the
    // only reason to refuse.
    mkdir((dir_ / "theirs").c_str(), 0700);
    ASSERT_EQ(chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(zapisim::startControl(dir_ / "theirs/s.sock", error));
    EXPECT_NE(error.find("belongs to uid 65534, not to this user"), std::string::npos) << error;
}

// Even with the directory and socket opened up by hand, a peer of another uid is turned away.
TEST_F(ZapiControlPlace, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // The library is set up in the parent, which also does the serving; the child acts purely as a
    // client.
    Start();
    const std::string socket = dir_ / "run/zapi-sim.sock";
    std::string error;
    ASSERT_TRUE(zapisim::startControl(socket, error)) << error;
    // Lets the child through to the socket: execute permission on both directories to pass them,
    // write permission on the socket to connect. Without this the file system would stop it and
    // the check on the peer's uid would not be reached.
    chmod(dir_.path().c_str(), 0711);
    chmod((dir_ / "run").c_str(), 0711);
    chmod(socket.c_str(), 0666);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        // The group goes first, because after giving up the root uid the process may no longer
        // change it. The exit codes tell the parent what failed: 2 for the change of user, 3 for
        // the connection.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        Client c(socket);
        if (!c.connected()) _exit(3);
        c.Send("unplug " + kLamp + "\n");
        std::string got;
        // Polls about once per millisecond until the server hangs up. The number of tries ends the
        // child even if that never happens, so the parent is not left waiting on it without end.
        for (int tries = 0; tries < 100000 && !c.closed; ++tries) {
            for (const std::string &line : c.Lines())
                got += line + "\n";
            if (!c.closed) usleep(1000);
        }
        [[maybe_unused]] ssize_t n = write(answer[1], got.data(), got.size());
        // _exit skips the destructors and exit handlers the child inherited from the test program,
        // which could otherwise remove the directory and socket the parent still uses.
        _exit(0);
    }
    close(answer[1]);
    int status = 0;
    // The parent has to keep serving while it waits, since the child gets its answer only from a
    // pass made here. A blocking waitpid would leave each waiting for the other.
    while (waitpid(child, &status, WNOHANG) == 0) {
        Serve();
        usleep(1000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char buf[512];
    const ssize_t n = read(answer[0], buf, sizeof buf);
    close(answer[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "error refused: this channel serves only the user running the program\n");
    // Gives an unplug that had been queued in spite of the refusal the chance to take effect
    // before the devices are counted.
    Update();
    EXPECT_EQ(zapisim::pluggedSerials().size(), 3u); // nothing was unplugged
}

TEST_F(ZapiControlPlace, ASecondProgramOnTheSameSocketRunsWithout) {
    const std::string socket = dir_ / "run/zapi-sim.sock";
    std::string error;
    ASSERT_TRUE(zapisim::startControl(socket, error)) << error;
    // Another process trying the same place, as a second program would.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        std::string reason;
        // The parent has been serving this path since before the fork. The outcome and the reason
        // go back through the pipe as one text, because an assertion failing in the child would
        // not reach the parent's test result.
        const bool started = zapisim::startControl(socket, reason);
        const std::string text = (started ? "started " : "refused ") + reason;
        [[maybe_unused]] ssize_t n = write(answer[1], text.data(), text.size());
        _exit(0);
    }
    close(answer[1]);
    int status = 0;
    // A plain blocking wait will do here: the child only tries to start a channel and needs no
    // pass from the parent.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char buf[512];
    const ssize_t n = read(answer[0], buf, sizeof buf);
    close(answer[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "refused another program already serves the simulated bus at " + socket);
    // The first one still serves.
    Start();
    Client c(socket);
    c.Send("list\n");
    ASSERT_RESULT(zapiHandleEvents(nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(c.Lines().back(), "ok 3 devices");
}

TEST_F(ZapiControlPlace, ASocketLeftByAProgramThatDiedIsReplaced) {
    // Made private by hand, so the place passes the directory check and the old socket is all that
    // startControl has to deal with.
    mkdir((dir_ / "run").c_str(), 0700);
    const std::string socket = dir_ / "run/zapi-sim.sock";
    // Bound and never listened on: what a killed program leaves.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the file that bind created. What remains is a socket
    // nobody answers, and the failed Connect() below confirms that before the channel is started.
    close(stale);
    EXPECT_EQ(Connect(socket), -1);
    std::string error;
    ASSERT_TRUE(zapisim::startControl(socket, error)) << error;
    Start();
    Client c(socket);
    ASSERT_TRUE(c.connected());
    c.Send("list\n");
    ASSERT_RESULT(zapiHandleEvents(nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(c.Lines().back(), "ok 3 devices");
}

// ---------------------------------------------------------------- a program run

class ZapiControlRun : public ZapiTest {
protected:
    // Puts the two variables back as SetUp() found them. They are first removed, then set only if
    // they had a value, so a variable that was absent before is absent again and not merely empty.
    void TearDown() override {
        unsetenv("ZAPI_SIM_CONTROL");
        unsetenv("XDG_RUNTIME_DIR");
        if (runtime_) setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
        if (control_) setenv("ZAPI_SIM_CONTROL", control_->c_str(), 1);
        ZapiTest::TearDown();
    }
    void SetUp() override {
        ZapiTest::SetUp();
        if (const char *r = std::getenv("XDG_RUNTIME_DIR")) runtime_ = r;
        if (const char *c = std::getenv("ZAPI_SIM_CONTROL")) control_ = c;
    }
    // An empty optional means the variable was not set, which differs from one set to an empty
    // string.
    std::optional<std::string> runtime_, control_;
    TempDir dir_;
};

TEST_F(ZapiControlRun, WhereTheChannelOfAProgramRunLives) {
    // Only the choice of path is tested; no channel is started. The steps go through the order of
    // precedence: ZAPI_SIM_CONTROL wins, with "none" giving an empty path, then an absolute
    // XDG_RUNTIME_DIR, then a directory under /tmp that has the user's id in its name. A relative
    // XDG_RUNTIME_DIR is treated as if it were not set.
    unsetenv("ZAPI_SIM_CONTROL");
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    EXPECT_EQ(zapisim::controlSocketPath(), dir_ / "glimberry/zapi-sim.sock");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(zapisim::controlSocketPath(),
              "/tmp/glimberry-" + std::to_string(geteuid()) + "/zapi-sim.sock");
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(zapisim::controlSocketPath(),
              "/tmp/glimberry-" + std::to_string(geteuid()) + "/zapi-sim.sock");
    setenv("ZAPI_SIM_CONTROL", "/somewhere/else.sock", 1);
    EXPECT_EQ(zapisim::controlSocketPath(), "/somewhere/else.sock");
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    EXPECT_EQ(zapisim::controlSocketPath(), "");
}

TEST_F(ZapiControlRun, AProgramRunServesTheChannelAndATestBusDoesNot) {
    unsetenv("ZAPI_SIM_CONTROL");
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("ZAPI_SIM_STATE", "none", 1);
    // The capture must begin before zapiInitAPI, which starts the channel and prints where it
    // takes commands.
    testing::internal::CaptureStderr();
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zapisim::controlPath(), dir_ / "glimberry/zapi-sim.sock");
    EXPECT_NE(said.find("takes commands at " + dir_ / "glimberry/zapi-sim.sock"), std::string::npos)
        << said;

    zapisim::reset();
    std::string error;
    // Setting a bus before initialisation is what marks this as a test. XDG_RUNTIME_DIR still
    // points at a usable directory, so the empty path afterwards is due to the bus and not to a
    // missing place.
    ASSERT_TRUE(zapisim::setBus(zapisim::defaultBus(), error)) << error;
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::controlPath(), "");

    zapisim::reset();
    // No bus is set this time, so it is a program run again, and only the value "none" keeps the
    // channel off.
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::controlPath(), "");
}

TEST_F(ZapiControlRun, AProgramThatCannotServeSaysSoAndRunsOn) {
    // Opening the directory to others makes startControl refuse the place, which gives a
    // dependable failure without needing another program or user.
    chmod(dir_.path().c_str(), 0755);
    setenv("ZAPI_SIM_CONTROL", (dir_ / "s.sock").c_str(), 1);
    setenv("ZAPI_SIM_STATE", "none", 1);
    testing::internal::CaptureStderr();
    ASSERT_RESULT(zapiInitAPI(0, nullptr), ZAPI_SUCCESS);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zapisim::controlPath(), "");
    EXPECT_NE(said.find("is open to group or others"), std::string::npos) << said;
    EXPECT_NE(said.find("this program runs without a control channel"), std::string::npos) << said;
    // Goes on to register the hub and update the list, to show that the library works in full with
    // its three devices after the channel has failed.
    ASSERT_RESULT(zapiRegisterHub("usb", nullptr), ZAPI_SUCCESS);
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::pluggedSerials().size(), 3u);
}

} // namespace
