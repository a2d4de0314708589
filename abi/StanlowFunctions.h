#ifndef TESSARIL_MODULEBASE_STANLOWFUNCTIONS_H
#define TESSARIL_MODULEBASE_STANLOWFUNCTIONS_H
/*
 * The binary face of the bus library "Stanlow.dll": the function table that its CreateObject export
 * returns, the two callback types the engine calls, and the handle the table's entries create and take.
 * Other libraries and programs never link against the bus; they load it, bind its four exports by name
 * and call through this table, so the layout is a contract: entries never move. The module supervisor
 * hands modules a table of the same layout for their own bus traffic.
 *
 * Valid C and C++. Strings are NUL-terminated wchar_t texts owned by the caller; the engine copies what
 * it keeps before an entry returns. Every entry returns an unsigned 32-bit status, except the two
 * subscribe entries, which return a subscription id (>= 1) or 0 for failure. The exported functions
 * themselves are not declared here: the supervisor library exports functions of the same names with
 * its own table.
 */
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
namespace Brevant {
struct MessageHeader;
}
/* The caller's message header in its 108- or 100-byte form (ipc/MessageHeader.h). */
typedef Brevant::MessageHeader StanlowMessageHeader;
extern "C" {
#else
/* The caller's message header in its 108- or 100-byte form: little-endian, unpadded (ipc/MessageHeader.h). */
typedef struct StanlowMessageHeader StanlowMessageHeader;
#endif

/* The version CreateObject accepts at most, and the one every caller passes. */
#define STANLOW_INTERFACE_VERSION 2001000u

/* One caller's reference on the process's bus engine; only the bus library knows its layout. */
typedef struct StanlowHandle StanlowHandle;

/*
 * A subscriber. context is the value given to Subscribe or SubscribeFilter; the pointers point into the
 * delivered message and are valid during the call only. 0 means handled; 0x8000000F means the callback
 * failed with an exception; anything else is a failure code.
 */
typedef uint32_t (*StanlowMessageCallback)(void* context, const StanlowMessageHeader* header,
                                           const wchar_t* messageName, const wchar_t* publisher,
                                           const wchar_t* userData);

/*
 * The receiver of a request's reply: context and key as given to Request (context first). With a reply,
 * status is 0 and the pointers point into the reply; on a time-out status is 0x8000000D and the header
 * and the three strings are null.
 */
typedef uint32_t (*StanlowReplyCallback)(void* context, uint64_t key, const StanlowMessageHeader* header,
                                         const wchar_t* messageName, const wchar_t* publisher,
                                         const wchar_t* userData, uint32_t status);

typedef uint32_t (*StanlowCreateFunction)(StanlowHandle** out);
typedef uint32_t (*StanlowReleaseFunction)(StanlowHandle* handle);
typedef uint32_t (*StanlowPublishFunction)(StanlowHandle* handle, const StanlowMessageHeader* header,
                                           const wchar_t* messageName, const wchar_t* publisher,
                                           const wchar_t* userData);
typedef uint32_t (*StanlowRequestFunction)(StanlowHandle* handle, uint64_t key, void* context,
                                           StanlowReplyCallback callback, const StanlowMessageHeader* header,
                                           const wchar_t* messageName, const wchar_t* publisher,
                                           const wchar_t* userData, uint32_t timeoutMs);
typedef uint32_t (*StanlowSubscribeFunction)(StanlowHandle* handle, void* context,
                                             StanlowMessageCallback callback,
                                             const wchar_t* messageNameOrPattern);
typedef uint32_t (*StanlowUnsubscribeFunction)(StanlowHandle* handle, int32_t subscriptionId);
typedef uint32_t (*StanlowReleaseReplyCallbackFunction)(StanlowHandle* handle, StanlowReplyCallback callback);

/* Ten entries, eight bytes each, in this order. */
typedef struct StanlowFunctions {
    StanlowCreateFunction StanlowCreate;
    StanlowReleaseFunction StanlowRelease;
    StanlowPublishFunction Publish;
    StanlowRequestFunction Request;
    StanlowSubscribeFunction Subscribe;
    StanlowSubscribeFunction SubscribeFilter;
    StanlowUnsubscribeFunction Unsubscribe;
    StanlowReleaseReplyCallbackFunction ReleaseReplyCallback;
    StanlowPublishFunction PublishAsActiveSession;
    StanlowRequestFunction RequestAsActiveSession;
} StanlowFunctions;

/* The bus library's exports, bound by name: "CreateObject", "ReleaseObject", "GetVersionNum",
 * "GetVersionStr". */
typedef const StanlowFunctions* (*StanlowCreateObjectFunction)(uint32_t version);
typedef void (*StanlowReleaseObjectFunction)(void);
typedef uint32_t (*StanlowGetVersionNumFunction)(void);
typedef const char* (*StanlowGetVersionStrFunction)(void);

#ifdef __cplusplus
}
static_assert(sizeof(StanlowFunctions) == 10 * sizeof(void*), "the bus table has ten entries");
#endif

#endif
