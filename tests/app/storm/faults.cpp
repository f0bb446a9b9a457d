// The storm's faults: calls of the access library that fail, requests that stall, fail or
// lose their device, and answers a lamp never gave.
#include "storm.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace storm {

namespace {

// The calls that run all the time: a storm fails them most often.
constexpr std::string_view kBusyFunctions[] = {
    "zapiGetFunctionsByClass",
    "zapiGetFunctionInfo",
    "zapiGetDeviceInfo",
    "zapiGetFunction",
    "zapiGetDevicePath",
    "zapiRequestOpen",
    "zapiRequestWrite",
    "zapiRequestReadNonBlock",
    "zapiRequestEOF",
    "zapiRequestClose",
    "zapiUpdateDeviceList",
    "zapiHandleEvents",
    "zapiSleep",
    "zapiLockDeviceCallBack",
    "zapiUnlockDeviceCallBack",
    "zapiLockFunctionCallBack",
    "zapiUnlockFunctionCallBack",
};

// Every function the library lists that can be made to fail (the clock cannot): the busy
// ones first, then the others in the library's order, so that a seed picks as it always did.
const std::vector<std::string> kFunctions = [] {
    // The busy functions must fill the first places, as DoFailCalls picks a busy one by indexing
    // this list with the size of the short one.
    std::vector<std::string> functions(std::begin(kBusyFunctions), std::end(kBusyFunctions));
    for (std::string_view function : zapisim::kZapiFunctions)
        if (function != "zapiGetTickCount" &&
            std::find(std::begin(kBusyFunctions), std::end(kBusyFunctions), function) ==
                std::end(kBusyFunctions))
            functions.emplace_back(function);
    return functions;
}();

// A move that is not under way, the same for every LED.
std::string Move() {
    return "{\"moving\":0,\"target\":0,\"ms\":0}";
}

// Escapes just the quote and the backslash. Other bytes pass unchanged, a NUL among them, which
// one of the answers in MakeAnswer relies on.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// `extra` is pasted in unescaped before the closing brace, so it must be empty or start with a
// comma and hold complete members.
std::string ModuleJson(const std::string &product, const std::string &serial,
                       const std::string &name, const std::string &extra) {
    return "{\"productName\":" + Quoted(product) + ",\"serialNumber\":" + Quoted(serial) +
           ",\"logicalName\":" + Quoted(name) +
           ",\"productId\":83,\"productRelease\":1,\"firmwareRelease\":\"sim-1.0\","
           "\"persistentSettings\":0,\"luminosity\":50,\"beacon\":0,\"upTime\":1000,"
           "\"usbCurrent\":120,\"realmHTTP\":\"MivraSim\",\"adminPassword\":\"\","
           "\"userPassword\":\"\",\"rebootCountdown\":0,\"usbBandwidth\":0,\"hardwareId\":" +
           Quoted(serial + ".module") + ",\"userVar\":0" + extra + "}";
}

// hsl and rgb are passed apart from the LED's state and in 64 bits, so that an answer can report
// false colours, even ones too wide for 32 bits. The advertised value and the other fields still
// come from the real state.
std::string LedJson(const zapisim::LedState &led, int64_t hsl, int64_t rgb) {
    char advertised[16];
    // The mask keeps the text to six digits, so it fits the buffer whatever the colour holds.
    std::snprintf(advertised, sizeof advertised, "%06X",
                  static_cast<unsigned>(led.rgbColor) & 0xFFFFFFu);
    return "{\"logicalName\":" + Quoted(led.logicalName) + ",\"advertisedValue\":\"" + advertised +
           "\",\"rgbColor\":" + std::to_string(rgb) + ",\"hslColor\":" + std::to_string(hsl) +
           ",\"rgbMove\":" + Move() + ",\"hslMove\":" + Move() +
           ",\"rgbColorAtPowerOn\":" + std::to_string(led.rgbColorAtPowerOn) +
           ",\"blinkSeqSize\":0,\"blinkSeqMaxSize\":32,\"blinkSeqSignature\":0,\"command\":\"\"}";
}

// What an answer may replace in a lamp's true state. MakeAnswer fills it by position, so the order
// of the fields matters.
struct LampJsonParts {
    std::string serial, name, moduleExtra;
    int64_t hsl1, rgb1, hsl2, rgb2;
};

std::string LampJson(const LampState &s, const LampJsonParts &p) {
    return "{\"module\":" + ModuleJson("Mivra-Color", p.serial, p.name, p.moduleExtra) +
           ",\"colorLed1\":" + LedJson(s.led[0], p.hsl1, p.rgb1) +
           ",\"colorLed2\":" + LedJson(s.led[1], p.hsl2, p.rgb2) + "}";
}

std::string Ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
}

