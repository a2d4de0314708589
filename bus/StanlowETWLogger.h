#pragma once
// The bus engine's statistics record: while a trace session listens, one
// event with the engine's statistics every period. Owned by the engine; its
// sampling thread asks the engine for the statistics and takes the engine's
// own locks there, so the engine never holds them while stopping this logger.
#include "diagnostics/ETWLogger.h"

namespace Brevant {

class StanlowETWLogger : public ETWRecordLogger<StanlowETWLogger> {
public:
    // Statistic name -> value text, as the engine's getStatistics makes it.
    using Statistics = Record;
    using StatisticsSource = DataSource;

    // The provider of the bus statistics; a GUID of this system's own,
    // {6D1F3A52-9C07-4B8E-A4D2-51E0B7C93F18}.
    static constexpr GUID kProviderId = {
        0x6D1F3A52, 0x9C07, 0x4B8E, {0xA4, 0xD2, 0x51, 0xE0, 0xB7, 0xC9, 0x3F, 0x18}};
    // Id 0, version 0, channel 9, level 4, opcode 0, task 1, keyword 0x8000000000000000.
    static constexpr EVENT_DESCRIPTOR kStatisticsEvent = {0, 0, 9, 4, 0, 1, 0x8000000000000000ull};
    // The statistics written, in the order of the event's eight strings; one
    // the map lacks is written as an empty text.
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
    static constexpr ETWRecordEvent kRecord = {kProviderId,
                                               kStatisticsEvent,
                                               kFields,
                                               L"",
                                               L"Brevant::StanlowETWLogger::enable",
                                               L"Brevant::StanlowETWLogger::run",
                                               L"statistics",
                                               L"statistics"};

    // `source` runs on the sampling thread once per `period` milliseconds.
    using ETWRecordLogger::ETWRecordLogger;
    // Stops the logger: the sampling thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~StanlowETWLogger() override { stop(); }

    // Writes the event when a session listens, else nothing.
    void logStatistics(const Statistics& statistics) { writeRecord(statistics); }
};

} // namespace Brevant
