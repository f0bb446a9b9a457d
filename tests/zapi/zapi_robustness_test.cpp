// Buffer bounds and zero termination of every text output; bad arguments; calls before init.
#include "zapi_test_util.h"

using namespace zapitest;

namespace {

// Calls the zapi interface on a simulated bus and checks what comes back through its output
// buffers, its error text and its result codes. Text outputs are written into a Guarded buffer,
// whose filled bytes show both a missing zero and a write past the end, while ErrBuf does the same
// for error messages. Two struct types hold table rows as lambdas, and a loop makes each row's
// call with a fresh error buffer and names the row when it fails. Tests call Start or StartLong
// before using the bus, except the one that needs the library uninitialised and relies on the
// reset in SetUp.
constexpr unsigned char kGuard = 0xEE;

// A buffer of `size` bytes with guard bytes behind it.
struct Guarded {
    // The usable part is filled with the guard value as well, so a zero found there later must
    // have been written by the call under test.
    explicit Guarded(size_t length) : size(length), bytes(length + 16, kGuard) {}
    char *data() { return reinterpret_cast<char *>(bytes.data()); }
    // Looks only at the 16 bytes from size on. For a size of 31 these are indexes 31 to 46.
    bool guardIntact() const {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != kGuard) return false;
        return true;
    }
    // The search stops at size, so a zero that landed in the guard area does not count as
    // termination.
    bool terminated() const {
        return std::find(bytes.begin(), bytes.begin() + long(size), 0) !=
               bytes.begin() + long(size);
    }
    // Reads up to the first zero byte, so the buffer must already hold one.
    std::string str() { return data(); }
    size_t size;
    std::vector<unsigned char> bytes;
};

// Longest serials and names the bus allows.
const std::string kLong = "ZHUELMP1-ABCDEFGHIJ"; // 19
// Given to the LED as its logical name by the request in StartLong, and expected back in the
// funcName row.
const std::string kName = "abcdefghijklmnopqrs"; // 19

class ZapiRobustness : public ZapiTest {
protected:
    // Puts a hub and a lamp on the bus with 19-character serials and names, then names the LED
    // through an HTTP request, because the device list given to Start carries no name for it.
    void StartLong() {
        // The lamp's last string is the hub's serial. That places the lamp behind the hub, so its
        // root device is the hub and its path has the /bySerial/ form.
        Start({{zapisim::DeviceKind::Hub, "ZHUBHUB1-ABCDEFGHIJ", kName, ""},
               {zapisim::DeviceKind::Lamp, kLong, "l234567890123456789", "ZHUBHUB1-ABCDEFGHIJ"}});
        std::string answer;
        // RoundTrip puts the device path in place of the first slash, so the lamp is asked for
        // /bySerial/ZHUELMP1-ABCDEFGHIJ/api/colorLed1/... through the hub. A failed assert leaves
        // StartLong but not the test that called it.
        ASSERT_EQ(
            RoundTrip(kLong,
                      "GET /api/colorLed1/logicalName?logicalName=" + kName + " HTTP/1.1\r\n\r\n",
                      answer),
            0);
    }
};

// One row per text output. The size is both the room promised to the call and the place where the
// guard bytes begin.
struct TextOutput {
    const char *what;
    size_t size;
    std::function<int32_t(char *, char *)> call; // (buffer, errmsg)
    // An empty text means the content is not compared; the loop then expects six characters
    // instead.
    std::string expected;
};

