// Module functions: one TZModule per name for the whole run, and the walk over the
// modules the library knows.
#include <algorithm>

#include "mivra_internal.h"

namespace mivra {

namespace {

// Far more than a USB bus holds (127 devices); a longer list is the library gone wrong.
constexpr size_t kMaxModules = 1024;

const std::string kModuleClass = "Module";

using Slot = AttributeSlot<TZModule>;

const Slot kModuleSlots[] = {
    TextSlot("productName", &TZModule::productName),
    TextSlot("serialNumber", &TZModule::serialNumber),
    TextSlot("logicalName", &TZModule::logicalName),
    NumberSlot("productId", &TZModule::productId),
    NumberSlot("productRelease", &TZModule::productRelease),
    TextSlot("firmwareRelease", &TZModule::firmwareRelease),
    NumberSlot("persistentSettings", &TZModule::persistentSettings),
    NumberSlot("luminosity", &TZModule::luminosity),
    NumberSlot("beacon", &TZModule::beacon),
    NumberSlot("upTime", &TZModule::upTime),
    NumberSlot("usbCurrent", &TZModule::usbCurrent),
    TextSlot("realmHTTP", &TZModule::realmHTTP),
    TextSlot("adminPassword", &TZModule::adminPassword),
    TextSlot("userPassword", &TZModule::userPassword),
    NumberSlot("rebootCountdown", &TZModule::rebootCountdown, kInvalidLong),
    NumberSlot("usbBandwidth", &TZModule::usbBandwidth),
};

} // namespace

TZModule::TZModule(const std::string &name) : TZFunction(kModuleClass, name) {}

ResultCode TZModule::ParseAttributes(const JsonNode *node) {
    return ParseAttributeTable(node, *this, kModuleSlots);
}

std::string TZModule::GetSerialNumber() {
    // Once the product id is known (from an arrival or a load) the serial is too.
    if (productId == kInvalidInt && IsError(LoadAttributes(kAttributeValidityMs)))
        return kInvalidText;
    return serialNumber;
}

std::string TZModule::GetLogicalName() {
    if (ApiTickCount() < CacheExpiration) return logicalName;
    if (IsError(LoadAttributes(kAttributeValidityMs))) return kInvalidText;
    return logicalName;
}

ResultCode TZModule::SavePersistentSettings() {
    std::string message, request, response;
    ResultCode result = ComposeSetRequest("persistentSettings", "1", request, message);
    TZDevice *device = nullptr;
    if (result >= 0) result = ResolveDevice(device, message);
    // No second try after a failure: the device may have saved already.
    if (result >= 0) result = HttpRequest(device, request, response, message);
    if (result >= 0) result = AnswerOutcome(response, message);
    if (result < 0) {
        ReportError(result, message);
        return result;
    }
    return 0;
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
    MivraApiUnit::State *unit = RunningApiUnit();
    if (unit == nullptr) return nullptr;
    return unit->ModuleCache.FindOrCreate(
        name, [](const std::string &n) { return std::make_unique<TZModule>(n); });
}

namespace {

// The hardware id of the first module in the library's order; empty when there is none.
ResultCode FirstModuleId(std::string &hardwareId, std::string &ErrorMessage) {
    hardwareId.clear();
    FunctionDescriptor first = 0;
    int32_t needed = 0;
    ResultCode result =
        ApiGetFunctionsByClass(kModuleClass, 0, &first, sizeof first, needed, ErrorMessage);
    if (IsError(result)) return result;
    // Fewer bytes than one descriptor means none was written.
    if (needed < static_cast<int32_t>(sizeof first)) return 0;
    DeviceDescriptor device = 0;
    std::string serial, functionId, functionName, value;
    result =
        ApiGetFunctionInfo(first, device, serial, functionId, functionName, value, ErrorMessage);
    if (IsError(result)) return result;
    hardwareId = MakeHardwareId(serial, functionId);
    return 0;
}

} // namespace

TZModule *FirstModule() {
    std::string hardwareId, ignored;
    if (IsError(FirstModuleId(hardwareId, ignored)) || hardwareId.empty()) return nullptr;
    return FindModule(hardwareId);
}

ResultCode ListModules(std::vector<TZModule *> &modules, std::string &ErrorMessage) {
    modules.clear();
    std::string hardwareId;
    ResultCode result = FirstModuleId(hardwareId, ErrorMessage);
    if (IsError(result)) return result;
    while (!hardwareId.empty()) {
        TZModule *module = FindModule(hardwareId);
        if (module == nullptr) return 0;
        // A library that names a module twice would keep a walk going forever.
        if (std::find(modules.begin(), modules.end(), module) != modules.end()) {
            ErrorMessage = "the access library lists module " + hardwareId + " twice";
            return kModuleListedTwice;
        }
        if (modules.size() >= kMaxModules) {
            ErrorMessage =
                "the access library lists more than " + std::to_string(kMaxModules) + " modules";
            return kTooManyModules;
        }
        modules.push_back(module);
        result = module->NextOfClass(hardwareId);
        if (IsError(result)) {
            ErrorMessage = module->LastErrorMessage;
            return result;
        }
    }
    return 0;
}

void FreeModuleCache() {
    if (MivraApiUnit::State *unit = RunningApiUnit()) unit->ModuleCache.Clear();
}

} // namespace mivra
