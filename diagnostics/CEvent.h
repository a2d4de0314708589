#pragma once
// An analytics event: a tracker of type "event" with the category, action,
// label and value setters. Every setter returns the event for chaining.
#include <cstdint>
#include <string>

#include "diagnostics/CFluentTracker.h"
#include "diagnostics/CTracker.h"

namespace Brevant::Analytics::v2 {

class CEvent : public internal::CFluentTracker<CEvent, internal::CTracker>, public internal::CTracker {
public:
    CEvent();
    // Stores the identifier as "UniqueIdentifier" (through Add, so a null
    // identifier counts as "").
    explicit CEvent(const wchar_t* uniqueIdentifier);
    explicit CEvent(const char* uniqueIdentifier);

    using CFluentTracker::Add;

    virtual CEvent& Category(const std::wstring& category);
    virtual CEvent& Category(const char* category);
    virtual CEvent& Action(const std::wstring& action);
    virtual CEvent& Action(const char* action);
    virtual CEvent& Label(const std::wstring& label);
    virtual CEvent& Label(const char* label);
    virtual CEvent& Value(uint32_t value);
};

} // namespace Brevant::Analytics::v2
