#include "testing/LogCapture.h"

// A capture installs a builder that makes a capturing logger and rebuilds the
// program's logger holder through the front end's test seam, so every line
// the program writes lands in the capture. The capturing logger lacks the
// extended interface, so texts reach it the way they reach the file logger
// (formatted and clipped by the front end). Its sink is shared with the
// logger: a retired holder may outlive the capture, and a thread still
// writing through it then writes into a sink nobody reads.

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "diagnostics/LogBuilder.h"
#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"
#include "diagnostics/LoggingIf.h"
#include "win32/Strings.h"

namespace Testing {

struct LogCapture::Sink {
    bool echo = false;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LogLine> lines; // guarded by mutex

    void add(LogLine line) {
        if (echo) {
            const std::string text = Platform::toUtf8(std::wstring(ETWLogging::LogLevelName(line.level)) +
                                                      L" " + line.function + L": " + line.text + L"\n");
            // One write per line, so lines of several threads do not interleave.
            [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        }
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
};

namespace {

const wchar_t* orEmpty(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

class CaptureLogger final : public ETWLogging::CLoggingIf {
public:
    explicit CaptureLogger(std::shared_ptr<LogCapture::Sink> sink) : m_sink(std::move(sink)) {}

    DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*, ETWLogging::LoggingConfigListenerIf*) override {
        return 0;
    }
    DWORD EnsureRegistered() override { return 0; }
    DWORD GetLogPath(std::wstring& path) override {
        path.clear();
        return 0;
    }
    DWORD GetApplicationName(std::wstring& name) override {
        name = L"LogCapture";
        return 0;
    }
    DWORD Uninitialize() override { return 0; }
    void SetEnabled(bool) override {}
    bool IsEnabled() override { return true; }
    DWORD LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
               const Halvard::FormatArgs& args) override {
        const std::wstring text = Halvard::FormatStringV(format, args);
        return LogText(file, function, line, level, text.c_str());
    }
    DWORD LogText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                  const wchar_t* text) override {
        m_sink->add(LogLine{level, orEmpty(file), orEmpty(function), line, orEmpty(text)});
        return 0;
    }
    bool IsLevelEnabled(DWORD) override { return true; }
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD) override {}
    DWORD GetSeverity() override { return 1; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

private:
    std::shared_ptr<LogCapture::Sink> m_sink;
};

class CaptureBuilder final : public ETWLogging::CLogBuilderIf {
public:
    explicit CaptureBuilder(std::shared_ptr<LogCapture::Sink> sink) : m_sink(std::move(sink)) {}

    bool Build(const wchar_t*, HMODULE, const wchar_t*, DWORD,
               std::unique_ptr<ETWLogging::CLoggingIf>& logger, HKEY) override {
        if (logger != nullptr) {
            return false;
        }
        logger = std::make_unique<CaptureLogger>(m_sink);
        return true;
    }

private:
    std::shared_ptr<LogCapture::Sink> m_sink;
};

} // namespace

LogCapture::LogCapture(bool echoToStderr) : m_sink(std::make_shared<Sink>()) {
    m_sink->echo = echoToStderr;
    m_previousBuilder = ETWLogging::ProcessLogBuilder();
    ETWLogging::SetProcessLogBuilder(std::make_shared<CaptureBuilder>(m_sink));
    ETWLogging::RebuildForTesting();
    // Built now, so Halvard lines reach the capture before the first front-end call.
    ETWLogging::CLogManager::GetInstance();
}

LogCapture::~LogCapture() {
    ETWLogging::SetProcessLogBuilder(m_previousBuilder);
    ETWLogging::RebuildForTesting();
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(m_sink->mutex);
    return m_sink->lines;
}

bool LogCapture::contains(std::wstring_view text) const {
    std::lock_guard lock(m_sink->mutex);
    for (const LogLine& line : m_sink->lines) {
        if (line.text.find(text) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

bool LogCapture::waitFor(std::wstring_view text, std::chrono::milliseconds timeout, int count) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_sink->mutex);
    size_t checked = 0;
    int found = 0;
    for (;;) {
        if (checked > m_sink->lines.size()) {
            checked = 0; // cleared meanwhile
            found = 0;
        }
        for (; checked < m_sink->lines.size(); ++checked) {
            if (m_sink->lines[checked].text.find(text) != std::wstring::npos && ++found >= count) {
                return true;
            }
        }
        if (m_sink->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < m_sink->lines.size(); ++checked) {
                if (m_sink->lines[checked].text.find(text) != std::wstring::npos && ++found >= count) {
                    return true;
                }
            }
            return false;
        }
    }
}

void LogCapture::clear() {
    std::lock_guard lock(m_sink->mutex);
    m_sink->lines.clear();
}

} // namespace Testing
