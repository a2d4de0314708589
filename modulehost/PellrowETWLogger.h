#pragma once
// The supervisor's state record: while a trace session listens, one event per
// period with the number of loaded modules, the message names that load
// modules on demand and the list of known modules as JSON text. Owned by the
// supervisor; its logging thread calls the supervisor's state getter, which
// takes the supervisor's main lock, so the supervisor never holds that lock
// while stopping this logger.
#include "diagnostics/ETWLogger.h"

namespace Brevant {

class PellrowETWLogger : public ETWRecordLogger<PellrowETWLogger> {
public:
    // "loadedModuleCount", "triggerMessageList", "moduleList" -> texts.
    using State = Record;
    using StateSource = DataSource;

    // The provider of the supervisor's records; a GUID of this system's own,
    // {7D2A9E51-0C64-4B3F-8E17-5A93D0C2B6E8}.
    static constexpr GUID kProviderId = {
        0x7D2A9E51, 0x0C64, 0x4B3F, {0x8E, 0x17, 0x5A, 0x93, 0xD0, 0xC2, 0xB6, 0xE8}};
    // Id 1, version 0, channel 9, level 4, opcode 0, task 2, keyword 0x8000000000000000.
    static constexpr EVENT_DESCRIPTOR kStateEvent = {1, 0, 9, 4, 0, 2, 0x8000000000000000ull};
    // The record's fields, in the order of the event's three strings, and
    // what is written in place of one the record lacks.
    static constexpr const wchar_t* kLoadedModuleCount = L"loadedModuleCount";
    static constexpr const wchar_t* kTriggerMessageList = L"triggerMessageList";
    static constexpr const wchar_t* kModuleList = L"moduleList";
    static constexpr const wchar_t* kFieldOrder[] = {kLoadedModuleCount, kTriggerMessageList, kModuleList};
    static constexpr const wchar_t* kMissingField = L"NULL";
    static constexpr ETWRecordEvent kRecord = {kProviderId,
                                               kStateEvent,
                                               kFieldOrder,
                                               kMissingField,
                                               L"Brevant::PellrowETWLogger::enable",
                                               L"Brevant::PellrowETWLogger::run",
                                               L"module-state",
                                               L"module state"};

    // `source` runs on the logging thread once per `period` milliseconds.
    using ETWRecordLogger::ETWRecordLogger;
    // Stops the logger: the logging thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~PellrowETWLogger() override { stop(); }

    // Writes the event when a session listens, else nothing.
    void logState(const State& state) { writeRecord(state); }
};

} // namespace Brevant
