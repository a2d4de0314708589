/*
 * Installs, starts, stops and uninstalls one named service through a module-service control
 * interface. The control's manager and service objects each carry a function table and are given
 * back through its release entry. Each operation on the service opens a fresh manager from the
 * control, then opens or creates the service by name with only the rights it needs, and Released
 * frees both at scope end. Start and stop issue one request and then poll the reported state every
 * poll interval until it reads running or stopped, or the time-out runs out. When the service
 * cannot be opened, start installs it first. The definition handed to create comes from a fixed
 * XML template, with a launch-protection element added when the system's version calls for it.
 */
#include "protectedhost/QormServiceController.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/CodeTrust.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Services.h"

namespace vek {
namespace {

constexpr const wchar_t* kLogSource = L"qorm_service_controller";
constexpr const wchar_t* kModuleServiceLibrary = L"Dravinsa.dll";
constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr REGSAM kCurrentVersionAccess = 0x20119; // read, 64-bit view
// Room for the build number in characters; the read buffer gets one more for the terminating zero.
constexpr ULONG kMaxBuildNumberChars = 64;
// The first build that needs the protected launch.
constexpr DWORD kProtectedFromBuild = 17135;
// Service rights: query status and start; query status and stop.
constexpr uint32_t kStartAccess = SERVICE_QUERY_STATUS | SERVICE_START;
constexpr uint32_t kStopAccess = SERVICE_QUERY_STATUS | SERVICE_STOP;

// Goes in place of kPlaceholder when is_protected_service_required answers true; otherwise the
// placeholder becomes empty.
constexpr const wchar_t* kLaunchProtectedElement =
    L"<LaunchProtected>SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT</LaunchProtected>";
// Located by the first std::wstring::find in service_definition, so the template must hold this
// text exactly once, at the launch-protection slot, and none of its comments may contain it.
constexpr const wchar_t* kPlaceholder = L"%ls";

// The definition of the service; the one placeholder takes the launch
// protection.
constexpr const wchar_t* kDefinitionTemplate =
    L"\n"
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    L"<Service>\n"
    L"    <!-- The name the module service creates the service under. -->\n"
    L"    <Name>WyndmoorService</Name>\n"
    L"\n"
    L"    <!-- When the service starts: SERVICE_START_EARLY starts it with the machine. -->\n"
    L"    <StartupProfile>SERVICE_START_EARLY</StartupProfile>\n"
    L"\n"
    L"    <!-- A process of its own, run by the module service. -->\n"
    L"    <ServiceType>SERVICE_WIN32_OWN_PROCESS</ServiceType>\n"
    L"    <QORMServiceType>SERVICE_TYPE_QORM</QORMServiceType>\n"
    L"\n"
    L"    <!-- The program, in quotation marks, backslashes written twice. -->\n"
    L"    <BinaryPath>\"C:\\\\Program Files\\\\Common "
    L"Files\\\\Ostrel\\Tessaril\\\\Wyndmoor.exe\"</BinaryPath>\n"
    L"\n"
    L"    <!-- The program's arguments and their number: none. -->\n"
    L"    <ServiceArgVectors></ServiceArgVectors>\n"
    L"    <NumServiceArgs>0</NumServiceArgs>\n"
    L"\n"
    L"    <PowerProfile>POWERPROFILE_NORMAL</PowerProfile>\n"
    L"\n"
    L"    <!-- Restarts after a failure; times in seconds. -->\n"
    L"    <FailureRestart>\n"
    L"        <ResetPeriod>300</ResetPeriod>\n"
    L"        <RestartCount>5</RestartCount>\n"
    L"        <RestartDelay>5</RestartDelay>\n"
    L"    </FailureRestart>\n"
    L"\n"
    L"    <GroupAccount>LocalSystem</GroupAccount>\n"
    L"\n"
    L"    <!-- How long a stop and a start may take, in seconds. -->\n"
    L"    <ShutdownTimeout>30</ShutdownTimeout>\n"
    L"    <StartupTimeout>30</StartupTimeout>\n"
    L"\n"
    L"    %ls \n"
    L"</Service>\n";

// Releases a module-service object when the scope ends.
template <typename T> struct Released {
    // Null means there is nothing to release, so a failed open or create leaves the destructor a
    // no-op.
    T* object = nullptr;
    ~Released() {
        if (object != nullptr) {
            // The release entry lives in the object's own function table and takes the object as
            // its first argument, like the other calls in this file.
            object->functions->release(object);
        }
    }
};

class tessaril_category : public std::error_category {
public:
    const char* name() const noexcept override { return "tessaril"; }
    // Maps each tessaril_errc value, 10 through 21, to its text; any other int falls to the
    // default, e.g. 9 or 22 gives "(unrecognized error)".
    std::string message(int code) const override {
        switch (code) {
        case 10:
            return "no qorm controller";
        case 11:
            return "qorm not running";
        case 12:
            return "cannot create qorm manager";
        case 13:
            return "cannot create qorm service";
        case 14:
            return "invalid qorm service handle";
        case 15:
            return "failed to start qrom service";
        case 16:
            return "failed to stop qorm service";
        case 17:
            return "failed to delete qorm service";
        case 18:
            return "failed to query qorm service status";
        case 19:
            return "timeout waiting for qorm service";
        case 20:
            return "failed to open registry key";
        case 21:
            return "failed to read registry value";
        default:
            return "(unrecognized error)";
        }
    }
};

// Value 0 of the system category converts to false, so callers test for failure with if (code)
// whatever category a failure uses.
std::error_code success() {
    return std::error_code(0, std::system_category());
}

} // namespace

// The function-local static gives one category object for the process, made on first call;
// error_code compares categories by address, so every code from make_error_code must point at this
// one.
const std::error_category& tessaril_err_category() noexcept {
    static const tessaril_category category;
    return category;
}

// Found by argument-dependent lookup and, together with the is_error_code_enum specialisation,
// lets a tessaril_errc be returned where a std::error_code is expected, as the methods here do.
std::error_code make_error_code(tessaril_errc code) noexcept {
    return std::error_code(static_cast<int>(code), tessaril_err_category());
}

// Virtual so the last-error read can be replaced; the controller reads it through m_apis right
// after each failing call.
DWORD windows_apis::GetLastError() {
    return ::GetLastError();
}

// Each empty shared collaborator is replaced by a default-made one, so later calls never test
// m_apis, m_osInfo or m_registryKey for null.
qorm_service_controller::qorm_service_controller(std::wstring serviceName, QormControl* control,
                                                 uint64_t pollIntervalMs, uint64_t timeoutMs,
                                                 std::shared_ptr<Halvard::CRegKey> registryKey,
                                                 std::shared_ptr<OSInfo> osInfo,
                                                 std::shared_ptr<windows_apis> apis)
    : m_apis(apis ? std::move(apis) : std::make_shared<windows_apis>()),
      m_osInfo(osInfo ? std::move(osInfo) : std::make_shared<OSInfo>()),
      m_registryKey(registryKey ? std::move(registryKey) : std::make_shared<Halvard::CRegKey>()),
      m_serviceName(std::move(serviceName)), m_control(control), m_pollIntervalMs(pollIntervalMs),
      m_timeoutMs(timeoutMs) {
    // A control passed in is used as given and, like a loaded one, released by the destructor.
    if (m_control != nullptr) {
        return;
    }
    void* object = nullptr;
    // Asks kModuleServiceLibrary for the QORM_CONTROL_INTERFACE object; a non-success status and a
    // null object both count as failure.
    const DWORD status =
        NotComDllGetInterface(kModuleServiceLibrary, QORM_CONTROL_INTERFACE, &object, nullptr);
    if (status != ERROR_SUCCESS || object == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create QORM Control. Error: %lu",
                            status);
        // m_control stays null: install then returns no_qorm_controller and open_qorm_service
        // returns null, so start, stop and uninstall fail as well.
        return;
    }
    m_control = static_cast<QormControl*>(object);
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Successfully created QORM Control.");
}

