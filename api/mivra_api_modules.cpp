// Module functions: one TZModule per name for the whole run, and the walk over the
// modules the library knows.
#include "mivra_api.h"

namespace mivra {

SortedCache<TZModule> *ModuleCache = nullptr;

namespace {

constexpr int32_t kValidityMs = 5;

// One attribute of the module's JSON description: exactly one of the two fields is set.
struct ModuleKey {
    std::string_view key;
    std::string TZModule::*text;
    int32_t TZModule::*number;
};

const ModuleKey kModuleKeys[] = {
    {"productName", &TZModule::productName, nullptr},
    {"serialNumber", &TZModule::serialNumber, nullptr},
    {"logicalName", &TZModule::logicalName, nullptr},
    {"productId", nullptr, &TZModule::productId},
    {"productRelease", nullptr, &TZModule::productRelease},
    {"firmwareRelease", &TZModule::firmwareRelease, nullptr},
    {"persistentSettings", nullptr, &TZModule::persistentSettings},
    {"luminosity", nullptr, &TZModule::luminosity},
    {"beacon", nullptr, &TZModule::beacon},
    {"upTime", nullptr, &TZModule::upTime},
    {"usbCurrent", nullptr, &TZModule::usbCurrent},
    {"realmHTTP", &TZModule::realmHTTP, nullptr},
    {"adminPassword", &TZModule::adminPassword, nullptr},
    {"userPassword", &TZModule::userPassword, nullptr},
    {"rebootCountdown", nullptr, &TZModule::rebootCountdown},
    {"usbBandwidth", nullptr, &TZModule::usbBandwidth},
};

} // namespace

TZModule::TZModule(const std::string &name) : TZFunction("Module", name) {}

ResultCode TZModule::ParseAttributes(const JsonNode *node) {
    if (node == nullptr || node->kind != NodeKind::Struct) return -1;
    if (node->items == nullptr) return 0;
    for (int32_t i = 0; i < node->itemCount; ++i) {
        const JsonNode *child = node->items[i];
        if (child == nullptr) continue;
        for (const ModuleKey &key : kModuleKeys) {
            if (child->Name() != key.key) continue;
            if (key.text != nullptr)
                TakeText(child, this->*key.text);
            else
                TakeNumber(child, this->*key.number);
            break;
        }
    }
    return 0;
}

std::string TZModule::GetSerialNumber() {
    // Once the product id is known (from an arrival or a load) the serial is too.
    if (productId == kInvalidInt && IsError(LoadAttributes(kValidityMs))) return kInvalidText;
    return serialNumber;
}

std::string TZModule::GetLogicalName() {
    if (ApiTickCount() < CacheExpiration) return logicalName;
    if (IsError(LoadAttributes(kValidityMs))) return kInvalidText;
    return logicalName;
}

ResultCode TZModule::SavePersistentSettings() {
    return WriteAttribute("persistentSettings", "1");
}

void TZModule::FillFromDeviceInfo(const DeviceInfo &info) {
    serialNumber = info.serialNumber();
    productName = info.productName();
    productId = info.productId();
}

TZModule *TZModule::NextModule() {
    std::string hardwareId;
    if (IsError(NextOfClass(hardwareId)) || hardwareId.empty()) return nullptr;
    return FindModule(hardwareId);
}

TZModule *FindModule(const std::string &name) {
    // Only before the unit starts or after it ends; callers treat it as "no module".
    if (ModuleCache == nullptr) return nullptr;
    return ModuleCache->FindOrCreate(
        name, [](const std::string &n) { return std::make_unique<TZModule>(n); });
}

TZModule *FirstModule() {
    std::string ignored;
    FunctionDescriptor first = 0;
    int32_t needed = 0;
    if (IsError(ApiGetFunctionsByClass("Module", 0, &first, sizeof first, needed, ignored)))
        return nullptr;
    // Fewer bytes than one descriptor means none was written.
    if (needed < static_cast<int32_t>(sizeof first)) return nullptr;
    DeviceDescriptor device = 0;
    std::string serial, functionId, functionName, value;
    if (IsError(
            ApiGetFunctionInfo(first, device, serial, functionId, functionName, value, ignored)))
        return nullptr;
    return FindModule(serial + "." + functionId);
}

void FreeModuleCache() {
    if (ModuleCache == nullptr) return;
    ModuleCache->Clear();
    delete ModuleCache;
    ModuleCache = nullptr;
}

} // namespace mivra
