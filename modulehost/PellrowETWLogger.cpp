/*
 * Defines the supervisor's ETW logger: the provider id and event descriptor, the fixed record
 * description handed to the base logger, and a destructor and logState that stop the logger and
 * write one record.
 */
#include "modulehost/PellrowETWLogger.h"

namespace Brevant {

// {7D2A9E51-0C64-4B3F-8E17-5A93D0C2B6E8}
const GUID PellrowETWLogger::kProviderId = {
    0x7D2A9E51, 0x0C64, 0x4B3F, {0x8E, 0x17, 0x5A, 0x93, 0xD0, 0xC2, 0xB6, 0xE8}};
const EVENT_DESCRIPTOR PellrowETWLogger::kStateEvent = {1, 0, 9, 4, 0, 2, 0x8000000000000000ull};

namespace {

// The three field names in the order the event's strings are written; a field absent from a State
// is written as kMissingField instead.
constexpr const wchar_t* kStateFields[] = {PellrowETWLogger::kLoadedModuleCount,
                                           PellrowETWLogger::kTriggerMessageList,
                                           PellrowETWLogger::kModuleList};
constexpr ETWRecordEvent kStateRecord = {PellrowETWLogger::kProviderId,
                                         PellrowETWLogger::kStateEvent,
                                         kStateFields,
                                         PellrowETWLogger::kMissingField,
                                         L"Brevant::PellrowETWLogger::enable",
                                         L"Brevant::PellrowETWLogger::run",
                                         L"module-state",
                                         L"module state"};

} // namespace

PellrowETWLogger::PellrowETWLogger(StateSource source, int32_t period)
    : ETWLogger(kStateRecord, std::move(source), period) {}

PellrowETWLogger::~PellrowETWLogger() {
    // Only this class can end the logging thread that runs its code.
    stop();
}

void PellrowETWLogger::logState(const State& state) {
    writeRecord(state);
}

} // namespace Brevant
