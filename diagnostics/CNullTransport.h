#pragma once
// The transport of last resort: takes every record and drops it.
#include "diagnostics/CBaseTransport.h"

namespace Brevant::Analytics {

class CNullTransport : public internal::CBaseTransport {
public:
    CNullTransport() : CBaseTransport(L"NULL-Pattern", 1) {}

    bool Open() override { return true; }
    bool Send(const Record&) override { return true; }
    void Close() override {}
};

} // namespace Brevant::Analytics
