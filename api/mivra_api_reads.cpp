// Reads of many devices at once: every /api.json request under way together, the answers
// taken as they come, and each device's outcome held for the reads of its functions.
#include <algorithm>
#include <unordered_map>

#include "mivra_internal.h"

namespace mivra {

struct TZSnapshotRead::Device {
    TZDevice *device = nullptr;
    bool pending = false;       // our request is under way
    bool requestFailed = false; // sending or reading it failed: worth one more try
    uint32_t generation = 0;    // the device's request our outcome belongs to
    ResultCode result = 0;
    std::string message;

    // The answer is made the device's snapshot the moment it is whole, as a single read does:
    // a request started after it (by a callback, inside another device's wait) comes later.
    static void Done(TZDevice *device, void *context, ResultCode result,
                     const std::string &response, const std::string &message) {
        auto *entry = static_cast<Device *>(context);
        entry->pending = false;
        if (IsError(result)) {
            entry->result = result;
            entry->message = message;
            entry->requestFailed = true;
            return;
        }
        entry->message.clear();
        TJsonParser *snapshot = nullptr;
        entry->result = AdoptApiAnswer(device, response, snapshot, entry->message);
    }

    void Send() {
        requestFailed = false;
        pending = true;
        message.clear();
        result = HttpRequestAsync(device, kApiJsonRequest, &Done, this, message);
        if (IsError(result)) {
            pending = false;
            requestFailed = true;
        }
        generation = device->RequestGeneration;
    }
};

namespace {

uint64_t nextReadId = 1;

// Reads every pending answer as far as it has come, pumping events while none has.
void Collect(const std::vector<TZSnapshotRead::Device *> &entries) {
    for (;;) {
        bool waiting = false, progressed = false;
        for (TZSnapshotRead::Device *entry : entries) {
            if (!entry->pending) continue;
            // Ours is the device's pending request: one started since would have ended it.
            if (CompletePendingRequest(entry->device, false) || !entry->pending)
                progressed = true;
            else
                waiting = true;
        }
        if (!waiting) return;
        if (!progressed) {
            std::string message;
            SleepWithEvents(1, message);
        }
    }
}

} // namespace

TZSnapshotRead::TZSnapshotRead() : id_(nextReadId++) {}

TZSnapshotRead::~TZSnapshotRead() {
    End();
}

int TZSnapshotRead::ReadSerials(const std::vector<std::string> &serials) {
    std::vector<TZFunction *> modules;
    modules.reserve(serials.size());
    for (const std::string &serial : serials)
        modules.push_back(FindModule(MakeHardwareId(serial, kModuleFunctionId)));
    return Read(modules);
}

int TZSnapshotRead::Read(const std::vector<TZFunction *> &functions) {
    std::unordered_map<TZDevice *, Device *> known;
    for (const std::unique_ptr<Device> &entry : devices_)
        known.emplace(entry->device, entry.get());
    std::vector<Device *> fresh; // this call's devices
    std::vector<std::pair<const TZFunction *, Device *>> listed;
    int failed = 0; // listed functions whose device could not be read

    for (TZFunction *function : functions) {
        if (function == nullptr) continue;
        std::string message;
        TZDevice *device = nullptr;
        const ResultCode result = function->ResolveDevice(device, message);
        if (IsError(result)) {
            unresolved_.push_back({function, {result, message}});
            ++failed;
            continue;
        }
        auto [at, added] = known.try_emplace(device, nullptr);
        if (added) {
            devices_.push_back(std::make_unique<Device>());
            at->second = devices_.back().get();
            at->second->device = device;
            fresh.push_back(at->second);
        }
        listed.emplace_back(function, at->second);
    }

    // Every request out before any answer is waited for.
    std::vector<Device *> asked;
    for (Device *entry : fresh) {
        TZDevice *device = entry->device;
        if (SnapshotHeld(device)) { // another read's outcome stands
            entry->result = device->HeldResult;
            entry->message = device->HeldMessage;
            entry->generation = device->RequestGeneration;
        } else if (ApiTickCount() < device->SnapshotExpiry) {
            entry->generation = device->RequestGeneration;
        } else {
            entry->Send();
            asked.push_back(entry);
        }
    }
    Collect(asked);

    // As a single read: a failed request is tried once more after a device list refresh.
    std::vector<Device *> again;
    for (Device *entry : asked)
        if (entry->requestFailed) again.push_back(entry);
    if (!again.empty()) {
        std::string message;
        const ResultCode refreshed = UpdateDeviceList(message);
        for (Device *entry : again) {
            if (IsError(refreshed)) {
                entry->result = refreshed;
                entry->message = message;
                entry->generation = entry->device->RequestGeneration;
            } else {
                entry->Send();
            }
        }
        if (!IsError(refreshed)) Collect(again);
    }

    // Held until a request starts on the device after ours; another read's hold stays.
    for (Device *entry : fresh) {
        TZDevice *device = entry->device;
        if (device->RequestGeneration != entry->generation || SnapshotHeld(device)) continue;
        device->HeldBy = id_;
        device->HeldGeneration = entry->generation;
        device->HeldResult = entry->result;
        device->HeldMessage = entry->message;
    }

    functions_.insert(functions_.end(), listed.begin(), listed.end());
    for (const auto &[function, entry] : listed)
        if (IsError(entry->result)) ++failed;
    return failed;
}

ResultCode TZSnapshotRead::ResultOf(const TZFunction *function, std::string &ErrorMessage) const {
    for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
        if (it->first != function) continue;
        if (IsError(it->second->result)) ErrorMessage = it->second->message;
        return it->second->result;
    }
    for (auto it = unresolved_.rbegin(); it != unresolved_.rend(); ++it) {
        if (it->first != function) continue;
        ErrorMessage = it->second.second;
        return it->second.first;
    }
    ErrorMessage = "not read by this read";
    return kNotRead;
}

void TZSnapshotRead::End() {
    // The device objects are the unit's; without it they are gone.
    if (RunningApiUnit() != nullptr)
        for (const std::unique_ptr<Device> &entry : devices_) {
            TZDevice *device = entry->device;
            if (device->HeldBy != id_) continue;
            device->HeldBy = 0;
            device->HeldMessage.clear();
        }
    devices_.clear();
    functions_.clear();
    unresolved_.clear();
}

} // namespace mivra
