#include "bus/Stanlow.h"

// One engine per process. The slot, its 16-bit reference count and the mutex
// that serialises taking and releasing references live in static storage. The
// mutex is held while an engine is built and started; the last reference
// takes the engine out of the slot under it, then stops and destroys it after
// the mutex is released (stopping joins the reply worker, whose time-out
// callbacks may call StanlowCreate). An engine whose stop failed goes back
// into an empty slot for the next create to replace.
//
// Teardown joins the engine's pump, pool and reply-worker threads. When the
// last reference goes away on one of those threads (a subscriber or a time-out
// callback releasing its handle), the engine is taken out of the slot and
// stopped and destroyed on a detached thread instead: the library is linked
// with -z nodelete, so that thread's code stays mapped until it ends.
//
// Every entry runs its body in a guard: no exception leaves the library.
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "abi/StanlowTable.h"
#include "bus/IPCClient.h"
#include "bus/NamedPipeClient.h"
#include "bus/StanlowImpl.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "ipc/Message.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Faults.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kFile = L"Stanlow";

struct ProcessEngine {
    std::mutex mutex;
    uint16_t referenceCount = 0;
    std::unique_ptr<StanlowImpl> engine;

    // Unload (process exit: the library is never unmapped earlier): an engine
    // still held is stopped and destroyed, whatever the count. Not on one of
    // its own threads, whose join would end the process: it is left then.
    ~ProcessEngine() {
        std::unique_ptr<StanlowImpl> held;
        {
            // A last release racing exit takes the engine or finds the slot
            // empty; the two never stop and destroy one engine twice.
            const std::lock_guard<std::mutex> lock(mutex);
            held = std::move(engine);
        }
        if (!held) {
            return;
        }
        try {
            if (held->isEngineThread()) {
                (void)held.release();
                return;
            }
            held->stop();
            held.reset();
        } catch (...) {
            (void)held.release();
        }
    }
};

ProcessEngine& processEngine() {
    static ProcessEngine state;
    return state;
}

// Runs `body`; an exception that escapes it gives `failure`.
template <typename R, typename Body> R guarded(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

std::wstring text(const wchar_t* value) {
    return value == nullptr ? std::wstring() : std::wstring(value);
}

// The caller's strings as Message::create takes them. create copies them into
// the message, so the entry keeps per-thread buffers and reuses their room:
// a publication then allocates only the message's own blocks. A buffer grown
// past kKeptBufferUnits (a large body) is given back after the call.
constexpr size_t kKeptBufferUnits = 4096;

struct EntryStrings {
    std::wstring messageName;
    std::wstring publisher;
    std::wstring userData;
};

alignas(Platform::kLoadedLibraryTlsAlignment) thread_local EntryStrings t_entryStrings;

const std::wstring& textInto(std::wstring& buffer, const wchar_t* value) {
    if (value == nullptr) {
        buffer.clear();
    } else {
        buffer.assign(value);
    }
    return buffer;
}

void trimBuffer(std::wstring& buffer) {
    if (buffer.capacity() > kKeptBufferUnits) {
        std::wstring().swap(buffer);
    }
}

// The message an entry publishes or requests: the strings copied (null as
// empty), then the caller's header (null: the template).
std::shared_ptr<Message> buildMessage(const StanlowMessageHeader* header, const wchar_t* messageName,
                                      const wchar_t* publisher, const wchar_t* userData) {
    EntryStrings& strings = t_entryStrings;
    std::shared_ptr<Message> message =
        Message::create(textInto(strings.messageName, messageName), textInto(strings.publisher, publisher),
                        textInto(strings.userData, userData));
    trimBuffer(strings.messageName);
    trimBuffer(strings.publisher);
    trimBuffer(strings.userData);
    if (message) {
        message->getHeader()->assign(header);
    }
    return message;
}

// The file name of the module that holds the callback's code; empty when the
// module or its path cannot be had.
std::wstring moduleFileNameOf(const void* code) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(code), &module) ||
        module == nullptr) {
        return {};
    }
    wchar_t path[MAX_PATH] = {};
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || GetLastError() != ERROR_SUCCESS) {
        return {};
    }
    const std::wstring full(path, length);
    const size_t separator = full.find_last_of(L"\\/");
    return separator == std::wstring::npos ? full : full.substr(separator + 1);
}