TEST_F(ZapiRobustness, EveryTextOutputFitsItsBufferAndIsZeroTerminated) {
    StartLong();
    const int32_t led = Fn("ColorLed", (kLong + ".colorLed1").c_str());
    ASSERT_GT(led, 0);
    const zapiDeviceDescriptor dev = DeviceOf(led);
    // The lambdas capture led and dev by reference, so the table must not outlive them. Each
    // function info row asks for a single output and passes null for the others, which also shows
    // that unwanted outputs may be left out.
    const std::vector<TextOutput> table = {
        {"serial", ZAPI_SERIAL_SIZE,
         [&](char *b, char *e) {
             return zapiGetFunctionInfo(led, nullptr, b, nullptr, nullptr, nullptr, e);
         },
         kLong},
        {"funcId", ZAPI_FUNCID_SIZE,
         [&](char *b, char *e) {
             return zapiGetFunctionInfo(led, nullptr, nullptr, b, nullptr, nullptr, e);
         },
         "colorLed1"},
        {"funcName", ZAPI_FUNCNAME_SIZE,
         [&](char *b, char *e) {
             return zapiGetFunctionInfo(led, nullptr, nullptr, nullptr, b, nullptr, e);
         },
         kName},
        {"value", ZAPI_FUNCVAL_SIZE,
         [&](char *b, char *e) {
             return zapiGetFunctionInfo(led, nullptr, nullptr, nullptr, nullptr, b, e);
         },
         ""},
        {"rootDevice", ZAPI_ROOTDEVICE_SIZE,
         [&](char *b, char *e) {
             // The needed size is a mandatory output even when no path is wanted. A null path is
             // accepted here because its size is 0; with size 8 the same null is an invalid
             // argument in the table of bad calls.
             int32_t needed;
             return zapiGetDevicePath(dev, b, nullptr, 0, &needed, e);
         },
         "ZHUBHUB1-ABCDEFGHIJ"},
        {"path exact", 31,
         [&](char *b, char *e) {
             // The root buffer cannot be null, so it is supplied although this row looks only at
             // the path. The path takes 10 characters for "/bySerial/", 19 for the serial and 1
             // for the last slash; with the zero that makes exactly 31, leaving no spare byte.
             char root[ZAPI_ROOTDEVICE_SIZE];
             int32_t needed;
             return zapiGetDevicePath(dev, root, b, 31, &needed, e);
         },
         "/bySerial/" + kLong + "/"},
    };
    for (const TextOutput &t : table) {
        // A new buffer per row keeps a zero written by an earlier row from satisfying the
        // termination check.
        Guarded buf(t.size);
        ErrBuf err;
        EXPECT_EQ(t.call(buf.data(), err.text), 0) << t.what << ": " << err.str();
        EXPECT_TRUE(buf.guardIntact()) << t.what;
        EXPECT_TRUE(buf.terminated()) << t.what;
        if (!t.expected.empty()) {
            EXPECT_EQ(buf.str(), t.expected) << t.what;
        } else {
            EXPECT_EQ(buf.str().size(), 6u) << t.what; // LED value: RRGGBB
        }
    }
    // DeviceInfo: 119 bytes, each text zero-terminated within its field.
    Guarded info(ZAPI_DEVINFO_SIZE);
    ErrBuf err;
    ASSERT_EQ(zapiGetDeviceInfo(dev, info.data(), err.text), 0);
    EXPECT_TRUE(info.guardIntact());
    // Offsets and sizes come from the public constants, so a field that moved in the record
    // without its constant shows up as a wrong text.
    const struct {
        int ofs, size;
        std::string text;
    } fields[] = {
        {ZAPI_DEVINFO_LOGICALNAME_OFS, ZAPI_DEVINFO_LOGICALNAME_SIZE, "l234567890123456789"},
        {ZAPI_DEVINFO_PRODUCTNAME_OFS, ZAPI_DEVINFO_PRODUCTNAME_SIZE, "Mivra-Color"},
        {ZAPI_DEVINFO_SERIAL_OFS, ZAPI_DEVINFO_SERIAL_SIZE, kLong},
        {ZAPI_DEVINFO_FIRMWARE_OFS, ZAPI_DEVINFO_FIRMWARE_SIZE, ""}};
    for (const auto &f : fields) {
        const char *p = info.data() + f.ofs;
        // strnlen returns the full field size when it meets no zero, so a strictly smaller result
        // proves that the text ends inside its own field and does not run into the next one.
        EXPECT_LT(strnlen(p, size_t(f.size)), size_t(f.size)) << f.ofs;
        // The firmware row has no expected text; it is checked for termination alone.
        if (!f.text.empty()) {
            EXPECT_EQ(std::string(p), f.text);
        }
    }
}

