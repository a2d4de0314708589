// The bus table handed to modules: the layout of the bus library's own table,
// each entry forwarding to the module's proxy. The handle is the address of
// the std::shared_ptr<StanlowProxy> that the module's ModuleLib holds.
//
// A module's subscription callback runs inside a handler made here: it times
// the call on the process clock, writes the trace point, reports a prolonged
// callback (event and Warning above 5 s, audit record from 1 s) and checks
// the thread's COM state afterwards. The file name of the module that holds
// the callback is worked out once, when the module subscribes: later the
// module may be gone and its address mean nothing.
#include "modulehost/StanlowProxy.h"

#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "abi/StanlowTable.h"
#include "ipc/MessageTrace.h"
#include "win32/Clock.h"
#include "win32/Modules.h"

namespace Brevant {

namespace {

// Every line this file logs goes under this source, labelled with the bus entry that wrote it.
constexpr const wchar_t* kLogSource = L"StanlowProxy\\StanlowProxyFunctions";
// Stands in for a module file name when the path lookup fails or yields no name.
constexpr const wchar_t* kUnknownModule = L"<unknown>";
// Longest path the module lookup is asked for.
constexpr DWORD kPathCapacity = 4096;

// The proxy behind a handle, held for the call; empty (after an Error line)
// for a null handle or one that leads to no proxy.
std::shared_ptr<StanlowProxy> proxyOf(StanlowHandle* handle, const wchar_t* entry,
                                      std::source_location where = std::source_location::current()) {
    // A copy of the shared_ptr rather than a reference, so the proxy stays alive until the entry
    // returns, whatever the ModuleLib does with its own pointer meanwhile.
    std::shared_ptr<StanlowProxy> proxy;
    if (handle != nullptr) {
        proxy = *reinterpret_cast<const std::shared_ptr<StanlowProxy>*>(handle);
    }
    // Reached both for a null handle and for a handle whose shared_ptr is empty. `where` is the
    // default argument, taken at the caller, so the line names the calling entry's location.
    if (proxy == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entry},
                            {L"Invalid handle.", where});
    }
    return proxy;
}

// A null string from the module becomes empty, so message creation and subscription keys never see
// null.
std::wstring text(const wchar_t* value) {
    return value != nullptr ? std::wstring(value) : std::wstring();
}

// Nothing thrown may cross into the module: a throw becomes `failure`.
template <typename Body> uint32_t guarded(const wchar_t* entry, uint32_t failure, Body body) noexcept {
    // The logging inside the handlers is itself wrapped: anything thrown out of this noexcept
    // function would call std::terminate.
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entry},
                                L"Caught exception: %hs", error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entry},
                                L"Caught unknown exception.");
        } catch (...) {
        }
    }
    // Each caller chooses `failure`: MODULE_STATUS_UNKNOWN_EXCEPTION for entries that return a
    // status, and 0 for subscribe, where 0 means no subscription.
    return failure;
}

// The file name of the module that holds `code`, or "<unknown>".
std::wstring moduleFileNameOf(const void* code) {
    std::vector<wchar_t> path(kPathCapacity, L'\0');
    // The buffer is zero-filled and the same capacity is passed, so the copy below stops at the
    // first null.
    if (PlatformModulePathFromAddress(code, path.data(), kPathCapacity) == FALSE) {
        return kUnknownModule;
    }
    const std::wstring full(path.data());
    // Either separator ends the directory part. "C:\Mods\Probe.dll" gives "Probe.dll", while a
    // path ending in a separator gives an empty name and so "<unknown>".
    const size_t separator = full.find_last_of(L"\\/");
    const std::wstring name = separator == std::wstring::npos ? full : full.substr(separator + 1);
    return name.empty() ? std::wstring(kUnknownModule) : name;
}

// QueryUnbiasedInterruptTime counts in 100 ns units and leaves out time spent in sleep or
// hibernation.
ULONGLONG unbiasedTime() {
    ULONGLONG time = 0;
    QueryUnbiasedInterruptTime(&time);
    return time;
}

// What the message guard of one module subscription runs for a message.
class ModuleCallbackHandler {
public:
    // `expression` is the subscription's expression for a filter subscription,
    // empty for a name subscription.
    ModuleCallbackHandler(void* context, StanlowMessageCallback callback, bool filter,
                          std::wstring expression)
        : m_context(context), m_callback(callback),
          m_moduleFile(moduleFileNameOf(reinterpret_cast<const void*>(callback))), m_filter(filter),
          m_expression(std::move(expression)) {}

