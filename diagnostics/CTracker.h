#pragma once
// The base of every analytics tracker: owns the record and completes and
// sends it. A tracker is used by one thread at a time; sending runs on the
// caller's thread and never reports a failure.
#include <memory>
#include <string>

#include "diagnostics/AnalyticsRecord.h"

namespace Brevant::Analytics::internal {

class CTracker {
public:
    struct _Impl {
        std::wstring trackerType;
        Record record;
    };

    explicit CTracker(const std::wstring& trackerType);
    CTracker(const CTracker& other);
    CTracker& operator=(const CTracker& other);
    virtual ~CTracker();

    // Adds the library's fields, then hands the record to the transport the
    // connector picks. The outcome is dropped: events are fire-and-forget.
    virtual void Send();
    // Inserts or replaces a field; an empty name is ignored. No check for
    // private names: that is the senders' Add.
    virtual void SetDimension(const std::wstring& name, const std::wstring& value);

    const Record& record() const { return m_impl->record; }
    const std::wstring& trackerType() const { return m_impl->trackerType; }

private:
    std::unique_ptr<_Impl> m_impl;
};

} // namespace Brevant::Analytics::internal
