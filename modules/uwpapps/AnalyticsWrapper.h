#pragma once
// Sends the app bridge's analytics events: category "Caldrin.Module", not
// user-initiated, not interactive. Any thread.
#include <string>

namespace Brevant {

class AnalyticsWrapper {
public:
    virtual ~AnalyticsWrapper() = default;
    // The hit result is added only when it is not empty.
    virtual void sendEvent(const std::wstring& eventId, const std::wstring& action, const std::wstring& label,
                           const std::wstring& hitResult);
};

} // namespace Brevant