StanlowImpl::MessageFunction messageFunction(void* context, StanlowMessageCallback callback) {
    return [context, callback](const std::shared_ptr<Message>& message) -> uint32_t {
        return callback(context, message->getHeader(), message->getMessageName().c_str(),
                        message->getPublisher().c_str(), message->getUserData().c_str());
    };
}

// ---- The table's entries ----

uint32_t stanlowCreate(StanlowHandle** out) noexcept {
    if (out == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"StanlowCreate"},
                            L"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded<uint32_t>(MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        StanlowImpl* engine = nullptr;
        const uint32_t status = createStanlow(engine);
        if (status != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"StanlowCreate"},
                                L"Failed to create stanlow instance");
            return status;
        }
        std::unique_ptr<StanlowHandle> handle;
        try {
            handle = std::make_unique<StanlowHandle>();
            handle->deleter = [](StanlowImpl* held) {
                if (held != nullptr) {
                    destroyStanlow(held);
                }
            };
        } catch (...) {
            // The reference just taken is nobody's: give it back.
            destroyStanlow(engine);
            throw;
        }
        handle->engine = engine;
        *out = handle.release();
        return MODULE_STATUS_SUCCESS;
    });
}

uint32_t stanlowRelease(StanlowHandle* handle) noexcept {
    if (handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"StanlowRelease"},
                            L"Invalid handle.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded<uint32_t>(MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        std::unique_ptr<StanlowHandle> owned(handle);
        if (owned->engine != nullptr && owned->deleter) {
            owned->deleter(owned->engine);
        }
        return MODULE_STATUS_SUCCESS;
    });
}

// Runs an entry's body on the engine behind `handle`, in the guard: a null
// handle or engine logs under the entry's name and gives `invalid`, a throw
// gives `thrown`.
template <typename Body>
uint32_t onEngine(const wchar_t* name, StanlowHandle* handle, uint32_t invalid, uint32_t thrown,
                  Body&& body) noexcept {
    if (handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{name}, L"Invalid handle.");
        return invalid;
    }
    return guarded<uint32_t>(thrown, [&]() -> uint32_t {
        if (handle->engine == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{name}, L"Invalid handle.");
            return invalid;
        }
        return body(*handle->engine);
    });
}

// The entry's message (buildMessage), or null after a line under its name.
std::shared_ptr<Message> entryMessage(const wchar_t* name, const StanlowMessageHeader* header,
                                      const wchar_t* messageName, const wchar_t* publisher,
                                      const wchar_t* userData) {
    std::shared_ptr<Message> message = buildMessage(header, messageName, publisher, userData);
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{name},
                            L"The message could not be built.");
    }
    return message;
}

// A null callback would be called later, on one of the engine's threads.
bool callbackGiven(const wchar_t* name, const void* callback) {
    if (callback == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{name}, L"Invalid callback.");
        return false;
    }
    return true;
}

uint32_t publishEntry(const wchar_t* name, bool activeSession, StanlowHandle* handle,
                      const StanlowMessageHeader* header, const wchar_t* messageName,
                      const wchar_t* publisher, const wchar_t* userData) noexcept {
    return onEngine(name, handle, MODULE_STATUS_INVALID_PARAMETER, MODULE_STATUS_UNKNOWN_EXCEPTION,
                    [&](StanlowImpl& engine) -> uint32_t {
                        const std::shared_ptr<Message> message =
                            entryMessage(name, header, messageName, publisher, userData);
                        return message ? engine.publish(message, activeSession)
                                       : MODULE_STATUS_INVALID_PARAMETER;
                    });
}

uint32_t requestEntry(const wchar_t* name, bool activeSession, StanlowHandle* handle, uint64_t key,
                      void* context, StanlowReplyCallback callback, const StanlowMessageHeader* header,
                      const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                      uint32_t timeoutMs) noexcept {
    return onEngine(name, handle, MODULE_STATUS_INVALID_PARAMETER, MODULE_STATUS_UNKNOWN_EXCEPTION,
                    [&](StanlowImpl& engine) -> uint32_t {
                        if (!callbackGiven(name, reinterpret_cast<const void*>(callback))) {
                            return MODULE_STATUS_INVALID_PARAMETER;
                        }
                        const std::shared_ptr<Message> message =
                            entryMessage(name, header, messageName, publisher, userData);
                        return message
                                   ? engine.request(key, context, message, callback, timeoutMs, activeSession)
                                   : MODULE_STATUS_INVALID_PARAMETER;
                    });
}

