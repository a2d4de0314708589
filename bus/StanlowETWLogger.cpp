#include "bus/StanlowETWLogger.h"

#include <string>
#include <system_error>

namespace Brevant {

// {6D1F3A52-9C07-4B8E-A4D2-51E0B7C93F18}
const GUID StanlowETWLogger::kProviderId = {
    0x6D1F3A52, 0x9C07, 0x4B8E, {0xA4, 0xD2, 0x51, 0xE0, 0xB7, 0xC9, 0x3F, 0x18}};
const EVENT_DESCRIPTOR StanlowETWLogger::kStatisticsEvent = {0, 0, 9, 4, 0, 1, 0x8000000000000000ull};

StanlowETWLogger::StanlowETWLogger(StatisticsSource source, int32_t period)
    : ETWLogger(std::move(source), period) {}

StanlowETWLogger::~StanlowETWLogger() {
    // Only this class can end the sampling thread that runs its code.
    stop();
    if (m_registration.load() != 0) {
        EventUnregister(m_registration.exchange(0));
    }
}

void StanlowETWLogger::enable() {
    enableProvider(kProviderId, &StanlowETWLogger::enableCallback, m_registration,
                   L"Brevant::StanlowETWLogger::enable", L"statistics");
}

void StanlowETWLogger::disable() {
    disableProvider(m_registration);
    m_eventEnabled = false;
}

bool StanlowETWLogger::isEnabled() {
    return m_eventEnabled.load();
}

void StanlowETWLogger::run() {
    runPeriodically([this](Statistics statistics) { logStatistics(statistics); },
                    L"Brevant::StanlowETWLogger::run", L"statistics");
}

void StanlowETWLogger::logStatistics(const Statistics& statistics) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    // A statistic the map lacks is written as an empty text.
    writeTextEvent(handle, kStatisticsEvent, statistics, {std::begin(kFields), std::end(kFields)}, {});
}

void CALLBACK StanlowETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level,
                                               ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                               PEVENT_FILTER_DESCRIPTOR, PVOID callbackContext) {
    if (auto* self = static_cast<StanlowETWLogger*>(callbackContext); self != nullptr) {
        updateEnableBit(self->m_eventEnabled, kStatisticsEvent, isEnabled, level, matchAnyKeyword,
                        matchAllKeyword);
    }
}

} // namespace Brevant
