#pragma once
// The reply that the bus client hands to a requester: the future its promise
// completes, and a deadline of the request's time-out plus one second on the
// unbiased interrupt time (which stands still while the machine sleeps).
// Timed waits run on the process clock.
#include <cstdint>
#include <memory>

#include "ipc/Reply.h"
#include "ipc/ReplyFuture.h"

namespace Brevant {

class ReplyImpl final : public Reply {
    struct Token {};

public:
    // A pending reply, built in one allocation with its control block.
    static std::shared_ptr<Reply> create(ReplyFuture future, uint64_t timeoutMs);

    ReplyImpl(Token, ReplyFuture future, uint64_t timeoutMs);
    ~ReplyImpl() override;

    uint32_t status() const override;
    std::shared_ptr<Message> getMessage() const override;
    uint32_t getStatus() override;
    uint32_t waitFor(std::chrono::milliseconds duration) override;

    // Waits for the future until the deadline and takes its outcome into
    // `message`; returns the outcome without storing it. Logs an error for a
    // missing future and for a passed deadline.
    uint32_t getReplyMessage();

    // Milliseconds of unbiased interrupt time at which the reply gives up.
    uint64_t deadline() const { return m_deadline; }

private:
    uint32_t m_status = ReplyStatus::Pending;
    std::shared_ptr<Message> m_message;
    ReplyFuture m_future;
    uint64_t m_deadline;
};

} // namespace Brevant
