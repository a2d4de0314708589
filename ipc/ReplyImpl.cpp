#include "ipc/ReplyImpl.h"

// The deadline lives on the unbiased interrupt time; each wait on the future
// goes through the process clock for the time left, and the loop re-reads the
// unbiased time afterwards, so a sleep of the machine never shortens it.
// Once the outcome is stored it is final: later calls answer it without
// touching the future again.

#include <system_error>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"

namespace Brevant {

namespace {

constexpr uint64_t kDeadlineMargin = 1000;

uint64_t unbiasedMilliseconds() {
    ULONGLONG units = 0;
    QueryUnbiasedInterruptTime(&units);
    return units / 10000;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

std::shared_ptr<Reply> ReplyImpl::create(ReplyFuture future, uint64_t timeoutMs) {
    return std::make_shared<ReplyImpl>(Token{}, std::move(future), timeoutMs);
}

ReplyImpl::ReplyImpl(Token, ReplyFuture future, uint64_t timeoutMs)
    : m_future(std::move(future)),
      m_deadline(saturatingAdd(saturatingAdd(unbiasedMilliseconds(), timeoutMs), kDeadlineMargin)) {}

ReplyImpl::~ReplyImpl() = default;

uint32_t ReplyImpl::status() const {
    return m_status;
}

std::shared_ptr<Message> ReplyImpl::getMessage() const {
    return m_status == ReplyStatus::Arrived ? m_message : nullptr;
}

uint32_t ReplyImpl::getStatus() {
    if (m_status == ReplyStatus::Pending) {
        m_status = getReplyMessage();
    }
    return m_status;
}

uint32_t ReplyImpl::waitFor(std::chrono::milliseconds duration) {
    if (m_status != ReplyStatus::Pending) {
        return m_status;
    }
    if (!m_future.valid()) {
        ETWLogging::LogHere(ETWLogging::Error, L"ReplyImpl",
                            L"Reply future is in an invalid state. Returning.");
        m_status = ReplyStatus::Invalid;
        return m_status;
    }
    const uint64_t milliseconds = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
    if (!m_future.waitForMs(milliseconds)) {
        ETWLogging::LogHere(ETWLogging::Warning, L"ReplyImpl", L"Reply waitFor timed out. Returning.");
        return m_status;
    }
    m_status = getReplyMessage();
    return m_status;
}

uint32_t ReplyImpl::getReplyMessage() {
    if (!m_future.valid()) {
        ETWLogging::LogHere(ETWLogging::Error, L"ReplyImpl",
                            L"Reply future is in an invalid state. Returning.");
        return ReplyStatus::Invalid;
    }
    while (!m_future.isReady()) {
        const uint64_t now = unbiasedMilliseconds();
        // Reaching the deadline ends the wait: a wait of zero would find the
        // clock unchanged under a stopped clock and never end.
        if (now >= m_deadline) {
            ETWLogging::LogHere(ETWLogging::Error, L"ReplyImpl",
                                L"Reply future did not get fulfilled on time. Returning.");
            return ReplyStatus::TimedOut;
        }
        m_future.waitForMs(m_deadline - now);
    }
    try {
        m_message = m_future.get();
    } catch (const std::system_error& error) {
        // The bus client's time-out; every other failure leaves the reply invalid.
        return error.code() == std::errc::operation_canceled ? ReplyStatus::TimedOut : ReplyStatus::Invalid;
    } catch (...) {
        return ReplyStatus::Invalid;
    }
    return m_message != nullptr ? ReplyStatus::Arrived : ReplyStatus::Invalid;
}

} // namespace Brevant