// Bytes of any value, zero included. Each takes one draw from rng, so the size also decides what
// later draws give.
std::string Garbage(Rng &rng, size_t size) {
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng.Below(256));
    return bytes;
}

} // namespace

// Makes the next one to four calls of one library function fail, and notes the step at which the
// fault is to end.
void Storm::DoFailCalls(const Action &a) {
    // Seven times in ten the function is a busy one; otherwise any in the list, busy ones
    // included. The shift takes other bits for the second choice. With r[0] = 773, 773 % 10 = 3
    // picks the busy ones, and 773 >> 8 = 3 picks zapiGetFunction.
    const std::string function = a.r[0] % 10 < 7
                                     ? kFunctions[(a.r[0] >> 8) % std::size(kBusyFunctions)]
                                     : kFunctions[(a.r[0] >> 8) % kFunctions.size()];
    const int count = 1 + static_cast<int>(a.r[1] % 4);
    const int32_t code = kCodes[a.r[2] % std::size(kCodes)];
    zapisim::failNextCalls(function, count, code, "injected failure of " + function);
    if (function == "zapiUpdateDeviceList") updateFailuresLeft_ = count;
    // One entry for each function: a new fault replaces the older one, so that the older end step
    // no longer counts.
    std::erase_if(faults_,
                  [&](const Fault &f) { return f.type == Fault::Calls && f.target == function; });
    faults_.push_back({Fault::Calls, function, static_cast<int>(step_) + a.lifetime});
    // CheckStep then leaves out the check of the user's move and starts its count of quiet list
    // updates again.
    faultThisStep_ = true;
    ++stats_.faults;
    Log("fail " + function + " " + std::to_string(count) + "x with " + std::to_string(code) +
        " for " + std::to_string(a.lifetime) + " steps");
}

// Spoils the next request to one plugged device: it stalls, fails or takes the device away after
// some bytes.
void Storm::DoRequestFault(const Action &a) {
    // Requests already made must not use the fault up.
    Attribute();
    std::vector<std::string> plugged;
    for (const std::string &s : Plugged())
        if (Device(s) != nullptr) plugged.push_back(s);
    if (plugged.empty()) {
        Log("request fault: nothing is plugged");
        return;
    }
    const std::string serial = plugged[a.r[0] % plugged.size()];
    const zapisim::RequestFault kinds[] = {zapisim::RequestFault::Stall,
                                           zapisim::RequestFault::FailAfterBytes,
                                           zapisim::RequestFault::Vanish};
    const char *const names[] = {"stall", "fail after", "vanish after"};
    const size_t kind = a.r[1] % 3;
    // Zero bytes, where the fault strikes at once, comes up for every multiple of 4. Otherwise the
    // count is 0 to 699: r[2] = 1401 gives 1.
    const size_t bytes = a.r[2] % 4 == 0 ? 0 : a.r[2] % 700;
    zapisim::injectRequestFault(serial, kinds[kind], bytes);
    std::erase_if(faults_,
                  [&](const Fault &f) { return f.type == Fault::Request && f.target == serial; });
    // Unlike the other two kinds of fault, this one gets no end step, so a.lifetime is not used.
    // The last value marks a vanishing device.
    faults_.push_back({Fault::Request, serial, 0, kind == 2});
    faultThisStep_ = true;
    ++stats_.faults;
    Log(std::string("next request to ") + serial + ": " + names[kind] + " " +
        std::to_string(bytes) + " bytes");
}

