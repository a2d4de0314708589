#pragma once
// Analytics transports: where a completed record goes. Transport objects are
// shared by every event and thread of the process and keep no per-send state.
#include <string>

#include "diagnostics/AnalyticsRecord.h"

namespace Brevant::Analytics::internal {

class ITransport {
public:
    virtual ~ITransport() = default;
    // Whether the transport can take records now.
    virtual bool Open() = 0;
    // Whether the record was delivered.
    virtual bool Send(const Record& record) = 0;
    virtual void Close() = 0;
    virtual std::wstring GetName() const = 0;
    virtual int GetVersion() const = 0;
};

// The name and version every transport reports.
class CBaseTransport : public ITransport {
public:
    CBaseTransport(std::wstring name, int version) : m_name(std::move(name)), m_version(version) {}

    std::wstring GetName() const override { return m_name; }
    int GetVersion() const override { return m_version; }

private:
    const std::wstring m_name;
    const int m_version;
};

} // namespace Brevant::Analytics::internal
