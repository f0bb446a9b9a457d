// Colour LED functions of a lamp: one TZColorLed per name for the whole run.
#include "mivra_colorled.h"

#include <cstdio>

namespace mivra {

SortedCache<TZColorLed> *ColorLedCache = nullptr;
TZColorLedMove *RgbMoveInvalid = nullptr;
TZColorLedMove *HslMoveInvalid = nullptr;

namespace {

constexpr int32_t kValidityMs = 5;

// "0x" and at least six upper-case hex digits; a value that needs more keeps them all.
std::string HexValue(int32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%06X", static_cast<unsigned>(value));
    return digits;
}

// One attribute of the LED's JSON description: exactly one of the three fields is set.
struct LedKey {
    std::string_view key;
    std::string TZColorLed::*text;
    int32_t TZColorLed::*number;
    std::unique_ptr<TZColorLedMove> TZColorLed::*move;
};

const LedKey kLedKeys[] = {
    {"logicalName", &TZColorLed::logicalName, nullptr, nullptr},
    {"advertisedValue", &TZColorLed::advertisedValue, nullptr, nullptr},
    {"rgbColor", nullptr, &TZColorLed::rgbColor, nullptr},
    {"hslColor", nullptr, &TZColorLed::hslColor, nullptr},
    {"rgbMove", nullptr, nullptr, &TZColorLed::rgbMove},
    {"hslMove", nullptr, nullptr, &TZColorLed::hslMove},
    {"rgbColorAtPowerOn", nullptr, &TZColorLed::rgbColorAtPowerOn, nullptr},
};

void ParseMove(const JsonNode *node, TZColorLedMove &move) {
    if (node->items == nullptr) return;
    for (int32_t i = 0; i < node->itemCount; ++i) {
        const JsonNode *child = node->items[i];
        if (child == nullptr) continue;
        const std::string_view name = child->Name();
        if (name == "moving")
            TakeNumber(child, move.moving, kInvalidLong);
        else if (name == "target")
            TakeNumber(child, move.target, kInvalidLong);
        else if (name == "ms")
            TakeNumber(child, move.ms, kInvalidLong);
    }
}

} // namespace

TZColorLed::TZColorLed(const std::string &name) : TZFunction("ColorLed", name) {}

ResultCode TZColorLed::ParseAttributes(const JsonNode *node) {
    if (node == nullptr || node->kind != NodeKind::Struct) return -1;
    if (node->items == nullptr) return 0;
    for (int32_t i = 0; i < node->itemCount; ++i) {
        const JsonNode *child = node->items[i];
        if (child == nullptr) continue;
        for (const LedKey &key : kLedKeys) {
            if (child->Name() != key.key) continue;
            if (key.text != nullptr) {
                TakeText(child, this->*key.text);
            } else if (key.number != nullptr) {
                TakeNumber(child, this->*key.number);
            } else {
                // The members before it stay applied; those after it are not looked at.
                if (child->kind != NodeKind::Struct) return -1;
                ParseMove(child, *(this->*key.move));
            }
            break;
        }
    }
    return 0;
}

int32_t TZColorLed::GetRgbColor() {
    if (ApiTickCount() < CacheExpiration) return rgbColor;
    if (IsError(LoadAttributes(kValidityMs))) return kInvalidInt;
    return rgbColor;
}

int32_t TZColorLed::GetHslColor() {
    if (ApiTickCount() < CacheExpiration) return hslColor;
    if (IsError(LoadAttributes(kValidityMs))) return kInvalidInt;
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
    if (ColorLedCache == nullptr) return nullptr;
    return ColorLedCache->FindOrCreate(
        name, [](const std::string &n) { return std::make_unique<TZColorLed>(n); });
}

void FreeColorLedCache() {
    if (ColorLedCache == nullptr) return;
    ColorLedCache->Clear();
    delete ColorLedCache;
    ColorLedCache = nullptr;
}

ColorLedUnit::ColorLedUnit() {
    ColorLedCache = new SortedCache<TZColorLed>();
    RgbMoveInvalid = new TZColorLedMove();
    HslMoveInvalid = new TZColorLedMove();
}

ColorLedUnit::~ColorLedUnit() {
    FreeColorLedCache();
    delete RgbMoveInvalid;
    RgbMoveInvalid = nullptr;
    delete HslMoveInvalid;
    HslMoveInvalid = nullptr;
}

} // namespace mivra
