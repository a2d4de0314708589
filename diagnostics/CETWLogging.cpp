/*
 * Implements the trace provider. InitializeEx records the names and the log path, picks a
 * configuration listener and seeds it with an enable at the default severity. EnsureRegistered
 * registers the provider once under a mutex; from then on the tracing layer's enable and disable
 * requests come through controlCallbackEntry into ControlCallback, which claims or releases the
 * session handle and forwards the level and flags to the listener. Log calls funnel LogV or
 * LogText into LogTextEx, then LogVEx, then LogVaEx, which filters, formats, converts and packs
 * the event for TraceEvent. Shutdown and the destructor stop writes and unregister.
 */
#include "diagnostics/CETWLogging.h"

// Writing an event: the enabled flag, the threshold and the session come
// first, so a line nobody listens to is dropped before it is formatted. The
// context field is built in a 256-byte buffer on the writer's own stack,
// which moves to the heap only for long names; every writer builds its own,
// so writes from many threads run in parallel without a lock.
//
// The control callback runs on the tracing layer's thread and changes the
// enabled flag, the threshold and the session while writers read them; a
// write that races with a change goes out with the old setting or is dropped.

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "diagnostics/CETWConfigurationListener.h"
#include "foundation/FileHelpers.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/LogArguments.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace ETWLogging {
namespace {

// In-place bytes of a context field; two ids, a line number, a length and short counted names fit
// without a heap allocation.
constexpr size_t kInPlacePayload = 256;

// A null pointer means "not given" and is allowed; only a non-null empty string counts, which
// InitializeEx rejects.
bool emptyGiven(const wchar_t* text) {
    return text != nullptr && *text == L'\0';
}

// Grows to the larger of the need and one and a half times its capacity.
class PayloadBuffer {
public:
    PayloadBuffer() = default;
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    // Reserve comes first because the copy writes at data() plus m_size, and reserve may move the
    // storage to the heap.
    void append(const void* bytes, size_t count) {
        reserve(m_size + count);
        if (count > 0) {
            std::memcpy(data() + m_size, bytes, count);
        }
        m_size += count;
    }
    // Writes the least significant byte first, so the layout is little-endian on any host:
    // uint32_t 0x01020304 becomes 04 03 02 01.
    template <typename T> void appendValue(T value) {
        unsigned char bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
        }
        append(bytes, sizeof(T));
    }
    // A 16-bit count of UTF-16 units, then the units (little-endian).
    void appendCounted(const wchar_t* text) {
        // A null or empty text writes a count of 0 and no units.
        const size_t length = text == nullptr ? 0 : std::wcslen(text);
        size_t bytes = length == 0 ? 0 : PlatformWideToUtf16Le(text, length, nullptr, 0);
        // Example: a 70000-unit name gets the count 65535 and only its first 131070 bytes.
        if (bytes / 2 > 0xFFFF) {
            bytes = 0xFFFF * 2; // the count field cannot say more
        }
        appendValue<uint16_t>(static_cast<uint16_t>(bytes / 2));
        if (bytes == 0) {
            return;
        }
        // Reserve before data() is used below, since growing may move the bytes to the heap.
        reserve(m_size + bytes);
        std::vector<unsigned char> whole;
        const size_t full = PlatformWideToUtf16Le(text, length, nullptr, 0);
        // A text that fits is converted straight into the buffer; a cut one is converted whole
        // into a temporary and only its first bytes are copied.
        if (full == bytes) {
            PlatformWideToUtf16Le(text, length, data() + m_size, bytes);
        } else {
            whole.resize(full);
            PlatformWideToUtf16Le(text, length, whole.data(), full);
            std::memcpy(data() + m_size, whole.data(), bytes);
        }
        m_size += bytes;
    }
    // Once the heap is used it is never released, so onHeap stays true for the buffer's life.
    unsigned char* data() { return m_heap.empty() ? m_inPlace : m_heap.data(); }
    size_t size() const { return m_size; }
    bool onHeap() const { return !m_heap.empty(); }

private:
    // Example: capacity 256 and a need of 300 grow to 384 bytes; a need of 1000 grows to exactly
    // 1000. Only the m_size bytes in use are copied over.
    void reserve(size_t need) {
        const size_t capacity = m_heap.empty() ? kInPlacePayload : m_heap.size();
        if (need <= capacity) {
            return;
        }
        const size_t grown = capacity + capacity / 2;
        std::vector<unsigned char> bigger(need > grown ? need : grown);
        std::memcpy(bigger.data(), data(), m_size);
        m_heap.swap(bigger);
    }