// Builds one made-up answer, with the colours it reports for the first LED when these are real
// ones. All draws come from a generator seeded by the action, so the same action on the same state
// gives the same answer. Adding or moving a draw changes what existing seeds produce.
Answer Storm::MakeAnswer(const PoolDevice &device, const Action &a) {
    Rng r{a.r[3]};
    Answer answer;
    const uint64_t counts[] = {1, 1, 2, 3, static_cast<uint64_t>(-1)};
    answer.count = static_cast<int>(counts[a.r[2] % 5]);
    const std::optional<LampState> lamp = zapisim::lampState(device.serial);
    // The first device's serial stands unless a draw replaces it. Among the other lamps a later
    // hit overrides an earlier one.
    std::string lampSerial = pool_.front().serial;
    for (const PoolDevice &d : pool_)
        if (d.kind == DeviceKind::Lamp && d.serial != device.serial && r.Percent(50))
            lampSerial = d.serial;
    // The device's true answer with some parts replaced.
    const auto body = [&](const std::string &serial, const std::string &name,
                          const std::string &extra, int64_t hsl1, int64_t rgb1) {
        // A device without lamp state has no colours, so hsl1 and rgb1 go unused here, and the
        // variants that falsify them send its plain description.
        if (!lamp) {
            const std::string module = ModuleJson(
                device.kind == DeviceKind::Hub ? "Mivra-Hub" : "Mivra-Temp", serial, name, extra);
            return "{\"module\":" + module +
                   (device.kind == DeviceKind::Sensor
                        ? std::string(",\"temperature\":{\"logicalName\":\"\",\"advertisedValue\":"
                                      "\"21\",\"unit\":\"C\",\"currentValue\":21}")
                        : std::string()) +
                   "}";
        }
        return LampJson(
            *lamp, {serial, name, extra, hsl1, rgb1, lamp->led[1].hslColor, lamp->led[1].rgbColor});
    };
    const std::string name = lamp ? lamp->logicalName : device.name;
    const int64_t hsl = lamp ? lamp->led[0].hslColor : 0, rgb = lamp ? lamp->led[0].rgbColor : 0;
    // Records the colours as they are now. The answer may be read later, when the lamp has
    // changed, and the checks must still accept what the window does with them.
    const auto truthful = [&] {
        if (lamp) {
            answer.hsl = {lamp->led[0].hslColor};
            answer.rgb = {lamp->led[0].rgbColor};
        }
    };
    // 0 to 13; 13 has no case of its own and lands in the default.
    uint64_t variant = a.r[1] % 14;
    // "serial": no answer contradicts the device's serial.
    if ((variant == 4 || variant == 5) && without_.find("serial") != std::string::npos) variant = 3;
    // "huge": no answer of hundreds of kilobytes; "kinds": no member of the wrong kind.
    if (variant >= 8 && variant <= 10 && without_.find("huge") != std::string::npos) variant = 3;
    if (variant == 12 && without_.find("kinds") != std::string::npos) variant = 3;
    switch (variant) {
    case 0: {
        const std::string full = Ok(body(device.serial, name, "", hsl, rgb));
        // The cut falls before the end, possibly at 0, so at least the last byte is missing.
        const size_t cut = r.Below(full.size());
        answer.bytes = full.substr(0, cut);
        answer.what = "cut after " + std::to_string(cut) + " bytes";
        break;
    }
    case 1:
        answer.bytes = Garbage(r, 1 + r.Below(600));
        answer.what = "garbage";
        break;
    case 2:
        answer.bytes = "HTTP/1.1 404 Not Found\r\n\r\n";
        answer.what = "404";
        break;
    case 3:
        answer.bytes =
            "HTTP/1.1 500 Internal Server Error\r\n\r\n" + body(device.serial, name, "", hsl, rgb);
        answer.what = "500 with a body";
        truthful();
        break;
    case 4: {
        // Another device's serial: a lamp's for anything but that lamp.
        const std::string other =
            device.kind == DeviceKind::Lamp && r.Percent(30) ? pool_.back().serial : lampSerial;
        answer.bytes = Ok(body(other, name, "", hsl, rgb));
        answer.what = "serial " + other;
        truthful();
        break;
    }
    case 5: {
        // In turn: an unknown serial, none, the bare prefix, lower case, one of 309 characters,
        // one that looks like a list label, and one that Quoted must escape.
        const std::string fakes[] = {"ZHUELMP1-FFFFF",
                                     "",
                                     "ZHUELMP1",
                                     "zhuelmp1-00001",
                                     "ZHUELMP1-" + std::string(300, 'A'),
                                     "ZHUELMP1-0 (x)",
                                     "ZHUELMP1-\"x\\"};
        const std::string &fake = fakes[r.Below(std::size(fakes))];
        answer.bytes = Ok(body(fake, name, "", hsl, rgb));
        answer.what = "serial \"" + fake.substr(0, 24) + "\"";
        truthful();
        break;
    }
    case 6: {
        const int64_t bad[] = {0x1000000, 0x7FFFFFFF,   -1,          -5,
                               0xFFFFFFF, 4294967295LL, 4294967296LL};
        // The first five numbers fit in 32 signed bits and the last two do not, so "kinds" stops
        // at five. Keep that order when adding a number. 0x1000000 is just one above the largest
        // colour.
        const size_t n = without_.find("kinds") != std::string::npos ? 5 : std::size(bad);
        const int64_t h = bad[r.Below(n)];
        answer.bytes = Ok(body(device.serial, name, "", h, rgb));
        answer.what = "hslColor " + std::to_string(h);
        // Only the true rgb colour is claimed: a request that passes on the false hslColor must
        // count as an error.
        if (lamp) answer.rgb = {lamp->led[0].rgbColor};
        break;
    }
    case 7: {
        const int64_t bad[] = {0x7FFFFFFF, 0x1000000, -2, 4294967296LL};
        // "kinds" also leaves out numbers wider than 32 bits.
        const size_t n = without_.find("kinds") != std::string::npos ? 3 : std::size(bad);
        const int64_t c = bad[r.Below(n)];
        answer.bytes = Ok(body(device.serial, name, "", hsl, c));
        answer.what = "rgbColor " + std::to_string(c);
        if (lamp) answer.hsl = {lamp->led[0].hslColor};
        break;
    }
    case 8: {
        const size_t size = 200000 + r.Below(400000);
        // The padding, 200000 to 599999 characters, goes in as an additional module member, so the
        // JSON stays well formed.
        answer.bytes =
            Ok(body(device.serial, name, ",\"pad\":\"" + std::string(size, 'p') + "\"", hsl, rgb));
        answer.what = std::to_string(size / 1000) + " KB of padding";
        // Replaces the count drawn above, so that an answer this large is given once only.
        answer.count = 1;
        truthful();
        break;
    }
    case 9: {
        // Shifting by 20 multiplies by 1048576: 2, 3 or 4 megabytes.
        const size_t size = (2 + r.Below(3)) << 20;
        answer.bytes = Ok(body(device.serial, std::string(size, 'n'), "", hsl, rgb));
        answer.what = std::to_string(size >> 20) + " MB logicalName";
        answer.count = 1;
        truthful();
        break;
    }
    case 10:
        answer.bytes = Ok(Garbage(r, 300000));
        answer.what = "300 KB of garbage";
        answer.count = 1;
        break;
    case 11:
        // The NUL is added as a string of length one, because a literal "\0tail" would end at its
        // first character.
        answer.bytes = Ok(body(device.serial, name + std::string(1, '\0') + "tail", "", hsl, rgb));
        answer.what = "NUL in the logicalName";
        truthful();
        break;
    case 12: {
        std::string text = body(device.serial, name, "", hsl, rgb);
        const size_t at = text.find("\"hslColor\":");
        // The key with its quotes and colon is 11 characters long. The text goes in before the
        // number, giving "hslColor":"0x123456","was":N, so the JSON stays valid and only the kind
        // is wrong. The first match belongs to the first LED.
        if (at != std::string::npos) text.insert(at + 11, "\"0x123456\",\"was\":");
        answer.bytes = Ok(text);
        answer.what = "hslColor of the wrong kind";
        if (lamp) answer.rgb = {lamp->led[0].rgbColor};
        break;
    }
    default: {
        const std::string bodies[] = {"", "{}", "[]", "{\"module\":[]}", "null"};
        const std::string &b = bodies[r.Below(std::size(bodies))];
        answer.bytes = Ok(b);
        answer.what = "200 with body \"" + b + "\"";
        break;
    }
    }
    return answer;
}