TEST_F(ZapiRobustness, ErrorMessagesNeverPassTheir257Bytes) {
    Start();
    // Far longer than the whole error buffer, so the message can fit only if the name is
    // shortened.
    const std::string longName(2000, 'n');
    ErrBuf err;
    EXPECT_RESULT(zapiGetFunction("Module", longName.c_str(), err.text), ZAPI_FUNCTION_NOT_FOUND);
    // The name is quoted cut short; the message still names what was looked for.
    EXPECT_NE(err.str().find("is named '" + std::string(40, 'n') + "...'"), std::string::npos)
        << err.str();
    EXPECT_TRUE(err.untouchedTail());
    // Refills the buffer with 'X', so the next tail check speaks for the next call alone.
    err.clear();
    // Makes one zapiHandleEvents call fail with a message of 1000 characters. Of these 256 may
    // arrive, since the last of the 257 bytes is the zero.
    zapisim::failNextCalls("zapiHandleEvents", 1, ZAPI_IO_ERROR, std::string(1000, 'm'));
    EXPECT_RESULT(zapiHandleEvents(err.text), ZAPI_IO_ERROR);
    EXPECT_EQ(err.str(), std::string(256, 'm'));
    EXPECT_TRUE(err.untouchedTail());
    // NULL errmsg is fine everywhere.
    EXPECT_RESULT(zapiGetFunction("Module", longName.c_str(), nullptr), ZAPI_FUNCTION_NOT_FOUND);
    // The descriptor is arbitrary: the null buffer decides the code, and the null errmsg must not
    // matter.
    EXPECT_RESULT(zapiGetDeviceInfo(12345, nullptr, nullptr), ZAPI_INVALID_ARGUMENT);
    // Success leaves errmsg as the caller set it.
    err.clear();
    EXPECT_GT(zapiGetFunction("Module", "desk", err.text), 0);
    EXPECT_EQ(err.text[0], '\0');
    // clear() leaves a zero at index 0 and 'X' after it. The first byte alone would not reveal a
    // message that was written and then emptied; the second one does.
    EXPECT_EQ(err.text[1], 'X');
}

// Shared by the bad argument table and the table of calls before init. The lambda receives just
// the error buffer and fixes the other arguments itself.
struct BadCall {
    const char *what;
    std::function<int32_t(char *)> call;
    int32_t code;
};