    // Uninitialized; only the first m_size bytes hold data.
    unsigned char m_inPlace[kInPlacePayload];
    std::vector<unsigned char> m_heap;
    size_t m_size = 0;
};

// The folder (with its last separator) and the file version of the module
// that holds this logging code, worked out once per module.
struct ModuleIdentity {
    std::wstring folder;
    std::wstring version;
};

// Its address lies inside this module's image, so the path lookup finds the module holding this
// code rather than the process image.
const char kModuleAnchor = 0;

// "a,b,c,d" with four numbers becomes "a.b.c.d"; anything else stays.
std::wstring dottedVersion(const std::wstring& value) {
    std::wstring out;
    int numbers = 0;
    bool inNumber = false;
    for (wchar_t c : value) {
        if (c >= L'0' && c <= L'9') {
            inNumber = true;
            out += c;
        } else if (c == L',' && inNumber && numbers < 3) {
            ++numbers;
            inNumber = false;
            out += L'.';
        } else if (c == L' ' && !inNumber) {
            continue;
        } else {
            return value;
        }
    }
    return numbers == 3 && inNumber ? out : value;
}

// call_once lets concurrent first writers share one computation. When the path lookup fails both
// fields stay empty for good; the folder keeps its separator, so "C:\a\b.dll" gives "C:\a\".
const ModuleIdentity& moduleIdentity() {
    static ModuleIdentity identity;
    static std::once_flag once;
    std::call_once(once, [] {
        wchar_t path[4096] = {};
        if (!PlatformModulePathFromAddress(&kModuleAnchor, path, 4096)) {
            return;
        }
        const std::wstring full(path);
        const size_t separator = full.find_last_of(L"\\/");
        if (separator != std::wstring::npos) {
            identity.folder = full.substr(0, separator + 1);
        }
        Halvard::FileVersionInfo info;
        if (info.Load(full)) {
            identity.version = dottedVersion(info.GetString(L"FileVersion"));
        }
    });
    return identity;
}

} // namespace

// Each TraceAPI member forwards straight to the global tracing function of the same name.
ULONG TraceAPI::RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid,
                                    ULONG guidCount, PTRACE_GUID_REGISTRATION registrations,
                                    LPCWSTR mofImagePath, LPCWSTR mofResourceName,
                                    PTRACEHANDLE registration) {
    return ::RegisterTraceGuidsW(callback, context, controlGuid, guidCount, registrations, mofImagePath,
                                 mofResourceName, registration);
}
ULONG TraceAPI::UnregisterTraceGuids(TRACEHANDLE registration) {
    return ::UnregisterTraceGuids(registration);
}
ULONG TraceAPI::TraceEvent(TRACEHANDLE session, PEVENT_TRACE_HEADER event) {
    return ::TraceEvent(session, event);
}
TRACEHANDLE TraceAPI::GetTraceLoggerHandle(PVOID buffer) {
    return ::GetTraceLoggerHandle(buffer);
}
ULONG TraceAPI::GetTraceEnableFlags(TRACEHANDLE session) {
    return ::GetTraceEnableFlags(session);
}
UCHAR TraceAPI::GetTraceEnableLevel(TRACEHANDLE session) {
    return ::GetTraceEnableLevel(session);
}

// A null trace seam gets a fresh default TraceAPI; the shlObj seam goes to the properties.
CETWLogging::CETWLogging(std::shared_ptr<TraceAPI> trace, std::shared_ptr<Halvard::ShlObjAPI> shlObj)
    : m_properties(std::move(shlObj)), m_trace(trace ? std::move(trace) : std::make_shared<TraceAPI>()) {}

// Unregistering comes before the listener is dropped, because ControlCallback uses m_listener
// until the provider is gone. The second UnregisterProvider returns at once when no handle is
// held.
CETWLogging::~CETWLogging() {
    if (m_registered.load()) {
        Shutdown();
    }
    UnregisterProvider();
    m_listener = nullptr;
    m_ownListener.reset();
}

DWORD CETWLogging::Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                              LoggingConfigListenerIf* listener) {
    return InitializeEx(nullptr, group, module, host, listener);
}

