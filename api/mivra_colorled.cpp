// Colour LED functions of a lamp: one TZColorLed per name for the whole run.
#include "mivra_colorled.h"

#include "mivra_internal.h"

namespace mivra {

namespace {

ColorLedUnit::State *runningUnit = nullptr;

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
    return MakeHardwareId(serial, led == 2 ? "colorLed2" : "colorLed1");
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
