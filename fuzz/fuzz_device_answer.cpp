// Any bytes as the devices' answers, through the whole path an answer takes in the library:
// the program's refresh of the lamp list, a colour change, a save, the reads after them.
// Every input starts on a fresh bus with fresh units, so that leaks and stale state show per
// input.
//
// Input: optional first lines "hub" (the lamp sits behind a hub) and "throw" (failures raise
// instead of returning -1 or "!INVALID!"), then the answers to the requests, in order, of
// whichever device is asked, separated by "\n~~\n". An answer may begin with a line
// "!fail N" or "!vanish N": at its next request the lamp sends its first N bytes, then the
// read fails, or the lamp is gone from the bus. Requests beyond the answers are answered by
// the simulated devices themselves, and at the end (the lamp plugged back in if it vanished)
// their own answers must give their true state, whatever came before.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mivra_internal.h"
#include "zapi_sim.h"

using mivra::kInvalidInt;
using mivra::kInvalidText;
using mivra::TZColorLed;
using mivra::TZFunction;
using mivra::TZModule;

namespace {

const std::string kLamp = "ZHUELMP1-00001";
const std::string kHub = "ZHUBHUB1-00001";
const std::string kLampPrefix = "ZHUELMP1";
const std::string_view kSeparator = "\n~~\n";
constexpr uint64_t kStartTick = 1000;
// Answers and attributes are kept 5 ms: steps of 3 ms make some calls use them, some not.
constexpr uint64_t kStepMs = 3;
constexpr uint64_t kPastCachesMs = 10;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

bool throwing = false;

void Step() {
    zapisim::advanceClock(kStepMs);
}

// ---- The answers, handed out one per request a device receives.

struct Answers {
    std::vector<std::string> serials; // the devices on the bus
    std::vector<std::string> texts;
    size_t next = 0;           // the one armed now; texts.size(): the devices answer themselves
    size_t armedAt = 0;        // the request count when it was armed
    size_t faultArmedAt = 0;   // the lamp's request count when its fault was armed
    bool faultPending = false; // until the lamp's next request takes it
    bool enabled = false;
} answers;

size_t LampRequests() {
    return zapisim::requests(kLamp).size();
}

size_t Requests() {
    size_t count = 0;
    for (const std::string &serial : answers.serials)
        count += zapisim::requests(serial).size();
    return count;
}

// The answer with its fault line taken off and the fault armed.
std::string_view TakeFault(std::string_view text) {
    for (const auto &[word, fault] :
         {std::pair{std::string_view("!fail "), zapisim::RequestFault::FailAfterBytes},
          std::pair{std::string_view("!vanish "), zapisim::RequestFault::Vanish}}) {
        if (text.substr(0, word.size()) != word) continue;
        size_t bytes = 0, at = word.size();
        for (; at < text.size() && at < word.size() + 6 && text[at] >= '0' && text[at] <= '9'; ++at)
            bytes = bytes * 10 + size_t(text[at] - '0');
        if (at == word.size() || at >= text.size() || text[at] != '\n') return text;
        zapisim::injectRequestFault(kLamp, fault, bytes);
        answers.faultPending = true;
        answers.faultArmedAt = LampRequests();
        return text.substr(at + 1);
    }
    return text;
}

// Every device gets the answer; the first to be asked takes it.
void Arm() {
    if (answers.faultPending && LampRequests() > answers.faultArmedAt) answers.faultPending = false;
    const bool more = answers.next < answers.texts.size();
    const std::string answer = more ? std::string(TakeFault(answers.texts[answers.next])) : "";
    for (const std::string &serial : answers.serials) {
        if (more)
            zapisim::answerRaw(serial, answer, 1);
        else
            zapisim::clearRawAnswers(serial);
    }
    answers.armedAt = Requests();
}

// Runs before every request opened: once a device has taken the armed answer, the next one.
void BeforeRequest() {
    if (!answers.enabled) return;
    if (Requests() > answers.armedAt && answers.next < answers.texts.size()) {
        ++answers.next;
        Arm();
    }
    zapisim::beforeNextCall("zapiRequestOpen", BeforeRequest);
}

// ---- Calls of the library with the contract of their results checked.

// Clears the function's last error, runs the call, and tells whether it failed; a raised
// failure must carry the code the function recorded. A text over the bound is refused for
// its own attribute alone: the load stands, the code is recorded and nothing is raised.
template <class Call> bool Failed(TZFunction &function, Call &&call) {
    function.LastErrorType = 0;
    function.LastErrorMessage.clear();
    bool raised = false;
    try {
        call();
    } catch (const mivra::zAPI_Exception &e) {
        Check(throwing && e.ErrorType == function.LastErrorType);
        raised = true;
    }
    const bool recorded = function.LastErrorType < 0;
    const bool textRefused = function.LastErrorType == mivra::kTextTooLong;
    Check(raised == (throwing && recorded && !textRefused));
    if (recorded) Check(!function.LastErrorMessage.empty());
    return recorded && !textRefused;
}

int32_t ReadInt(TZColorLed &led, const int32_t &attribute, int32_t (TZColorLed::*read)()) {
    const int32_t was = attribute;
    int32_t value = kInvalidInt;
    const bool failed = Failed(led, [&] { value = (led.*read)(); });
    // A failed read gives -1 (or raises) and leaves what was loaded before; a good one gives
    // the attribute as loaded.
    Check(failed ? value == kInvalidInt && attribute == was : value == attribute);
    return value;
}

std::string ReadText(TZModule &module, const std::string &attribute,
                     std::string (TZModule::*read)()) {
    std::string value = kInvalidText;
    const bool failed = Failed(module, [&] { value = (module.*read)(); });
    // (A failed read may still have changed the module: the arrivals it delivered on the way
    // fill in its identity.)
    Check(failed ? value == kInvalidText : value == attribute);
    return value;
}

void Write(TZFunction &function, const std::function<mivra::ResultCode()> &write) {
    mivra::ResultCode result = 0;
    const bool failed = Failed(function, [&] { result = write(); });
    if (!throwing) Check(failed == (result < 0));
}

bool Online(TZModule &module) {
    bool online = false;
    Check(!Failed(module, [&] { online = module.IsOnline(); })); // says false, never fails
    return online;
}

// The serial a module was found by ("SERIAL.module"): no answer may give it another.
bool IsIdentity(const TZModule &module, const std::string &serial) {
    return serial == kInvalidText || serial + ".module" == module.FunctionReference;
}

TZColorLed &Led(TZModule &module, const char *function) {
    // As the program does: whatever serial the module holds now.
    std::string serial;
    if (!Failed(module, [&] { serial = module.GetSerialNumber(); }))
        Check(IsIdentity(module, serial));
    TZColorLed *led = mivra::FindColorLed(serial + "." + function);
    Check(led != nullptr);
    return *led;
}

// The lamp list: every module, the lamps with their names, then the chosen lamp's colour.
TZModule *Refresh() {
    TZModule *chosen = nullptr;
    int modules = 0;
    for (TZModule *module = mivra::FirstModule(); module != nullptr;) {
        Check(++modules <= 2); // the bus has at most a hub and the lamp
        Step();
        const std::string serial =
            ReadText(*module, module->serialNumber, &TZModule::GetSerialNumber);
        Check(IsIdentity(*module, serial));
        if (serial.compare(0, kLampPrefix.size(), kLampPrefix) == 0) {
            Step();
            ReadText(*module, module->logicalName, &TZModule::GetLogicalName);
            if (chosen == nullptr) chosen = module;
        }
        Step();
        TZModule *next = nullptr;
        Failed(*module, [&] { next = module->NextModule(); });
        module = next;
    }
    if (chosen != nullptr && Online(*chosen)) {
        Step();
        TZColorLed &led = Led(*chosen, "colorLed1");
        ReadInt(led, led.hslColor, &TZColorLed::GetHslColor);
    }
    return chosen;
}

void SendColor(TZModule &module, int32_t color) {
    if (!Online(module)) return;
    for (const char *function : {"colorLed1", "colorLed2"}) {
        TZColorLed &led = Led(module, function);
        Write(led, [&] { return led.SetHslColor(color); });
    }
}

void Save(TZModule &module) {
    Step();
    if (!Online(module)) return;
    TZColorLed &led = Led(module, "colorLed1");
    Step();
    const int32_t rgb = ReadInt(led, led.rgbColor, &TZColorLed::GetRgbColor);
    if (rgb < 0) return;
    Write(led, [&] { return led.SetRgbColorAtPowerOn(rgb); });
    Write(module, [&] { return module.SavePersistentSettings(); });
}

// With the devices answering for themselves again, fresh reads give what they really hold.
// One answer of each serves all its reads: those after the first find its snapshot fresh.
void CheckRecovered(bool behindHub) {
    answers.enabled = false;
    for (const std::string &serial : answers.serials)
        zapisim::clearRawAnswers(serial);
    // A set request's answer is still to be read, and may yet make the lamp vanish.
    for (const std::unique_ptr<mivra::TZDevice> &device : mivra::RunningApiUnit()->DeviceRegistry)
        mivra::CompletePendingRequest(device.get(), true);
    std::string message;
    Check(mivra::UpdateDeviceList(message) == 0);
    const auto unplugged = zapisim::lampState(kLamp);
    Check(unplugged.has_value());
    if (!unplugged->plugged) {
        std::string error;
        Check(zapisim::plug({zapisim::DeviceKind::Lamp, kLamp, "", behindHub ? kHub : ""}, error));
        Check(mivra::UpdateDeviceList(message) == 0);
    }
    if (answers.faultPending && LampRequests() == answers.faultArmedAt) {
        // A fault armed with an answer the lamp never got would hit the first request
        // below. The lamp takes it with a request nobody reads, so it never strikes.
        zapiRequestHandle handle{};
        const std::string root = behindHub ? kHub : kLamp;
        const std::string request =
            "GET " + (behindHub ? "/bySerial/" + kLamp : "") + "/api.json HTTP/1.1\r\n\r\n";
        Check(zapiRequestOpen(&handle, root.c_str(), nullptr) == ZAPI_SUCCESS);
        Check(zapiRequestWrite(&handle, request.data(), int32_t(request.size()), nullptr) ==
              ZAPI_SUCCESS);
        Check(zapiRequestClose(&handle) == ZAPI_SUCCESS);
        Check(LampRequests() == answers.faultArmedAt + 1);
    }
    const auto state = zapisim::lampState(kLamp);
    Check(state && state->plugged);
    zapisim::advanceClock(kPastCachesMs);
    const size_t before = Requests();
    for (const std::string &serial : answers.serials) {
        TZModule *module = mivra::FindModule(serial + ".module");
        Check(module != nullptr);
        std::string name;
        Check(!Failed(*module, [&] { name = module->GetLogicalName(); }));
        Check(module->serialNumber == serial);
        if (serial == kLamp) Check(name == state->logicalName);
    }
    for (int i = 0; i < 2; ++i) {
        TZColorLed *led = mivra::FindColorLed(kLamp + ".colorLed" + std::to_string(i + 1));
        Check(led != nullptr);
        int32_t hsl = kInvalidInt, rgb = kInvalidInt;
        Check(!Failed(*led, [&] { hsl = led->GetHslColor(); }));
        Check(!Failed(*led, [&] { rgb = led->GetRgbColor(); }));
        Check(hsl == state->led[i].hslColor && rgb == state->led[i].rgbColor);
        Check(led->rgbColorAtPowerOn == state->led[i].rgbColorAtPowerOn);
    }
    Check(Requests() == before + answers.serials.size());
}

int plugEvents = 0;
void CountPlugEvent(TZModule *) {
    ++plugEvents;
}

bool TakeOption(std::string_view &text, std::string_view line) {
    if (text.substr(0, line.size()) != line || text.substr(line.size(), 1) != "\n") return false;
    text.remove_prefix(line.size() + 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Never the user's saved lamps or control socket.
    setenv("ZAPI_SIM_STATE", "none", 1);
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const bool behindHub = TakeOption(text, "hub");
    throwing = TakeOption(text, "throw");
    answers = Answers{};
    for (size_t b = 0;;) {
        const size_t e = text.find(kSeparator, b);
        answers.texts.emplace_back(text.substr(b, e == std::string_view::npos ? e : e - b));
        if (e == std::string_view::npos) break;
        b = e + kSeparator.size();
    }

    zapisim::reset();
    std::string error;
    std::vector<zapisim::DeviceSpec> bus;
    if (behindHub) bus.push_back({zapisim::DeviceKind::Hub, kHub, "", ""});
    bus.push_back({zapisim::DeviceKind::Lamp, kLamp, "", behindHub ? kHub : ""});
    for (const zapisim::DeviceSpec &device : bus)
        answers.serials.push_back(device.serial);
    Check(zapisim::setBus(bus, error));
    zapisim::useManualClock(kStartTick);
    {
        mivra::MivraApiUnit api;
        mivra::ColorLedUnit leds;
        std::string message;
        Check(mivra::RegisterHub("usb", message) == 0);
        if (!throwing) mivra::DisableExceptions();
        mivra::RegisterDeviceArrivalCallback(CountPlugEvent);
        mivra::RegisterDeviceRemovalCallback(CountPlugEvent);

        answers.enabled = true;
        Arm();
        zapisim::beforeNextCall("zapiRequestOpen", BeforeRequest);

        if (TZModule *lamp = Refresh()) {
            SendColor(*lamp, 0x2A80C0);
            Save(*lamp);
        }
        Step();
        Check(mivra::UpdateDeviceList(message) == 0);
        if (TZModule *lamp = Refresh()) SendColor(*lamp, 0x55FF40);
        CheckRecovered(behindHub);
    }
    zapisim::reset();
    return 0;
}