// A registered logger refuses re-initialization; an unregistered one may be initialized again,
// replacing its names and listener. Null group or host become empty strings, and running out of
// memory returns ERROR_OUTOFMEMORY.
DWORD CETWLogging::InitializeEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                                const wchar_t* host, LoggingConfigListenerIf* listener) {
    if (m_registered.load()) {
        return kAlreadyRegistered;
    }
    if (emptyGiven(group) || emptyGiven(host)) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        m_applicationName = group != nullptr ? group : L"";
        m_host = host != nullptr ? host : L"";
        if (!m_properties.Load(etwApplicationName)) {
            return ERROR_INVALID_PARAMETER;
        }
        m_imageName = GetModuleName(nullptr, false);
        m_moduleBaseName = GetModuleName(module, true);
        BuildLogPath();

        // Drops any listener of an earlier initialization before choosing the new one.
        m_listener = nullptr;
        m_ownListener.reset();
        if (listener != nullptr) {
            m_listener = listener;
        } else {
            // The owned listener keeps a raw pointer to this logger; both die together in the
            // destructor.
            auto own = std::make_unique<CETWConfigurationListener>(m_properties);
            own->Attach(this);
            m_ownListener = std::move(own);
            m_listener = m_ownListener.get();
        }
        // With the owned listener this enables logging at severity 3, then the registry keys may
        // override both.
        m_listener->OnConfigurationChange(1, kDefaultSeverity, 0);
        m_processId = GetCurrentProcessId();
        // Fills the module identity cache now, so the first event does not pay for the file
        // lookup.
        moduleIdentity();
        SetEventClassGuid();
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

// Double-checked: the acquire load pairs with the release store below, so a caller seeing true
// sees the registration made under the mutex. The flag is set even when registration fails, so
// later calls report success without retrying. The callback context is this, and the class GUID's
// address is passed, so SetEventClassGuid must have run.
DWORD CETWLogging::EnsureRegistered() {
    if (m_registered.load(std::memory_order_acquire)) {
        return ERROR_SUCCESS;
    }
    std::lock_guard lock(m_registrationMutex);
    if (m_registered.load(std::memory_order_relaxed)) {
        return ERROR_SUCCESS;
    }
    TRACE_GUID_REGISTRATION registration{&m_eventClassGuid, nullptr};
    TRACEHANDLE handle = 0;
    const ULONG result =
        m_trace->RegisterTraceGuidsW(&CETWLogging::controlCallbackEntry, this, &m_properties.providerGuid, 1,
                                     &registration, nullptr, nullptr, &handle);
    if (result == ERROR_SUCCESS) {
        if (m_registration != 0) {
            m_trace->UnregisterTraceGuids(m_registration);
        }
        m_registration = handle;
    }
    m_registered.store(true, std::memory_order_release);
    return result;
}

DWORD CETWLogging::GetLogPath(std::wstring& path) {
    path = m_logPath;
    return ERROR_SUCCESS;
}

DWORD CETWLogging::GetApplicationName(std::wstring& name) {
    name = m_applicationName;
    return ERROR_SUCCESS;
}

// Nothing is done when not registered. Shutdown also clears the enabled flag, so writes stay off
// until a configuration change enables them again.
DWORD CETWLogging::Uninitialize() {
    if (!m_registered.load()) {
        return ERROR_SUCCESS;
    }
    const DWORD result = Shutdown();
    if (result == ERROR_SUCCESS) {
        m_registered.store(false);
    }
    return result;
}

void CETWLogging::SetEnabled(bool enabled) {
    m_enabled.store(enabled, std::memory_order_relaxed);
}

bool CETWLogging::IsEnabled() {
    return m_enabled.load(std::memory_order_relaxed);
}

// An empty format writes nothing. The formatted text goes on as the argument of "%s", so percent
// signs in it are not read as format specifiers.
DWORD CETWLogging::LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                        const wchar_t* format, const Halvard::FormatArgs& args) {
    if (!IsEnabled() || !IsLevelEnabled(level) || format == nullptr || *format == L'\0') {
        return ERROR_SUCCESS;
    }
    const std::wstring text = Halvard::FormatStringV(format, Halvard::LogArguments(args));
    return LogTextEx(level, file, function, line, text.c_str());
}

// Note the argument order (level after line). Returns ERROR_SUCCESS whatever LogTextEx returns.
DWORD CETWLogging::LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                           const wchar_t* text) {
    LogTextEx(level, file, function, line, text);
    return ERROR_SUCCESS;
}

// Example with severity 5: levels 5 and 6 pass, 1, 2 and 4 are dropped, and 3 passes anyway.
bool CETWLogging::IsLevelEnabled(DWORD level) {
    return level >= m_severity.load(std::memory_order_relaxed) || level == 3;
}

