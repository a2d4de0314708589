#pragma once
// The transport to the telemetry COM server: each Open and Send creates the
// server object afresh (trusted creation first, then a plain one) inside the
// multithreaded apartment entered for that call, and releases it at once.
// Shared by every thread; no per-send state.
#include <memory>

#include "diagnostics/CBaseTransport.h"
#include "diagnostics/CJSONFormatter.h"
#include "diagnostics/TelemetryServer.h"

namespace Brevant::Analytics {

class CLegacyTransport : public internal::CBaseTransport {
public:
    // An all-zero class identifier means the telemetry server's own.
    explicit CLegacyTransport(const CLSID& clsid = CLSID{});

    // True when the server object can be created.
    bool Open() override;
    // True when the server took the JSON form of the record (a non-negative
    // answer); false when there is no server or the record is empty.
    bool Send(const Record& record) override;
    void Close() override {}

    const CLSID& clsid() const { return m_clsid; }

private:
    // The server object (one reference, the caller releases it), or null.
    ITelemetryServer* createServer() const;

    CLSID m_clsid;
    std::unique_ptr<IFormatter> m_formatter;
};

} // namespace Brevant::Analytics
