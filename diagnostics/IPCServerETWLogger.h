#pragma once
// The router's client-list record: while a trace session listens, one event
// per period with the number of connected clients and the client list as JSON
// text. Owned by the router; its logging thread calls the router's client-list
// source, which takes the router's lock, so the router never holds that lock
// while stopping this logger.
#include <atomic>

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

    // Registers the provider when it is not registered and starts the logging
    // thread when none runs.
    void enable() override;
    // Stops and joins the logging thread (which wakes from its period at
    // once), then unregisters the provider. Throws std::system_error
    // (resource_deadlock_would_occur) on the logging thread itself.
    void disable() override;
    // Whether a trace session has enabled the client-list event.
    bool isEnabled() override;
    // The logging thread: source, logClientList, wait one period; until
    // disable.
    void run() override;

    // Writes the event when a session listens, else nothing; the record is
    // consumed either way.
    virtual void logClientList(ClientList record);

protected:
    // The tracing layer's enable callback: keeps the event's enable bit from
    // the session's level and keyword masks.
    static void CALLBACK enableCallback(LPCGUID sourceId, ULONG isEnabled, UCHAR level,
                                        ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                        PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext);
    // Hands one event to the tracing layer (EventWrite); a lost event is not
    // reported.
    virtual void writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                            PEVENT_DATA_DESCRIPTOR data);

private:
    std::atomic<REGHANDLE> m_registration{0};
    // The event's enable bit, written by the tracing layer's thread.
    std::atomic<bool> m_eventEnabled{false};
};

} // namespace Brevant
