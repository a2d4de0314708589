/*
 * Builds the router's client-list logger on the common ETW base. The record descriptor ties the
 * provider, the event and the two fields, in event order, to the names used in log lines. The
 * base's logging thread calls logSample each period, which passes the record on through
 * logClientList to writeRecord. The destructor stops the logger before the base is torn down.
 */
#include "diagnostics/IPCServerETWLogger.h"

namespace Brevant {

// {3B8E61C4-27D5-4F0A-9B63-C1A4E80D5F27}
const GUID IPCServerETWLogger::kProviderId = {
    0x3B8E61C4, 0x27D5, 0x4F0A, {0x9B, 0x63, 0xC1, 0xA4, 0xE8, 0x0D, 0x5F, 0x27}};
const EVENT_DESCRIPTOR IPCServerETWLogger::kClientListEvent = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};

namespace {

// The order here is the order of the event's strings.
constexpr const wchar_t* kClientListFields[] = {IPCServerETWLogger::kNumberOfClients,
                                                IPCServerETWLogger::kClientList};
constexpr ETWRecordEvent kClientListRecord = {IPCServerETWLogger::kProviderId,
                                              IPCServerETWLogger::kClientListEvent,
                                              kClientListFields,
                                              IPCServerETWLogger::kMissingField,
                                              L"Brevant::IPCServerETWLogger::enable",
                                              L"Brevant::IPCServerETWLogger::run",
                                              L"client-list",
                                              L"client list"};

} // namespace

IPCServerETWLogger::IPCServerETWLogger(ClientListSource source, int32_t period)
    : ETWLogger(kClientListRecord, std::move(source), period) {}

// Stops while this object is still whole, since the logging thread calls logSample, which this
// class overrides.
IPCServerETWLogger::~IPCServerETWLogger() {
    // Only this class can end the logging thread that runs its code.
    stop();
}

void IPCServerETWLogger::logClientList(ClientList record) {
    writeRecord(record);
}

void IPCServerETWLogger::logSample(Record record) {
    logClientList(std::move(record));
}

} // namespace Brevant