    // A null message gives MODULE_STATUS_INVALID_PARAMETER without calling the module. The name
    // and publisher references stay valid for the call because the caller holds the message.
    uint32_t operator()(const std::shared_ptr<Message>& message) const {
        if (message == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const std::wstring& name = message->getMessageName();
        const std::wstring& publisher = message->getPublisher();
        const ULONGLONG start = unbiasedTime();
        const uint32_t result = m_callback(m_context, message->getHeader(), name.c_str(), publisher.c_str(),
                                           message->getUserData().c_str());
        if (isTraceEnabled()) {
            // The module file name sits between the fixed parts with no separator. For example,
            // module "Probe.dll" gives "Stanlow::Probe.dllcallbackInvoked".
            messageTrace(L"Stanlow::" + m_moduleFile + L"callbackInvoked", message->getHeader());
        }
        // Taken after the trace write, so the trace time counts toward the callback's elapsed
        // time.
        const ULONGLONG end = unbiasedTime();
        // Each time is cut to whole milliseconds before subtracting. For example, start 12,349,999
        // gives 1234 and end 62,350,000 gives 6235, so 5001 ms. That is over 5000, so both the
        // event and the audit record are written.
        const int64_t elapsed = static_cast<int64_t>(end / 10000) - static_cast<int64_t>(start / 10000);
        if (elapsed > 5000) {
            reportProlonged(*message, elapsed);
        }
        // At exactly 5000 ms only the audit record is written. Below 1000 ms nothing is written.
        if (elapsed >= 1000) {
            auditProlonged(*message, elapsed);
        }
        // Checked after every callback, whatever its result. The module's result is returned
        // unchanged.
        if (Vek::internal::isCOMStillInitializedSTA()) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entryName()},
                                L"COM not uninitialized after callback. Message: %ls Module: %ls", name,
                                m_moduleFile);
            Vek::internal::ModuleVerificationRecord record;
            record.eventText = L"COM Not Uninitialized";
            record.messageName = name;
            record.moduleName = m_moduleFile;
            record.report(Vek::internal::ModuleVerificationRecord::Normal);
        }
        return result;
    }

private:
    // Labels lines by which subscribe entry made this handler.
    const wchar_t* entryName() const { return m_filter ? L"SubscribeFilter" : L"Subscribe"; }

    void reportProlonged(const Message& message, int64_t elapsed) const {
        // The event value is 32 bits, so an elapsed time beyond the uint32 maximum, about 49.7
        // days in ms, is clamped to it.
        const uint32_t value = elapsed > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())
                                   ? std::numeric_limits<uint32_t>::max()
                                   : static_cast<uint32_t>(elapsed);
        Analytics::v2::CEvent event("Vek.StanlowProxy.ProlongedCallback");
        event.Label(message.getMessageName());
        event.Add(L"Hit.Label.1", m_moduleFile).Add(L"Hit.Label.2", message.getPublisher());
        event.Value(value);
        event.Send();
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{entryName()},
                            L"Callback took longer than 5s. Message Name: %ls Module: %ls Time: %lld ms",
                            message.getMessageName(), m_moduleFile, static_cast<long long>(elapsed));
    }

    void auditProlonged(const Message& message, int64_t elapsed) const {
        Vek::internal::ModuleVerificationRecord record;
        record.eventText = L"Prolonged callback";
        record.moduleName = m_moduleFile;
        record.firstNumber = elapsed;
        // A filter subscription records its expression as the message name and no DLL name. A name
        // subscription records the message's name and the module file as the DLL name as well.
        if (m_filter) {
            record.messageName = m_expression;
        } else {
            record.messageName = message.getMessageName();
            record.dllName = m_moduleFile;
        }
        record.report(Vek::internal::ModuleVerificationRecord::Normal);
    }

    // Handed back untouched to the callback on every message.
    void* const m_context;
    const StanlowMessageCallback m_callback;
    const std::wstring m_moduleFile;
    const bool m_filter;
    const std::wstring m_expression;
};

std::shared_ptr<Message> buildMessage(const StanlowMessageHeader* header, const wchar_t* messageName,
                                      const wchar_t* publisher, const wchar_t* userData) {
    // Null strings from the module become empty before the message is made. The module's header is
    // copied into the message's own header.
    std::shared_ptr<Message> message = Message::create(text(messageName), text(publisher), text(userData));
    if (message != nullptr) {
        message->getHeader()->assign(header);
    }
    return message;
}

// The entry's message (buildMessage), or null after a line under its name.
std::shared_ptr<Message> entryMessage(const wchar_t* entry, const StanlowMessageHeader* header,
                                      const wchar_t* messageName, const wchar_t* publisher,
                                      const wchar_t* userData) {
    // Null only when Message::create gives null. Callers turn that into MODULE_STATUS_NO_MEMORY.
    std::shared_ptr<Message> message = buildMessage(header, messageName, publisher, userData);
    if (message == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entry},
                            L"Failed to create the message.");
    }
    return message;
}

