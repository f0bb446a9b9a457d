// Colour LED functions of a lamp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mivra_api.h"

namespace mivra {

// A colour transition as the device reports it; only stored.
class TZColorLedMove {
public:
    int32_t moving = kInvalidLong;
    int32_t target = kInvalidLong;
    int32_t ms = kInvalidLong;
};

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

    ResultCode ParseAttributes(const JsonNode *node) override;

    int32_t GetRgbColor();
    int32_t GetHslColor();
    ResultCode SetHslColor(int32_t value);
    ResultCode SetRgbColorAtPowerOn(int32_t value);
};

extern SortedCache<TZColorLed> *ColorLedCache;
// The unit's shared invalid move values; nothing reads them.
extern TZColorLedMove *RgbMoveInvalid;
extern TZColorLedMove *HslMoveInvalid;

TZColorLed *FindColorLed(const std::string &name);
void FreeColorLedCache();

// Start: creates the cache and the two shared move records. End: frees them. Must end
// before the MivraApiUnit it was started after.
class ColorLedUnit {
public:
    ColorLedUnit();
    ~ColorLedUnit();
    ColorLedUnit(const ColorLedUnit &) = delete;
    ColorLedUnit &operator=(const ColorLedUnit &) = delete;
};

} // namespace mivra
