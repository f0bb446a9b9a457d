// Colour LED functions of a lamp, and what makes a module a lamp. Same thread, error and
// callback rules as mivra_api.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mivra_api.h"

namespace mivra {

// A colour transition as the device reports it; only stored. kInvalidLong until received.
class TZColorLedMove {
public:
    int32_t moving = kInvalidLong;
    int32_t target = kInvalidLong;
    int32_t ms = kInvalidLong;
};

class TZColorLed;

// The device's answer to one awaited write of a TZColorLed (below). It is filled in once the
// answer has been read: inside the next request to the same lamp, or AwaitAnswer. While the
// write is under way it stays where it is (it is neither copied nor moved); one destroyed
// while waiting waits first. Answers go before their unit ends.
class TZWriteAnswer {
public:
    TZWriteAnswer() = default;
    ~TZWriteAnswer();
    TZWriteAnswer(const TZWriteAnswer &) = delete;
    TZWriteAnswer &operator=(const TZWriteAnswer &) = delete;

    bool Answered() const { return device_ == nullptr; }
    // 0 once the device took the value. Else why not: the code and message of a send or a
    // read that failed (the access library's, or the library's own), or kDeviceRefused.
    ResultCode Result = 0;
    std::string Message;

private:
    friend class TZColorLed;
    friend ResultCode AwaitAnswer(TZWriteAnswer &answer);
    static void Done(TZDevice *device, void *context, ResultCode result,
                     const std::string &response, const std::string &message);
    TZDevice *device_ = nullptr; // while the answer is awaited
};

// Waits until the answer is in (events are pumped meanwhile, so callbacks may run) and
// returns its Result. At once for an answer already in.
ResultCode AwaitAnswer(TZWriteAnswer &answer);

// One colour LED of a lamp. Attributes hold kInvalidText or kInvalidInt until loaded.
class TZColorLed : public TZFunction {
public:
    explicit TZColorLed(const std::string &name);

    std::string logicalName = kInvalidText;
    std::string advertisedValue = kInvalidText;
    int32_t rgbColor = kInvalidInt; // the device's RGB integer, unchanged
    int32_t hslColor = kInvalidInt; // packed HSL: hue << 16 | saturation << 8 | luminance
    std::unique_ptr<TZColorLedMove> rgbMove = std::make_unique<TZColorLedMove>();
    std::unique_ptr<TZColorLedMove> hslMove = std::make_unique<TZColorLedMove>();
    int32_t rgbColorAtPowerOn = kInvalidInt;

    // As TZFunction's; a move member that is not a struct also gives -1, the members
    // before it applied and those after it not looked at.
    ResultCode ParseAttributes(const JsonNode *node) override;

    // The current colour, loaded when the cache has expired; kInvalidInt when that load
    // fails (reported, see TZFunction), the stored attribute unchanged.
    int32_t GetRgbColor();
    int32_t GetHslColor();
    // Sends the colour as "0x" and at least six upper-case hex digits, as WriteAttribute.
    ResultCode SetHslColor(int32_t value);
    ResultCode SetRgbColorAtPowerOn(int32_t value);

    // Awaited writes, for callers that must know whether the lamp took the value: sent as
    // the writes above (the previous request's answer on the lamp read first), the device's
    // answer going to `answer`; writes to different lamps are under way together. A send that
    // fails reports (see TZFunction) and is its own answer. A refusing answer is returned in
    // the answer only: it comes inside other calls, where nothing may raise. Unlike the
    // writes above, a sent one makes the next read of the LED load its attributes again.
    ResultCode SetHslColor(int32_t value, TZWriteAnswer &answer);
    // The current colour as RGB (0xRRGGBB), where the lamp takes it; rgbColor is
    // "0x" and six hex digits.
    ResultCode SetRgbColor(int32_t value, TZWriteAnswer &answer);
    ResultCode SetRgbColorAtPowerOn(int32_t value, TZWriteAnswer &answer);

private:
    ResultCode WriteAwaited(const std::string &attribute, int32_t value, TZWriteAnswer &answer);
};

// The one LED proxy of that name (compared without regard to case), e.g. "SERIAL.colorLed1",
// made on first use; nullptr only while no ColorLedUnit runs. Talks to no device.
TZColorLed *FindColorLed(const std::string &name);

// A lamp (of the Mivra-Color model) is a module whose serial begins with kLampSerialPrefix,
// case and all; it carries two colour LEDs, its functions colorLed1 and colorLed2.
inline constexpr std::string_view kLampSerialPrefix = "ZHUELMP1";
constexpr int kLampLedCount = 2;
// True for a lamp's serial; a shorter one, or kInvalidText, never is.
bool IsLampSerial(std::string_view serial);
// The name FindColorLed knows LED 1 or 2 of the lamp with that serial by: serial + ".colorLed1"
// or ".colorLed2" (any other number names LED 1). Talks to no device.
std::string LampLedName(const std::string &serial, int led);
// The LED of a lamp that a function id names: 1 for "colorLed1", 2 for "colorLed2", else 0.
int LampLedOfFunction(std::string_view functionId);

// The unit. Start: creates the LED cache and the two shared move records. End: frees them,
// and with them every LED proxy. Starts after the MivraApiUnit and ends before it.
class ColorLedUnit {
public:
    ColorLedUnit();
    ~ColorLedUnit();
    ColorLedUnit(const ColorLedUnit &) = delete;
    ColorLedUnit &operator=(const ColorLedUnit &) = delete;

    struct State; // what the unit owns; see the library's inside

private:
    std::unique_ptr<State> state_;
};

} // namespace mivra
