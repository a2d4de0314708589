#pragma once
// A bus function table that records what it is handed and answers as the test sets it up. The real
// bus cannot show which entry, 32-bit time-out or header bytes it received, and cannot refuse a
// subscription, fail one publish of two or answer a request with a chosen failure on demand; these
// tests need exactly that. One test thread at a time drives it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abi/StanlowFunctions.h"
#include "ipc/MessageHeader.h"

namespace RecordingBus {

struct Publish {
    bool activeSession = false;
    Brevant::MessageHeader header{};
    std::wstring messageName;
    std::wstring publisher;
    std::wstring userData;
};

struct Request {
    bool activeSession = false;
    uint64_t key = 0;
    void* context = nullptr;
    StanlowReplyCallback callback = nullptr;
    uint32_t timeoutMs = 0;
    std::wstring messageName;
};

struct Subscribe {
    bool filter = false;
    void* context = nullptr;
    StanlowMessageCallback callback = nullptr;
    std::wstring nameOrPattern;
};

struct State {
    std::vector<Publish> publishes;
    std::vector<Request> requests;
    std::vector<Subscribe> subscribes;
    std::vector<int32_t> unsubscribes;
    std::vector<StanlowReplyCallback> replyCallbackReleases;
    // Answers of the publish entries in call order; 0 past the end.
    std::vector<uint32_t> publishResults;
    // Runs inside the request entry (it may call the reply callback at once); its result is the entry's.
    std::function<uint32_t(const Request&)> onRequest;
    // The next subscription id; 0 makes the subscribe entries refuse.
    int32_t nextId = 1;
};

// Cleared by reset().
State& state();
void reset();
const StanlowFunctions* table();
StanlowHandle* handle();

} // namespace RecordingBus