qorm_service_controller::~qorm_service_controller() {
    if (m_control != nullptr) {
        // The only release of the control; copying is deleted so two controllers never release one
        // pointer.
        m_control->functions->release(m_control);
    }
}

// Needs a non-null m_control, which each caller checks first. On failure the manager is null, and
// ERROR_FILE_NOT_FOUND in the last error is told apart as QORM not running; any other error gives
// cannot_create_manager.
std::error_code qorm_service_controller::openManager(QormManager*& manager) {
    manager = m_control->functions->openManager(m_control);
    if (manager != nullptr) {
        return success();
    }
    const DWORD error = m_apis->GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Cannot create a manager because QORM is not running. Returning.");
        return tessaril_errc::qorm_not_running;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Cannot create a manager... Error: %lu.", error);
    return tessaril_errc::cannot_create_manager;
}

// The manager is held only for this call and released on return; the returned service is the
// caller's to release, which each caller here does through Released.
QormService* qorm_service_controller::open_qorm_service(uint32_t access) {
    if (m_control == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"QORM Controller is not valid. Returning.");
        return nullptr;
    }
    Released<QormManager> manager;
    // A non-zero error_code is true, so any openManager failure ends here with null, its reason
    // already logged.
    if (openManager(manager.object)) {
        return nullptr;
    }
    return manager.object->functions->openService(manager.object, m_serviceName.c_str(), access);
}