// Gives one device a made-up answer for a number of steps and records the colours it claims, for
// the checks to take into account.
void Storm::DoRawAnswer(const Action &a) {
    std::vector<const PoolDevice *> targets;
    const std::vector<std::string> plugged = Plugged();
    // One time in five unplugged devices are candidates too, so an answer can be set before its
    // device is plugged in.
    for (const PoolDevice &d : pool_)
        if (a.r[0] % 5 == 0 || std::find(plugged.begin(), plugged.end(), d.serial) != plugged.end())
            targets.push_back(&d);
    if (targets.empty()) {
        Log("raw answer: nothing is plugged");
        return;
    }
    const PoolDevice &device = *targets[(a.r[0] >> 8) % targets.size()];
    const Answer answer = MakeAnswer(device, a);
    zapisim::answerRaw(device.serial, answer.bytes, answer.count);
    // Justified and the power-on check read these claims. Without them, a window that believed the
    // answer would be blamed for a colour the lamp never had. The entry is added even when it
    // claims nothing.
    claims_.push_back({device.serial, answer.hsl, answer.rgb});
    std::erase_if(
        faults_, [&](const Fault &f) { return f.type == Fault::Raw && f.target == device.serial; });
    faults_.push_back({Fault::Raw, device.serial, static_cast<int>(step_) + a.lifetime});
    faultThisStep_ = true;
    ++stats_.faults;
    Log(device.serial + " answers " + answer.what + " (" + std::to_string(answer.count) +
        "x) for " + std::to_string(a.lifetime) + " steps");
}

} // namespace storm
