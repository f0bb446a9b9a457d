// The move-only handle a subscriber holds: it ends its subscription with its owner when it
// goes. The owner hands it out and gives the handle its private Unsubscribe.
#pragma once

#include <cstdint>

namespace lamps {

template <class Owner> class [[nodiscard]] SubscriptionOf {
public:
    SubscriptionOf() = default;
    SubscriptionOf(SubscriptionOf &&other) noexcept : owner_(other.owner_), id_(other.id_) {
        other.owner_ = nullptr;
    }
    SubscriptionOf &operator=(SubscriptionOf &&other) noexcept {
        if (this != &other) {
            Reset();
            owner_ = other.owner_;
            id_ = other.id_;
            other.owner_ = nullptr;
        }
        return *this;
    }
    ~SubscriptionOf() { Reset(); }
    void Reset() {
        if (owner_ != nullptr) owner_->Unsubscribe(id_);
        owner_ = nullptr;
    }
    bool Active() const { return owner_ != nullptr; }

private:
    friend Owner;
    SubscriptionOf(Owner *owner, uint64_t id) : owner_(owner), id_(id) {}
    Owner *owner_ = nullptr;
    uint64_t id_ = 0;
};

} // namespace lamps
