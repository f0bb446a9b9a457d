// Colour LED functions of a lamp: one TZColorLed per name for the whole run.
#include "mivra_colorled.h"

#include "mivra_internal.h"

namespace mivra {

namespace {

ColorLedUnit::State *runningUnit = nullptr;

// The function ids of a lamp's LEDs, LED 1 first.
constexpr std::string_view kLampLedIds[kLampLedCount] = {"colorLed1", "colorLed2"};

// "0x" and at least six upper-case hex digits; a value that needs more keeps them all.
std::string HexValue(int32_t value) {
    return "0x" + HexText(static_cast<uint32_t>(value), 6);
}

const AttributeSlot<TZColorLedMove> kMoveSlots[] = {
    NumberSlot("moving", &TZColorLedMove::moving, kInvalidLong),
    NumberSlot("target", &TZColorLedMove::target, kInvalidLong),
    NumberSlot("ms", &TZColorLedMove::ms, kInvalidLong),
};

// A move member that is not a struct ends the walk: the members before it stay applied,
// those after it are not looked at.
template <std::unique_ptr<TZColorLedMove> TZColorLed::*Move>
bool TakeMove(TZColorLed &led, const JsonNode *member) {
    if (member->kind != NodeKind::Struct) return false;
    ParseAttributeTable(member, *(led.*Move), kMoveSlots);
    return true;
}

AttributeSlot<TZColorLed> MoveSlot(std::string_view key,
                                   bool (*take)(TZColorLed &, const JsonNode *)) {
    return {key, nullptr, nullptr, kInvalidInt, take};
}

const AttributeSlot<TZColorLed> kLedSlots[] = {
    TextSlot("logicalName", &TZColorLed::logicalName),
    TextSlot("advertisedValue", &TZColorLed::advertisedValue),
    NumberSlot("rgbColor", &TZColorLed::rgbColor),
    NumberSlot("hslColor", &TZColorLed::hslColor),
    MoveSlot("rgbMove", TakeMove<&TZColorLed::rgbMove>),
    MoveSlot("hslMove", TakeMove<&TZColorLed::hslMove>),
    NumberSlot("rgbColorAtPowerOn", &TZColorLed::rgbColorAtPowerOn),
};

} // namespace

TZColorLed::TZColorLed(const std::string &name) : TZFunction("ColorLed", name) {}

ResultCode TZColorLed::ParseAttributes(const JsonNode *node) {
    return ParseAttributeTable(node, *this, kLedSlots);
}

int32_t TZColorLed::GetRgbColor() {
    if (ApiTickCount() < CacheExpiration) return rgbColor;
    if (IsError(LoadAttributes(kAttributeValidityMs))) return kInvalidInt;
    return rgbColor;
}

int32_t TZColorLed::GetHslColor() {
    if (ApiTickCount() < CacheExpiration) return hslColor;
    if (IsError(LoadAttributes(kAttributeValidityMs))) return kInvalidInt;
    return hslColor;
}

ResultCode TZColorLed::SetHslColor(int32_t value) {
    return WriteAttribute("hslColor", HexValue(value));
}

ResultCode TZColorLed::SetRgbColorAtPowerOn(int32_t value) {
    return WriteAttribute("rgbColorAtPowerOn", HexValue(value));
}

ResultCode TZColorLed::SetHslColor(int32_t value, TZWriteAnswer &answer) {
    return WriteAwaited("hslColor", value, answer);
}

ResultCode TZColorLed::SetRgbColor(int32_t value, TZWriteAnswer &answer) {
    return WriteAwaited("rgbColor", value, answer);
}

ResultCode TZColorLed::SetRgbColorAtPowerOn(int32_t value, TZWriteAnswer &answer) {
    return WriteAwaited("rgbColorAtPowerOn", value, answer);
}

ResultCode TZColorLed::WriteAwaited(const std::string &attribute, int32_t value,
                                    TZWriteAnswer &answer) {
    AwaitAnswer(answer); // a record still in use takes its first answer first
    answer.Result = 0;
    answer.Message.clear();
    std::string message, request;
    ResultCode result = ComposeSetRequest(attribute, HexValue(value), request, message);
    TZDevice *device = nullptr;
    if (!IsError(result)) result = ResolveDevice(device, message);
    if (!IsError(result)) {
        answer.device_ = device;
        result = HttpRequestAsync(device, request, &TZWriteAnswer::Done, &answer, message);
        if (IsError(result)) answer.device_ = nullptr;
    }
    if (IsError(result)) {
        answer.Result = result;
        answer.Message = message;
        ReportError(result, message);
        return result;
    }
    // Whoever reads the LED next learns what the lamp made of it, not what it had before.
    CacheExpiration = 0;
    return result;
}

TZWriteAnswer::~TZWriteAnswer() {
    AwaitAnswer(*this);
}

void TZWriteAnswer::Done(TZDevice *, void *context, ResultCode result, const std::string &response,
                         const std::string &message) {
    auto *answer = static_cast<TZWriteAnswer *>(context);
    answer->device_ = nullptr;
    if (IsError(result)) {
        answer->Result = result;
        answer->Message = message;
        return;
    }
    answer->Result = AnswerOutcome(response, answer->Message);
}

ResultCode AwaitAnswer(TZWriteAnswer &answer) {
    while (TZDevice *device = answer.device_) {
        if (!(device->Flags & RequestPending)) {
            // Ours ends before another request can start, so this never happens; should the
            // channel say otherwise, the write has no answer rather than a wait without end.
            answer.device_ = nullptr;
            answer.Result = kUnexpectedJson;
            answer.Message = kUnexpectedJsonText + "the write ended without an answer";
            break;
        }
        CompletePendingRequest(device, true);
    }
    return answer.Result;
}

TZColorLed *FindColorLed(const std::string &name) {
    // Only before the unit starts or after it ends; there is no LED then.
    if (runningUnit == nullptr) return nullptr;
    return runningUnit->ColorLedCache.FindOrCreate(
        name, [](const std::string &n) { return std::make_unique<TZColorLed>(n); });
}

bool IsLampSerial(std::string_view serial) {
    return serial.starts_with(kLampSerialPrefix);
}

std::string LampLedName(const std::string &serial, int led) {
    return MakeHardwareId(serial, kLampLedIds[led == 2 ? 1 : 0]);
}

int LampLedOfFunction(std::string_view functionId) {
    for (int led = 1; led <= kLampLedCount; ++led)
        if (functionId == kLampLedIds[led - 1]) return led;
    return 0;
}

void FreeColorLedCache() {
    if (runningUnit != nullptr) runningUnit->ColorLedCache.Clear();
}

ColorLedUnit::State *RunningColorLedUnit() {
    return runningUnit;
}

// The members are made in the documented order: the cache, then the two move records.
ColorLedUnit::ColorLedUnit() : state_(std::make_unique<State>()) {
    runningUnit = state_.get();
}

ColorLedUnit::~ColorLedUnit() {
    FreeColorLedCache();
    runningUnit = nullptr;
}

} // namespace mivra
