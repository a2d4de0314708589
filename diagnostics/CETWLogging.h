#pragma once
// The default logging object: a classic trace provider. Each log line becomes
// one trace event (a binary context field and the UTF-8 text) written to the
// session that enabled the provider, and is dropped when none did. Built and
// owned by the front end; writes run on any thread at once, the control
// callback on the tracing layer's thread, so the enabled flag, the severity
// and the session handle are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/ETWAppProperties.h"
#include "diagnostics/LoggingConfigListenerIf.h"
#include "diagnostics/LoggingIf.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

// The fixed part of an event: the trace header and its two payload fields.
struct ETWLogEvent {
    EVENT_TRACE_HEADER header;
    MOF_FIELD fields[2];
};
static_assert(sizeof(ETWLogEvent) == 80, "an event's header with its fields is 80 bytes");

inline constexpr ULONG kEventHeaderFlags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR; // 0x120000
inline constexpr UCHAR kEventClassType = 1;
inline constexpr USHORT kEventClassVersion = 2;
// Text buffer of one event: a longer text keeps 2079 characters and its NUL.
inline constexpr size_t kEventTextChars = 2080;

// The tracing calls of the logger; the default forwards to win32/Tracing.h.
// Tests replace it only to act as sessions the real layer cannot produce on
// demand (a second session, a refused registration).
class TraceAPI {
public:
    virtual ~TraceAPI() = default;
    virtual ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid,
                                      ULONG guidCount, PTRACE_GUID_REGISTRATION registrations,
                                      LPCWSTR mofImagePath, LPCWSTR mofResourceName,
                                      PTRACEHANDLE registration);
    virtual ULONG UnregisterTraceGuids(TRACEHANDLE registration);
    virtual ULONG TraceEvent(TRACEHANDLE session, PEVENT_TRACE_HEADER event);
    virtual TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
    virtual ULONG GetTraceEnableFlags(TRACEHANDLE session);
    virtual UCHAR GetTraceEnableLevel(TRACEHANDLE session);
};

class CETWLogging : public CLoggingIf_ex {
public:
    static constexpr DWORD kAlreadyRegistered = 20001;
    static constexpr DWORD kDefaultSeverity = 3;

    // A null seam takes the platform's tracing layer.
    explicit CETWLogging(std::shared_ptr<TraceAPI> trace = nullptr,
                         std::shared_ptr<Halvard::ShlObjAPI> shlObj = nullptr);
    // Shuts the provider down when registered; the tracing layer calls the
    // control callback no more once it is unregistered.
    ~CETWLogging() override;
    CETWLogging(const CETWLogging&) = delete;
    CETWLogging& operator=(const CETWLogging&) = delete;

    DWORD Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                     LoggingConfigListenerIf* listener) override;
    // Registers the provider on the first call; only that call learns of a
    // failed registration.
    DWORD EnsureRegistered() override;
    DWORD GetLogPath(std::wstring& path) override;
    DWORD GetApplicationName(std::wstring& name) override;
    DWORD Uninitialize() override;
    void SetEnabled(bool enabled) override;
    bool IsEnabled() override;
    DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
               const Halvard::FormatArgs& args) override;
    DWORD LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                  const wchar_t* text) override;
    // The level passes the threshold; Information always passes.
    bool IsLevelEnabled(DWORD level) override;
    void SetMaxEntries(DWORD entries) override;
    DWORD GetMaxEntries() override;
    void SetMaxSize(DWORD bytes) override;
    DWORD GetMaxSize() override;
    // 7 or more becomes 6, 0 becomes 1.
    void SetSeverity(DWORD level) override;
    DWORD GetSeverity() override;
    ULONG AddRef() override;
    ULONG Release() override;

    // 20001 when registered; 87 for a given empty group or host, or when the
    // application's properties cannot be loaded. A given listener stays the
    // caller's; without one the logger makes and owns its own.
    DWORD InitializeEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                       const wchar_t* host, LoggingConfigListenerIf* listener) override;
    DWORD LogTextEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                    const wchar_t* text) override;
    DWORD LogVaEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                  const Halvard::FormatArgs& args) override;
    DWORD LogVEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                 const Halvard::FormatArgs& args) override;

    virtual bool IsSameSession(TRACEHANDLE session);
    // A request of the tracing layer (enable 4, disable 5; 87 otherwise).
    virtual ULONG ControlCallback(WMIDPREQUESTCODE requestCode, PVOID buffer);
    virtual void SetEventClassGuid();
    // The file name of the module (the process image for none), without its
    // extension when asked; empty when it cannot be found.
    virtual std::wstring GetModuleName(HMODULE module, bool stripExtension);
    virtual void BuildLogPath();
    virtual DWORD UnregisterProvider();
    virtual DWORD Shutdown();
    // 6 becomes 3, others stay.
    virtual DWORD MapLevel(DWORD level);

    // The provider's control GUID (of the loaded properties).
    const GUID& ProviderGuid() const { return m_properties.providerGuid; }

private:
    static ULONG WINAPI controlCallbackEntry(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                             PVOID buffer);

    std::atomic<bool> m_registered{false};
    std::mutex m_registrationMutex;
    DWORD m_processId = 0;
    GUID m_eventClassGuid{};
    std::unique_ptr<LoggingConfigListenerIf> m_ownListener;
    LoggingConfigListenerIf* m_listener = nullptr;
    std::atomic<bool> m_enabled{true};
    std::atomic<DWORD> m_severity{kDefaultSeverity};
    std::wstring m_applicationName;
    std::wstring m_host;
    std::wstring m_imageName;
    std::wstring m_moduleBaseName;
    std::wstring m_logPath;
    std::atomic<TRACEHANDLE> m_session{0};
    // Guarded by m_registrationMutex.
    TRACEHANDLE m_registration = 0;
    internal::ETWAppProperties m_properties;
    std::shared_ptr<TraceAPI> m_trace;
};

} // namespace ETWLogging
