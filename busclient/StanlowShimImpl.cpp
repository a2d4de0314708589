/*
 * Turns bus client calls into calls on one bus function table, and turns the bus's C callbacks
 * back into C++ calls. Publish and request pick the active-session or plain table entry; subscribe
 * and request pass the caller's MessageFunction or ReplyFunction pointer as the callback context
 * next to stanlowMessageThunk or stanlowReplyThunk. When the bus calls a thunk, onMessage or
 * onReply rebuilds a Message from the raw header and strings and invokes the function found at
 * that context. The shim uses the handle and table but never releases them; its destructor
 * releases only the reply callback.
 */
#include "busclient/StanlowShimImpl.h"

#include <limits>

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"

namespace Brevant {

namespace {

// Lets Message::create always receive a valid string when the bus passes null.
const wchar_t* orEmpty(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

// Builds the delivered message; empty when it cannot be built.
std::shared_ptr<Message> buildMessage(const StanlowMessageHeader* header, const wchar_t* messageName,
                                      const wchar_t* publisher, const wchar_t* userData) {
    std::shared_ptr<Message> message =
        Message::create(orEmpty(messageName), orEmpty(publisher), orEmpty(userData));
    if (message != nullptr) {
        message->getHeader()->assign(header);
    }
    return message;
}

extern "C" {

// Both thunks have C linkage and catch everything, so no C++ exception unwinds into the bus's C
// code; any exception becomes MODULE_STATUS_UNKNOWN_EXCEPTION.
static uint32_t stanlowMessageThunk(void* context, const StanlowMessageHeader* header,
                                    const wchar_t* messageName, const wchar_t* publisher,
                                    const wchar_t* userData) {
    try {
        return StanlowShimImpl::onMessage(context, header, messageName, publisher, userData);
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

static uint32_t stanlowReplyThunk(void* context, uint64_t key, const StanlowMessageHeader* header,
                                  const wchar_t* messageName, const wchar_t* publisher,
                                  const wchar_t* userData, uint32_t status) {
    try {
        return StanlowShimImpl::onReply(context, key, header, messageName, publisher, userData, status);
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

} // extern "C"

// Logged under the constructor's name, since the constructor is its only caller here.
void logError(const wchar_t* text) {
    ETWLogging::LogHere(ETWLogging::Error, L"StanlowShimImpl",
                        ETWLogging::LoggedAs{L"Brevant::StanlowShimImpl::StanlowShimImpl"}, L"%ls", text);
}

} // namespace

StanlowShimImpl::StanlowShimImpl(StanlowHandle* handle, const StanlowFunctions* table)
    : m_handle(handle), m_table(table) {
    if (handle == nullptr) {
        logError(L"Invalid stanlow handle. Throwing ModuleException.");
        throw ModuleException("Invalid stanlow handle");
    }
    if (table == nullptr) {
        logError(L"Invalid stanlow functions object. Throwing ModuleException.");
        throw ModuleException("Invalid stanlow functions object");
    }
}

StanlowShimImpl::~StanlowShimImpl() {
    // The bus's answer is ignored; destruction goes on whether or not the release succeeded.
    m_table->ReleaseReplyCallback(m_handle, stanlowReplyThunk);
}

MODULE_STATUS StanlowShimImpl::publish(const std::shared_ptr<Message>& message, bool activeSession) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const StanlowPublishFunction entry = activeSession ? m_table->PublishAsActiveSession : m_table->Publish;
    // The string pointers point into the message, which the caller's shared_ptr keeps alive for
    // the call.
    return entry(m_handle, message->getHeader(), message->getMessageName().c_str(),
                 message->getPublisher().c_str(), message->getUserData().c_str());
}

MODULE_STATUS StanlowShimImpl::request(const std::shared_ptr<Message>& message, uint64_t key,
                                       ReplyFunction* replyFunction, uint64_t timeoutMs, bool activeSession) {
    if (message == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const StanlowRequestFunction entry = activeSession ? m_table->RequestAsActiveSession : m_table->Request;
    // replyFunction travels as the context that the bus hands back to stanlowReplyThunk together
    // with the key; the timeout is clamped to 32 bits first.
    return entry(m_handle, key, replyFunction, stanlowReplyThunk, message->getHeader(),
                 message->getMessageName().c_str(), message->getPublisher().c_str(),
                 message->getUserData().c_str(), clampTimeout(timeoutMs));
}

MODULE_STATUS StanlowShimImpl::releaseReplyCallback() {
    return m_table->ReleaseReplyCallback(m_handle, stanlowReplyThunk);
}

int32_t StanlowShimImpl::subscribe(const std::wstring& messageName, MessageFunction* function) {
    // The table's result is narrowed to int32_t; per the shim interface, 0 means failure.
    return static_cast<int32_t>(
        m_table->Subscribe(m_handle, function, stanlowMessageThunk, messageName.c_str()));
}

int32_t StanlowShimImpl::subscribeFilter(const std::wstring& pattern, MessageFunction* function) {
    return static_cast<int32_t>(
        m_table->SubscribeFilter(m_handle, function, stanlowMessageThunk, pattern.c_str()));
}

MODULE_STATUS StanlowShimImpl::unsubscribe(int32_t subscriptionId) {
    return m_table->Unsubscribe(m_handle, subscriptionId);
}

uint32_t StanlowShimImpl::onMessage(void* context, const StanlowMessageHeader* header,
                                    const wchar_t* messageName, const wchar_t* publisher,
                                    const wchar_t* userData) {
    // The message is built before the context is checked, so a build failure answers
    // MODULE_STATUS_NO_MEMORY even when the context is null.
    std::shared_ptr<Message> message = buildMessage(header, messageName, publisher, userData);
    if (message == nullptr) {
        return MODULE_STATUS_NO_MEMORY;
    }
    if (context == nullptr) {
        // Thrown rather than returned, so the thunk reports it as MODULE_STATUS_UNKNOWN_EXCEPTION,
        // just as calling an empty std::function would.
        throw std::bad_function_call();
    }
    return (*static_cast<MessageFunction*>(context))(std::move(message));
}

uint32_t StanlowShimImpl::onReply(void* context, uint64_t key, const StanlowMessageHeader* header,
                                  const wchar_t* messageName, const wchar_t* publisher,
                                  const wchar_t* userData, uint32_t status) {
    std::shared_ptr<Message> reply;
    // A reply is built only on success, so a failed or timed-out request reaches the function with
    // an empty pointer; a success whose message cannot be built gives status 0 with an empty
    // pointer.
    if (status == MODULE_STATUS_SUCCESS) {
        reply = buildMessage(header, messageName, publisher, userData);
    }
    // Unlike onMessage, a null context is answered with a status, not an exception.
    if (context == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return (*static_cast<ReplyFunction*>(context))(key, reply, status);
}

// These return the very functions that the shim passes to the bus on subscribe and request.
StanlowMessageCallback StanlowShimImpl::messageThunk() noexcept {
    return stanlowMessageThunk;
}

StanlowReplyCallback StanlowShimImpl::replyThunk() noexcept {
    return stanlowReplyThunk;
}

uint32_t StanlowShimImpl::clampTimeout(uint64_t timeoutMs) noexcept {
    // For example 5000 stays 5000, while 4294967301 (2^32 + 5) becomes 4294967295 instead of the 5
    // a plain narrowing cast would give.
    constexpr uint64_t kLongest = std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(timeoutMs > kLongest ? kLongest : timeoutMs);
}

} // namespace Brevant
