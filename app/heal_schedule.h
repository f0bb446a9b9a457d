// When the window reads again what failed: a lamp that could not be read is tried again
// after a pause of 1, 2, 4 ... device-list updates, at most kLongestPause; a list that could
// not be walked at the next update. Pure bookkeeping: it reads nothing itself.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class HealSchedule {
public:
    // About a minute of updates.
    static constexpr uint64_t kLongestPause = 22;

    // A full rebuild reads every lamp; a heal reads only what failed, once its pause is
    // over; a retry reads what failed at once, without lengthening its pause.
    enum class Pass { Full, Heal, Retry };
    // The lamps a pass read, and whether each read went well.
    using Reads = std::unordered_map<const void *, bool>;

    // One more device-list update has been made.
    void Updated() { ++updates_; }
    // The walk of the list went well or not.
    void ListWalked(bool fine) { listFailed_ = !fine; }
    // Whether the pass reads the lamp (listed: the list shows it now).
    bool PassReads(const void *lamp, Pass pass, bool listed) const;
    // Each failed read tried again after a longer pause, each good one forgotten, and a lamp
    // gone from `present` not tried again.
    void Track(const std::vector<const void *> &present, Pass pass, const Reads &reads);

    // A failure not yet healed.
    bool Pending() const { return listFailed_ || !failing_.empty(); }
    // A failure whose pause is over.
    bool Due() const;
    // Device-list updates until every failure outstanding has been tried again; 0 for none.
    int32_t UpdatesUntilHealed() const;

private:
    struct Backoff {
        int failures = 0;
        uint64_t due = 0; // the device-list update from which it is read again
    };
    bool listFailed_ = false;
    uint64_t updates_ = 0;
    std::unordered_map<const void *, Backoff> failing_;
};
