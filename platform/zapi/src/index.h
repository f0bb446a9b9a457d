// Indexes of the functions present on the bus, by every key zapiGetFunction and
// zapiGetFunctionsByClass take, so that neither walks the bus.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zapisim::detail {

// A present function. Enumeration order is arrival order of the devices (`arrival` only
// grows), then the order of the functions within their device.
struct Place {
    uint64_t arrival = 0;
    uint32_t index = 0;
    int32_t device = 0;
    int32_t function = 0;
    bool operator<(const Place &other) const {
        return arrival != other.arrival ? arrival < other.arrival : index < other.index;
    }
};

// What the index needs of a device: its serial, its functions (id, class, logical name, in
// order) and their places.
struct IndexedFunction {
    std::string id, cls, name;
    Place place;
};

class FunctionIndex {
public:
    // Which key a lookup goes by; zapiGetFunction tries them in its own order.
    enum class Key : uint8_t {
        Serial,             // "SERIAL": every function of that device
        DeviceName,         // the device's logical name: every function of that device
        SerialFunction,     // "SERIAL.x", x a function id or a function's logical name
        DeviceNameFunction, // "NAME.x", NAME the device's logical name
        FunctionName,       // a function's own logical name
    };

    void Clear();
    // A device arrives: `functions` in their order, the first its module.
    void Add(const std::string &serial, const std::vector<IndexedFunction> &functions);
    void Remove(int32_t device);
    // New logical names of a present device; its place in the enumeration stays.
    void Rename(const std::string &serial, const std::vector<IndexedFunction> &functions);

    // The first place, in enumeration order, found under `text` by `key`, of class `cls`
    // (nullptr: of any class). `noCase`: letter case (A-Z) ignored. nullptr when none.
    const Place *First(Key key, bool noCase, const std::string &text, const std::string *cls) const;

    // The present functions of class `cls`, in enumeration order.
    const std::vector<Place> &OfClass(const std::string &cls) const;

private:
    using Slot = std::pair<std::string, std::string>; // key and text; class, "" for any
    std::map<Slot, std::set<Place>> byKey_;
    std::map<std::string, std::vector<Place>, std::less<>> byClass_;
    using SlotIterator = std::map<Slot, std::set<Place>>::iterator;
    struct Filed {
        std::vector<std::pair<SlotIterator, Place>> keys;
        std::vector<std::pair<std::string, Place>> classes;
    };
    std::map<int32_t, Filed> filed_; // by device descriptor: where to take it out again

    void FileKeys(Filed &filed, const std::string &serial,
                  const std::vector<IndexedFunction> &functions);
    void UnfileKeys(Filed &filed);
};

} // namespace zapisim::detail
