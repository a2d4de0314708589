#pragma once
// The supervisor's state record: while a trace session listens, one event per
// period with the number of loaded modules, the message names that load
// modules on demand and the list of known modules as JSON text. Owned by the
// supervisor; its logging thread calls the supervisor's state getter, which
// takes the supervisor's main lock, so the supervisor never holds that lock
// while stopping this logger.
#include "diagnostics/ETWLogger.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Brevant {

class PellrowETWLogger : public ETWLogger {
public:
    // "loadedModuleCount", "triggerMessageList", "moduleList" -> texts.
    using State = ETWLogger::Record;
    using StateSource = ETWLogger::DataSource;

    // The provider of the supervisor's records; a GUID of this system's own.
    static const GUID kProviderId;
    // Id 1, version 0, channel 9, level 4, opcode 0, task 2, keyword 0x8000000000000000.
    static const EVENT_DESCRIPTOR kStateEvent;
    // The record's fields, in the order of the event's three strings.
    static constexpr const wchar_t* kLoadedModuleCount = L"loadedModuleCount";
    static constexpr const wchar_t* kTriggerMessageList = L"triggerMessageList";
    static constexpr const wchar_t* kModuleList = L"moduleList";
    // Written in place of a field the record lacks.
    static constexpr const wchar_t* kMissingField = L"NULL";

    // `source` runs on the logging thread once per `period` milliseconds.
    PellrowETWLogger(StateSource source, int32_t period);
    // Stops the logger: the logging thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~PellrowETWLogger() override;

    // Writes the event when a session listens, else nothing.
    void logState(const State& state);
};

} // namespace Brevant
