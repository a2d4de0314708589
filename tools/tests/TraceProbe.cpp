// A plug-in the tracing tests load with dlopen: a provider registered and
// written from a library of its own, through the runtime every library of the
// process shares.
#include <string>

#include "win32/Strings.h"
#include "win32/Tracing.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
REGHANDLE g_handle = 0;
constexpr EVENT_DESCRIPTOR kProbeEvent = {7, 1, 0, 4, 0, 0, 0};
} // namespace

PROBE_EXPORT ULONG TraceProbeRegister(const GUID* provider) {
    return EventRegister(provider, nullptr, nullptr, &g_handle);
}

// One event whose only field is `text` as UTF-16LE with its terminator.
PROBE_EXPORT ULONG TraceProbeWrite(const wchar_t* text) {
    std::string bytes = Platform::toUtf16Le(text);
    bytes.append(2, '\0');
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, bytes.data(), static_cast<ULONG>(bytes.size()));
    data.u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    return EventWrite(g_handle, &kProbeEvent, 1, &data);
}

PROBE_EXPORT ULONG TraceProbeUnregister() {
    const ULONG status = EventUnregister(g_handle);
    g_handle = 0;
    return status;
}
