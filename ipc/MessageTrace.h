#pragma once
// The message trace: when switched on, trace points in the router, the bus
// engine and the IPC client write one pipe-separated record per message,
// subscription or unsubscription into the ordinary log, at level 1. Records
// of one message written in different processes share its id (for a reply,
// its request's id) and a monotonic time in nanoseconds.
//
// The switch is the HKLM key "Software\Ostrel\Tesrin\LogEnabled": on when the
// key can be opened for reading. It is read once per process, on the first
// trace point reached, and kept for the life of the process.
//
// Callers test isTraceEnabled before they build a point string; a record
// writer itself writes only when the logger accepts level 1.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ipc/Message.h"
#include "ipc/MessageHeader.h"

namespace Brevant {

bool isTraceEnabled();

// "TOVIKTrace|point|image|pid|id|time|reply|request". Nothing for a null header.
void messageTrace(const std::wstring& point, const MessageHeader* header);
// The message record followed by "|publisher|message name|user data".
void fullMessageTrace(const std::wstring& point, const Message& message);
// "TOVIKTrace|point|image|pid|subscription id|time|text|text".
void subscribeTrace(const std::wstring& point, uint32_t subscriptionId, const std::wstring& subscribedName,
                    const std::wstring& moduleName);
// "TOVIKTrace|point|image|pid|subscription id|time".
void unsubscribeTrace(const std::wstring& point, uint32_t subscriptionId);

// The id a trace record carries for this header: correlationId for a reply,
// else messageId, as 48 upper-case hex digits.
std::wstring traceMessageId(const MessageHeader& header);

namespace internal {

// The trace switch: not read, off or on. The process holds one; the first
// reading happens under the switch's own mutex.
class TraceSwitch {
public:
    // Opens the key on the first call only; later calls answer that reading.
    bool enabled();

private:
    enum class State : uint8_t { NotRead, Off, On };

    std::atomic<State> m_state{State::NotRead};
    std::mutex m_readMutex; // serialises the first reading
};

} // namespace internal

} // namespace Brevant
