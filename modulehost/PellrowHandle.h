#pragma once
// What a supervisor handle is inside the supervisor library. Hosts only ever
// hold the pointer. A plain handle is each supervisor's own (the context of
// its modules' unload callback); the owning kind is what a host creates and
// releases, and it destroys its supervisor with it.
#include <functional>

namespace Brevant {
class PellrowImpl;
}

class PellrowHandle {
public:
    explicit PellrowHandle(Brevant::PellrowImpl* impl) : impl(impl) {}
    virtual ~PellrowHandle() = default;
    PellrowHandle(const PellrowHandle&) = delete;
    PellrowHandle& operator=(const PellrowHandle&) = delete;

    // Not owning.
    Brevant::PellrowImpl* impl;
};

class OwningPellrowHandle : public PellrowHandle {
public:
    using Deleter = std::function<void(Brevant::PellrowImpl*)>;

    // Takes `owned` over; the deleter destroys it (stop and teardown first).
    OwningPellrowHandle(Brevant::PellrowImpl* owned, Deleter deleter)
        : PellrowHandle(owned), deleter(std::move(deleter)), owned(owned) {}
    ~OwningPellrowHandle() override {
        if (owned != nullptr && deleter) {
            deleter(owned);
        }
    }

    Deleter deleter;
    Brevant::PellrowImpl* owned;
};
