#pragma once
// One bus function table as the bus client uses it. The bus keeps the raw function pointers it is
// given until the subscription is removed (message functions) or the reply callback is released
// (reply functions), so their owner keeps them alive and in place until then.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "busclient/Stanlow.h"

namespace Brevant {

// Receives a request's outcome: status 0 with the reply (possibly empty), or the bus's failure status
// (MODULE_STATUS_TIMEOUT for a time-out) with an empty pointer.
using ReplyFunction =
    std::function<uint32_t(uint64_t key, const std::shared_ptr<Message>& reply, uint32_t status)>;

class StanlowShim {
public:
    virtual ~StanlowShim() = default;

    virtual MODULE_STATUS publish(const std::shared_ptr<Message>& message, bool activeSession) = 0;
    virtual MODULE_STATUS request(const std::shared_ptr<Message>& message, uint64_t key,
                                  ReplyFunction* replyFunction, uint64_t timeoutMs, bool activeSession) = 0;
    virtual MODULE_STATUS releaseReplyCallback() = 0;
    // Subscription id, 0 on failure.
    virtual int32_t subscribe(const std::wstring& messageName, MessageFunction* function) = 0;
    virtual int32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) = 0;
    virtual MODULE_STATUS unsubscribe(int32_t subscriptionId) = 0;
};

} // namespace Brevant