TEST_F(ZapiRobustness, BadArgumentsGiveTheirDocumentedCodeAndAMessage) {
    Start();
    const int32_t led = Fn("ColorLed", "ZHUELMP1-00A1F.colorLed1");
    const zapiDeviceDescriptor dev = DeviceOf(led);
    // Static storage lets the lambdas use it without a capture. Its bytes are a fixed pattern
    // rather than the work of zapiRequestOpen, so it stands for a handle that was never opened.
    static zapiRequestHandle garbage;
    std::memset(&garbage, 0x5A, sizeof garbage);
    char root[ZAPI_ROOTDEVICE_SIZE], path[8];
    // Four 32-bit entries make 16 bytes, the size passed along with buf: the interface counts
    // bytes, not entries.
    int32_t needed = 0, buf[4];
    const std::vector<BadCall> table = {
        {"init mode", [](char *e) { return zapiInitAPI(1, e); }, ZAPI_INVALID_ARGUMENT},
        {"hub NULL", [](char *e) { return zapiRegisterHub(nullptr, e); }, ZAPI_INVALID_ARGUMENT},
        {"hub other", [](char *e) { return zapiRegisterHub("net://x", e); }, ZAPI_UNSUPPORTED_HUB},
        {"sleep < 0", [](char *e) { return zapiSleep(-5, e); }, ZAPI_INVALID_ARGUMENT},
        {"info NULL", [&](char *e) { return zapiGetDeviceInfo(dev, nullptr, e); },
         ZAPI_INVALID_ARGUMENT},
        {"info unknown",
         [&](char *e) {
             // A real buffer of the full record size, so that the unknown descriptor is what gets
             // refused and not the buffer.
             unsigned char i[119];
             return zapiGetDeviceInfo(0, i, e);
         },
         ZAPI_DEVICE_NOT_FOUND},
        {"function cls NULL", [](char *e) { return zapiGetFunction(nullptr, "desk", e); },
         ZAPI_INVALID_ARGUMENT},
        {"function name NULL", [](char *e) { return zapiGetFunction("Module", nullptr, e); },
         ZAPI_INVALID_ARGUMENT},
        {"function empty", [](char *e) { return zapiGetFunction("Module", "", e); },
         ZAPI_INVALID_ARGUMENT},
        {"byClass cls NULL",
         [&](char *e) { return zapiGetFunctionsByClass(nullptr, 0, buf, 16, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"byClass needed NULL",
         [&](char *e) { return zapiGetFunctionsByClass("Module", 0, buf, 16, nullptr, e); },
         ZAPI_INVALID_ARGUMENT},
        {"byClass size < 0",
         [&](char *e) { return zapiGetFunctionsByClass("Module", 0, buf, -4, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"byClass buffer NULL",
         [&](char *e) { return zapiGetFunctionsByClass("Module", 0, nullptr, 4, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"byClass previous unknown",
         [&](char *e) { return zapiGetFunctionsByClass("Module", 99999, buf, 16, &needed, e); },
         ZAPI_FUNCTION_NOT_FOUND},
        {"functionInfo unknown",
         [](char *e) {
             // No output is requested, yet the unknown function must still be reported.
             return zapiGetFunctionInfo(-3, nullptr, nullptr, nullptr, nullptr, nullptr, e);
         },
         ZAPI_FUNCTION_NOT_FOUND},
        {"path root NULL",
         [&](char *e) { return zapiGetDevicePath(dev, nullptr, path, 8, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"path needed NULL",
         [&](char *e) { return zapiGetDevicePath(dev, root, path, 8, nullptr, e); },
         ZAPI_INVALID_ARGUMENT},
        {"path size < 0",
         [&](char *e) { return zapiGetDevicePath(dev, root, path, -1, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"path NULL with size",
         [&](char *e) { return zapiGetDevicePath(dev, root, nullptr, 8, &needed, e); },
         ZAPI_INVALID_ARGUMENT},
        {"path unknown device",
         [&](char *e) { return zapiGetDevicePath(777777, root, path, 8, &needed, e); },
         ZAPI_DEVICE_NOT_FOUND},
        {"open handle NULL", [](char *e) { return zapiRequestOpen(nullptr, "ZHUELMP1-00A1F", e); },
         ZAPI_INVALID_ARGUMENT},
        {"open root NULL",
         [](char *e) {
             zapiRequestHandle h;
             return zapiRequestOpen(&h, nullptr, e);
         },
         ZAPI_INVALID_ARGUMENT},
        {"open unknown root",
         [](char *e) {
             zapiRequestHandle h;
             return zapiRequestOpen(&h, "ZHUELMP1-NOPE", e);
         },
         ZAPI_DEVICE_NOT_FOUND},
        {"write handle NULL", [](char *e) { return zapiRequestWrite(nullptr, "x", 1, e); },
         ZAPI_INVALID_ARGUMENT},
        {"write length < 0", [](char *e) { return zapiRequestWrite(&garbage, "x", -1, e); },
         ZAPI_INVALID_ARGUMENT},
        {"write data NULL", [](char *e) { return zapiRequestWrite(&garbage, nullptr, 3, e); },
         ZAPI_INVALID_ARGUMENT},
        {"write bad handle", [](char *e) { return zapiRequestWrite(&garbage, "x", 1, e); },
         ZAPI_INVALID_HANDLE},
        {"read handle NULL",
         [](char *e) {
             char b[8];
             // A null handle is an invalid argument for open, write and read, but an invalid
             // handle for EOF and close.
             return zapiRequestReadNonBlock(nullptr, b, 8, e);
         },
         ZAPI_INVALID_ARGUMENT},
        {"read buffer NULL",
         [](char *e) { return zapiRequestReadNonBlock(&garbage, nullptr, 8, e); },
         ZAPI_INVALID_ARGUMENT},
        {"read max < 0",
         [](char *e) {
             char b[8];
             // The handle is bad as well, but the negative maximum wins. The same handle with a
             // maximum of 8 gives ZAPI_INVALID_HANDLE, so plain arguments are judged before the
             // handle.
             return zapiRequestReadNonBlock(&garbage, b, -1, e);
         },
         ZAPI_INVALID_ARGUMENT},
        {"read bad handle",
         [](char *e) {
             char b[8];
             return zapiRequestReadNonBlock(&garbage, b, 8, e);
         },
         ZAPI_INVALID_HANDLE},
        {"eof NULL", [](char *e) { return zapiRequestEOF(nullptr, e); }, ZAPI_INVALID_HANDLE},
        {"eof bad handle", [](char *e) { return zapiRequestEOF(&garbage, e); },
         ZAPI_INVALID_HANDLE},
        {"close NULL", [](char *) { return zapiRequestClose(nullptr); }, ZAPI_INVALID_HANDLE},
        {"close bad handle", [](char *) { return zapiRequestClose(&garbage); },
         ZAPI_INVALID_HANDLE},
    };
    for (const BadCall &c : table) {
        ErrBuf err;
        EXPECT_EQ(c.call(err.text), c.code) << c.what;
        // rfind with position 0 tests for a prefix. The close rows are left out because
        // zapiRequestClose takes no error buffer, so nothing can fill it.
        if (std::string(c.what).rfind("close", 0) != 0) {
            EXPECT_FALSE(err.str().empty()) << c.what;
        }
        EXPECT_TRUE(err.untouchedTail()) << c.what;
    }
}

// No Start here: SetUp has reset the simulation, and the first zapiInitAPI comes after the table
// has run.
TEST_F(ZapiRobustness, EveryCallBeforeInitGivesNotInitialized) {
    zapiRequestHandle h{};
    char b[32];
    int32_t n = 0;
    // The zeroed handle and the made-up device and function numbers would fail in other ways
    // later; here the missing initialisation has to be reported ahead of them.
    const std::vector<BadCall> table = {
        {"hub", [](char *e) { return zapiRegisterHub("usb", e); }, ZAPI_NOT_INITIALIZED},
        {"update", [](char *e) { return zapiUpdateDeviceList(e); }, ZAPI_NOT_INITIALIZED},
        {"events", [](char *e) { return zapiHandleEvents(e); }, ZAPI_NOT_INITIALIZED},
        {"sleep", [](char *e) { return zapiSleep(1, e); }, ZAPI_NOT_INITIALIZED},
        {"lockD", [](char *e) { return zapiLockDeviceCallBack(e); }, ZAPI_NOT_INITIALIZED},
        {"unlockD", [](char *e) { return zapiUnlockDeviceCallBack(e); }, ZAPI_NOT_INITIALIZED},
        {"lockF", [](char *e) { return zapiLockFunctionCallBack(e); }, ZAPI_NOT_INITIALIZED},
        {"unlockF", [](char *e) { return zapiUnlockFunctionCallBack(e); }, ZAPI_NOT_INITIALIZED},
        {"info", [&](char *e) { return zapiGetDeviceInfo(1, b, e); }, ZAPI_NOT_INITIALIZED},
        {"function", [](char *e) { return zapiGetFunction("Module", "desk", e); },
         ZAPI_NOT_INITIALIZED},
        {"byClass",
         [&](char *e) { return zapiGetFunctionsByClass("Module", 0, nullptr, 0, &n, e); },
         ZAPI_NOT_INITIALIZED},
        {"functionInfo",
         [](char *e) {
             return zapiGetFunctionInfo(1, nullptr, nullptr, nullptr, nullptr, nullptr, e);
         },
         ZAPI_NOT_INITIALIZED},
        {"path", [&](char *e) { return zapiGetDevicePath(1, b, nullptr, 0, &n, e); },
         ZAPI_NOT_INITIALIZED},
        {"open", [&](char *e) { return zapiRequestOpen(&h, "ZHUELMP1-00A1F", e); },
         ZAPI_NOT_INITIALIZED},
        {"write", [&](char *e) { return zapiRequestWrite(&h, "x", 1, e); }, ZAPI_NOT_INITIALIZED},
        {"read", [&](char *e) { return zapiRequestReadNonBlock(&h, b, 8, e); },
         ZAPI_NOT_INITIALIZED},
        {"eof", [&](char *e) { return zapiRequestEOF(&h, e); }, ZAPI_NOT_INITIALIZED},
        {"close", [&](char *) { return zapiRequestClose(&h); }, ZAPI_NOT_INITIALIZED},
    };
    for (const BadCall &c : table) {
        ErrBuf err;
        EXPECT_EQ(c.call(err.text), c.code) << c.what;
    }
    // These need no initialisation.
    EXPECT_EQ(zapiRegisterLogFunction(nullptr), 0);
    EXPECT_EQ(zapiRegisterDeviceArrivalCallback(nullptr), 0);
    EXPECT_EQ(zapiRegisterDeviceRemovalCallback(nullptr), 0);
    EXPECT_EQ(zapiRegisterDeviceChangeCallback(nullptr), 0);
    EXPECT_EQ(zapiRegisterFunctionUpdateCallback(nullptr), 0);
    EXPECT_GT(zapiGetTickCount(), 0u);
    // Init twice is harmless; hub twice too.
    ErrBuf err;
    EXPECT_EQ(zapiInitAPI(0, err.text), 0);
    EXPECT_EQ(zapiInitAPI(0, err.text), 0);
    EXPECT_EQ(zapiRegisterHub("usb", err.text), 0);
    EXPECT_EQ(zapiRegisterHub("usb", err.text), 0);
    // The count is taken after both hub registrations, so a second one that plugged the devices
    // again would show.
    EXPECT_EQ(zapisim::pluggedSerials().size(), 3u);
}

TEST_F(ZapiRobustness, ReadsNeverPassTheirMaximum) {
    Start();
    zapiRequestHandle h;
    ErrBuf err;
    // The lamp is opened as its own root device, so the request below needs no /bySerial/ path in
    // front.
    ASSERT_EQ(zapiRequestOpen(&h, "ZHUELMP1-00A1F", err.text), 0);
    const std::string text = "GET /api.json HTTP/1.1\r\n\r\n";
    ASSERT_EQ(zapiRequestWrite(&h, text.data(), int32_t(text.size()), err.text), 0);
    Guarded small(7);
    // The answer is longer than 7 bytes, so the maximum is what limits this read.
    EXPECT_EQ(zapiRequestReadNonBlock(&h, small.data(), 7, err.text), 7);
    EXPECT_TRUE(small.guardIntact());
    // A maximum of 0 is legal and reads nothing, unlike the negative one in the table of bad
    // calls.
    EXPECT_EQ(zapiRequestReadNonBlock(&h, small.data(), 0, err.text), 0);
    std::vector<char> big(4096);
    // A larger buffer does not buy a larger piece: one read hands over at most ZAPI_READ_MAX
    // bytes. The rest of the answer has to be at least that long for this to hold.
    EXPECT_RESULT(zapiRequestReadNonBlock(&h, big.data(), 4096, err.text), ZAPI_READ_MAX);
    zapiRequestClose(&h);
}

} // namespace
