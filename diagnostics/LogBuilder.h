#pragma once
// Builds the process logger from the logging context. One builder exists per
// deliverable, created on first use. The default builder chooses between the
// file logger and the ETW logger; each is plugged in by a factory, and while
// none is plugged in that build fails, so the process has no logger.
#include <functional>
#include <memory>

#include "diagnostics/LoggingIf.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class CLogBuilderIf {
public:
    virtual ~CLogBuilderIf() = default;
    // Fills `logger` (which must be empty) with a built logger; false when
    // nothing could be built. A null group or host means none; a null
    // registry key means the machine's logging key.
    virtual bool Build(const wchar_t* group, HMODULE module, const wchar_t* host, DWORD mechanismOverride,
                       std::unique_ptr<CLoggingIf>& logger, HKEY registryKey) = 0;
};

class CLogBuilderIf_ex : public CLogBuilderIf {
public:
    virtual bool BuildEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                         const wchar_t* host, DWORD mechanismOverride, std::unique_ptr<CLoggingIf>& logger,
                         HKEY registryKey) = 0;
};

// Which logger the default builder makes.
enum class LoggingMechanism { Etw, File };

class CDefaultLogBuilder final : public CLogBuilderIf_ex {
public:
    // Makes an uninitialised logger of one kind, or null when that kind is
    // not available in this deliverable.
    using FileLoggerFactory = std::function<std::unique_ptr<CLoggingIf>()>;
    using EtwLoggerFactory = std::function<std::unique_ptr<CLoggingIf_ex>()>;
    // Reads the DWORD "Logging Mechanism" from `key` (null: HKLM
    // "SOFTWARE\Ostrel\Logging"); false when the key is missing, true with 0
    // when only the value is.
    using MechanismReader = std::function<bool(HKEY key, DWORD& value)>;

    // Null factories or reader take the built-in ones.
    explicit CDefaultLogBuilder(FileLoggerFactory fileFactory = nullptr,
                                EtwLoggerFactory etwFactory = nullptr,
                                MechanismReader readMechanism = nullptr);

    bool Build(const wchar_t* group, HMODULE module, const wchar_t* host, DWORD mechanismOverride,
               std::unique_ptr<CLoggingIf>& logger, HKEY registryKey) override;
    bool BuildEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module, const wchar_t* host,
                 DWORD mechanismOverride, std::unique_ptr<CLoggingIf>& logger, HKEY registryKey) override;

    // Mechanism override 1 selects the file logger; otherwise the registry
    // value 1 does; everything else (missing key included) is ETW.
    LoggingMechanism ChooseMechanism(DWORD mechanismOverride, HKEY registryKey) const;

private:
    FileLoggerFactory m_fileFactory;
    EtwLoggerFactory m_etwFactory;
    MechanismReader m_readMechanism;
};

} // namespace ETWLogging
