// Saved settings lose nothing: saves merge with other writers under a lock, a file that cannot
// be used is moved aside before it is replaced, special files are refused without blocking,
// and the writer never grows the file past what the next start reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "zapi_temp_dir.h"
#include <optional>

#include "zapi_test_util.h"

using namespace zapitest;

namespace {

const std::string kLamp = "ZHUELMP1-00A1F"; // on the default bus, named "desk"
const std::string kHub = "ZHUBHUB1-0001C";
const std::string kOther = "ZHUELMP1-00F00"; // not on the bus
const std::string kHeader = "glimberry-zapi-state 1\n";

std::string LampLine(const std::string &serial, const std::string &name) {
    return "lamp " + serial + " name=" + name +
           " luminosity=50 colorLed1.name= colorLed2.name= colorLed1.powerOn=0000FE "
           "colorLed2.powerOn=00FE00\n";
}

std::string HubLine(const std::string &serial, const std::string &name) {
    return "hub " + serial + " name=" + name + " luminosity=50\n";
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The name a file moved aside at `when` gets first.
std::string AsideName(const std::string &file, const char *label, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return file + "." + label + "-" + stamp;
}

class ZapiStateSafety : public ZapiTest {
protected:
    void SetUp() override {
        ZapiTest::SetUp();
        environment_.emplace(std::initializer_list<const char *>{
            "ZAPI_SIM_STATE", "ZAPI_SIM_CONTROL", "ZAPI_SIM_DEVICES", "XDG_STATE_HOME"});
        setenv("ZAPI_SIM_CONTROL", "none", 1);
        unsetenv("ZAPI_SIM_DEVICES");
    }
    void TearDown() override {
        environment_.reset();
        ZapiTest::TearDown();
    }
    // A start on the default bus with the given state file; what the library said.
    std::string Restart(const std::string &stateFile) {
        testing::internal::CaptureStderr();
        zapisim::reset();
        zapisim::setStateFile(stateFile);
        Start();
        zapiUpdateDeviceList(nullptr);
        return testing::internal::GetCapturedStderr();
    }
    // A program run: the file comes from the environment or is the default one.
    static std::string ProgramStart() {
        testing::internal::CaptureStderr();
        zapisim::reset();
        zapiInitAPI(0, nullptr);
        zapiRegisterHub("usb", nullptr);
        zapiUpdateDeviceList(nullptr);
        return testing::internal::GetCapturedStderr();
    }
    // The device saves its settings; what the library said. A save that did not reach the
    // file is answered as a failed flash write (500), with the reason stderr gives.
    static std::string Save(const std::string &serial, bool stored = true) {
        testing::internal::CaptureStderr();
        const std::string answer =
            Get(serial, "/api/module/persistentSettings?persistentSettings=1");
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.rfind(stored ? "HTTP/1.1 200 " : "HTTP/1.1 500 ", 0), 0u) << answer;
        if (!stored && said.rfind("zapi: ", 0) == 0) {
            const size_t body = answer.find("\r\n\r\n");
            EXPECT_EQ("zapi: " + answer.substr(body + 4) + "\n", said.substr(said.rfind("zapi: ")));
        }
        return said;
    }

    std::optional<zapitest::SavedEnvironment> environment_;
    TempDir dir_;
    const std::string file_ = dir_ / "lamps";
};

// ---------------------------------------------------------------- merge

TEST_F(ZapiStateSafety, ASaveKeepsWhatAnotherWriterPutOnDiskAfterTheStart) {
    WriteAll(file_, kHeader + LampLine(kOther, "attic"));
    EXPECT_EQ(Restart(file_), "");
    // Another program saves: a new lamp, a newer version of one this process read, and one of
    // this process's lamps, which this process then saves itself.
    WriteAll(file_, kHeader + LampLine(kOther, "garage") + LampLine("ZHUELMP1-00C0D", "cellar") +
                        LampLine(kLamp, "theirs"));
    EXPECT_EQ(Save(kLamp), "");
    std::string text = ReadAll(file_);
    EXPECT_TRUE(Contains(text, LampLine(kOther, "garage"))) << text;
    EXPECT_TRUE(Contains(text, LampLine("ZHUELMP1-00C0D", "cellar"))) << text;
    EXPECT_TRUE(Contains(text, "lamp " + kLamp + " name=desk ")) << text;

    // Once saved here the lamp's entry is this process's; the others stay as the disk has them,
    // also one the other program dropped.
    WriteAll(file_, kHeader + LampLine(kOther, "loft") + LampLine(kLamp, "theirs"));
    EXPECT_EQ(Save(kHub), "");
    text = ReadAll(file_);
    EXPECT_EQ(text, kHeader + HubLine(kHub, "") +
                        "lamp ZHUELMP1-00A1F name=desk luminosity=50 colorLed1.name= "
                        "colorLed2.name= colorLed1.powerOn=FF7F01 colorLed2.powerOn=FF7F01\n" +
                        LampLine(kOther, "loft"));

    // A lamp plugged later comes up with the newest version on disk.
    std::string error;
    ASSERT_TRUE(zapisim::plug({zapisim::DeviceKind::Lamp, kOther, "", ""}, error)) << error;
    ASSERT_RESULT(zapiUpdateDeviceList(nullptr), ZAPI_SUCCESS);
    EXPECT_EQ(zapisim::lampState(kOther)->logicalName, "loft");
}

TEST_F(ZapiStateSafety, ASaveWaitsForAnotherWriterHoldingTheLockAndKeepsWhatItWrote) {
    WriteAll(file_, kHeader + LampLine(kOther, "attic"));
    EXPECT_EQ(Restart(file_), "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another program's read-merge-write under the lock, slow between reading and writing.
        close(ready[0]);
        const int lock = open((file_ + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(1);
        const std::string before = ReadAll(file_);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        usleep(50 * 1000); // a slow save, well within the wait
        WriteAll(file_ + ".other", before + HubLine("ZHUBHUB1-0C41D", "cellar"));
        _exit(rename((file_ + ".other").c_str(), file_.c_str()) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    const std::string said = got == 1 ? Save(kLamp) : "";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, "");
    const std::string text = ReadAll(file_);
    EXPECT_TRUE(Contains(text, LampLine(kOther, "attic"))) << text;
    EXPECT_TRUE(Contains(text, HubLine("ZHUBHUB1-0C41D", "cellar"))) << text;
    EXPECT_TRUE(Contains(text, "lamp " + kLamp + " name=desk ")) << text;
}

TEST_F(ZapiStateSafety, ALockHeldForTooLongFailsTheSaveInsteadOfHangingIt) {
    alarm(30); // a save that waited for good would end the test program
    const std::string text = kHeader + LampLine(kOther, "attic");
    WriteAll(file_, text);
    EXPECT_EQ(Restart(file_), "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the lock until killed, but never outlives the test program.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(ready[0]);
        const int lock = open((file_ + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        sleep(60);
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    const std::string said = got == 1 ? Save(kLamp, false) : "";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(said, "zapi: cannot save the lamp settings to " + file_ +
                        ": another program has held its lock file " + file_ +
                        ".lock for more than 200 ms\n");
    EXPECT_EQ(ReadAll(file_), text);
    // The failed save left nothing behind to be written by the next one, of another device.
    EXPECT_EQ(Save(kHub), "");
    EXPECT_FALSE(Contains(ReadAll(file_), kLamp)) << ReadAll(file_);
    alarm(0);
}

// ---------------------------------------------------------------- killed writers

TEST_F(ZapiStateSafety, ASaveKilledAtItsWriteLeavesNothingPastTheNextSave) {
    const std::string text = kHeader + LampLine(kOther, "attic");
    WriteAll(file_, text);
    EXPECT_EQ(Restart(file_), "");
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind("lamps.tmp-", 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    };
    // Each writer killed leaves its temporary; the next one, killed in turn, removes it first.
    std::vector<std::string> left;
    for (int writer = 0; writer < 3; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed by the kernel in the middle of writing its temporary file.
            const rlimit noCore{0, 0}, tiny{16, 16};
            setrlimit(RLIMIT_CORE, &noCore);
            signal(SIGXFSZ, SIG_DFL);
            setrlimit(RLIMIT_FSIZE, &tiny);
            Get(kLamp, "/api/module/persistentSettings?persistentSettings=1");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        const std::vector<std::string> now = temporaries();
        ASSERT_EQ(now.size(), 1u) << writer;
        EXPECT_TRUE(left.empty() || now[0] != left.back()) << now[0];
        left.push_back(now[0]);
        EXPECT_EQ(ReadAll(file_), text);
    }
    WriteAll(dir_ / "lamps.tmp-mine", "a file of the user's own, not of that form");

    EXPECT_EQ(Save(kHub), "");
    EXPECT_EQ(temporaries(), std::vector<std::string>{"lamps.tmp-mine"});
    EXPECT_EQ(ReadAll(file_), kHeader + HubLine(kHub, "") + LampLine(kOther, "attic"));
}

// ---------------------------------------------------------------- moved aside

TEST_F(ZapiStateSafety, AFileTheStartCouldNotUseIsMovedAsideBeforeASaveReplacesIt) {
    struct Case {
        const char *label;
        std::string text;
        const char *startSays;
    };
    const Case table[] = {
        {"corrupt", kHeader + LampLine(kOther, "attic") + "bulb x\n", "are corrupt (line 3: "},
        {"too-large",
         kHeader + LampLine(kOther, "attic") + std::string(zapisim::kMaxStateFileSize, '#'),
         "(it is larger than 1048576 bytes)"},
    };
    for (const Case &c : table) {
        WriteAll(file_, c.text);
        const std::string started = Restart(file_);
        EXPECT_TRUE(Contains(started, c.startSays)) << c.label << ": " << started;
        EXPECT_TRUE(Contains(started, "the file is moved aside at the next save")) << started;
        // Earlier files moved aside, at any second the save may fall in, stay as they are.
        std::vector<std::string> decoys;
        const std::time_t now = std::time(nullptr);
        for (int s = 0; s < 3; ++s) {
            decoys.push_back(AsideName(file_, c.label, now + s));
            WriteAll(decoys.back(), "earlier " + std::to_string(s));
        }
        const std::string said = Save(kLamp);

        std::string aside;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().string();
            if (name.rfind(file_ + "." + c.label + "-", 0) == 0 &&
                std::find(decoys.begin(), decoys.end(), name) == decoys.end())
                aside = name;
        }
        ASSERT_FALSE(aside.empty()) << c.label << ": " << said;
        EXPECT_EQ(ReadAll(aside), c.text) << c.label;
        EXPECT_TRUE(Contains(said, "zapi: the saved lamp settings in " + file_)) << said;
        EXPECT_TRUE(Contains(said, "moved the file aside to " + aside + "\n")) << said;
        for (size_t s = 0; s < decoys.size(); ++s) {
            EXPECT_EQ(ReadAll(decoys[s]), "earlier " + std::to_string(s)) << c.label;
            std::filesystem::remove(decoys[s]);
        }
        // What replaced it is sound and holds only what this process saved.
        EXPECT_EQ(Restart(file_), "") << c.label;
        const std::string text = ReadAll(file_);
        EXPECT_TRUE(Contains(text, "lamp " + kLamp + " name=desk ")) << text;
        EXPECT_FALSE(Contains(text, kOther)) << text;
        std::filesystem::remove(aside);
    }
}

TEST_F(ZapiStateSafety, AnUnreadableFileIsMovedAsideBeforeASaveReplacesIt) {
    const std::string text = kHeader + LampLine(kOther, "attic");
    WriteAll(file_, text);
    ASSERT_EQ(chmod(file_.c_str(), 0), 0);
    if (const int fd = open(file_.c_str(), O_RDONLY); fd >= 0) {
        close(fd);
        GTEST_SKIP() << "this user reads a file of mode 000 (root): no unreadable file to make";
    }
    const std::string started = Restart(file_);
    EXPECT_TRUE(Contains(started, "(cannot read it: Permission denied)")) << started;
    EXPECT_TRUE(Contains(started, "the file is moved aside at the next save")) << started;
    const std::string said = Save(kLamp);
    std::string aside;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().string().rfind(file_ + ".unreadable-", 0) == 0)
            aside = entry.path().string();
    ASSERT_FALSE(aside.empty()) << said;
    EXPECT_TRUE(Contains(said, "moved the file aside to " + aside + "\n")) << said;
    ASSERT_EQ(chmod(aside.c_str(), 0600), 0) << aside;
    EXPECT_EQ(ReadAll(aside), text);
    EXPECT_TRUE(Contains(ReadAll(file_), "lamp " + kLamp + " name=desk "));
}

TEST_F(ZapiStateSafety, AFileThatCannotBeMovedAsideIsNotReplaced) {
    // A name so long that no longer name beside it can exist.
    const std::string file = dir_ / std::string(236, 'L');
    const std::string text = kHeader + "bulb x\n";
    WriteAll(file, text);
    Restart(file);
    const std::string said = Save(kLamp, false);
    EXPECT_TRUE(Contains(said, "zapi: cannot save the lamp settings to ")) << said;
    EXPECT_TRUE(Contains(said, "line 2: unknown kind 'bulb', and it cannot be moved aside (File "
                               "name too long); it is left as it is"))
        << said;
    EXPECT_EQ(ReadAll(file), text);
    EXPECT_EQ(zapisim::lampState(kLamp)->saveCount, 0); // nor does the lamp's memory
}

// ---------------------------------------------------------------- size limit

// Hub entries of exactly `bytes` bytes in all (at least 39).
std::string Filler(size_t bytes) {
    const size_t shortest = HubLine("ZHUBHUB1-00000", "").size(), spare = 19;
    const size_t lines = (bytes + shortest + spare - 1) / (shortest + spare);
    size_t extra = bytes - lines * shortest;
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "ZHUBHUB1-%05zX", i + 0x10000);
        const size_t more = std::min(extra, spare);
        extra -= more;
        text += HubLine(serial, std::string(more, 'n'));
    }
    return text;
}

TEST_F(ZapiStateSafety, ASaveNeverWritesMoreThanTheNextStartReads) {
    const size_t max = zapisim::kMaxStateFileSize;
    EXPECT_EQ(Restart(file_), "");
    EXPECT_EQ(Save(kLamp), "");
    const std::string own = ReadAll(file_);

    // Another writer fills the file to the last byte: a save writes it, and a start reads it.
    std::string error;
    const std::string full = zapisim::parseStateText(own + Filler(max - own.size()), error).value();
    ASSERT_EQ(full.size(), max);
    WriteAll(file_, full);
    EXPECT_EQ(Save(kLamp), "");
    EXPECT_EQ(std::filesystem::file_size(file_), max);
    EXPECT_EQ(Restart(file_), "");
    EXPECT_EQ(Save(kLamp), "");
    EXPECT_TRUE(ReadAll(file_) == full);

    // A name one letter longer would make it one byte more, which the next start would refuse:
    // this save refuses it and leaves the file.
    Get(kLamp, "/api/module/logicalName?logicalName=desks");
    const std::string said = Save(kLamp, false);
    EXPECT_TRUE(Contains(said, "zapi: cannot save the lamp settings to " + file_ +
                                   ": the settings would take 1048577 bytes, more than the "
                                   "1048576 a start reads; the file is left as it is"))
        << said;
    EXPECT_TRUE(ReadAll(file_) == full); // not EXPECT_EQ: a megabyte of diff helps nobody
    EXPECT_EQ(zapisim::lampState(kLamp)->savedLogicalName, "desk");
    EXPECT_EQ(zapisim::lampState(kLamp)->logicalName, "desks"); // unsaved, as before the save
}

// ---------------------------------------------------------------- special files

TEST_F(ZapiStateSafety, AnythingButARegularFileIsRefusedWithoutBlockingAndNeverReplaced) {
    // A regression would block in open() for good: the alarm ends the test program instead.
    alarm(30);
    enum class Route { Named, Environment, Default };
    struct Case {
        const char *label;
        Route route;
        std::function<void(const std::string &)> make;
        const char *reason;
    };
    const std::string target = dir_ / "target";
    WriteAll(target, kHeader + LampLine(kOther, "attic"));
    const auto fifo = [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
    const Case table[] = {
        {"FIFO named by setStateFile", Route::Named, fifo, "it is a FIFO, not a regular file"},
        {"FIFO named by ZAPI_SIM_STATE", Route::Environment, fifo,
         "it is a FIFO, not a regular file"},
        {"FIFO at the default place", Route::Default, fifo, "it is a FIFO, not a regular file"},
        {"directory", Route::Named,
         [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         "it is a directory, not a regular file"},
        {"symbolic link", Route::Environment,
         [&](const std::string &path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         "it is a symbolic link, not a regular file"},
    };
    for (const Case &c : table) {
        const std::string base = dir_ / ("case" + std::to_string(&c - table));
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        std::string path = base + "/lamps";
        if (c.route == Route::Default) {
            ASSERT_EQ(mkdir((base + "/glimberry").c_str(), 0700), 0);
            path = base + "/glimberry/lamps";
        }
        c.make(path);
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        std::string started;
        if (c.route == Route::Named) {
            started = Restart(path);
        } else {
            if (c.route == Route::Environment)
                setenv("ZAPI_SIM_STATE", path.c_str(), 1);
            else
                unsetenv("ZAPI_SIM_STATE");
            setenv("XDG_STATE_HOME", base.c_str(), 1);
            started = ProgramStart();
        }
        EXPECT_EQ(zapisim::stateFilePath(), path) << c.label;
        EXPECT_EQ(started, "zapi: cannot use the saved lamp settings in " + path + " (" + c.reason +
                               "); the lamps start from factory settings, and no save replaces "
                               "it\n")
            << c.label;
        const std::string said = Save(kLamp, false);
        EXPECT_EQ(said, "zapi: cannot save the lamp settings to " + path + ": " + c.reason +
                            "; it is left as it is\n")
            << c.label;
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.label;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.label;
    }
    EXPECT_EQ(ReadAll(target), kHeader + LampLine(kOther, "attic"));

    // A FIFO planted as the lock file: the save is refused at once, the file left as it is.
    EXPECT_EQ(Restart(file_), "");
    fifo(file_ + ".lock");
    EXPECT_EQ(Save(kLamp, false), "zapi: cannot save the lamp settings to " + file_ +
                                      ": its lock file " + file_ +
                                      ".lock is a FIFO, not a regular file\n");
    EXPECT_FALSE(std::filesystem::exists(file_));
    // One of another user's: it could hold the lock for good.
    std::filesystem::remove(file_ + ".lock");
    WriteAll(file_ + ".lock", "");
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    if (chown((file_ + ".lock").c_str(), other, gid_t(-1)) == 0) { // only root can
        EXPECT_EQ(Save(kLamp, false), "zapi: cannot save the lamp settings to " + file_ +
                                          ": its lock file " + file_ +
                                          ".lock belongs to another user\n");
    }
    EXPECT_FALSE(std::filesystem::exists(file_));
    alarm(0);
}

// ---------------------------------------------------------------- messages

TEST_F(ZapiStateSafety, AFolderOnTheWayThatIsAFileTurnsSavingOffAndSaysSo) {
    const std::string blocker = dir_ / "state";
    WriteAll(blocker, "");
    struct Case {
        std::string stateHome, stateFile, path, saveFails;
    };
    const Case table[] = {
        {blocker, "", blocker + "/glimberry/lamps",
         "cannot create " + blocker + "/glimberry: Not a directory"},
        {dir_.path(), blocker + "/deeper/lamps", blocker + "/deeper/lamps",
         "cannot open its lock file " + blocker + "/deeper/lamps.lock: Not a directory"},
    };
    for (const Case &c : table) {
        setenv("XDG_STATE_HOME", c.stateHome.c_str(), 1);
        if (!c.stateFile.empty())
            setenv("ZAPI_SIM_STATE", c.stateFile.c_str(), 1);
        else
            unsetenv("ZAPI_SIM_STATE");
        EXPECT_EQ(ProgramStart(), "zapi: no saved lamp settings can be kept in " + c.path + ": " +
                                      blocker +
                                      " is a regular file, not a directory; the lamps start from "
                                      "factory settings, and saving is off (every save fails) "
                                      "until it is one\n");
        EXPECT_EQ(Save(kLamp, false),
                  "zapi: cannot save the lamp settings to " + c.path + ": " + c.saveFails + "\n");
    }
}

TEST_F(ZapiStateSafety, AnEmptyStateVariableSaysThatSavingIsOff) {
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    setenv("ZAPI_SIM_STATE", "", 1);
    EXPECT_EQ(ProgramStart(), "zapi: ZAPI_SIM_STATE is empty: saved settings are off\n");
    EXPECT_EQ(zapisim::stateFilePath(), "");
    setenv("ZAPI_SIM_STATE", "none", 1);
    EXPECT_EQ(ProgramStart(), "");
    EXPECT_EQ(zapisim::stateFilePath(), "");
    EXPECT_EQ(Save(kLamp), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ZapiStateSafety, QuotedFileTextsAndPathsAreShortAndPrintable) {
    struct Case {
        std::string kind;
        std::string shown;
    };
    const Case table[] = {
        {"\x1b[2J", "\\x1b[2J"},
        {"a\\b\x7f", "a\\\\b\\x7f"},
        {"zo\xc3\xab", "zo\xc3\xab"}, // UTF-8 stays as it is
        {"\xc2\x9b"
         "1m",
         "\\xc2\\x9b1m"},           // but not a C1 control
        {"\xff\xc3", "\\xff\\xc3"}, // nor broken sequences
        {std::string(100, 'k'), std::string(40, 'k') + "..."},
    };
    for (const Case &c : table) {
        std::string error;
        EXPECT_EQ(zapisim::parseStateText(kHeader + c.kind + " " + kLamp + " name=x\n", error),
                  std::nullopt);
        EXPECT_EQ(error, "line 2: unknown kind '" + c.shown + "'");
    }

    // A long path with escapes in it, quoted in the start's report.
    std::string dir = dir_ / "\x1b]0;title\x07";
    for (int i = 0; i < 2; ++i)
        dir += "/" + std::string(200, 'd');
    std::filesystem::create_directories(dir);
    WriteAll(dir + "/lamps", "junk");
    const std::string said = Restart(dir + "/lamps");
    EXPECT_TRUE(Contains(said, dir_.path() + "/\\x1b]0;title\\x07/ddd")) << said;
    EXPECT_TRUE(Contains(said, "d... are corrupt (line 1: ")) << said;
    EXPECT_LT(said.size(), 450u) << said;
    for (size_t i = 0; i + 1 < said.size(); ++i)
        EXPECT_TRUE(said[i] >= 0x20 && said[i] < 0x7f) << "byte " << i << " of " << said;
}

} // namespace
