#pragma once
// The bus table filled from one set of entries. Two libraries hand out a bus
// table: the bus library its own (the process's engine behind the handle) and
// the module supervisor one per module (the module's proxy behind it). The six
// publish, request and subscribe entries of a table differ among themselves
// only in the name they log under and in one flag (the active session, a
// filter), so each library writes one function per kind, taking the name and
// the flag first, and the table is made here from those.
#include <cstdint>

#include "abi/StanlowFunctions.h"

namespace Brevant {

struct StanlowEntries {
    StanlowCreateFunction create;
    StanlowReleaseFunction release;
    uint32_t (*publish)(const wchar_t* entry, bool activeSession, StanlowHandle* handle,
                        const StanlowMessageHeader* header, const wchar_t* messageName,
                        const wchar_t* publisher, const wchar_t* userData);
    uint32_t (*request)(const wchar_t* entry, bool activeSession, StanlowHandle* handle, uint64_t key,
                        void* context, StanlowReplyCallback callback, const StanlowMessageHeader* header,
                        const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                        uint32_t timeoutMs);
    uint32_t (*subscribe)(const wchar_t* entry, bool filter, StanlowHandle* handle, void* context,
                          StanlowMessageCallback callback, const wchar_t* messageNameOrPattern);
    StanlowUnsubscribeFunction unsubscribe;
    StanlowReleaseReplyCallbackFunction releaseReplyCallback;
};

// The table whose entries call `entries`, each of the six under its own name.
template <const StanlowEntries& entries> constexpr StanlowFunctions makeStanlowFunctions() {
    return {
        entries.create,
        entries.release,
        [](StanlowHandle* handle, const StanlowMessageHeader* header, const wchar_t* messageName,
           const wchar_t* publisher, const wchar_t* userData) {
            return entries.publish(L"Publish", false, handle, header, messageName, publisher, userData);
        },
        [](StanlowHandle* handle, uint64_t key, void* context, StanlowReplyCallback callback,
           const StanlowMessageHeader* header, const wchar_t* messageName, const wchar_t* publisher,
           const wchar_t* userData, uint32_t timeoutMs) {
            return entries.request(L"Request", false, handle, key, context, callback, header, messageName,
                                   publisher, userData, timeoutMs);
        },
        [](StanlowHandle* handle, void* context, StanlowMessageCallback callback,
           const wchar_t* messageName) {
            return entries.subscribe(L"Subscribe", false, handle, context, callback, messageName);
        },
        [](StanlowHandle* handle, void* context, StanlowMessageCallback callback, const wchar_t* pattern) {
            return entries.subscribe(L"SubscribeFilter", true, handle, context, callback, pattern);
        },
        entries.unsubscribe,
        entries.releaseReplyCallback,
        [](StanlowHandle* handle, const StanlowMessageHeader* header, const wchar_t* messageName,
           const wchar_t* publisher, const wchar_t* userData) {
            return entries.publish(L"PublishAsActiveSession", true, handle, header, messageName, publisher,
                                   userData);
        },
        [](StanlowHandle* handle, uint64_t key, void* context, StanlowReplyCallback callback,
           const StanlowMessageHeader* header, const wchar_t* messageName, const wchar_t* publisher,
           const wchar_t* userData, uint32_t timeoutMs) {
            return entries.request(L"RequestAsActiveSession", true, handle, key, context, callback, header,
                                   messageName, publisher, userData, timeoutMs);
        },
    };
}

} // namespace Brevant
