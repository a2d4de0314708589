#pragma once
// The shim over one (handle, table) pair: the bus library's own table (through StanlowLib) or a
// module proxy's table of the same layout. It does not own either. The two C callbacks it hands the
// bus are this library's own: every program or library that carries this code has its pair, and
// releasing the reply callback ends reply delivery for every client of that program or library on the
// same bus side.
#include <cstdint>
#include <memory>
#include <string>

#include "abi/StanlowFunctions.h"
#include "busclient/StanlowShim.h"

namespace Brevant {

class StanlowShimImpl : public StanlowShim {
public:
    // Throws ModuleException for a null handle (checked first) or a null table.
    StanlowShimImpl(StanlowHandle* handle, const StanlowFunctions* table);
    // Releases this library's reply callback on the handle.
    ~StanlowShimImpl() override;
    StanlowShimImpl(const StanlowShimImpl&) = delete;
    StanlowShimImpl& operator=(const StanlowShimImpl&) = delete;

    MODULE_STATUS publish(const std::shared_ptr<Message>& message, bool activeSession) override;
    // A time-out beyond 32 bits reaches the bus as 0xFFFFFFFF ms, never as its low bits.
    MODULE_STATUS request(const std::shared_ptr<Message>& message, uint64_t key, ReplyFunction* replyFunction,
                          uint64_t timeoutMs, bool activeSession) override;
    MODULE_STATUS releaseReplyCallback() override;
    int32_t subscribe(const std::wstring& messageName, MessageFunction* function) override;
    int32_t subscribeFilter(const std::wstring& pattern, MessageFunction* function) override;
    MODULE_STATUS unsubscribe(int32_t subscriptionId) override;

    // The bodies of the two callbacks. `context` is the MessageFunction or ReplyFunction given to the bus.
    // Null strings count as empty. A message that cannot be built gives MODULE_STATUS_NO_MEMORY without
    // calling the function; an empty function throws std::bad_function_call.
    static uint32_t onMessage(void* context, const StanlowMessageHeader* header, const wchar_t* messageName,
                              const wchar_t* publisher, const wchar_t* userData);
    static uint32_t onReply(void* context, uint64_t key, const StanlowMessageHeader* header,
                            const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                            uint32_t status);

    // The callbacks as the bus calls them: the bodies above inside a catch-all that answers
    // MODULE_STATUS_UNKNOWN_EXCEPTION.
    static StanlowMessageCallback messageThunk() noexcept;
    static StanlowReplyCallback replyThunk() noexcept;

    // The longest time-out the bus can count.
    static uint32_t clampTimeout(uint64_t timeoutMs) noexcept;

private:
    StanlowHandle* m_handle;
    const StanlowFunctions* m_table;
};

} // namespace Brevant
