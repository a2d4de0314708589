/*
 * Writes the message trace records into the log. Each record writer checks only that the logger
 * accepts level 1, then writes one pipe-separated line: the point, the program's file name, the
 * process id, an id, a performance-counter time in nanoseconds and further fields. The program
 * name is looked up on the first record and kept. The process-wide TraceSwitch behind
 * isTraceEnabled reads the registry key once, under its mutex, and that reading answers every
 * later call.
 */
#include "ipc/MessageTrace.h"

#include <vector>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr wchar_t kTraceKey[] = L"Software\\Ostrel\\Tesrin\\LogEnabled";
constexpr wchar_t kSourceFile[] = L"MessageTrace";
constexpr DWORD kTraceLevel = 1;

internal::TraceSwitch g_traceSwitch;

// The program's file name: the text after the last separator of its path
// ("\" as written on Windows, "/" as the OS gives it), or the path whole.
std::wstring lookUpImageName() {
    std::vector<wchar_t> buffer(260);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A length equal to the buffer size means the path was cut short. The buffer grows 260,
        // 1040, 4160, 16640, 66560; once it holds 32768 or more, the cut path is used without its
        // last unit.
        if (length < buffer.size() || buffer.size() >= 32768) {
            const std::wstring path(buffer.data(), length < buffer.size() ? length : buffer.size() - 1);
            const size_t separator = path.find_last_of(L"\\/");
            return separator == std::wstring::npos ? path : path.substr(separator + 1);
        }
        buffer.resize(buffer.size() * 4);
    }
}

const std::wstring& imageName() {
    // A function-local static is set once, on the first call, even with several threads. A failed
    // lookup stays the empty name for the life of the process.
    static const std::wstring name = lookUpImageName();
    return name;
}

// Performance counter ticks in nanoseconds, split so that the product never
// overflows: whole seconds x 10^9 + remaining ticks x 10^9 / frequency.
long long traceTime() {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    // A failed query or a frequency of zero or less gives time 0 rather than a division by zero.
    if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) ||
        frequency.QuadPart <= 0) {
        return 0;
    }
    const long long seconds = counter.QuadPart / frequency.QuadPart;
    const long long rest = counter.QuadPart % frequency.QuadPart;
    // With frequency 10,000,000 and counter 25,000,003: seconds 2, rest 5,000,003, giving
    // 2,000,000,000 + 500,000,300 = 2,500,000,300 ns.
    return seconds * 1000000000LL + rest * 1000000000LL / frequency.QuadPart;
}

bool traceLevelEnabled() {
    return ETWLogging::IsLogLevelEnabled(kTraceLevel);
}

} // namespace

bool internal::TraceSwitch::enabled() {
    State state = m_state.load(std::memory_order_acquire);
    if (state == State::NotRead) {
        std::lock_guard lock(m_readMutex);
        // This second load under the mutex lets only one thread open the key; the others see its
        // stored answer.
        state = m_state.load(std::memory_order_acquire);
        if (state == State::NotRead) {
            HKEY key = nullptr;
            // Only whether the key opens matters: a missing key or a refused access both mean off,
            // and the switch never tries again.
            state = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTraceKey, 0, KEY_READ, &key) == ERROR_SUCCESS
                        ? State::On
                        : State::Off;
            if (key != nullptr) {
                RegCloseKey(key);
            }
            // The release store pairs with the acquire load, so a thread that sees On or Off skips
            // the mutex.
            m_state.store(state, std::memory_order_release);
        }
    }
    return state == State::On;
}

bool isTraceEnabled() {
    return g_traceSwitch.enabled();
}

std::wstring traceMessageId(const MessageHeader& header) {
    // A reply carries its request's id, so the records of a request and of its reply match.
    return messageIdText(header.testFlag(kReplyFlag) ? header.correlationId : header.messageId);
}

void messageTrace(const std::wstring& point, const MessageHeader* header) {
    if (header == nullptr || !traceLevelEnabled()) {
        return;
    }
    ETWLogging::WriteHere(kTraceLevel, kSourceFile, ETWLogging::LoggedAs{L"messageTrace"},
                          L"TOVIKTrace|%ls|%ls|%lu|%ls|%lld|%d|%d", point, imageName(), GetCurrentProcessId(),
                          traceMessageId(*header), traceTime(), header->testFlag(kReplyFlag) ? 1 : 0,
                          header->testFlag(kRequestFlag) ? 1 : 0);
}

void fullMessageTrace(const std::wstring& point, const Message& message) {
    if (!traceLevelEnabled()) {
        return;
    }
    const MessageHeader& header = *message.getHeader();
    ETWLogging::WriteHere(kTraceLevel, kSourceFile, ETWLogging::LoggedAs{L"fullMessageTrace"},
                          L"TOVIKTrace|%ls|%ls|%lu|%ls|%lld|%d|%d|%ls|%ls|%ls", point, imageName(),
                          GetCurrentProcessId(), traceMessageId(header), traceTime(),
                          header.testFlag(kReplyFlag) ? 1 : 0, header.testFlag(kRequestFlag) ? 1 : 0,
                          message.getPublisher(), message.getMessageName(), message.getUserData());
}

void subscribeTrace(const std::wstring& point, uint32_t subscriptionId, const std::wstring& subscribedName,
                    const std::wstring& moduleName) {
    if (!traceLevelEnabled()) {
        return;
    }
    ETWLogging::WriteHere(kTraceLevel, kSourceFile, ETWLogging::LoggedAs{L"subscribeTrace"},
                          L"TOVIKTrace|%ls|%ls|%lu|%lu|%lld|%ls|%ls", point, imageName(),
                          GetCurrentProcessId(), subscriptionId, traceTime(), subscribedName, moduleName);
}

void unsubscribeTrace(const std::wstring& point, uint32_t subscriptionId) {
    if (!traceLevelEnabled()) {
        return;
    }
    ETWLogging::WriteHere(kTraceLevel, kSourceFile, ETWLogging::LoggedAs{L"unsubscribeTrace"},
                          L"TOVIKTrace|%ls|%ls|%lu|%lu|%lld", point, imageName(), GetCurrentProcessId(),
                          subscriptionId, traceTime());
}

} // namespace Brevant