uint32_t subscribeEntry(const wchar_t* name, bool filter, StanlowHandle* handle, void* context,
                        StanlowMessageCallback callback, const wchar_t* messageNameOrPattern) noexcept {
    return onEngine(name, handle, 0, 0, [&](StanlowImpl& engine) -> uint32_t {
        if (!callbackGiven(name, reinterpret_cast<const void*>(callback))) {
            return 0;
        }
        const std::wstring module = moduleFileNameOf(reinterpret_cast<const void*>(callback));
        const int32_t id =
            filter ? engine.subscribeFilter(text(messageNameOrPattern), messageFunction(context, callback),
                                            module)
                   : engine.subscribe(text(messageNameOrPattern), messageFunction(context, callback), module);
        return id > 0 ? static_cast<uint32_t>(id) : 0u;
    });
}

uint32_t unsubscribe(StanlowHandle* handle, int32_t subscriptionId) {
    return onEngine(L"Unsubscribe", handle, MODULE_STATUS_INVALID_PARAMETER, MODULE_STATUS_UNKNOWN_EXCEPTION,
                    [&](StanlowImpl& engine) -> uint32_t {
                        // The outcome of the removal is not the caller's concern.
                        (void)engine.unsubscribe(subscriptionId);
                        return MODULE_STATUS_SUCCESS;
                    });
}

uint32_t releaseReplyCallback(StanlowHandle* handle, StanlowReplyCallback callback) {
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return guarded<uint32_t>(MODULE_STATUS_UNKNOWN_EXCEPTION, [&]() -> uint32_t {
        if (handle->engine == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        return handle->engine->releaseReplyCallback(callback);
    });
}

constexpr StanlowEntries kEntries = {
    .create = &stanlowCreate,
    .release = &stanlowRelease,
    .publish = &publishEntry,
    .request = &requestEntry,
    .subscribe = &subscribeEntry,
    .unsubscribe = &unsubscribe,
    .releaseReplyCallback = &releaseReplyCallback,
};

constinit const StanlowFunctions kFunctions = makeStanlowFunctions<kEntries>();

// Stops and destroys an engine taken out of the slot, on a thread that is
// none of the engine's own.
void tearDown(std::unique_ptr<StanlowImpl> engine, bool stopFirst) {
    if (!engine) {
        return;
    }
    if (!engine->isEngineThread()) {
        engine.reset();
        return;
    }
    StanlowImpl* raw = engine.release();
    try {
        std::thread([raw, stopFirst] {
            PlatformFaultPrepareThread();
            std::unique_ptr<StanlowImpl> owned(raw);
            // Nothing may leave a thread body: it would end the process.
            try {
                if (stopFirst && owned->stop() != MODULE_STATUS_SUCCESS) {
                    ETWLogging::LogHere(ETWLogging::Error, kFile,
                                        ETWLogging::LoggedAs{L"Brevant::destroyStanlow"},
                                        L"Failed to stop the stanlow.");
                }
            } catch (...) {
            }
            owned.reset();
        }).detach();
    } catch (...) {
        // No thread to hand it to: leaving the engine is the only choice that
        // does not end the process.
        ETWLogging::LogHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{L"Brevant::destroyStanlow"},
                            L"Could not start a thread to destroy the stanlow instance.");
    }
}

} // namespace

const StanlowFunctions* stanlowFunctions() noexcept {
    return &kFunctions;
}

uint32_t startStanlowInstance(std::unique_ptr<StanlowImpl>& engine) {
    // The link to the service's router: the named-pipe transport finds the
    // service by itself (now or whenever it starts) and the IPC client speaks
    // the protocol over it.
    auto namedPipeClient = std::make_shared<NamedPipeClient>();
    auto ipcClient = std::make_shared<IPCClient>(namedPipeClient);
    engine = std::make_unique<StanlowImpl>(ipcClient, nullptr);
    const uint32_t status = engine->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile,
                            L"Failed to start stanlow instance. Error Code: %ls(%lu).",
                            moduleStatusToString(status), status);
    }
    return status;
}

