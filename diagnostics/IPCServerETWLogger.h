#pragma once
// The router's client-list record: while a trace session listens, one event
// per period with the number of connected clients and the client list as JSON
// text. Owned by the router; its logging thread calls the router's client-list
// source, which takes the router's lock, so the router never holds that lock
// while stopping this logger.
#include <utility>

#include "diagnostics/ETWLogger.h"

namespace Brevant {

class IPCServerETWLogger : public ETWRecordLogger<IPCServerETWLogger> {
public:
    // "numberOfClients" -> decimal count, "clientList" -> JSON text.
    using ClientList = Record;
    using ClientListSource = DataSource;

    // Written in place of a field the record lacks.
    static constexpr const wchar_t* kMissingField = L"NULL";
    // The provider of the router's records; a GUID of this system's own,
    // {3B8E61C4-27D5-4F0A-9B63-C1A4E80D5F27}.
    static constexpr GUID kProviderId = {
        0x3B8E61C4, 0x27D5, 0x4F0A, {0x9B, 0x63, 0xC1, 0xA4, 0xE8, 0x0D, 0x5F, 0x27}};
    // Id 2, version 0, channel 9, level 4, opcode 0, task 3, keyword 0x8000000000000000.
    static constexpr EVENT_DESCRIPTOR kClientListEvent = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};
    // The record's fields, in the order of the event's two strings.
    static constexpr const wchar_t* kNumberOfClients = L"numberOfClients";
    static constexpr const wchar_t* kClientList = L"clientList";
    static constexpr const wchar_t* kFieldOrder[] = {kNumberOfClients, kClientList};
    static constexpr ETWRecordEvent kRecord = {kProviderId,
                                               kClientListEvent,
                                               kFieldOrder,
                                               kMissingField,
                                               L"Brevant::IPCServerETWLogger::enable",
                                               L"Brevant::IPCServerETWLogger::run",
                                               L"client-list",
                                               L"client list"};

    // `source` runs on the logging thread once per `period` milliseconds.
    using ETWRecordLogger::ETWRecordLogger;
    // Stops the logger: the logging thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~IPCServerETWLogger() override { stop(); }

    // Writes the event when a session listens, else nothing; the record is
    // consumed either way. The logging thread writes each record through it.
    virtual void logClientList(ClientList record) { writeRecord(record); }

protected:
    void logSample(Record record) override { logClientList(std::move(record)); }
};

} // namespace Brevant
