#pragma once
// The bus as programs and modules see it: publish, request with a reply, subscribe by exact name or by
// regular expression (optionally only to messages meant for the caller's own session), unsubscribe.
// Implemented by the bus client, the bus bridge and the module base; the slot order is a contract.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"

namespace Brevant {

// A subscriber: called on the bus's pool threads with each delivered message; 0 means handled.
using MessageFunction = std::function<uint32_t(std::shared_ptr<Message>)>;
// Called once with the reply of a request, or with a reply that reports its failure.
using RequestCallback = std::function<void(std::shared_ptr<Reply>)>;
// A request's time-out. The bus itself counts 32 bits of milliseconds; longer time-outs reach it as
// the longest it can count.
using StanlowTimeout = std::chrono::duration<uint64_t, std::milli>;

class Stanlow {
public:
    virtual ~Stanlow() = default;

    virtual MODULE_STATUS publish(const std::shared_ptr<Message>& message) = 0;
    // The bus stamps the message for the active user session.
    virtual MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& message) = 0;
    virtual MODULE_STATUS request(const std::shared_ptr<Message>& message, RequestCallback callback,
                                  const StanlowTimeout& timeout) = 0;
    virtual MODULE_STATUS request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const StanlowTimeout& timeout) = 0;
    virtual MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                 RequestCallback callback, const StanlowTimeout& timeout) = 0;
    virtual MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                 std::shared_ptr<Reply>& reply,
                                                 const StanlowTimeout& timeout) = 0;
    // The two-argument forms use the name or pattern as the alias.
    virtual MODULE_STATUS subscribe(const std::wstring& messageName, const std::wstring& alias,
                                    MessageFunction function) = 0;
    virtual MODULE_STATUS subscribe(const std::wstring& messageName, MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeSession(const std::wstring& messageName, const std::wstring& alias,
                                           MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeSession(const std::wstring& messageName, MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                          MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeFilter(const std::wstring& pattern, MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                 MessageFunction function) = 0;
    virtual MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, MessageFunction function) = 0;
    virtual MODULE_STATUS unsubscribe(const std::wstring& alias) = 0;
};

// The declarations of every operation above, for a class that implements them
// all (the bus client, the bus bridge, the module base): written once beside
// the interface, so that an operation of the bus is declared in one place.
#define STANLOW_OPERATIONS_OVERRIDE                                                                          \
    MODULE_STATUS publish(const std::shared_ptr<Message>& message) override;                                 \
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& message) override;                  \
    MODULE_STATUS request(const std::shared_ptr<Message>& message, RequestCallback callback,                 \
                          const StanlowTimeout& timeout) override;                                           \
    MODULE_STATUS request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,            \
                          const StanlowTimeout& timeout) override;                                           \
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message, RequestCallback callback,  \
                                         const StanlowTimeout& timeout) override;                            \
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& message,                            \
                                         std::shared_ptr<Reply>& reply, const StanlowTimeout& timeout)       \
        override;                                                                                            \
    MODULE_STATUS subscribe(const std::wstring& messageName, const std::wstring& alias,                      \
                            MessageFunction function) override;                                              \
    MODULE_STATUS subscribe(const std::wstring& messageName, MessageFunction function) override;             \
    MODULE_STATUS subscribeSession(const std::wstring& messageName, const std::wstring& alias,               \
                                   MessageFunction function) override;                                       \
    MODULE_STATUS subscribeSession(const std::wstring& messageName, MessageFunction function) override;      \
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, const std::wstring& alias,                    \
                                  MessageFunction function) override;                                        \
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, MessageFunction function) override;           \
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,             \
                                         MessageFunction function) override;                                 \
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, MessageFunction function) override;    \
    MODULE_STATUS unsubscribe(const std::wstring& alias) override;

} // namespace Brevant