uint32_t createAndStartStanlow(std::unique_ptr<StanlowImpl>& engine) {
    std::unique_ptr<StanlowImpl> built;
    const uint32_t status =
        guarded<uint32_t>(MODULE_STATUS_UNKNOWN_EXCEPTION, [&] { return startStanlowInstance(built); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile,
                            L"Failed to create and start stanlow instance. Error Code: %ls(%lu).",
                            moduleStatusToString(status), status);
        try {
            built.reset();
        } catch (...) {
            (void)built.release();
        }
        engine.reset();
        return status;
    }
    engine = std::move(built);
    return MODULE_STATUS_SUCCESS;
}

uint32_t createStanlow(StanlowImpl*& engine) {
    ProcessEngine& state = processEngine();
    std::unique_ptr<StanlowImpl> replaced;
    uint32_t status = MODULE_STATUS_SUCCESS;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.referenceCount == 0) {
            ETWLogging::LogHere(ETWLogging::Normal, kFile, L"First reference. Creating stanlow instance.");
            std::unique_ptr<StanlowImpl> fresh;
            status = createAndStartStanlow(fresh);
            // An engine left in the slot by a failed stop goes now.
            replaced = std::move(state.engine);
            state.engine = std::move(fresh);
        }
        if (state.engine) {
            // A 16-bit count must not wrap: one release would then end an
            // engine others still use.
            if (state.referenceCount == UINT16_MAX) {
                ETWLogging::LogHere(ETWLogging::Error, kFile, L"Reference count limit reached.");
                return MODULE_STATUS_UNSUCCESSFUL;
            }
            ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Incrementing stanlow reference count.");
            ++state.referenceCount;
            engine = state.engine.get();
            status = MODULE_STATUS_SUCCESS;
        } else {
            ETWLogging::LogHere(ETWLogging::Error, kFile, L"No stanlow instance.");
            if (status == MODULE_STATUS_SUCCESS) {
                status = MODULE_STATUS_UNSUCCESSFUL;
            }
        }
    }
    tearDown(std::move(replaced), false);
    return status;
}

void destroyStanlow(StanlowImpl* engine) {
    ProcessEngine& state = processEngine();
    std::unique_ptr<StanlowImpl> taken;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (engine == nullptr || engine != state.engine.get()) {
            ETWLogging::LogHere(ETWLogging::Warning, kFile, L"Invalid stanlow pointer.");
            return;
        }
        if (state.referenceCount > 0) {
            ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Decrementing stanlow reference count.");
            --state.referenceCount;
        } else {
            ETWLogging::LogHere(ETWLogging::Warning, kFile, L"Reference count is already 0.");
        }
        if (state.referenceCount == 0 && state.engine) {
            ETWLogging::LogHere(
                ETWLogging::Normal, kFile,
                L"Reference count has decreased to 0. Stopping and destroying stanlow instance.");
            // Stopping joins the reply worker, and a time-out callback running
            // there may call the table (StanlowCreate takes this mutex): the
            // engine is stopped after the mutex is released.
            taken = std::move(state.engine);
        }
    }
    if (!taken) {
        return;
    }
    if (taken->isEngineThread()) {
        // Stopping may join this very thread: both steps go to a thread of
        // their own.
        tearDown(std::move(taken), true);
        return;
    }
    if (taken->stop() != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kFile, L"Failed to stop the stanlow.");
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.engine && state.referenceCount == 0) {
            // Kept in the slot with count 0: the next create replaces it.
            state.engine = std::move(taken);
            return;
        }
        // A create built a fresh engine meanwhile; nobody can reach this one.
    }
    tearDown(std::move(taken), false);
}

} // namespace Brevant

// ---- Exports ----

extern "C" {

__attribute__((visibility("default"))) const StanlowFunctions* CreateObject(uint32_t version) {
    return version <= Brevant::kStanlowVersionNum ? Brevant::stanlowFunctions() : nullptr;
}

__attribute__((visibility("default"))) void ReleaseObject(void) {}

__attribute__((visibility("default"))) uint32_t GetVersionNum(void) {
    return Brevant::kStanlowVersionNum;
}

__attribute__((visibility("default"))) const char* GetVersionStr(void) {
    return Brevant::kStanlowVersionStr;
}

} // extern "C"
