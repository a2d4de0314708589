// A library for tests with its own copy of the message code: a message it
// creates without a publisher must name this library, not the program that
// loaded it.
#include <cstddef>
#include <cwchar>

#include "ipc/Message.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Writes the publisher of a new message into `out` (NUL-terminated, cut to
// fit) and returns its length; -1 when no message could be made.
PROBE_EXPORT long MessageProbeCreate(const wchar_t* publisher, wchar_t* out, size_t capacity) {
    const std::shared_ptr<Brevant::Message> message =
        Brevant::Message::create(L"Probe.Message", publisher != nullptr ? publisher : L"", L"");
    if (message == nullptr || out == nullptr || capacity == 0) {
        return -1;
    }
    const std::wstring& name = message->getPublisher();
    const size_t length = name.size() < capacity ? name.size() : capacity - 1;
    std::wmemcpy(out, name.data(), length);
    out[length] = L'\0';
    return static_cast<long>(name.size());
}
