// A bus library that misbehaves on purpose, for the tests of loading the bus: built once per way of
// failing. Its table has no engine behind it; the counters after the table let a test that holds the
// library see which entries were called.
#include <cstdint>

#include "abi/StanlowFunctions.h"
#include "foundation/ModuleStatus.h"

namespace {

// Acts as a fake bus library: CreateObject hands out one static function table whose entries do no
// real work. The call counters sit next to that table in the same struct. Creating a handle counts
// the call and returns the address of a static int, or fails when built with
// STANLOW_TEST_CREATE_FAILS. Releasing a handle counts the call and accepts only that address.
// Releasing a reply callback only counts. Publish always succeeds, request always reports no
// subscribers, and subscribe always returns 1.
struct StanlowTestState {
    StanlowFunctions table;
    uint32_t creates;
    uint32_t releases;
    uint32_t replyCallbackReleases;
};

// Only its address matters: it is the one handle create gives out and release accepts.
int g_handleStorage = 0;

// Declared ahead because g_state's table names these functions, while their bodies update g_state.
uint32_t testCreate(StanlowHandle** out);
uint32_t testRelease(StanlowHandle* handle);
uint32_t testReleaseReplyCallback(StanlowHandle*, StanlowReplyCallback);

uint32_t testCreateBody(StanlowHandle** out) {
#ifdef STANLOW_TEST_CREATE_FAILS
    (void)out;
    return MODULE_STATUS_UNSUCCESSFUL;
#else
    *out = reinterpret_cast<StanlowHandle*>(&g_handleStorage);
    return MODULE_STATUS_SUCCESS;
#endif
}

uint32_t testPublish(StanlowHandle*, const StanlowMessageHeader*, const wchar_t*, const wchar_t*,
                     const wchar_t*) {
    return MODULE_STATUS_SUCCESS;
}
uint32_t testRequest(StanlowHandle*, uint64_t, void*, StanlowReplyCallback, const StanlowMessageHeader*,
                     const wchar_t*, const wchar_t*, const wchar_t*, uint32_t) {
    return MODULE_STATUS_NO_SUBSCRIBERS;
}
uint32_t testSubscribe(StanlowHandle*, void*, StanlowMessageCallback, const wchar_t*) {
    return 1;
}
uint32_t testUnsubscribe(StanlowHandle*, int32_t) {
    return MODULE_STATUS_SUCCESS;
}

// The entries follow StanlowFunctions' member order; subscribe, publish and request each fill two
// slots.
StanlowTestState g_state = {{testCreate, testRelease, testPublish, testRequest, testSubscribe, testSubscribe,
                             testUnsubscribe, testReleaseReplyCallback, testPublish, testRequest},
                            0,
                            0,
                            0};

uint32_t testCreate(StanlowHandle** out) {
    ++g_state.creates;
    return testCreateBody(out);
}

uint32_t testRelease(StanlowHandle* handle) {
    ++g_state.releases;
#ifdef STANLOW_TEST_RELEASE_FAILS
    (void)handle;
    return MODULE_STATUS_UNSUCCESSFUL;
#else
    // Any other handle, null included, is refused.
    return handle == reinterpret_cast<StanlowHandle*>(&g_handleStorage) ? MODULE_STATUS_SUCCESS
                                                                        : MODULE_STATUS_INVALID_PARAMETER;
#endif
}

uint32_t testReleaseReplyCallback(StanlowHandle*, StanlowReplyCallback) {
    ++g_state.replyCallbackReleases;
    return MODULE_STATUS_SUCCESS;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) const StanlowFunctions* CreateObject(uint32_t version) {
#ifdef STANLOW_TEST_NULL_OBJECT
    (void)version;
    return nullptr;
#else
    // A newer version than this build gets null; every equal or older one gets the same table.
    if (version > STANLOW_INTERFACE_VERSION) {
        return nullptr;
    }
    return &g_state.table;
#endif
}

__attribute__((visibility("default"))) void ReleaseObject() {}

__attribute__((visibility("default"))) uint32_t GetVersionNum() {
    return STANLOW_INTERFACE_VERSION;
}

__attribute__((visibility("default"))) const char* GetVersionStr() {
    return "2.1.0";
}

} // extern "C"
