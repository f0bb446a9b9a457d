// The per-user socket server's rules, on a real socket with the server's clock in the test's
// hands: places and watchers, idle and non-reading clients, bounded lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "line_server.h"
#include "unix_socket.h"

using socketserver::Farewell;
using socketserver::LineServer;

namespace {

class Client {
public:
    explicit Client(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    }
    ~Client() { close(fd_); }
    void Send(const std::string &text) {
        EXPECT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Everything that has arrived; `closed` once the server hung up.
    std::string Take() {
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, size_t(n));
        }
        return got;
    }
    bool closed = false;
    std::string got;

private:
    int fd_ = -1;
};

std::string Said(Farewell why) {
    switch (why) {
    case Farewell::OtherUser:
        return "bye other-user";
    case Farewell::TooMany:
        return "bye too-many";
    case Farewell::Evicted:
        return "bye evicted";
    case Farewell::Idle:
        return "bye idle";
    case Farewell::LineTooLong:
        return "bye too-long";
    }
    return "";
}

// A server whose handler answers "cmd" with "done", "watch" with "watching" (or a refusal
// past the watchers' share), "big" with a megabyte, "later" once the owner settles, and
// leaves everything for later while `ready` is false.
class LineServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/glimberry-lines-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/s.sock";
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ASSERT_EQ(bind(listen_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_, 64), 0);
        server_ = std::make_unique<LineServer>(
            listen_, LineServer::Options{64, 4u << 20, &Said},
            [this](socketserver::Connection &c, const std::string &line) {
                if (!ready) return false;
                handled.push_back(line);
                if (line == "watch") {
                    if (c.Watch()) {
                        c.Send("watching");
                    } else {
                        c.Send("refused: watchers");
                        c.CloseAfterSending();
                    }
                } else if (line == "big") {
                    c.Send(std::string(1 << 20, 'x'));
                } else if (line == "later") {
                    c.Owe([](socketserver::Connection &owed) { owed.Send("settled"); });
                } else {
                    c.Send("done " + line);
                }
                return true;
            });
    }
    void TearDown() override {
        server_.reset();
        close(listen_);
        std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<Client> Connect() { return std::make_unique<Client>(path_); }
    void Serve() { server_->Serve(now); }

    bool ready = true;
    uint64_t now = 1000;
    std::vector<std::string> handled;
    std::string dir_, path_;
    int listen_ = -1;
    std::unique_ptr<LineServer> server_;
};

TEST_F(LineServerTest, WatchersHoldTwelvePlacesAndCommandsStillGetIn) {
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < 13; ++i) {
        watchers.push_back(Connect());
        watchers.back()->Send("watch\n");
        Serve();
    }
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(watchers[size_t(i)]->Take(), "watching\n") << i;
    EXPECT_EQ(watchers[12]->Take(), "refused: watchers\n");
    Serve();
    EXPECT_TRUE((watchers[12]->Take(), watchers[12]->closed));
    EXPECT_EQ(server_->Watchers(), 12u);

    // Three idle ones fill the places up to 15; then three clients each connect and send a
    // command before the server's next pass. Each is answered: only idle ones make room.
    std::vector<std::unique_ptr<Client>> idle, asking;
    for (int i = 0; i < 3; ++i)
        idle.push_back(Connect());
    Serve();
    EXPECT_EQ(server_->Connections(), 15u);
    for (int i = 0; i < 3; ++i) {
        asking.push_back(Connect());
        asking.back()->Send("cmd " + std::to_string(i) + "\n");
    }
    Serve();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(asking[size_t(i)]->Take(), "done cmd " + std::to_string(i) + "\n") << i;
    int evicted = 0;
    for (auto &c : idle)
        evicted += c->Take() == "bye evicted\n";
    EXPECT_EQ(evicted, 2);
    for (auto &w : watchers)
        w->Take();
    EXPECT_EQ(server_->Connections(), 16u);
    server_->Broadcast("event", now);
    EXPECT_EQ(watchers[0]->Take(), "watching\nevent\n");
}

TEST_F(LineServerTest, ClientsThatHoldAPlaceForNothingGo) {
    const struct {
        const char *label;
        std::string sent; // then the client does nothing more
        bool reads;       // takes what it is sent
        std::string said; // before it is closed
    } cases[] = {
        {"half a line", "cm", true, "bye idle\n"},
        {"nothing at all", "", true, "bye idle\n"},
        {"a line past the bound", std::string(65, 'y'), true, "bye too-long\n"},
        {"never reads its answers", "big\nbig\n", false, ""},
    };
    for (const auto &c : cases) {
        auto client = Connect();
        client->Send(c.sent);
        Serve();
        // Meanwhile another client is served at once.
        auto other = Connect();
        other->Send("cmd\n");
        Serve();
        EXPECT_EQ(other->Take(), "done cmd\n") << c.label;
        if (c.said != "bye too-long\n") {
            now += socketserver::kIdleMs - 1;
            Serve();
            EXPECT_EQ(server_->Connections(), 2u) << c.label << ": not yet";
        }
        now += socketserver::kIdleMs + 1;
        Serve();
        const std::string said = client->Take();
        if (c.reads) {
            EXPECT_EQ(said, c.said) << c.label;
        }
        EXPECT_TRUE(client->closed) << c.label;
        other.reset();
        Serve();
        EXPECT_EQ(server_->Connections(), 0u) << c.label;
    }
}

