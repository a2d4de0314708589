#pragma once
// The router's client-list record: while a trace session listens, one event
// per period with the number of connected clients and the client list as JSON
// text. Owned by the router; its logging thread calls the router's client-list
// source, which takes the router's lock, so the router never holds that lock
// while stopping this logger.
#include "diagnostics/ETWLogger.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Brevant {

class IPCServerETWLogger : public ETWLogger {
public:
    // "numberOfClients" -> decimal count, "clientList" -> JSON text.
    using ClientList = ETWLogger::Record;
    using ClientListSource = ETWLogger::DataSource;

    // The provider of the router's records; a GUID of this system's own.
    static const GUID kProviderId;
    // Id 2, version 0, channel 9, level 4, opcode 0, task 3, keyword 0x8000000000000000.
    static const EVENT_DESCRIPTOR kClientListEvent;
    // The record's fields, in the order of the event's two strings.
    static constexpr const wchar_t* kNumberOfClients = L"numberOfClients";
    static constexpr const wchar_t* kClientList = L"clientList";
    // Written in place of a field the record lacks.
    static constexpr const wchar_t* kMissingField = L"NULL";

    // `source` runs on the logging thread once per `period` milliseconds.
    IPCServerETWLogger(ClientListSource source, int32_t period);
    // Stops the logger: the logging thread and the watch end, the provider is
    // unregistered, and neither the source nor the enable callback runs after.
    ~IPCServerETWLogger() override;

    // Writes the event when a session listens, else nothing; the record is
    // consumed either way. The logging thread writes each record through it.
    virtual void logClientList(ClientList record);

protected:
    void logSample(Record record) override;
};

} // namespace Brevant
