#pragma once
// The call guard in front of code that lives in another, separately built
// library and may misbehave or go away: module subscription and reply
// callbacks. Nothing thrown inside comes out; the holder switches the guard
// off before the code goes away; any number of threads call through it at
// once. Always held through a shared_ptr, so a caller keeps it alive for the
// length of a call while another thread drops it from a table.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "win32/Faults.h"

namespace Brevant::Analytics::v2 {
class CEvent;
}

namespace vek::internal {

// One call through a guard on the current thread. The entries form an
// intrusive list through the stack frames of the calls, so the per-thread
// head is a plain pointer (no thread_local with a destructor in plug-ins).
struct ExportWrapperThreadEntry {
    const void* guard = nullptr;
    ExportWrapperThreadEntry* previous = nullptr;
};

// Helpers shared by every instance (callguard/ExportWrapper.cpp).
namespace exportwrapper {

void enterThreadEntry(ExportWrapperThreadEntry& entry) noexcept;
void leaveThreadEntry(ExportWrapperThreadEntry& entry) noexcept;
// How many calls through `guard` the current thread is inside.
int32_t callsOnThisThread(const void* guard) noexcept;
// Whether the current thread is inside a call through any guard of this library.
bool insideAnyCall() noexcept;

// The qualified member name with the instance's template arguments, from the
// compiler's pretty function name ("...ExportWrapper<unsigned int, ...>::call").
std::wstring qualifiedName(const char* prettyFunction);

// Critical "[CRASH] ... C++ exception (%hs)" line. Never throws.
void logCppException(const char* text, const char* prettyFunction) noexcept;
// The severe audit record whose event text is `text` read as UTF-8 (invalid
// bytes become U+FFFD). Never throws.
void auditCppException(const char* text) noexcept;
// Critical line and "Vek.Module.Crash" event for a fault; runs on the fault
// dispatcher's reporter thread. Never throws.
void logSEH(const PLATFORM_FAULT_RECORD* record, const char* prettyFunction) noexcept;
// The "Vek.Module.Crash" event logSEH sends.
Brevant::Analytics::v2::CEvent crashEvent(const std::wstring& module, const std::wstring& stackModules,
                                          const std::wstring& exceptionName);
// Error "EXPORT WRAPPER exceptionPointers is null". Never throws.
void logNullRecord(const char* prettyFunction) noexcept;

} // namespace exportwrapper

template <typename R, R failure, typename... Args> class ExportWrapper {
public:
    explicit ExportWrapper(std::function<R(Args...)> callable) : fn(std::move(callable)) {}
    ExportWrapper(const ExportWrapper&) = delete;
    ExportWrapper& operator=(const ExportWrapper&) = delete;

    // The guarded call: `failure` when switched off or when `fn` throws (the
    // throw is logged and audited). A fault inside `fn` is logged and
    // reported, then left to the process's crash handling: the call never
    // returns.
    R call(Args... args) {
        {
            const std::lock_guard<std::mutex> held(lock);
            if (!enabled) {
                return failure;
            }
            ++inFlight;
        }
        R result = failure;
        {
            ExportWrapperThreadEntry entry;
            entry.guard = this;
            exportwrapper::enterThreadEntry(entry);
            PLATFORM_FAULT_GUARD_FRAME frame{};
            frame.Handler = &ExportWrapper::faultFrameHandler;
            // A guard frame that cannot be set up leaves the call unguarded
            // against faults; it still runs.
            const bool framed = PlatformFaultGuardEnter(&frame) != FALSE;
            try {
                result = invoke(std::forward<Args>(args)...);
            } catch (const std::exception& e) {
                logCppException(e.what());
                exportwrapper::auditCppException(e.what());
                result = failure;
            } catch (...) {
                logCppException("UNKNOWN EXCEPTION");
                exportwrapper::auditCppException("UNKNOWN EXCEPTION");
                result = failure;
            }
            if (framed) {
                PlatformFaultGuardLeave(&frame);
            }
            exportwrapper::leaveThreadEntry(entry);
        }
        {
            const std::lock_guard<std::mutex> held(lock);
            --inFlight;
            // Woken under the lock: a waiter that returns may let the last
            // owner destroy the guard, which must not be touched after that.
            // A switched-off guard wakes on every return, because a waiter
            // that is itself inside a call waits for its own calls only.
            if (inFlight == 0 || !enabled) {
                drained.notify_all();
            }
        }
        return result;
    }

    // Switches the guard off and returns when no call of another thread is
    // inside `fn`; calls of the calling thread itself (disable from inside
    // the guarded code) are not waited for. Blocks without a time limit.
    void disable() {
        const int32_t own = exportwrapper::callsOnThisThread(this);
        std::unique_lock<std::mutex> held(lock);
        enabled = false;
        drained.wait(held, [this, own] { return inFlight <= own; });
    }

    // Whether calls still go through (disable not called yet).
    bool isEnabled() {
        const std::lock_guard<std::mutex> held(lock);
        return enabled;
    }

    R invoke(Args... args) { return fn(std::forward<Args>(args)...); }

    static void logCppException(const char* text) {
        exportwrapper::logCppException(text, __PRETTY_FUNCTION__);
    }
    // The fault dispatcher hands its own record instead of exception
    // pointers; it carries the code, the address, the thread and the stack.
    static void logSEH(const PLATFORM_FAULT_RECORD* record) {
        exportwrapper::logSEH(record, __PRETTY_FUNCTION__);
    }
    // The dispatcher never passes a null record; the branch stays for callers
    // that hand one on. The answer only says what the guard would do: the
    // process ends after a fault either way.
    static int exceptionHandler(const PLATFORM_FAULT_RECORD* record) {
        if (record == nullptr) {
            exportwrapper::logNullRecord(__PRETTY_FUNCTION__);
            return EXCEPTION_EXECUTE_HANDLER;
        }
        logSEH(record);
        return EXCEPTION_CONTINUE_SEARCH;
    }

private:
    static void CALLBACK faultFrameHandler(const PLATFORM_FAULT_RECORD* record, PVOID) {
        (void)exceptionHandler(record);
    }

    std::function<R(Args...)> fn;
    // `lock` guards these two; it is never held while `fn` runs.
    bool enabled = true;
    int32_t inFlight = 0;
    std::mutex lock;
    std::condition_variable drained;
};

// The two guards of the system: a subscription callback taking the message,
// and a reply callback taking (context, key, reply, status).
using MessageExportWrapper =
    ExportWrapper<uint32_t, MODULE_STATUS_UNKNOWN_EXCEPTION, const std::shared_ptr<Brevant::Message>>;
using ReplyExportWrapper = ExportWrapper<uint32_t, MODULE_STATUS_UNKNOWN_EXCEPTION, void*, const uint64_t,
                                         const std::shared_ptr<Brevant::Message>&, const uint32_t>;

} // namespace vek::internal
