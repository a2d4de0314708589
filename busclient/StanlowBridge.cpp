/*
 * Forwards each bus operation to the wrapped Stanlow, and registers that bus in an IOC container
 * when constructed. Every operation goes through one macro: it logs and answers
 * MODULE_STATUS_INVALID_STATE when no bus is held, and otherwise returns the wrapped call's own
 * status unchanged. Callbacks and subscriber functions are moved on. Messages, names and reply
 * slots are passed through by reference. Nothing in the bridge changes after construction.
 */
#include "busclient/StanlowBridge.h"

#include <utility>

#include "diagnostics/Logging.h"

namespace Brevant {

// The null check on `container` is evaluated before the move, so a null argument yields a fresh
// container rather than a moved-from pointer.
StanlowBridge::StanlowBridge(std::wstring name, std::shared_ptr<Stanlow> bus,
                             std::shared_ptr<Halvard::IOCContainer> container)
    : m_name(std::move(name)), m_bus(std::move(bus)),
      m_container(container != nullptr ? std::move(container) : std::make_shared<Halvard::IOCContainer>()) {
    // Registers the member, not the parameter: `bus` was already moved into m_bus by the
    // initialiser list and is empty here.
    m_container->registerInstance<Stanlow>(kStanlowRegistrationName, m_bus);
}

StanlowBridge::~StanlowBridge() = default;

bool StanlowBridge::hasBus(const wchar_t* function) const {
    if (m_bus != nullptr) {
        return true;
    }
    // LoggedAs carries the caller's name, so the Error line names the failing operation, e.g.
    // "Brevant::StanlowBridge::unsubscribe", not hasBus.
    ETWLogging::LogHere(ETWLogging::Error, L"StanlowBridge", ETWLogging::LoggedAs{function},
                        L"Invalid stanlow object.");
    return false;
}

// `function` must be a wide string literal: adjacent literals join at compile time, so L"publish"
// becomes L"Brevant::StanlowBridge::publish". The do/while(false) makes the macro one statement
// needing a semicolon. Both branches return, so nothing after it in a method runs.
#define STANLOW_BRIDGE_FORWARD(function, call)                                                               \
    do {                                                                                                     \
        if (!hasBus(L"Brevant::StanlowBridge::" function)) {                                                 \
            return MODULE_STATUS_INVALID_STATE;                                                              \
        }                                                                                                    \
        return m_bus->call;                                                                                  \
    } while (false)

MODULE_STATUS StanlowBridge::publish(const std::shared_ptr<Message>& message) {
    STANLOW_BRIDGE_FORWARD(L"publish", publish(message));
}

MODULE_STATUS StanlowBridge::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    STANLOW_BRIDGE_FORWARD(L"publishAsActiveSession", publishAsActiveSession(message));
}

MODULE_STATUS StanlowBridge::request(const std::shared_ptr<Message>& message, RequestCallback callback,
                                     const StanlowTimeout& timeout) {
    // The callback is moved into the wrapped bus, and the bridge keeps no copy of it.
    STANLOW_BRIDGE_FORWARD(L"request", request(message, std::move(callback), timeout));
}

MODULE_STATUS StanlowBridge::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                     const StanlowTimeout& timeout) {
    // `reply` is the caller's own out slot, filled directly by the wrapped bus.
    STANLOW_BRIDGE_FORWARD(L"request", request(message, reply, timeout));
}

MODULE_STATUS StanlowBridge::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                    RequestCallback callback, const StanlowTimeout& timeout) {
    STANLOW_BRIDGE_FORWARD(L"requestAsActiveSession",
                           requestAsActiveSession(message, std::move(callback), timeout));
}

MODULE_STATUS StanlowBridge::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                    std::shared_ptr<Reply>& reply,
                                                    const StanlowTimeout& timeout) {
    STANLOW_BRIDGE_FORWARD(L"requestAsActiveSession", requestAsActiveSession(message, reply, timeout));
}

MODULE_STATUS StanlowBridge::subscribe(const std::wstring& messageName, const std::wstring& alias,
                                       MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribe", subscribe(messageName, alias, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribe(const std::wstring& messageName, MessageFunction function) {
    // Forwarded as the two-argument form, so the wrapped bus, not the bridge, picks the alias.
    STANLOW_BRIDGE_FORWARD(L"subscribe", subscribe(messageName, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeSession(const std::wstring& messageName, const std::wstring& alias,
                                              MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribeSession", subscribeSession(messageName, alias, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeSession(const std::wstring& messageName, MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribeSession", subscribeSession(messageName, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                             MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribeFilter", subscribeFilter(pattern, alias, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeFilter(const std::wstring& pattern, MessageFunction function) {
    // The pattern reaches the wrapped bus unchecked; a bad regular expression is reported by
    // whatever status that bus returns.
    STANLOW_BRIDGE_FORWARD(L"subscribeFilter", subscribeFilter(pattern, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                    MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribeFilterSession",
                           subscribeFilterSession(pattern, alias, std::move(function)));
}

MODULE_STATUS StanlowBridge::subscribeFilterSession(const std::wstring& pattern, MessageFunction function) {
    STANLOW_BRIDGE_FORWARD(L"subscribeFilterSession", subscribeFilterSession(pattern, std::move(function)));
}

MODULE_STATUS StanlowBridge::unsubscribe(const std::wstring& alias) {
    // Nothing is tracked here, so an alias this bridge never subscribed is answered as the wrapped
    // bus answers it.
    STANLOW_BRIDGE_FORWARD(L"unsubscribe", unsubscribe(alias));
}

#undef STANLOW_BRIDGE_FORWARD

} // namespace Brevant
