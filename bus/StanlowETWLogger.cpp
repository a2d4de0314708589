#include "bus/StanlowETWLogger.h"

namespace Brevant {

// {6D1F3A52-9C07-4B8E-A4D2-51E0B7C93F18}
const GUID StanlowETWLogger::kProviderId = {
    0x6D1F3A52, 0x9C07, 0x4B8E, {0xA4, 0xD2, 0x51, 0xE0, 0xB7, 0xC9, 0x3F, 0x18}};
const EVENT_DESCRIPTOR StanlowETWLogger::kStatisticsEvent = {0, 0, 9, 4, 0, 1, 0x8000000000000000ull};

namespace {

// A statistic the map lacks is written as an empty text.
constexpr ETWRecordEvent kStatisticsRecord = {StanlowETWLogger::kProviderId,
                                              StanlowETWLogger::kStatisticsEvent,
                                              StanlowETWLogger::kFields,
                                              L"",
                                              L"Brevant::StanlowETWLogger::enable",
                                              L"Brevant::StanlowETWLogger::run",
                                              L"statistics",
                                              L"statistics"};

} // namespace

StanlowETWLogger::StanlowETWLogger(StatisticsSource source, int32_t period)
    : ETWLogger(kStatisticsRecord, std::move(source), period) {}

StanlowETWLogger::~StanlowETWLogger() {
    // Only this class can end the sampling thread that runs its code.
    stop();
}

void StanlowETWLogger::logStatistics(const Statistics& statistics) {
    writeRecord(statistics);
}

} // namespace Brevant
