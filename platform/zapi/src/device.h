// A simulated device: its kind's functions, the lamp's colour rule, its settings and what it
// keeps across power cycles. What it answers to requests is answers.cpp's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zapi_sim.h"

namespace zapisim::detail {

// ---- The lamp's integer colour rule (0xRRGGBB) ----
int32_t LampHslToRgb(int32_t hsl);
// An integer inverse: an HSL whose LampHslToRgb is `rgb` when one exists near the direct
// inverse, else the nearest found.
int32_t LampRgbToHsl(int32_t rgb);

// ---- Kinds ----
struct FunctionDef {
    const char *id;
    const char *cls;
};
const std::vector<FunctionDef> &FunctionsOf(DeviceKind kind);
const char *KindName(DeviceKind kind);
const char *ProductName(DeviceKind kind);
uint16_t ProductId(DeviceKind kind);

constexpr uint16_t kVendorId = 0xF055;
constexpr uint16_t kProductRelease = 1;
constexpr const char *kFirmware = "54000-sim";

struct Move {
    int32_t moving = 0;
    int32_t target = 0;
    int32_t ms = 0;
};

struct SimLed {
    int32_t hsl = 0;
    int32_t rgb = 0;
    int32_t powerOn = 0;
    int32_t savedPowerOn = 0;
    Move rgbMove, hslMove;
};

// A lamp's LEDs' current colours, packed HSL, LED 1 first.
using LitColours = std::array<int32_t, 2>;

// What persistentSettings=1 keeps, in the device and in the state file.
struct SavedSettings {
    std::vector<std::string> names; // per function, as SimDevice::names
    int32_t luminosity = 50;
    int32_t powerOn[2] = {0, 0}; // lamps only
};

// A simulated device. Lives from setBus/plug until reset, plugged or not.
struct SimDevice {
    DeviceKind kind = DeviceKind::Lamp;
    std::string serial;
    std::string hub; // where it is (or was last) plugged
    bool plugged = false;
    bool vanished = false; // gone from the wire, its removal still queued
    // Logical names per function (index as in FunctionsOf; 0 is the module = device name).
    std::vector<std::string> names, savedNames;
    int32_t luminosity = 50, savedLuminosity = 50;
    int32_t beacon = 0;
    int32_t persistentSettings = 0; // 0 loaded, 1 saved, 2 modified
    uint64_t bootTick = 0;
    SimLed led[2];
    int32_t temperature = 21;
    int saveCount = 0;
    // Lamps: the colours it still shows from an earlier program, taken by the boot of its
    // first arrival instead of the power-on colours; none once it has arrived.
    std::optional<LitColours> resume;

    void Boot(uint64_t now); // power on: restore saved settings
    void Save();
    SavedSettings Saved() const;
    void Restore(const SavedSettings &saved); // what the state file kept, before a boot
};

// The value a function advertises (zapiGetFunctionInfo, value callbacks): a colour LED's
// RRGGBB, a temperature; "" for the module.
std::string AdvertisedValue(const SimDevice &device, size_t function);

} // namespace zapisim::detail
