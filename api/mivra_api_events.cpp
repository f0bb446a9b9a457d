// Plug and value events: the library's callbacks queue records, and UpdateDeviceList and
// HandleEvents hand them to the application later, outside the library's own calls.
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_set>

#include "mivra_internal.h"

namespace mivra {

TDeviceCallback DeviceArrivalCallback = nullptr;
TDeviceCallback DeviceRemovalCallback = nullptr;
TDeviceCallback DeviceChangeCallback = nullptr;
TFunctionValueCallback FunctionValueCallback = nullptr;
TLogHook LogHook = nullptr;

namespace {

// The module a plug event names: the device's module function. Null when the device
// cannot be described (then nothing is queued) or the unit is not running.
TZModule *ModuleOfDevice(zapiDeviceDescriptor device, DeviceInfo &info) {
    std::string ignored;
    if (ApiGetDeviceInfo(device, info, ignored) != 0) return nullptr;
    return FindModule(MakeHardwareId(info.serialNumber(), kModuleFunctionId));
}

// The running unit's queues; nullptr while no unit runs.
EventQueue *PlugEvents() {
    MivraApiUnit::State *unit = RunningApiUnit();
    return unit != nullptr ? &unit->PlugEventQueue : nullptr;
}

EventQueue *ValueEvents() {
    MivraApiUnit::State *unit = RunningApiUnit();
    return unit != nullptr ? &unit->ValueEventQueue : nullptr;
}

// Dropped when no unit runs.
void Enqueue(EventQueue *queue, std::unique_ptr<EventRecord> record) {
    if (queue != nullptr) queue->push_back(std::move(record));
}

// Names the record's device by its module, or keeps the descriptor to try again later.
void Describe(EventRecord &record, zapiDeviceDescriptor device) {
    DeviceInfo info;
    record.module = ModuleOfDevice(device, info);
    record.device = record.module == nullptr ? device : 0;
    // Keeps the module's identity current even when nobody listens for arrivals.
    if (record.module != nullptr && record.kind == EventKind::Arrival)
        record.module->FillFromDeviceInfo(info);
}

// A device the library cannot describe now is still an event: it is queued without a module
// and described again when it is handed over, so that a passing failure loses nothing.
std::unique_ptr<EventRecord> PlugRecord(EventKind kind, zapiDeviceDescriptor device) {
    auto record = std::make_unique<EventRecord>();
    record->kind = kind;
    Describe(*record, device);
    return record;
}

void QueuePlugEvent(EventKind kind, zapiDeviceDescriptor device, const TDeviceCallback &slot) {
    if (slot == nullptr) return;
    auto record = PlugRecord(kind, device);
    if (slot != nullptr) Enqueue(PlugEvents(), std::move(record));
}

std::unordered_set<const TZModule *> *ToldByTheWalk() {
    MivraApiUnit::State *unit = RunningApiUnit();
    return unit != nullptr ? &unit->ToldByTheWalk : nullptr;
}

// A device gone, or one that may have gone unheard: its next arrival is news again.
void ForgetTold(const TZModule *module) {
    std::unordered_set<const TZModule *> *told = ToldByTheWalk();
    if (told == nullptr) return;
    if (module != nullptr)
        told->erase(module);
    else
        told->clear();
}

// True, once, for the arrival of a module the walk told while the device stayed plugged.
bool ToldAlready(const TZModule *module) {
    std::unordered_set<const TZModule *> *told = ToldByTheWalk();
    return module != nullptr && told != nullptr && told->erase(module) != 0;
}

// The library's registrations, so that one it refused can be tried again.
enum class Registration { Log, Arrival, Removal, Change, FunctionUpdate };
constexpr Registration kRegistrations[] = {Registration::Log, Registration::Arrival,
                                           Registration::Removal, Registration::Change,
                                           Registration::FunctionUpdate};
bool Refused[std::size(kRegistrations)] = {};
// What the library should call on removals: nothing while the application has no listener.
zapiDeviceCallback WantedRemoval = OnDeviceRemoval;

bool &RefusedFlag(Registration registration) {
    return Refused[static_cast<size_t>(registration)];
}

// The library tells this library of every removal: without that, an arrival cannot be
// known as one told already.
bool HearingRemovals() {
    return WantedRemoval != nullptr && !RefusedFlag(Registration::Removal);
}

// True when the library took it.
bool Register(Registration registration) {
    int32_t result = 0;
    switch (registration) {
    case Registration::Log:
        result = zapiRegisterLogFunction(OnLibraryLog);
        break;
    case Registration::Arrival:
        result = zapiRegisterDeviceArrivalCallback(OnDeviceArrival);
        break;
    case Registration::Removal:
        result = zapiRegisterDeviceRemovalCallback(WantedRemoval);
        break;
    case Registration::Change:
        result = zapiRegisterDeviceChangeCallback(OnDeviceChange);
        break;
    case Registration::FunctionUpdate:
        result = zapiRegisterFunctionUpdateCallback(OnFunctionUpdate);
        break;
    }
    RefusedFlag(registration) = IsError(result);
    if (!HearingRemovals()) ForgetTold(nullptr);
    return !RefusedFlag(registration);
}

// Events the library could not deliver while a registration was refused are lost; a record
// without a module tells the listener to look again.
void QueueMissedEvents(EventKind kind, TDeviceCallback slot) {
    if (slot == nullptr) return;
    auto record = std::make_unique<EventRecord>();
    record->kind = kind;
    Enqueue(PlugEvents(), std::move(record));
}

// Removes the oldest record under the given lock pair. The queue is looked up each time
// because a callback may have drained it, or ended the unit, meanwhile.
template <class Lock, class Unlock>
std::unique_ptr<EventRecord> TakeOldest(EventQueue *(*queueOf)(), Lock lock, Unlock unlock,
                                        std::string &ErrorMessage) {
    lock(ErrorMessage);
    std::unique_ptr<EventRecord> record;
    EventQueue *queue = queueOf();
    if (queue != nullptr && !queue->empty()) {
        record = std::move(queue->front());
        queue->pop_front();
    }
    unlock(ErrorMessage);
    return record;
}

bool HasEvents(EventQueue *queue) {
    return queue != nullptr && !queue->empty();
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
        auto record = PlugRecord(EventKind::Arrival, device);
        if (ToldAlready(record->module)) return;
        if (DeviceArrivalCallback != nullptr) Enqueue(PlugEvents(), std::move(record));
    } catch (...) {
    }
}

extern "C" void ZAPI_CALL OnDeviceRemoval(zapiDeviceDescriptor device) {
    try {
        if (DeviceRemovalCallback == nullptr) {
            // Not described when nobody listens: any device may be the one that went.
            ForgetTold(nullptr);
            return;
        }
        auto record = PlugRecord(EventKind::Removal, device);
        ForgetTold(record->module);
        if (DeviceRemovalCallback != nullptr) Enqueue(PlugEvents(), std::move(record));
    } catch (...) {
        ForgetTold(nullptr);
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
        if (FunctionValueCallback != nullptr) Enqueue(ValueEvents(), std::move(record));
    } catch (...) {
    }
}

void RegisterLibraryCallbacks() {
    WantedRemoval = OnDeviceRemoval;
    for (Registration registration : kRegistrations)
        Register(registration);
}

void RetryLibraryCallbacks() {
    for (Registration registration : kRegistrations) {
        if (!RefusedFlag(registration) || !Register(registration)) continue;
        if (registration == Registration::Arrival)
            QueueMissedEvents(EventKind::Arrival, DeviceArrivalCallback);
        else if (registration == Registration::Removal)
            QueueMissedEvents(EventKind::Removal, DeviceRemovalCallback);
    }
}

void ForgetRefusedRegistrations() {
    for (bool &refused : Refused)
        refused = false;
    WantedRemoval = OnDeviceRemoval;
}

void RegisterDeviceArrivalCallback(TDeviceCallback procedure) {
    // A first listener hears about the modules already known, as if they had just arrived.
    if (DeviceArrivalCallback == nullptr && procedure != nullptr) {
        for (TZModule *module = FirstModule(); module != nullptr; module = module->NextModule()) {
            if (HearingRemovals())
                if (std::unordered_set<const TZModule *> *told = ToldByTheWalk())
                    told->insert(module);
            procedure(module);
        }
    }
    DeviceArrivalCallback = procedure;
}

void RegisterDeviceRemovalCallback(TDeviceCallback procedure) {
    DeviceRemovalCallback = procedure;
    WantedRemoval = procedure != nullptr ? OnDeviceRemoval : nullptr;
    Register(Registration::Removal);
}

void DrainPlugEvents(std::string &ErrorMessage) {
    while (HasEvents(PlugEvents())) {
        std::unique_ptr<EventRecord> record =
            TakeOldest(PlugEvents, ApiLockDeviceCallback, ApiUnlockDeviceCallback, ErrorMessage);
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
        if (slot == nullptr) continue;
        if (record->module == nullptr && record->device != 0) Describe(*record, record->device);
        // The record is out of the queue already, so the callback may re-enter and drain.
        slot(record->module);
    }
}

void DrainValueEvents(std::string &ErrorMessage) {
    while (HasEvents(ValueEvents())) {
        std::unique_ptr<EventRecord> record = TakeOldest(ValueEvents, ApiLockFunctionCallback,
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
    if (MivraApiUnit::State *unit = RunningApiUnit()) {
        unit->PlugEventQueue.clear();
        unit->ValueEventQueue.clear();
    }
}

} // namespace mivra
