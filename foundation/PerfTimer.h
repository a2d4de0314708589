#pragma once
// A scoped timer: measures from construction to the first stop (or the end
// of its scope) and logs one trace line with the name, both times and the
// elapsed milliseconds. One owner, one thread.
#include <cstdint>
#include <string>

namespace Brevant::internal {

class PerfTimer {
public:
    explicit PerfTimer(std::wstring name);
    ~PerfTimer();
    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;

    // Only the first call takes the end time and logs (at level Normal, when
    // it is enabled); the timer counts as stopped either way.
    void stop();

private:
    uint64_t m_startTime; // milliseconds of unbiased interrupt time
    std::wstring m_name;
    bool m_stopped = false;
};

} // namespace Brevant::internal
