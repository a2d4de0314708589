/*
 * Builds an analytics event of tracker type "event". The wide setters store their fixed dimension
 * names directly through SetDimension. The narrow setters go through the fluent Add, which
 * converts UTF-8 and reads a null value as "".
 */
#include "diagnostics/CEvent.h"

namespace Brevant::Analytics::v2 {

CEvent::CEvent() : CTracker(L"event") {}

CEvent::CEvent(const wchar_t* uniqueIdentifier) : CEvent() {
    Add(L"UniqueIdentifier", uniqueIdentifier);
}

CEvent::CEvent(const char* uniqueIdentifier) : CEvent() {
    Add("UniqueIdentifier", uniqueIdentifier);
}

CEvent& CEvent::Category(const std::wstring& category) {
    SetDimension(L"Event.Category", category);
    return *this;
}

CEvent& CEvent::Category(const char* category) {
    return Add("Event.Category", category);
}

CEvent& CEvent::Action(const std::wstring& action) {
    SetDimension(L"Event.Action", action);
    return *this;
}

CEvent& CEvent::Action(const char* action) {
    return Add("Event.Action", action);
}

CEvent& CEvent::Label(const std::wstring& label) {
    SetDimension(L"Event.Label", label);
    return *this;
}

CEvent& CEvent::Label(const char* label) {
    return Add("Event.Label", label);
}

// The number is stored as its decimal text, so 42 becomes "42", through the wide-string Add.
CEvent& CEvent::Value(uint32_t value) {
    return Add(L"Event.Value", std::to_wstring(value));
}

} // namespace Brevant::Analytics::v2
