#pragma once
// The analytics names of the protected host program: its crash filter is
// vek::ExceptionFilter<vek::wyndmoor_analytics_traits>.
namespace vek {

struct wyndmoor_analytics_traits {
    static constexpr const wchar_t* crashEventName = L"Vek.Wyndmoor.Crash";
};

} // namespace vek
