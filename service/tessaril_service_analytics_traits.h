#pragma once
// The analytics names of the service program: its crash filter is
// vek::ExceptionFilter<vek::tessaril_service_analytics_traits>, whose log line
// names that instance in full.
namespace vek {

struct tessaril_service_analytics_traits {
    static constexpr const wchar_t* crashEventName = L"Vek.TessarilService.Crash";
    static constexpr const wchar_t* crashFilterFunction =
        L"vek::ExceptionFilter<struct vek::tessaril_service_analytics_traits>::topLevelExceptionFilter";
};

} // namespace vek
