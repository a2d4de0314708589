#pragma once
// The protected host's own installer and controller: installs, uninstalls,
// starts and stops the service "WyndmoorService" through the module-service
// library's QormControl (abi/QormControl.h), and decides at install whether
// the service must be launched protected. One caller thread; each operation
// blocks until it is done (a start or stop waits up to the time-out).
//
// Results are error codes: success is 0 of the system category, a failure a
// code of the "tessaril" category (tessaril_err_category).
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "abi/QormControl.h"
#include "foundation/CRegKey.h"
#include "foundation/OSInfoProxy.h"

namespace vek {

// The controller's failures.
enum class tessaril_errc {
    no_qorm_controller = 10,
    qorm_not_running = 11,
    cannot_create_manager = 12,
    cannot_create_service = 13,
    invalid_service_handle = 14,
    start_failed = 15,
    stop_failed = 16,
    delete_failed = 17,
    query_failed = 18,
    timeout = 19,
    registry_open_failed = 20,
    registry_read_failed = 21,
};

// The category named "tessaril", with a message per code.
const std::error_category& tessaril_err_category() noexcept;
std::error_code make_error_code(tessaril_errc code) noexcept;

// The last Windows error of the calling thread.
class windows_apis {
public:
    virtual ~windows_apis() = default;
    virtual DWORD GetLastError();
};

using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

class qorm_service_controller {
public:
    // Without a module-service interface one is obtained from "Dravinsa.dll"
    // (none when that fails: every operation then fails); empty
    // collaborators get default ones. The controller owns the interface.
    qorm_service_controller(std::wstring serviceName, QormControl* control, uint64_t pollIntervalMs,
                            uint64_t timeoutMs, std::shared_ptr<Halvard::CRegKey> registryKey = nullptr,
                            std::shared_ptr<OSInfo> osInfo = nullptr,
                            std::shared_ptr<windows_apis> apis = nullptr);
    virtual ~qorm_service_controller();
    qorm_service_controller(const qorm_service_controller&) = delete;
    qorm_service_controller& operator=(const qorm_service_controller&) = delete;

    virtual std::error_code install();
    // Stops the service, then deletes it.
    virtual std::error_code uninstall();
    // Success also when the service is not running.
    virtual std::error_code stop();
    // Installs the service first when it cannot be opened; waits until it runs.
    virtual std::error_code start();

    // The service opened with `access`, or null (logged).
    QormService* open_qorm_service(uint32_t access);
    // Polls the service's state until it is running (`started`) or stopped,
    // for at most the time-out.
    std::error_code wait_for_service_state(QormService* service, bool started);
    // Whether the service must be launched protected: the default whenever
    // the system's version cannot be told.
    bool is_protected_service_required();
    // The system's build number from the registry; false (logged) when it
    // cannot be read or is no number.
    bool query_os_build_number(DWORD& number);

    // The service definition handed to "create service", with or without
    // the launch-protection element.
    static std::wstring service_definition(bool protectedLaunch);

private:
    std::error_code openManager(QormManager*& manager);

    std::shared_ptr<windows_apis> m_apis;
    std::shared_ptr<OSInfo> m_osInfo;
    std::shared_ptr<Halvard::CRegKey> m_registryKey;
    std::wstring m_serviceName;
    QormControl* m_control = nullptr;
    uint64_t m_pollIntervalMs;
    uint64_t m_timeoutMs;
};

} // namespace vek

template <> struct std::is_error_code_enum<vek::tessaril_errc> : std::true_type {};
