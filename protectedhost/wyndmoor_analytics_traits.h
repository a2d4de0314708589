#pragma once
// The analytics names of the protected host program: its crash filter is
// vek::ExceptionFilter<vek::wyndmoor_analytics_traits>, whose log line names
// that instance in full.
namespace vek {

struct wyndmoor_analytics_traits {
    static constexpr const wchar_t* crashEventName = L"Vek.Wyndmoor.Crash";
    static constexpr const wchar_t* crashFilterFunction =
        L"vek::ExceptionFilter<struct vek::wyndmoor_analytics_traits>::topLevelExceptionFilter";
};

} // namespace vek
