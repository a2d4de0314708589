/*
 * A fake bus function table for tests: each entry records its arguments in one shared State and
 * returns a scripted result instead of talking to a bus. Publish, request and subscribe calls
 * store copies of their arguments, with null strings saved as empty ones. Publish results come
 * from publishResults by call index, request results from the optional onRequest hook, and
 * subscribe ids from nextId. Code under test gets table() and handle(), while tests read state()
 * afterwards and clear it with reset().
 */
#include "busclient/tests/RecordingBus.h"

namespace RecordingBus {

namespace {

State g_state;
// Only its address is used, as the fake handle; its value is never read.
int g_handleStorage = 0;

std::wstring text(const wchar_t* value) {
    // A null pointer is stored as an empty string.
    return value != nullptr ? value : L"";
}

uint32_t create(StanlowHandle** out) {
    *out = handle();
    return 0;
}

uint32_t release(StanlowHandle*) {
    return 0;
}

uint32_t publishEntry(bool active, const StanlowMessageHeader* header, const wchar_t* name,
                      const wchar_t* publisher, const wchar_t* userData) {
    Publish publish;
    publish.activeSession = active;
    publish.header = *header;
    publish.messageName = text(name);
    publish.publisher = text(publisher);
    publish.userData = text(userData);
    const size_t index = g_state.publishes.size();
    g_state.publishes.push_back(publish);
    // Results follow call order: with publishResults {5}, the first publish returns 5 and the
    // second returns 0, since index 1 is past the end.
    return index < g_state.publishResults.size() ? g_state.publishResults[index] : 0;
}

uint32_t publish(StanlowHandle*, const StanlowMessageHeader* header, const wchar_t* name,
                 const wchar_t* publisher, const wchar_t* userData) {
    return publishEntry(false, header, name, publisher, userData);
}

uint32_t publishActive(StanlowHandle*, const StanlowMessageHeader* header, const wchar_t* name,
                       const wchar_t* publisher, const wchar_t* userData) {
    return publishEntry(true, header, name, publisher, userData);
}

uint32_t requestEntry(bool active, uint64_t key, void* context, StanlowReplyCallback callback,
                      const wchar_t* name, uint32_t timeoutMs) {
    Request request{active, key, context, callback, timeoutMs, text(name)};
    g_state.requests.push_back(request);
    // The hook sees the request after it has been recorded; with no hook set, every request
    // returns 0.
    return g_state.onRequest ? g_state.onRequest(request) : 0;
}

uint32_t request(StanlowHandle*, uint64_t key, void* context, StanlowReplyCallback callback,
                 const StanlowMessageHeader*, const wchar_t* name, const wchar_t*, const wchar_t*,
                 uint32_t timeoutMs) {
    return requestEntry(false, key, context, callback, name, timeoutMs);
}

uint32_t requestActive(StanlowHandle*, uint64_t key, void* context, StanlowReplyCallback callback,
                       const StanlowMessageHeader*, const wchar_t* name, const wchar_t*, const wchar_t*,
                       uint32_t timeoutMs) {
    return requestEntry(true, key, context, callback, name, timeoutMs);
}

uint32_t subscribeEntry(bool filter, void* context, StanlowMessageCallback callback, const wchar_t* name) {
    g_state.subscribes.push_back(Subscribe{filter, context, callback, text(name)});
    // A nextId of 0 makes every subscribe return 0 and leaves nextId at 0; otherwise ids count up,
    // so a nextId of 3 gives 3, then 4.
    if (g_state.nextId == 0) {
        return 0;
    }
    return static_cast<uint32_t>(g_state.nextId++);
}

uint32_t subscribe(StanlowHandle*, void* context, StanlowMessageCallback callback, const wchar_t* name) {
    return subscribeEntry(false, context, callback, name);
}

uint32_t subscribeFilter(StanlowHandle*, void* context, StanlowMessageCallback callback,
                         const wchar_t* pattern) {
    return subscribeEntry(true, context, callback, pattern);
}

uint32_t unsubscribe(StanlowHandle*, int32_t id) {
    g_state.unsubscribes.push_back(id);
    return 0;
}

uint32_t releaseReplyCallback(StanlowHandle*, StanlowReplyCallback callback) {
    g_state.replyCallbackReleases.push_back(callback);
    return 0;
}

// Aggregate initialisation is positional, so this order must match the field order of
// StanlowFunctions.
const StanlowFunctions g_table = {create,        release,         publish,     request,
                                  subscribe,     subscribeFilter, unsubscribe, releaseReplyCallback,
                                  publishActive, requestActive};

} // namespace

State& state() {
    return g_state;
}

void reset() {
    // Replacing the whole State clears the recordings and also the scripted results, the hook and
    // nextId.
    g_state = State();
}

const StanlowFunctions* table() {
    return &g_table;
}

StanlowHandle* handle() {
    // Every call returns the same address, so create always hands out this one handle.
    return reinterpret_cast<StanlowHandle*>(&g_handleStorage);
}

} // namespace RecordingBus
