#pragma once
// The interface of a logging object (the file logger, the ETW logger, a
// test's capturing logger) and its extended form. Operations are listed in
// their slot order. The slots that take "the arguments" take the collected
// argument list of the front end (foundation/FormatString.h).
#include <string>

#include "foundation/FormatString.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class LoggingConfigListenerIf;

// Text buffer of the LogNormal..LogInformation helpers: at most 4159
// characters, a longer text is cut.
inline constexpr size_t kLogTextBufferChars = 4160;

class CLoggingIf {
public:
    virtual ~CLoggingIf() = default;

    // 0 on success; 20001 when already initialised. A null group or host
    // means none.
    virtual DWORD Initialize(const wchar_t* group, HMODULE module, const wchar_t* host,
                             LoggingConfigListenerIf* listener) = 0;
    // Lazy set-up before a write; 0 when ready.
    virtual DWORD EnsureRegistered() = 0;
    virtual DWORD GetLogPath(std::wstring& path) = 0;
    virtual DWORD GetApplicationName(std::wstring& name) = 0;
    // 20002 when not initialised.
    virtual DWORD Uninitialize() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() = 0;
    virtual DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                       const wchar_t* format, const Halvard::FormatArgs& args) = 0;
    // Writes one finished text; returns a Windows error code.
    virtual DWORD LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                          const wchar_t* text) = 0;
    virtual bool IsLevelEnabled(DWORD level) = 0;
    virtual void SetMaxEntries(DWORD entries) = 0;
    virtual DWORD GetMaxEntries() = 0;
    virtual void SetMaxSize(DWORD bytes) = 0;
    virtual DWORD GetMaxSize() = 0;
    // The level threshold.
    virtual void SetSeverity(DWORD level) = 0;
    virtual DWORD GetSeverity() = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    // Format into the 4160-character buffer and pass the text to LogText
    // with level 1, 4, 2, 5 and 3 respectively.
    virtual DWORD LogNormal(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                            const Halvard::FormatArgs& args);
    virtual DWORD LogError(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                           const Halvard::FormatArgs& args);
    virtual DWORD LogWarning(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                             const Halvard::FormatArgs& args);
    virtual DWORD LogCritical(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                              const Halvard::FormatArgs& args);
    virtual DWORD LogInformation(const wchar_t* file, const wchar_t* function, int line,
                                 const wchar_t* format, const Halvard::FormatArgs& args);

protected:
    // The common body of the five helpers above.
    DWORD LogBuffered(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                      const wchar_t* format, const Halvard::FormatArgs& args);
};

class CLoggingIf_ex : public CLoggingIf {
public:
    // A null ETW application name means the default application.
    virtual DWORD InitializeEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                               const wchar_t* host, LoggingConfigListenerIf* listener) = 0;
    virtual DWORD LogTextEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                            const wchar_t* text) = 0;
    virtual DWORD LogVaEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                          const wchar_t* format, const Halvard::FormatArgs& args) = 0;
    virtual DWORD LogVEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                         const wchar_t* format, const Halvard::FormatArgs& args) = 0;
};

} // namespace ETWLogging
