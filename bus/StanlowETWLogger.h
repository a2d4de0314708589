#pragma once
// The bus engine's statistics record: while a trace session listens, one
// event with the engine's statistics every period. Owned by the engine; its
// sampling thread asks the engine for the statistics and takes the engine's
// own locks there, so the engine never holds them while stopping this logger.
#include "diagnostics/ETWLogger.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Brevant {

class StanlowETWLogger : public ETWLogger {
public:
    // Statistic name -> value text, as the engine's getStatistics makes it.
    using Statistics = ETWLogger::Record;
    using StatisticsSource = ETWLogger::DataSource;

    // The provider of the bus statistics; a GUID of this system's own.
    static const GUID kProviderId;
    // Id 0, version 0, channel 9, level 4, opcode 0, task 1, keyword 0x8000000000000000.
    static const EVENT_DESCRIPTOR kStatisticsEvent;
    // The statistics written, in the order of the event's eight strings.
    static constexpr const wchar_t* kFields[8] = {
        L"Total messages since creation",
        L"Total Worker Threads",
        L"Available Worker Threads",
        L"Messages sent per second",
        L"Bytes sent per second",
        L"Number of subscrptions",
        L"Callback Stats",
        L"Published messages",
    };

    // `source` runs on the sampling thread once per `period` milliseconds.
    StanlowETWLogger(StatisticsSource source, int32_t period);
    // Stops the logger: the sampling thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~StanlowETWLogger() override;

    // Writes the event when a session listens, else nothing. A statistic
    // missing from the map is written as an empty string.
    void logStatistics(const Statistics& statistics);
};

} // namespace Brevant
