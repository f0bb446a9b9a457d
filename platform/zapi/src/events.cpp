// The event queues and the caller's callbacks.
#include "events.h"

namespace zapisim::detail {

// Keeps two first-in, first-out queues of notes and passes notes to the caller's callbacks. Taking
// a note and telling it are separate steps, so the bus can look at a note in between. Callbacks
// run through Call, which stops exceptions and keeps the first one's text for the entry point.
void BusEvents::Reset() {
    logCallback_ = nullptr;
    arrivalCallback_ = removalCallback_ = changeCallback_ = nullptr;
    valueCallback_ = nullptr;
    deviceLock_ = functionLock_ = 0;
    thrown_ = Thrown{};
    devices_.clear();
    values_.clear();
}

// Locks are depth counters, so nested takes need as many releases.
bool BusEvents::ReleaseLock(Lock lock) {
    int &depth = Depth(lock);
    if (depth <= 0) return false;
    --depth;
    return true;
}

void BusEvents::Log(const std::string &line) {
    if (logCallback_ != nullptr) Call("log callback", logCallback_, line.c_str());
}

void BusEvents::NoteThrown(const char *which, const char *what) noexcept {
    if (thrown_.set) return; // the first says most
    thrown_.set = true;
    thrown_.what.Compose({"the ", which, " threw, the exception was dropped: ", what});
}

std::optional<DeviceNote> BusEvents::TakeDevice() {
    if (devices_.empty()) return std::nullopt;
    const DeviceNote note = devices_.front();
    devices_.pop_front();
    return note;
}

std::optional<ValueNote> BusEvents::TakeValue() {
    if (values_.empty()) return std::nullopt;
    // Moved out before the pop, which destroys the queued element.
    ValueNote note = std::move(values_.front());
    values_.pop_front();
    return note;
}

void BusEvents::TellDevice(const DeviceNote &note) {
    zapiDeviceCallback callback = note.kind == NoteKind::Arrival   ? arrivalCallback_
                                  : note.kind == NoteKind::Removal ? removalCallback_
                                                                   : changeCallback_;
    // Call lets no exception out, so the matching decrement is reached even when the callback
    // throws.
    ++deviceLock_;
    if (callback != nullptr)
        Call(note.kind == NoteKind::Arrival   ? "device arrival callback"
             : note.kind == NoteKind::Removal ? "device removal callback"
                                              : "device change callback",
             callback, note.descriptor);
    --deviceLock_;
}

void BusEvents::TellValue(const ValueNote &note) {
    zapiFunctionUpdateCallback callback = valueCallback_;
    ++functionLock_;
    // A note without a value passes nullptr, distinct from an empty text. The pointer is into the
    // note and lasts no longer than it.
    if (callback != nullptr)
        Call("function value callback", callback, note.function,
             note.value ? note.value->c_str() : nullptr);
    --functionLock_;
}

} // namespace zapisim::detail
