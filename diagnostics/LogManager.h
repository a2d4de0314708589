#pragma once
// The process logger holder of this deliverable: built once on first use
// from the logging context, it owns the logger (none when building failed)
// and connects Halvard::CLogger to it. Log, WriteText and IsLevelEnabled may
// run on any thread at once; the logger serialises what it must.
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/LogBuilder.h"
#include "diagnostics/LoggingIf.h"
#include "foundation/FormatString.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class CHalvardLogHandler;

// The values a logger is built from. Set before the first log call.
struct LoggingContext {
    std::optional<std::wstring> etwApplicationName; // none: the default application
    std::wstring group = L"_no_group";              // first folder level / ETW application name
    HMODULE module = nullptr;                       // none: the module that holds this code
    std::optional<std::wstring> host = L"_no_host"; // optional suffix of the log file name
    DWORD mechanismOverride = 0;                    // 1 forces the file logger
};

class CLogManager {
public:
    // A text longer than this reaches a logger without the extended
    // interface cut to kClippedChars.
    static constexpr size_t kMaxWholeChars = 4160;
    static constexpr size_t kClippedChars = 2080;

    // The holder, building it on the first call. Null when building failed
    // (the next call tries again) or after the holder was torn down at exit.
    static CLogManager* GetInstance();
    // The holder when it exists; never builds one.
    static CLogManager* Existing();

    ~CLogManager();
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;

    // Builds the logger through the process builder and connects
    // Halvard::CLogger. Null texts mean none.
    void Initialize(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                    const wchar_t* host, DWORD mechanismOverride);

    // 1627 without a logger; else the logger's EnsureRegistered failure or
    // the write's result. The level is not tested here.
    DWORD Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
              const Halvard::FormatArgs& args);
    // Writes a finished text: no level test, no clipping.
    DWORD WriteText(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text);
    bool IsLevelEnabled(DWORD level);

    bool HasLogger() const { return m_logger != nullptr; }

    // Called by the Halvard handler singleton as it goes away at exit: when
    // this holder keeps it, unregisters it from Halvard::CLogger.
    void ReleaseHalvardHandler(CHalvardLogHandler* handler);

private:
    CLogManager() = default;
    friend struct LogManagerState;

    void InitializeWith(CLogBuilderIf& builder, const wchar_t* etwApplicationName, const wchar_t* group,
                        HMODULE module, const wchar_t* host, DWORD mechanismOverride);

    std::unique_ptr<CLoggingIf> m_logger;
    CLoggingIf_ex* m_loggerEx = nullptr; // m_logger when it offers the extended interface
    CHalvardLogHandler* m_halvardHandler = nullptr;
};

// Second accessor with the same result as CLogManager::GetInstance.
CLogManager* GetLogManager();

// The context the next build takes (a copy); a context without a module
// names the module that holds this code.
LoggingContext CurrentLoggingContext();
// Replaces the context; takes effect only for a logger not yet built.
void SetLoggingContext(const LoggingContext& context);

// The process builder: the one set below, else a CDefaultLogBuilder made on
// first use.
std::shared_ptr<CLogBuilderIf> ProcessLogBuilder();

// Test seams only; product code never calls these. SetProcessLogBuilder
// replaces the builder the next build uses (null: the default builder).
// RebuildForTesting retires the current holder so that the next call builds
// a new one; a retired holder stays alive until exit, so a thread still
// writing through it is safe. ResetLoggingContextForTesting restores the
// context defaults.
void SetProcessLogBuilder(std::shared_ptr<CLogBuilderIf> builder);
void RebuildForTesting();
void ResetLoggingContextForTesting();

} // namespace ETWLogging