// Opens a manager, builds the definition for this system and creates the service under
// m_serviceName; the object create returns is released on return, so install leaves nothing open.
std::error_code qorm_service_controller::install() {
    if (m_control == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"QORM Controller is not valid. Returning.");
        return tessaril_errc::no_qorm_controller;
    }
    Released<QormManager> manager;
    if (const std::error_code opened = openManager(manager.object)) {
        return opened;
    }
    // The version check runs on each install, so the same binary writes an unprotected definition
    // on older systems and a protected one on newer.
    const std::wstring definition = service_definition(is_protected_service_required());
    Released<QormService> service;
    service.object =
        manager.object->functions->createService(manager.object, m_serviceName.c_str(), definition.c_str());
    if (service.object == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Couldn't create service: '%ls' error=%lu",
                            m_serviceName, m_apis->GetLastError());
        return tessaril_errc::cannot_create_service;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Successfully installed service: '%ls'.",
                        m_serviceName);
    return success();
}

// Order matters: the service is stopped and waited for before it is opened again for deletion, and
// a stop that fails or times out leaves the service installed.
std::error_code qorm_service_controller::uninstall() {
    if (stop()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop the service '%ls'. Returning.",
                            m_serviceName);
        return tessaril_errc::stop_failed;
    }
    Released<QormService> service{open_qorm_service(kStopAccess)};
    if (service.object == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get service handle. Returning.");
        return tessaril_errc::invalid_service_handle;
    }
    // deleteService reports failure as false, with the reason in the last error.
    if (!service.object->functions->deleteService(service.object)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unable to delete the service: '%ls' due to error %lu.", m_serviceName,
                            m_apis->GetLastError());
        return tessaril_errc::delete_failed;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Successfully deleted service: '%ls'.",
                        m_serviceName);
    return success();
}

// Opened with query and stop rights only; a service that cannot be opened, including one never
// installed, gives invalid_service_handle rather than success.
std::error_code qorm_service_controller::stop() {
    Released<QormService> service{open_qorm_service(kStopAccess)};
    if (service.object == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get service handle. Returning.");
        return tessaril_errc::invalid_service_handle;
    }
    uint32_t state = 0;
    // When the stop request is accepted, the call waits until the state reads stopped; state is
    // filled by control and used only in the logs below.
    if (service.object->functions->control(service.object, SERVICE_CONTROL_STOP, &state)) {
        return wait_for_service_state(service.object, false);
    }
    const DWORD error = m_apis->GetLastError();
    // ERROR_SERVICE_NOT_ACTIVE means the service was not running, which counts as stopped, so
    // uninstall goes on to delete.
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"Service: '%ls' already stopped. Status: '%lu'", m_serviceName, state);
        return success();
    }
    ETWLogging::LogHere(
        ETWLogging::Error, kLogSource,
        L"ControlService (Service Stop) failed on service: '%s' with error: '%lu'. Status: '%lu'",
        m_serviceName, error, state);
    return tessaril_errc::stop_failed;
}

