// The tracing layer's provider side. Registrations are kept (GUID, callback,
// context) so that trace sessions can enable them once they exist; until then
// no session ever listens: nothing is enabled, no callback is called, and
// every record is dropped with success, as when no session enables a provider.
#include "win32/Tracing.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include "win32/Kernel.h"

namespace {

// Manifest marks entries made by EventRegister and Classic those made by RegisterTraceGuidsW; drop
// and known also compare the style, so a handle from one family is refused by the other family's
// calls.
enum class Style { Manifest, Classic };

struct Registration {
    Style style;
    GUID provider;
    PENABLECALLBACK enableCallback;
    WMIDPREQUEST controlCallback;
    PVOID context;
};

struct Registry {
    std::mutex mutex;
    // Starts at 1 and only grows, so handle 0 never names a registration and a dropped handle is
    // never handed out again.
    uint64_t next = 1;
    std::map<uint64_t, Registration> entries;
};

Registry& registry() noexcept {
    // Allocated and never freed, so it is not destroyed at exit and calls made late in shutdown
    // still find it.
    static Registry* instance = new Registry;
    return *instance;
}

ULONG add(const Registration& entry, uint64_t& handle) noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    try {
        // The counter advances before emplace; if emplace throws, that number is skipped and
        // `handle` holds it with no entry behind it, so callers use `handle` only on
        // ERROR_SUCCESS.
        handle = r.next++;
        r.entries.emplace(handle, entry);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

ULONG drop(uint64_t handle, Style style) noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = r.entries.find(handle);
    // An unknown handle, a second unregister of the same handle, or a handle of the other style
    // all give ERROR_INVALID_HANDLE.
    if (found == r.entries.end() || found->second.style != style) {
        return ERROR_INVALID_HANDLE;
    }
    r.entries.erase(found);
    return ERROR_SUCCESS;
}

bool known(uint64_t handle, Style style) noexcept {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const auto found = r.entries.find(handle);
    return found != r.entries.end() && found->second.style == style;
}

// With a count of 0 the data may be null; nothing is kept, so a known handle makes the write
// succeed and the record is dropped.
ULONG checkWrite(REGHANDLE handle, ULONG count, const void* data) noexcept {
    if (count != 0 && data == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return known(handle, Style::Manifest) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // namespace

ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK enableCallback, PVOID callbackContext,
                    PREGHANDLE regHandle) noexcept {
    if (providerId == nullptr || regHandle == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    uint64_t handle = 0;
    // Manifest entries carry no control callback; Classic ones carry no enable callback.
    const ULONG status = add({Style::Manifest, *providerId, enableCallback, nullptr, callbackContext}, handle);
    if (status == ERROR_SUCCESS) {
        *regHandle = handle;
    }
    return status;
}

ULONG EventUnregister(REGHANDLE regHandle) noexcept { return drop(regHandle, Style::Manifest); }

// No session ever enables a provider, so both give FALSE for any handle, registered or not.
BOOLEAN EventEnabled(REGHANDLE, PCEVENT_DESCRIPTOR) noexcept { return FALSE; }

BOOLEAN EventProviderEnabled(REGHANDLE, UCHAR, ULONGLONG) noexcept { return FALSE; }

ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData) noexcept {
    if (eventDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return checkWrite(regHandle, userDataCount, userData);
}

ULONG EventWriteTransfer(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, LPCGUID, LPCGUID,
                         ULONG userDataCount, PEVENT_DATA_DESCRIPTOR userData) noexcept {
    if (eventDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return checkWrite(regHandle, userDataCount, userData);
}

ULONG EventWriteString(REGHANDLE regHandle, UCHAR, ULONGLONG, PCWSTR string) noexcept {
    if (string == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return checkWrite(regHandle, 0, nullptr);
}

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, PVOID requestContext, LPCGUID controlGuid, ULONG guidCount,
                          PTRACE_GUID_REGISTRATION traceGuidReg, LPCWSTR, LPCWSTR,
                          PTRACEHANDLE registrationHandle) noexcept {
    if (requestAddress == nullptr || controlGuid == nullptr || registrationHandle == nullptr ||
        (guidCount != 0 && traceGuidReg == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    // Every GUID entry is checked before anything is added, so a null one leaves no registration
    // behind.
    for (ULONG i = 0; i < guidCount; ++i) {
        if (traceGuidReg[i].Guid == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    uint64_t handle = 0;
    const ULONG status = add({Style::Classic, *controlGuid, nullptr, requestAddress, requestContext}, handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    for (ULONG i = 0; i < guidCount; ++i) {
        // Every traced GUID gets the one registration's number as its handle: registration 5 with
        // three GUIDs gives three RegHandle values of 5.
        traceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    }
    *registrationHandle = handle;
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) noexcept {
    return drop(registrationHandle, Style::Classic);
}

// Only the header size is checked and the handle is not looked up, so any handle with a large
// enough header succeeds.
ULONG TraceEvent(TRACEHANDLE, PEVENT_TRACE_HEADER eventTrace) noexcept {
    if (eventTrace == nullptr || eventTrace->Size < sizeof(EVENT_TRACE_HEADER)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) noexcept {
    // With no session there is no logger context to find: a null buffer is a bad parameter, any
    // other buffer a bad handle.
    SetLastError(buffer == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return INVALID_TRACE_HANDLE;
}

ULONG GetTraceEnableFlags(TRACEHANDLE) noexcept {
    // No handle is ever enabled, so both report an invalid handle and return 0.
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE) noexcept {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}
