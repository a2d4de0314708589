#pragma once
// Loggers and builders for the front end's tests. The file logger and the ETW
// logger are not part of this library yet, and their failures (a throwing
// build, a failed registration) cannot be produced on demand, so the tests
// give the front end recording stand-ins through its builder seam. Shared by
// the test program and the LogProbe plug-in, which carries its own copy.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/LogBuilder.h"
#include "diagnostics/LoggingIf.h"

namespace LoggerFakes {

struct Received {
    DWORD level = 0;
    std::wstring file;
    std::wstring function;
    int line = 0;
    std::wstring text;
    // The slot it arrived through: "LogText", "LogTextEx" or "LogVaEx".
    std::wstring slot;
};

// What the loggers of one test received; outlives the loggers.
struct Journal {
    mutable std::mutex mutex;
    std::vector<Received> received;

    void add(Received r) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
    }
    std::vector<Received> all() const {
        std::lock_guard lock(mutex);
        return received;
    }
};

inline std::wstring text(const wchar_t* t) {
    return t != nullptr ? t : L"";
}

template <typename Base> class Recorder : public Base {
public:
    explicit Recorder(std::shared_ptr<Journal> journal, DWORD threshold = 1, DWORD ensureResult = 0)
        : m_journal(std::move(journal)), m_threshold(threshold), m_ensureResult(ensureResult) {}

    DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, ETWLogging::LoggingConfigListenerIf*) override {
        return 0;
    }
    DWORD EnsureRegistered() override { return m_ensureResult; }
    DWORD GetLogPath(std::wstring& path) override {
        path.clear();
        return 0;
    }
    DWORD GetApplicationName(std::wstring& name) override {
        name.clear();
        return 0;
    }
    DWORD Uninitialize() override { return 0; }
    void SetEnabled(bool) override {}
    bool IsEnabled() override { return true; }
    DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
               const Halvard::FormatArgs& args) override {
        const std::wstring t = Halvard::FormatStringV(format, args);
        return LogText(file, function, line, level, t.c_str());
    }
    DWORD LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                  const wchar_t* t) override {
        m_journal->add({level, text(file), text(function), line, text(t), L"LogText"});
        return 0;
    }
    bool IsLevelEnabled(DWORD level) override { return level >= m_threshold; }
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD level) override { m_threshold = level; }
    DWORD GetSeverity() override { return m_threshold; }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }

protected:
    std::shared_ptr<Journal> m_journal;

private:
    DWORD m_threshold;
    DWORD m_ensureResult;
    ULONG m_refs = 0;
};

using RecordingLogger = Recorder<ETWLogging::CLoggingIf>;

// Formats itself from the argument list, as the ETW logger does.
class RecordingLoggerEx : public Recorder<ETWLogging::CLoggingIf_ex> {
public:
    using Recorder::Recorder;

    DWORD InitializeEx(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*,
                       ETWLogging::LoggingConfigListenerIf*) override {
        return 0;
    }
    DWORD LogTextEx(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                    const wchar_t* t) override {
        m_journal->add({level, text(file), text(function), line, text(t), L"LogTextEx"});
        return 0;
    }
    DWORD LogVaEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                  const Halvard::FormatArgs& args) override {
        m_journal->add(
            {level, text(file), text(function), line, Halvard::FormatStringV(format, args), L"LogVaEx"});
        return 0;
    }
    DWORD LogVEx(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                 const Halvard::FormatArgs& args) override {
        return LogVaEx(level, file, function, line, format, args);
    }
};

// The arguments a build was called with.
struct BuildCall {
    bool extended = false;
    bool hasEtwApplicationName = false;
    std::wstring etwApplicationName;
    bool hasGroup = false;
    std::wstring group;
    HMODULE module = nullptr;
    bool hasHost = false;
    std::wstring host;
    DWORD mechanismOverride = 0;
};

// A builder whose builds run a test's function; every call is recorded.
class ScriptedBuilder final : public ETWLogging::CLogBuilderIf_ex {
public:
    using Make = std::function<bool(const BuildCall&, std::unique_ptr<ETWLogging::CLoggingIf>&)>;

    // A null `makeEx` makes BuildEx fail, so the front end falls back to Build.
    ScriptedBuilder(Make make, Make makeEx = nullptr)
        : m_make(std::move(make)), m_makeEx(std::move(makeEx)) {}

    bool Build(const wchar_t* group, HMODULE module, const wchar_t* host, DWORD mechanismOverride,
               std::unique_ptr<ETWLogging::CLoggingIf>& logger, HKEY) override {
        const BuildCall call = record(false, nullptr, group, module, host, mechanismOverride);
        return m_make ? m_make(call, logger) : false;
    }
    bool BuildEx(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module, const wchar_t* host,
                 DWORD mechanismOverride, std::unique_ptr<ETWLogging::CLoggingIf>& logger, HKEY) override {
        const BuildCall call = record(true, etwApplicationName, group, module, host, mechanismOverride);
        return m_makeEx ? m_makeEx(call, logger) : false;
    }

    std::vector<BuildCall> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    BuildCall record(bool extended, const wchar_t* etw, const wchar_t* group, HMODULE module,
                     const wchar_t* host, DWORD mechanismOverride) {
        BuildCall call{extended, etw != nullptr,  text(etw),  group != nullptr, text(group),
                       module,   host != nullptr, text(host), mechanismOverride};
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        return call;
    }

    Make m_make;
    Make m_makeEx;
    mutable std::mutex m_mutex;
    std::vector<BuildCall> m_calls;
};

} // namespace LoggerFakes
