/*
 * Builds and sends one analytics event per call: the event id names it, the action and label come
 * from the caller, and both flags are always "false".
 */
#include "modules/uwpapps/AnalyticsWrapper.h"

#include "diagnostics/CEvent.h"

namespace Brevant {

void AnalyticsWrapper::sendEvent(const std::wstring& eventId, const std::wstring& action,
                                 const std::wstring& label, const std::wstring& hitResult) {
    Analytics::v2::CEvent event(eventId.c_str());
    event.Category(std::wstring(L"Caldrin.Module"));
    event.Action(action);
    event.Label(label);
    event.Add(L"UserInitiated", L"false");
    event.Add(L"Interactive", L"false");
    if (!hitResult.empty()) {
        event.Add(L"Hit.Result", hitResult.c_str());
    }
    event.Send();
}

} // namespace Brevant
