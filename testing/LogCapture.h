#pragma once
// The log-capture kit: while a LogCapture lives, every line that code of this
// program (not of a separately built plug-in, which has its own logger)
// writes through the logging front end or through Halvard::CLogger is kept
// for the test to read, and echoed to stderr when asked (a death-test child
// echoes, so the parent reads its lines from stderr).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/WinTypes.h"

namespace ETWLogging {
class CLogBuilderIf;
}

namespace Testing {

struct LogLine {
    DWORD level = 0;
    std::wstring file;
    std::wstring function;
    int line = 0;
    std::wstring text;
};

class LogCapture {
public:
    explicit LogCapture(bool echoToStderr = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // True when some captured line's text contains `text`.
    bool contains(std::wstring_view text) const;
    // Waits (on a condition, with a deadline) until `count` lines contain
    // `text`.
    bool waitFor(std::wstring_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 int count = 1) const;
    void clear();

    // Shared between the capture and the logger it installs.
    struct Sink;

private:
    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<ETWLogging::CLogBuilderIf> m_previousBuilder;
};

} // namespace Testing