// When the service cannot be opened, it is installed once and the open is tried once more; there
// is no second install.
std::error_code qorm_service_controller::start() {
    Released<QormService> service{open_qorm_service(kStartAccess)};
    if (service.object == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get service handle. Retrying after install.");
        if (const std::error_code installed = install()) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Install failed... Aborting.");
            return installed;
        }
        service.object = open_qorm_service(kStartAccess);
        if (service.object == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to get service again after install... Aborting.");
            return tessaril_errc::invalid_service_handle;
        }
    }
    uint32_t state = 0;
    // The state before starting picks the path: SERVICE_RUNNING returns at once,
    // SERVICE_START_PENDING only waits, and SERVICE_STOP_PENDING waits for stopped and then
    // starts.
    if (!service.object->functions->queryStatus(service.object, &state)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"QueryServiceStatus failed: %lu for service %ls.",
                            m_apis->GetLastError(), m_serviceName);
        return tessaril_errc::query_failed;
    }
    if (state == SERVICE_RUNNING) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Service '%ls' is already running...",
                            m_serviceName);
        return success();
    }
    // A service on its way up is waited for until it runs; one on its way
    // down until it has stopped, and then started.
    if (state == SERVICE_START_PENDING || state == SERVICE_CONTINUE_PENDING) {
        return wait_for_service_state(service.object, true);
    }
    if (state != SERVICE_STOPPED) {
        if (const std::error_code stopped = wait_for_service_state(service.object, false)) {
            return stopped;
        }
    }
    // A service that reported stopped while its process is still ending, or
    // that waits out the delay of a restart after a failure, refuses a start
    // as running: the start is tried again, for at most the time-out, until
    // it is taken or the service is on its way up; then it is waited for.
    ULONGLONG begin = 0;
    // QueryUnbiasedInterruptTime counts in 100-nanosecond units; dividing by 10000 gives
    // milliseconds to compare with m_timeoutMs.
    QueryUnbiasedInterruptTime(&begin);
    // Started with no arguments; any error other than ERROR_SERVICE_ALREADY_RUNNING ends the
    // method at once.
    while (!service.object->functions->start(service.object, 0, nullptr)) {
        const DWORD error = m_apis->GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to start the service: '%ls' with error: %lu", m_serviceName, error);
            return tessaril_errc::start_failed;
        }
        if (!service.object->functions->queryStatus(service.object, &state)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"QueryServiceStatus failed: %lu for service %ls.", m_apis->GetLastError(),
                                m_serviceName);
            return tessaril_errc::query_failed;
        }
        // Once the state reads running or on its way up, a start has taken, so the loop hands over
        // to the wait for running.
        if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING || state == SERVICE_CONTINUE_PENDING) {
            return wait_for_service_state(service.object, true);
        }
        ULONGLONG now = 0;
        QueryUnbiasedInterruptTime(&now);
        // E.g. begin 50,000,000 (5,000 ms) and now 350,000,000 (35,000 ms) differ by 30,000 ms,
        // which ends a 30,000 ms time-out.
        if (now / 10000 - begin / 10000 >= m_timeoutMs) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Timeout waiting for service '%ls' to start: it still ends.", m_serviceName);
            return tessaril_errc::timeout;
        }
        // Retries the start at most once per poll interval.
        Sleep(static_cast<DWORD>(m_pollIntervalMs));
    }
    // The wait for running counts its own time-out afresh, so a start can take up to about twice
    // m_timeoutMs in all.
    return wait_for_service_state(service.object, true);
}

// Queries once before any sleep, so a service already in the target state returns at once; after
// that it sleeps one poll interval before each query. The deadline is tested only after a query
// that missed the target, so a state reached on the last query still counts. E.g. a 500 ms poll
// and a 2,000 ms time-out give about four sleeps before timeout.
std::error_code qorm_service_controller::wait_for_service_state(QormService* service, bool started) {
    const DWORD target = started ? SERVICE_RUNNING : SERVICE_STOPPED;
    const wchar_t* reached = started ? L"started" : L"stopped";
    const wchar_t* toReach = started ? L"start" : L"stop";
    uint32_t state = 0;
    // Shared by the first check and the loop; it writes the state captured by reference and logs
    // any failure.
    auto query = [&] {
        if (service->functions->queryStatus(service, &state)) {
            return true;
        }
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"QueryServiceStatus failed with error: %lu for service: '%ls'. Returning.",
                            m_apis->GetLastError(), m_serviceName);
        return false;
    };
    if (!query()) {
        return tessaril_errc::query_failed;
    }
    if (state == target) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Service '%ls' has successfully %ls.",
                            m_serviceName, reached);
        return success();
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Waiting for the service '%ls' to %ls...",
                        m_serviceName, toReach);
    ULONGLONG begin = 0;
    QueryUnbiasedInterruptTime(&begin);
    for (;;) {
        Sleep(static_cast<DWORD>(m_pollIntervalMs));
        if (!query()) {
            return tessaril_errc::query_failed;
        }
        if (state == target) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Service '%ls' has successfully %ls.",
                                m_serviceName, reached);
            return success();
        }
        ULONGLONG now = 0;
        QueryUnbiasedInterruptTime(&now);
        if (now / 10000 - begin / 10000 >= m_timeoutMs) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Timeout waiting for service '%ls' to %ls.",
                                m_serviceName, toReach);
            return tessaril_errc::timeout;
        }
    }
}

