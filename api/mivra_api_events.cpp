// Plug and value events: the library's callbacks queue records, and UpdateDeviceList and
// HandleEvents hand them to the application later, outside the library's own calls.
#include <cstring>
#include <memory>

#include "mivra_api.h"

namespace mivra {

std::deque<EventRecord *> *PlugEventQueue = nullptr;
std::deque<EventRecord *> *ValueEventQueue = nullptr;
TDeviceCallback DeviceArrivalCallback = nullptr;
TDeviceCallback DeviceRemovalCallback = nullptr;
TDeviceCallback DeviceChangeCallback = nullptr;
TFunctionValueCallback FunctionValueCallback = nullptr;
TLogHook LogHook = nullptr;

namespace {

const std::string kModuleSuffix = ".module";

// The module a plug event names: the device's serial plus ".module". Null when the device
// cannot be described (then nothing is queued) or the unit is not running.
TZModule *ModuleOfDevice(zapiDeviceDescriptor device, DeviceInfo &info) {
    std::string ignored;
    if (ApiGetDeviceInfo(device, info, ignored) != 0) return nullptr;
    return FindModule(info.serialNumber() + kModuleSuffix);
}

// Takes ownership only when the record is queued; the caller's pointer frees it otherwise.
void Enqueue(std::deque<EventRecord *> *queue, std::unique_ptr<EventRecord> &record) {
    if (queue == nullptr) return;
    queue->push_back(record.get());
    record.release();
}

void QueuePlugEvent(EventKind kind, zapiDeviceDescriptor device, const TDeviceCallback &slot) {
    if (slot == nullptr) return;
    auto record = std::make_unique<EventRecord>();
    record->kind = kind;
    DeviceInfo info;
    record->module = ModuleOfDevice(device, info);
    if (record->module == nullptr) return;
    if (slot != nullptr) Enqueue(PlugEventQueue, record);
}

// Removes the oldest record under the given lock pair. The queue is re-read each time
// because a callback may have drained or freed it meanwhile.
template <class Lock, class Unlock>
std::unique_ptr<EventRecord> TakeOldest(std::deque<EventRecord *> *&queue, Lock lock, Unlock unlock,
                                        std::string &ErrorMessage) {
    lock(ErrorMessage);
    std::unique_ptr<EventRecord> record;
    if (queue != nullptr && !queue->empty()) {
        record.reset(queue->front());
        queue->pop_front();
    }
    unlock(ErrorMessage);
    return record;
}

void FreeQueue(std::deque<EventRecord *> *&queue) {
    if (queue == nullptr) return;
    for (EventRecord *record : *queue)
        delete record;
    delete queue;
    queue = nullptr;
}

} // namespace

// Exceptions must not cross into the C library: a callback that fails drops its event.

extern "C" void ZAPI_CALL OnLibraryLog(const char *line) {
    try {
        if (LogHook != nullptr && line != nullptr) LogHook(std::string(line));
    } catch (...) {
    }
}

extern "C" void ZAPI_CALL OnDeviceArrival(zapiDeviceDescriptor device) {
    try {
        auto record = std::make_unique<EventRecord>();
        record->kind = EventKind::Arrival;
        DeviceInfo info;
        record->module = ModuleOfDevice(device, info);
        if (record->module == nullptr) return;
        // Keeps the module's identity current even when nobody listens for arrivals.
        record->module->FillFromDeviceInfo(info);
        if (DeviceArrivalCallback != nullptr) Enqueue(PlugEventQueue, record);
    } catch (...) {
    }
}

extern "C" void ZAPI_CALL OnDeviceRemoval(zapiDeviceDescriptor device) {
    try {
        QueuePlugEvent(EventKind::Removal, device, DeviceRemovalCallback);
    } catch (...) {
    }
}

extern "C" void ZAPI_CALL OnDeviceChange(zapiDeviceDescriptor device) {
    try {
        QueuePlugEvent(EventKind::Change, device, DeviceChangeCallback);
    } catch (...) {
    }
}

extern "C" void ZAPI_CALL OnFunctionUpdate(zapiFunctionDescriptor function, const char *value) {
    try {
        if (FunctionValueCallback == nullptr) return;
        auto record = std::make_unique<EventRecord>();
        record->function = function;
        if (value == nullptr) {
            record->kind = EventKind::UpdateNoValue;
        } else {
            record->kind = EventKind::UpdateWithValue;
            std::memcpy(record->value, value, strnlen(value, EventRecord::kMaxValue));
        }
        if (FunctionValueCallback != nullptr) Enqueue(ValueEventQueue, record);
    } catch (...) {
    }
}

void RegisterLibraryCallbacks() {
    zapiRegisterLogFunction(OnLibraryLog);
    zapiRegisterDeviceArrivalCallback(OnDeviceArrival);
    zapiRegisterDeviceRemovalCallback(OnDeviceRemoval);
    zapiRegisterDeviceChangeCallback(OnDeviceChange);
    zapiRegisterFunctionUpdateCallback(OnFunctionUpdate);
}

void RegisterDeviceArrivalCallback(TDeviceCallback procedure) {
    // A first listener hears about the modules already known, as if they had just arrived.
    if (DeviceArrivalCallback == nullptr && procedure != nullptr) {
        for (TZModule *module = FirstModule(); module != nullptr; module = module->NextModule())
            procedure(module);
    }
    DeviceArrivalCallback = procedure;
}

void RegisterDeviceRemovalCallback(TDeviceCallback procedure) {
    DeviceRemovalCallback = procedure;
    zapiRegisterDeviceRemovalCallback(procedure != nullptr ? OnDeviceRemoval : nullptr);
}

void DrainPlugEvents(std::string &ErrorMessage) {
    while (PlugEventQueue != nullptr && !PlugEventQueue->empty()) {
        std::unique_ptr<EventRecord> record = TakeOldest(PlugEventQueue, ApiLockDeviceCallback,
                                                         ApiUnlockDeviceCallback, ErrorMessage);
        if (record == nullptr) continue;
        TDeviceCallback slot = nullptr;
        switch (record->kind) {
        case EventKind::Arrival:
            slot = DeviceArrivalCallback;
            break;
        case EventKind::Removal:
            slot = DeviceRemovalCallback;
            break;
        case EventKind::Change:
            slot = DeviceChangeCallback;
            break;
        default:
            break;
        }
        // The record is out of the queue already, so the callback may re-enter and drain.
        if (slot != nullptr) slot(record->module);
    }
}

void DrainValueEvents(std::string &ErrorMessage) {
    while (ValueEventQueue != nullptr && !ValueEventQueue->empty()) {
        std::unique_ptr<EventRecord> record = TakeOldest(ValueEventQueue, ApiLockFunctionCallback,
                                                         ApiUnlockFunctionCallback, ErrorMessage);
        if (record == nullptr || FunctionValueCallback == nullptr) continue;
        DeviceDescriptor device = 0;
        std::string serial, functionId, functionName, advertised;
        if (ApiGetFunctionInfo(record->function, device, serial, functionId, functionName,
                               advertised, ErrorMessage) != 0)
            continue;
        TZModule *module = FindModule(serial);
        std::string value =
            record->kind == EventKind::UpdateWithValue ? std::string(record->value) : kInvalidText;
        TFunctionValueCallback callback = FunctionValueCallback;
        if (callback != nullptr) callback(module, functionId, functionName, value);
    }
}

void FreeEventQueues() {
    FreeQueue(PlugEventQueue);
    FreeQueue(ValueEventQueue);
}

} // namespace mivra
