#pragma once
// What a requester holds while the reply to its request travels: the outcome
// (arrived, pending, timed out, invalid) and, once it arrived, the reply
// message. One requester thread owns a reply; the bus completes it from
// another thread through the reply's future.
#include <chrono>
#include <cstdint>
#include <memory>

#include "ipc/Message.h"

namespace Brevant {

// Outcomes of a reply. The numbers are part of the contract.
namespace ReplyStatus {
inline constexpr uint32_t Arrived = 0;  // the reply is there: getMessage holds it
inline constexpr uint32_t Pending = 1;  // not known yet
inline constexpr uint32_t TimedOut = 2; // the deadline passed, or the bus reported a time-out
inline constexpr uint32_t Invalid = 3;  // no future, another failure, or an empty reply
} // namespace ReplyStatus

class Reply {
public:
    virtual ~Reply() = default;

    // The stored outcome, without waiting.
    virtual uint32_t status() const = 0;
    // The reply when the stored outcome is Arrived, else empty; never waits.
    virtual std::shared_ptr<Message> getMessage() const = 0;
    // While pending, blocks until the outcome is known or the reply's
    // deadline passes; returns the stored outcome.
    virtual uint32_t getStatus() = 0;
    // Blocks at most `duration` (and never past the reply's deadline taken
    // by getStatus); still pending after it: Pending, with a warning.
    virtual uint32_t waitFor(std::chrono::milliseconds duration) = 0;
};

} // namespace Brevant
