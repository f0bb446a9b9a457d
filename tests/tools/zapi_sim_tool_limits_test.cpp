// The zapi-sim tool against a full bus: this process serves the bus, as the program would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zapi.h"
#include "zapi_sim.h"

// Fills a simulated bus to its limit inside the test process, then runs the command-line tool as a
// child that talks to it over a control socket. The tool gets its answer while this process makes
// library calls, so the helper that starts it keeps updating the device list until the child has
// ended. The fixture prepares the bus, then the socket, then the library, and each tool run leaves
// its exit code and text in one result for the test to compare.
extern char **environ;

namespace {

// The code stays -1 if the tool could not be started.
struct Outcome {
    int code = -1;
    std::string out;
};

class ZapiSimToolLimits : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zapi-sim-limits-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        socket_ = dir_ + "/run/zapi-sim.sock";
        zapisim::reset();
        std::vector<zapisim::DeviceSpec> bus;
        // Counting from 10000 keeps the serials at one length: with a limit of 127 they run from
        // ZHUELMP1-10000 to ZHUELMP1-10126.
        for (size_t i = 0; i < zapisim::kMaxBusDevices; ++i)
            bus.push_back(
                {zapisim::DeviceKind::Lamp, "ZHUELMP1-" + std::to_string(10000 + i), "", ""});
        std::string error;
        ASSERT_TRUE(zapisim::setBus(bus, error)) << error;
        ASSERT_TRUE(zapisim::startControl(socket_, error)) << error;
        char err[ZAPI_ERRMSG_SIZE];
        ASSERT_EQ(zapiInitAPI(0, err), 0) << err;
        ASSERT_EQ(zapiRegisterHub("usb", err), 0) << err;
        ASSERT_EQ(zapiUpdateDeviceList(err), 0) << err;
    }
    void TearDown() override {
        zapisim::reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Runs the tool to its end, its output and errors in one file, pumping the bus meanwhile.
    Outcome Zapisim(std::vector<std::string> args) {
        args.insert(args.begin(), {ZAPI_SIM_TOOL, "--socket", socket_});
        const std::string outPath = dir_ + "/out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output is opened first and errors are then duplicated from it, so both share one file
        // position and neither overwrites the other.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        Outcome r;
        const int spawned =
            posix_spawn(&pid, ZAPI_SIM_TOOL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << ZAPI_SIM_TOOL;
            return r;
        }
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        // A blocking wait would hang: the tool would wait for its answer and this process for the
        // tool. Hence the poll for its end with a device update in between.
        while (waitpid(pid, &status, WNOHANG) != pid) {
            char err[ZAPI_ERRMSG_SIZE];
            zapiUpdateDeviceList(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (std::chrono::steady_clock::now() > guard) {
                ADD_FAILURE() << "the tool did not end";
                // The loop goes round again after the kill, so that waitpid still collects the
                // child; its code is then 128 + 9 = 137.
                kill(pid, SIGKILL);
            }
        }
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(outPath);
        r.out.assign(std::istreambuf_iterator<char>(in), {});
        return r;
    }

    std::string dir_, socket_;
};

TEST_F(ZapiSimToolLimits, TheToolIsRefusedThe128thDeviceAndTakesItOnceOneIsGone) {
    Outcome r = Zapisim({"plug", "ZHUELMP1-NEW"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the bus is full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127"), std::string::npos) << r.out;
    EXPECT_EQ(zapisim::pluggedSerials().size(), 127u);

    // Taking one lamp out leaves 126, so the same plug that was just refused now fits and brings
    // the count back to 127, with the new lamp last.
    r = Zapisim({"unplug", "ZHUELMP1-10000"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = Zapisim({"plug", "ZHUELMP1-NEW"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(zapisim::pluggedSerials().size(), 127u);
    EXPECT_EQ(zapisim::pluggedSerials().back(), "ZHUELMP1-NEW");
}

} // namespace
