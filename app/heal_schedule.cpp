// The heal and back-off schedule of the window's reads.
#include "heal_schedule.h"

#include <algorithm>

bool HealSchedule::PassReads(const void *lamp, Pass pass, bool listed) const {
    if (pass == Pass::Full) return true;
    // A heal reads what failed (when its pause is over) and what it has not seen; the rest
    // stays as listed.
    const auto failing = failing_.find(lamp);
    if (failing == failing_.end()) return !listed;
    return pass != Pass::Heal || failing->second.due <= updates_;
}

void HealSchedule::Track(const std::vector<const void *> &present, Pass pass, const Reads &reads) {
    for (const auto &[lamp, fine] : reads) {
        if (fine) {
            failing_.erase(lamp);
        } else if (pass != Pass::Retry || !failing_.contains(lamp)) {
            Backoff &backoff = failing_[lamp];
            ++backoff.failures;
            backoff.due =
                updates_ + std::min<uint64_t>(uint64_t{1} << std::min(backoff.failures - 1, 16),
                                              kLongestPause);
        }
    }
    std::erase_if(failing_, [&present](const auto &entry) {
        return std::find(present.begin(), present.end(), entry.first) == present.end();
    });
}

bool HealSchedule::Due() const {
    if (listFailed_) return true;
    for (const auto &[lamp, backoff] : failing_)
        if (backoff.due <= updates_) return true;
    return false;
}

int32_t HealSchedule::UpdatesUntilHealed() const {
    int32_t longest = listFailed_ ? 1 : 0;
    for (const auto &[lamp, backoff] : failing_)
        longest = std::max(
            longest, static_cast<int32_t>(backoff.due > updates_ ? backoff.due - updates_ : 1));
    return longest;
}