void CETWLogging::SetMaxEntries(DWORD) {}
DWORD CETWLogging::GetMaxEntries() {
    return 0;
}
void CETWLogging::SetMaxSize(DWORD) {}
DWORD CETWLogging::GetMaxSize() {
    return 0;
}

// Clamps to 1..6: 9 becomes 6, 0 becomes 1, 4 stays.
void CETWLogging::SetSeverity(DWORD level) {
    if (level >= 7) {
        level = 6;
    } else if (level == 0) {
        level = 1;
    }
    m_severity.store(level, std::memory_order_relaxed);
}

DWORD CETWLogging::GetSeverity() {
    return m_severity.load(std::memory_order_relaxed);
}

ULONG CETWLogging::AddRef() {
    return 0;
}
ULONG CETWLogging::Release() {
    return 0;
}

DWORD CETWLogging::LogTextEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                             const wchar_t* text) {
    LogVEx(level, file, function, line, L"%s", Halvard::MakeFormatArgs(text));
    return ERROR_SUCCESS;
}

DWORD CETWLogging::LogVEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                          const wchar_t* format, const Halvard::FormatArgs& args) {
    return LogVaEx(level, file, function, line, format, args);
}

// A null format is rejected even when logging is disabled, since that check comes first.
DWORD CETWLogging::LogVaEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                           const wchar_t* format, const Halvard::FormatArgs& args) {
    if (format == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsEnabled() || !IsLevelEnabled(level)) {
        return ERROR_SUCCESS;
    }
    const TRACEHANDLE session = m_session.load(std::memory_order_acquire);
    if (session == 0) {
        return ERROR_SUCCESS; // nobody listens: not even formatted
    }
    try {
        std::wstring text = Halvard::FormatStringV(format, args);
        // Example: a 5000-character text keeps 2079 characters plus a NUL, which the UTF-8 field
        // then carries too; texts of 2079 characters or fewer carry no NUL.
        if (text.size() >= kEventTextChars) {
            text.resize(kEventTextChars - 1);
            text.push_back(L'\0'); // a cut text carries its terminator
        }
        // Sizes the UTF-8 text first, then converts; an empty text leaves the field empty with
        // length 0.
        std::string utf8(PlatformWideToUtf8(text.data(), text.size(), nullptr, 0), '\0');
        if (!utf8.empty()) {
            PlatformWideToUtf8(text.data(), text.size(), utf8.data(), utf8.size());
        }

        const ModuleIdentity& identity = moduleIdentity();
        // Layout: process id, thread id, image name, file, function, line, module folder, module
        // version, application, then the UTF-8 byte count; a null file or function is a count of
        // 0.
        PayloadBuffer context;
        context.appendValue<uint32_t>(m_processId);
        context.appendValue<uint32_t>(GetCurrentThreadId());
        context.appendCounted(m_imageName.c_str());
        context.appendCounted(file);
        context.appendCounted(function);
        context.appendValue<uint32_t>(static_cast<uint32_t>(line));
        context.appendCounted(identity.folder.c_str());
        context.appendCounted(identity.version.c_str());
        context.appendCounted(m_applicationName.c_str());
        context.appendValue<uint64_t>(utf8.size());

        ETWLogEvent event{};
        // Size covers only the fixed 80-byte struct; the payloads are passed by pointer through
        // the MOF fields, and both buffers live on this frame until TraceEvent returns.
        event.header.Size = sizeof(ETWLogEvent);
        event.header.u4.s2.Flags = kEventHeaderFlags;
        event.header.u3.Guid = m_eventClassGuid;
        event.header.u2.Class.Type = kEventClassType;
        event.header.u2.Class.Version = kEventClassVersion;
        // Levels 1 to 5 go through MapLevel; 0, 6 and above are recorded as 3.
        event.header.u2.Class.Level = static_cast<UCHAR>(level >= 1 && level <= 5 ? MapLevel(level) : 3);
        event.fields[0].DataPtr = reinterpret_cast<ULONG64>(context.data());
        event.fields[0].Length = static_cast<ULONG>(context.size());
        event.fields[1].DataPtr = reinterpret_cast<ULONG64>(utf8.data());
        event.fields[1].Length = static_cast<ULONG>(utf8.size());
        m_trace->TraceEvent(session, &event.header); // without a session nothing is recorded
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

bool CETWLogging::IsSameSession(TRACEHANDLE session) {
    return m_session.load() == session;
}

// Enable: the first session claims m_session, a repeat enable by the same session goes through
// again, and any other session gets success with nothing changed. Example: level 0 reaches
// SetSeverity as 0, is clamped to 1, and every level then passes.
ULONG CETWLogging::ControlCallback(WMIDPREQUESTCODE requestCode, PVOID buffer) {
    switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
        const TRACEHANDLE session = m_trace->GetTraceLoggerHandle(buffer);
        if (session == INVALID_TRACE_HANDLE) {
            return GetLastError();
        }
        TRACEHANDLE none = 0;
        if (!m_session.compare_exchange_strong(none, session) && none != session) {
            return ERROR_SUCCESS; // another session holds the provider
        }
        // Level 0 is a session that takes every level; only a 0 with an
        // error is a failed query.
        SetLastError(ERROR_SUCCESS);
        const UCHAR level = m_trace->GetTraceEnableLevel(session);
        if (level == 0 && GetLastError() != ERROR_SUCCESS) {
            return GetLastError();
        }
        const ULONG flags = m_trace->GetTraceEnableFlags(session);
        if (m_listener != nullptr) {
            m_listener->OnConfigurationChange(1, level, flags);
        }
        return ERROR_SUCCESS;
    }
    // Disable: a matching session or an invalid handle tells the listener to disable at the
    // current severity; only a valid, matching handle is released from m_session.
    case WMI_DISABLE_EVENTS: {
        const TRACEHANDLE session = m_trace->GetTraceLoggerHandle(buffer);
        if (session != INVALID_TRACE_HANDLE && !IsSameSession(session)) {
            return ERROR_SUCCESS; // a session that was ignored lets go: the holder still listens
        }
        if (m_listener != nullptr) {
            m_listener->OnConfigurationChange(0, GetSeverity(), 0);
        }
        if (session != INVALID_TRACE_HANDLE) {
            TRACEHANDLE held = session;
            m_session.compare_exchange_strong(held, 0);
        }
        return ERROR_SUCCESS;
    }
    // Any other request code is refused with 87.
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Must run before registration, which passes this field's address as the one event class.
void CETWLogging::SetEventClassGuid() {
    m_eventClassGuid = internal::kEventClassGuid;
}

// Only the last dot is cut: "Tool.Core.dll" becomes "Tool.Core".
std::wstring CETWLogging::GetModuleName(HMODULE module, bool stripExtension) {
    std::wstring folder;
    std::wstring fileName;
    if (!Halvard::SplitModulePath(module, folder, false, fileName)) {
        return std::wstring();
    }
    if (stripExtension) {
        const size_t dot = fileName.rfind(L'.');
        if (dot != std::wstring::npos) {
            fileName.resize(dot);
        }
    }
    return fileName;
}

// Example: application "Grp" and module "svc" give "Grp\svc"; without a module name the path is
// just "Grp". The listener uses it as a registry subkey.
void CETWLogging::BuildLogPath() {
    m_logPath = m_moduleBaseName.empty() ? m_applicationName : m_applicationName + L"\\" + m_moduleBaseName;
}

// Runs under the registration mutex so it cannot interleave with EnsureRegistered. Handle and flag
// are cleared whatever the unregister returns, so a later EnsureRegistered registers again.
DWORD CETWLogging::UnregisterProvider() {
    std::lock_guard lock(m_registrationMutex);
    if (m_registration == 0) {
        return ERROR_SUCCESS;
    }
    const DWORD result = m_trace->UnregisterTraceGuids(m_registration);
    m_registration = 0;
    m_registered.store(false);
    return result;
}

// Clears the enabled flag first, so new writes are dropped by the filter before the provider goes
// away.
DWORD CETWLogging::Shutdown() {
    SetEnabled(false);
    return UnregisterProvider();
}

DWORD CETWLogging::MapLevel(DWORD level) {
    return level == 6 ? 3 : level;
}

// The tracing layer takes a plain function; the context passed at registration is this logger, so
// it is cast back to reach the member.
ULONG WINAPI CETWLogging::controlCallbackEntry(WMIDPREQUESTCODE requestCode, PVOID context, ULONG*,
                                               PVOID buffer) {
    if (context == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        return static_cast<CETWLogging*>(context)->ControlCallback(requestCode, buffer);
    } catch (...) {
        return ERROR_INVALID_PARAMETER; // a callback never throws into the tracing layer
    }
}

} // namespace ETWLogging