TEST_F(LineServerTest, ALineLeftForLaterKeepsItsPlace) {
    ready = false;
    auto early = Connect();
    early->Send("cmd\n");
    Serve();
    EXPECT_TRUE(server_->Deferred());
    now += 3 * socketserver::kIdleMs; // a long start
    for (int i = 0; i < 16; ++i) {
        auto newcomer = Connect();
        Serve();
    }
    EXPECT_EQ(early->Take(), ""); // neither answered nor evicted
    EXPECT_FALSE(early->closed);
    ready = true;
    Serve();
    EXPECT_EQ(early->Take(), "done cmd\n");
    EXPECT_EQ(handled, std::vector<std::string>{"cmd"});
}

TEST_F(LineServerTest, EveryPlaceBusyTurnsANewcomerAway) {
    ready = false; // sixteen clients that have asked and wait
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 16; ++i) {
        waiting.push_back(Connect());
        waiting.back()->Send("cmd\n");
        Serve();
    }
    auto late = Connect();
    late->Send("cmd\n");
    Serve();
    EXPECT_EQ(late->Take(), "bye too-many\n");
    EXPECT_TRUE(late->closed);
    ready = true;
    Serve();
    for (auto &c : waiting)
        EXPECT_EQ(c->Take(), "done cmd\n");
}

// Lines sent in a row are handled a bounded number per pass; an answer owed holds the lines
// behind it, and its connection, until the owner settles it.
TEST_F(LineServerTest, PassesAreBoundedAndAnOwedAnswerHoldsWhatFollows) {
    auto client = Connect();
    std::string lines, answers;
    for (int i = 0; i < 20; ++i) {
        lines += "cmd " + std::to_string(i) + "\n";
        answers += "done cmd " + std::to_string(i) + "\n";
    }
    client->Send(lines);
    Serve();
    EXPECT_EQ(handled.size(), size_t(socketserver::kLinesPerConnection));
    Serve();
    EXPECT_EQ(client->Take(), answers);

    client->Send("later\ncmd after\n");
    Serve();
    EXPECT_EQ(client->Take(), answers);
    now += 3 * socketserver::kIdleMs; // owed, it is under way: neither closed nor evicted
    std::vector<std::unique_ptr<Client>> newcomers;
    for (size_t i = 0; i < socketserver::kMaxConnections; ++i) {
        newcomers.push_back(Connect());
        Serve();
    }
    EXPECT_EQ(client->Take(), answers);
    EXPECT_FALSE(client->closed);
    server_->Settle(now);
    EXPECT_EQ(client->Take(), answers + "settled\ndone cmd after\n");
    EXPECT_FALSE(client->closed);
}

// Idle clients that sit in connect() win every freed place in the listening queue before a
// client that retries on EAGAIN, as the kernel wakes the waiting ones first. A command that
// comes after 200 of them is still answered within two passes of the server, on the
// listening socket every server of this system uses.
TEST(LineServerQueue, ACommandBehindTwoHundredIdleConnectionsIsAnsweredWithinTwoPasses) {
    char name[] = "/tmp/glimberry-queue-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    const std::string path = dir + "/place/s.sock";
    unixsocket::Listener listener;
    std::string error;
    ASSERT_TRUE(listener.Open(path, "test socket", "the test", error)) << error;
    LineServer server(listener.Descriptor(), LineServer::Options{64, 4u << 20, &Said},
                      [](socketserver::Connection &c, const std::string &line) {
                          c.Send("done " + line);
                          return true;
                      });
    uint64_t now = 1000;
    int passes = 0;
    const auto pass = [&] {
        server.Serve(now);
        ++passes;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const auto tryConnect = [&addr](unixsocket::Fd &fd) {
        if (!fd) fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        return connect(fd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    };
    std::vector<unixsocket::Fd> idle(200);
    std::vector<bool> queued(idle.size(), false);
    unixsocket::Fd command;
    bool sent = false;
    std::string answer;
    while (passes < 50 && answer.find('\n') == std::string::npos) {
        bool waiting = false;
        for (size_t i = 0; i < idle.size(); ++i)
            if (!queued[i]) {
                queued[i] = tryConnect(idle[i]);
                ASSERT_TRUE(queued[i] || errno == EAGAIN) << std::strerror(errno);
                waiting = waiting || !queued[i];
            }
        if (!sent && !waiting && tryConnect(command)) {
            ASSERT_EQ(send(command.Get(), "cmd\n", 4, MSG_NOSIGNAL), 4);
            sent = true;
        }
        pass();
        char buf[256];
        if (sent)
            if (const ssize_t n = recv(command.Get(), buf, sizeof buf, MSG_DONTWAIT); n > 0)
                answer.append(buf, size_t(n));
    }
    EXPECT_EQ(answer, "done cmd\n");
    EXPECT_LE(passes, 2);
    // The places are still the places: the idle ones took turns and went.
    EXPECT_LE(server.Connections(), socketserver::kMaxConnections);
    std::filesystem::remove_all(dir);
}

} // namespace
