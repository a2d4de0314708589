#pragma once
// Connects one send to a transport: picks the first transport that opens
// from the program's own list, then from the default list (legacy, then
// null), and stamps the record with the caller and the transport. The lists
// are process-wide and shared; the choice is made under one process-wide
// mutex, the send itself outside it.
#include <memory>
#include <vector>

#include "diagnostics/CBaseTransport.h"

namespace Brevant::Analytics {

using TransportList = std::vector<std::shared_ptr<internal::ITransport>>;

// The program's own list: empty, nothing in this system adds to it.
const TransportList& programTransports();
// {a legacy transport to the telemetry server, a null transport}.
const TransportList& defaultTransports();

class CSDKConnector {
public:
    // Over the process-wide lists.
    CSDKConnector();
    // Over given lists (tests put transports there whose outcome they choose).
    CSDKConnector(TransportList program, TransportList defaults);
    virtual ~CSDKConnector() = default;

    // Holds the transport SelectTransport gives; whether one is held.
    virtual bool Connect();
    // False without a transport; else adds "__caller.name" and
    // "__transport.name" and returns the transport's answer.
    virtual bool Send(Record& record);
    virtual void Close();
    // The first list entry that opens (each that does not is closed), else a
    // new null transport.
    virtual std::shared_ptr<internal::ITransport> SelectTransport();

private:
    const TransportList m_program;
    const TransportList m_defaults;
    std::shared_ptr<internal::ITransport> m_transport;
};

} // namespace Brevant::Analytics