bool qorm_service_controller::is_protected_service_required() {
    DWORD version[4] = {0, 0, 0, 0};
    if (!m_osInfo->getKernelVersion(version)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to retrieve OS version number information. Defaulting to protected.");
        // Any version that cannot be read answers true, so an unknown system gets the protected
        // definition.
        return true;
    }
    const DWORD major = version[0];
    const DWORD minor = version[1];
    if (major < 10) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"OS major version is less than Windows 10. Protected service is not required.");
        return false;
    }
    if (major > 10 || minor > 0) {
        ETWLogging::LogHere(
            ETWLogging::Normal, kLogSource,
            L"OS major version is greater than 10 OR minor version is greater than 0. Protected "
            L"service is required.");
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                        L"OS major version is Windows 10 and minor is 0. Build number check is required.");
    DWORD build = 0;
    if (!query_os_build_number(build)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to read OS build number from the registry. Defaulting to protected service "
            L"required.");
        return true;
    }
    if (build < kProtectedFromBuild) {
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                        L"OS build number is greater than RS4. Protected service is required.");
    return true;
}

// number is written only on success. The key is opened with the given access, CurrentBuildNumber
// is read as a string and the key is closed; a failed open or read leaves text empty, which the
// parse below turns into false.
bool qorm_service_controller::query_os_build_number(DWORD& number) {
    std::wstring text;
    if (m_registryKey->Open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, kCurrentVersionAccess) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to open registry key (%ls).",
                            kCurrentVersionKey);
    } else {
        wchar_t buffer[kMaxBuildNumberChars + 1] = {};
        // The in-and-out character count for QueryStringValue, sized to the whole buffer including
        // the terminator's place.
        ULONG chars = kMaxBuildNumberChars + 1;
        if (m_registryKey->QueryStringValue(L"CurrentBuildNumber", buffer, &chars) != ERROR_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to read registry value (%ls).",
                                L"CurrentBuildNumber");
        } else {
            text = buffer;
        }
        // Closed only after a successful Open, so the shared key object can be opened again on the
        // next call.
        m_registryKey->Close();
    }
    // Leading blanks, then the leading digits; nothing else decides.
    size_t at = 0;
    while (at < text.size() && (text[at] == L' ' || text[at] == L'\t')) {
        ++at;
    }
    uint64_t value = 0;
    size_t digits = 0;
    // Stops at the first non-digit, so "17763.1" reads as 17763; going past UINT32_MAX clears
    // digits, so "4294967296" fails like an empty text.
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at, ++digits) {
        value = value * 10 + static_cast<uint64_t>(text[at] - L'0');
        if (value > UINT32_MAX) {
            digits = 0;
            break;
        }
    }
    if (digits == 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed conversion from string to integer for OS build number. Returning.");
        return false;
    }
    number = static_cast<DWORD>(value);
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Successfully retrieved OS build number (%ls).",
                        text);
    return true;
}

// Copies the template and puts kLaunchProtectedElement in place of its one placeholder when
// protectedLaunch is true; otherwise it puts nothing there, which leaves a line of spaces inside
// Service.
std::wstring qorm_service_controller::service_definition(bool protectedLaunch) {
    std::wstring text = kDefinitionTemplate;
    text.replace(text.find(kPlaceholder), std::wstring_view(kPlaceholder).size(),
                 protectedLaunch ? kLaunchProtectedElement : L"");
    return text;
}

} // namespace vek
