#pragma once
// The analytics names of the service program: its crash filter is
// vek::ExceptionFilter<vek::tessaril_service_analytics_traits>.
namespace vek {

struct tessaril_service_analytics_traits {
    static constexpr const wchar_t* crashEventName = L"Vek.TessarilService.Crash";
};

} // namespace vek