// Succeeds without writing the out-parameter.
uint32_t create(StanlowHandle**) {
    return MODULE_STATUS_SUCCESS;
}

// Succeeds without touching the handle.
uint32_t release(StanlowHandle*) {
    return MODULE_STATUS_SUCCESS;
}

// Serves two table entries that differ only in activeSession. A bad handle is checked before the
// message is built, so it gives MODULE_STATUS_INVALID_PARAMETER even when the message could not be
// made.
uint32_t publishEntry(const wchar_t* entry, bool activeSession, StanlowHandle* handle,
                      const StanlowMessageHeader* header, const wchar_t* messageName,
                      const wchar_t* publisher, const wchar_t* userData) {
    return guarded(entry, MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        const std::shared_ptr<StanlowProxy> proxy = proxyOf(handle, entry);
        if (proxy == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        std::shared_ptr<Message> message = entryMessage(entry, header, messageName, publisher, userData);
        return message != nullptr ? proxy->publish(std::move(message), activeSession)
                                  : MODULE_STATUS_NO_MEMORY;
    });
}

// The key, context, callback and timeout go to the proxy unchanged. The checks run in the same
// order as for publish.
uint32_t requestEntry(const wchar_t* entry, bool activeSession, StanlowHandle* handle, uint64_t key,
                      void* context, StanlowReplyCallback callback, const StanlowMessageHeader* header,
                      const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                      uint32_t timeoutMs) {
    return guarded(entry, MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        const std::shared_ptr<StanlowProxy> proxy = proxyOf(handle, entry);
        if (proxy == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        std::shared_ptr<Message> message = entryMessage(entry, header, messageName, publisher, userData);
        return message != nullptr
                   ? proxy->request(key, context, std::move(message), callback, timeoutMs, activeSession)
                   : MODULE_STATUS_NO_MEMORY;
    });
}

uint32_t subscribeEntry(const wchar_t* entry, bool filter, StanlowHandle* handle, void* context,
                        StanlowMessageCallback callback, const wchar_t* messageNameOrExpression) {
    // Returns a subscription id, or 0 for any failure, a thrown exception included.
    return guarded(entry, 0, [&]() -> uint32_t {
        const std::shared_ptr<StanlowProxy> proxy = proxyOf(handle, entry);
        if (proxy == nullptr) {
            return 0;
        }
        // It would be called later, on a bus thread.
        if (callback == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{entry},
                                L"Invalid callback.");
            return 0;
        }
        const std::wstring key = text(messageNameOrExpression);
        MessageFunction handler =
            ModuleCallbackHandler(context, callback, filter, filter ? key : std::wstring());
        const int32_t id = filter ? proxy->subscribeFilter(key, std::move(handler))
                                  : proxy->subscribe(key, std::move(handler));
        // A zero or negative id from the proxy, such as -5, becomes 0, the one failure value this
        // entry has.
        return id > 0 ? static_cast<uint32_t>(id) : 0u;
    });
}

// The proxy's status is returned as is. Only a bad handle or a throw gives a status of this file's
// own.
uint32_t unsubscribe(StanlowHandle* handle, int32_t id) {
    return guarded(L"Unsubscribe", MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        const std::shared_ptr<StanlowProxy> proxy = proxyOf(handle, L"Unsubscribe");
        return proxy == nullptr ? MODULE_STATUS_INVALID_PARAMETER : proxy->unsubscribe(id);
    });
}

uint32_t releaseReplyCallback(StanlowHandle* handle, StanlowReplyCallback callback) {
    return guarded(L"ReleaseReplyCallback", MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        const std::shared_ptr<StanlowProxy> proxy = proxyOf(handle, L"ReleaseReplyCallback");
        return proxy == nullptr ? MODULE_STATUS_INVALID_PARAMETER : proxy->releaseReplyCallback(callback);
    });
}

// Designated initializers name each entry, so the order here need not follow the table's.
constexpr StanlowEntries kEntries = {
    .create = &create,
    .release = &release,
    .publish = &publishEntry,
    .request = &requestEntry,
    .subscribe = &subscribeEntry,
    .unsubscribe = &unsubscribe,
    .releaseReplyCallback = &releaseReplyCallback,
};

} // namespace

// constinit makes this constant-initialized, so the table is filled before any dynamic initializer
// runs and can be handed out at any time.
constinit const StanlowFunctions StanlowProxyFunctions = makeStanlowFunctions<kEntries>();

} // namespace Brevant
