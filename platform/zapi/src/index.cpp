// Indexes of the present functions: filed under every key a lookup takes, in both spellings.
#include "index.h"

#include "text.h"

#include <algorithm>

namespace zapisim::detail {

namespace {
// Files the functions of present devices under serials, names and their combinations, so that a
// lookup is one map search instead of a walk over the devices. A second map lists places by class,
// in order. For each device, filed_ remembers where its functions went, which is how Remove and
// Rename take them out without knowing the old names.
const std::vector<Place> kNone;

// The leading character separates key kinds and spellings: a key numbered 1 gives 'c' for exact
// and 'd' for case-folded text, so equal texts under different keys do not meet.
std::string SlotText(FunctionIndex::Key key, bool noCase, const std::string &text) {
    std::string slot(1, char('a' + 2 * int(key) + (noCase ? 1 : 0)));
    slot += noCase ? FoldCase(text) : text;
    return slot;
}
// "" files a function under any class.
std::string ClassSlot(const std::string &cls) {
    // The "=" keeps a class slot from being equal to the any-class slot, even for an empty class
    // name.
    return "=" + cls;
}
} // namespace

void FunctionIndex::Clear() {
    byKey_.clear();
    byClass_.clear();
    filed_.clear();
}

void FunctionIndex::FileKeys(Filed &filed, const std::string &serial,
                             const std::vector<IndexedFunction> &functions) {
    if (functions.empty()) return;
    // The first function must be the module, whose name is the device's.
    const std::string &deviceName = functions.front().name;
    auto file = [&](Key key, const std::string &text, const IndexedFunction &f) {
        // Four entries per key: two spellings, each with and without the class. On device "desk",
        // serial L1, a function colorLed1 named "left" has seven keys, L1.left and desk.colorLed1
        // among them, hence 28 entries.
        for (bool noCase : {false, true}) {
            const std::string slot = SlotText(key, noCase, text);
            for (std::string cls : {std::string(), ClassSlot(f.cls)}) {
                const SlotIterator at = byKey_.try_emplace(Slot{slot, std::move(cls)}).first;
                at->second.insert(f.place);
                filed.keys.emplace_back(at, f.place);
            }
        }
    };
    for (const IndexedFunction &f : functions) {
        file(Key::Serial, serial, f);
        file(Key::SerialFunction, serial + "." + f.id, f);
        if (!f.name.empty()) {
            file(Key::SerialFunction, serial + "." + f.name, f);
            file(Key::FunctionName, f.name, f);
        }
        if (!deviceName.empty()) {
            file(Key::DeviceName, deviceName, f);
            file(Key::DeviceNameFunction, deviceName + "." + f.id, f);
            if (!f.name.empty()) file(Key::DeviceNameFunction, deviceName + "." + f.name, f);
        }
    }
}

void FunctionIndex::UnfileKeys(Filed &filed) {
    // A device may be filed twice under one key: empty slots go once all is taken out.
    std::vector<SlotIterator> emptied;
    for (const auto &[slot, place] : filed.keys) {
        slot->second.erase(place);
        if (slot->second.empty()) emptied.push_back(slot);
    }
    // Sorting by address puts repeated iterators side by side for unique; erasing one slot twice
    // would be undefined.
    std::sort(emptied.begin(), emptied.end(),
              [](SlotIterator a, SlotIterator b) { return &*a < &*b; });
    emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
    for (SlotIterator slot : emptied)
        byKey_.erase(slot);
    filed.keys.clear();
}

void FunctionIndex::Add(const std::string &serial, const std::vector<IndexedFunction> &functions) {
    if (functions.empty()) return;
    // Adding a device again replaces its entries instead of doubling them in the class lists.
    Remove(functions.front().place.device);
    Filed &filed = filed_[functions.front().place.device];
    FileKeys(filed, serial, functions);
    for (const IndexedFunction &f : functions) {
        auto &list = byClass_[f.cls];
        // Keeps the list sorted by place, which the binary search in Remove depends on.
        list.insert(std::upper_bound(list.begin(), list.end(), f.place), f.place);
        filed.classes.emplace_back(f.cls, f.place);
    }
}

// Refiles the name keys but leaves the class lists alone, so places and classes must be unchanged.
// A device not filed is ignored.
void FunctionIndex::Rename(const std::string &serial,
                           const std::vector<IndexedFunction> &functions) {
    if (functions.empty()) return;
    auto it = filed_.find(functions.front().place.device);
    if (it == filed_.end()) return;
    UnfileKeys(it->second);
    FileKeys(it->second, serial, functions);
}

void FunctionIndex::Remove(int32_t device) {
    auto it = filed_.find(device);
    if (it == filed_.end()) return;
    UnfileKeys(it->second);
    for (const auto &[cls, place] : it->second.classes) {
        auto list = byClass_.find(cls);
        if (list == byClass_.end()) continue;
        auto at = std::lower_bound(list->second.begin(), list->second.end(), place);
        if (at != list->second.end() && !(place < *at)) list->second.erase(at);
        if (list->second.empty()) byClass_.erase(list);
    }
    filed_.erase(it);
}

// Of several matches, the lowest place wins. The pointer is into the index, so use it before the
// index changes.
const Place *FunctionIndex::First(Key key, bool noCase, const std::string &text,
                                  const std::string *cls) const {
    auto it = byKey_.find(Slot{SlotText(key, noCase, text), cls != nullptr ? ClassSlot(*cls) : ""});
    return it == byKey_.end() || it->second.empty() ? nullptr : &*it->second.begin();
}

const std::vector<Place> &FunctionIndex::OfClass(const std::string &cls) const {
    auto it = byClass_.find(cls);
    return it == byClass_.end() ? kNone : it->second;
}

} // namespace zapisim::detail
