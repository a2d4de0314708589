#include "foundation/PerfTimer.h"

#include "foundation/CLogger.h"
#include "win32/Clock.h"

namespace Brevant::internal {
namespace {

// Unbiased interrupt time leaves out suspended time, so a measurement that
// spans a sleep of the machine reports the work, not the nap.
uint64_t nowMilliseconds() {
    ULONGLONG time = 0;
    QueryUnbiasedInterruptTime(&time);
    return time / 10000;
}

} // namespace

PerfTimer::PerfTimer(std::wstring name) : m_startTime(nowMilliseconds()), m_name(std::move(name)) {}

PerfTimer::~PerfTimer() {
    stop();
}

void PerfTimer::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    const uint64_t endTime = nowMilliseconds();
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, L"PerfTimer",
                                     L"TOVIKPerfTimer|%ls|%lld|%lld|%lld", m_name,
                                     static_cast<long long>(m_startTime), static_cast<long long>(endTime),
                                     static_cast<long long>(endTime - m_startTime));
}

} // namespace Brevant::internal
