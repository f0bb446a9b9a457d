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

void ParseMove(const JsonNode *node, TZColorLedMove &move) {
    if (node->items == nullptr) return;
    for (int32_t i = 0; i < node->itemCount; ++i) {
        const JsonNode *child = node->items[i];
        // Only numbers: for any other kind the union does not hold an integer.
        if (child == nullptr || child->kind != NodeKind::Number) continue;
        std::string_view name = child->Name();
        if (name == "moving")
            move.moving = child->intValue;
        else if (name == "target")
            move.target = child->intValue;
        else if (name == "ms")
            move.ms = child->intValue;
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
        std::string_view name = child->Name();
        std::string *text = name == "logicalName"       ? &logicalName
                            : name == "advertisedValue" ? &advertisedValue
                                                        : nullptr;
        int32_t *number = name == "rgbColor"            ? &rgbColor
                          : name == "hslColor"          ? &hslColor
                          : name == "rgbColorAtPowerOn" ? &rgbColorAtPowerOn
                                                        : nullptr;
        TZColorLedMove *move = name == "rgbMove"   ? rgbMove.get()
                               : name == "hslMove" ? hslMove.get()
                                                   : nullptr;
        // A value of the wrong kind is skipped: the union holds something else then.
        if (text != nullptr) {
            if (child->kind == NodeKind::String && child->textValue != nullptr)
                *text = child->textValue;
        } else if (number != nullptr) {
            if (child->kind == NodeKind::Number) *number = child->intValue;
        } else if (move != nullptr) {
            if (child->kind != NodeKind::Struct) return -1;
            ParseMove(child, *move);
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
