/*
 * Runs the protected host as a service through the control interface of the module-service
 * library. run obtains a control and hands the dispatcher a one-entry table; the dispatcher calls
 * service_main_static, which registers service_ctrl_handler_static under the service name and
 * enters serviceMain. serviceMain starts the modules on the module thread, reports running, and
 * sleeps until the handler's stop request arrives; it then stops the modules and reports stopped.
 * Each static entry reaches the one protected_qorm_service through get_instance, and the service
 * name must be set before the dispatcher runs.
 */
#include "protectedhost/QormService.h"

#include <utility>

#include "diagnostics/Logging.h"
#include "foundation/CodeTrust.h"
#include "foundation/Semaphore.h"
#include "win32/Services.h"

namespace vek {
namespace {

constexpr const wchar_t* kLogSource = L"qorm_service";
constexpr const wchar_t* kModuleServiceLibrary = L"Dravinsa.dll";
constexpr const wchar_t* kNoInstance =
    L"Invalid state - pointer to wyndmoor service object is null. Returning.";

// Calls step on every module in order; step's result is not checked, so a failing module never
// stops the loop.
template <typename Step>
void eachModule(const std::vector<std::shared_ptr<Brevant::Module>>& modules, Step step) {
    for (const std::shared_ptr<Brevant::Module>& module : modules) {
        step(*module); // results are the modules' own to log
    }
}

std::mutex g_instanceMutex;
std::shared_ptr<protected_qorm_service> g_instance; // under g_instanceMutex
// Set before the construction is tried, so a failed construction is never retried, and
// get_instance returns null after release_instance as well.
bool g_instanceMade = false;                        // under g_instanceMutex: made once

// The interfaces run and the service main obtain stay for the process's life,
// as the dispatcher and the handler registration use them until it ends.
QormControl* g_dispatcherControl = nullptr;
QormControl* g_handlerControl = nullptr;

} // namespace

// The module argument is passed to the loader unchanged, and *control is null on any failure.
DWORD qorm_apis::get_interface(QormControl** control, HMODULE module) {
    void* object = nullptr;
    const DWORD status =
        NotComDllGetInterface(kModuleServiceLibrary, QORM_CONTROL_INTERFACE, &object, module);
    *control = status == ERROR_SUCCESS ? static_cast<QormControl*>(object) : nullptr;
    // A success status with no object comes back as ERROR_INVALID_FUNCTION, so callers can rely on
    // 0 meaning a usable control.
    return status == ERROR_SUCCESS && object == nullptr ? ERROR_INVALID_FUNCTION : status;
}

// With no subsystem given, one is made over kProtectedModuleFolder; that construction may throw.
wyndmoor::wyndmoor(std::shared_ptr<Brevant::ModularSubsystem> subsystem)
    : m_subsystem(subsystem ? std::move(subsystem)
                            : std::make_shared<Brevant::ModularSubsystem>(kProtectedModuleFolder)) {}

MODULE_STATUS wyndmoor::initialize() {
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS wyndmoor::start() {
    return m_subsystem->start() ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS wyndmoor::stop() {
    return m_subsystem->stop() ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS wyndmoor::uninitialize() {
    return MODULE_STATUS_SUCCESS;
}

qorm_service_strategy::qorm_service_strategy(std::shared_ptr<qorm_apis> apis)
    : m_apis(apis ? std::move(apis) : std::make_shared<qorm_apis>()) {}

// The thread is finished under the lifecycle mutex so it cannot race a start or stop; the control
// is released only after that.
qorm_service_strategy::~qorm_service_strategy() {
    {
        const std::lock_guard lock(m_lifecycleMutex);
        m_moduleThread.finish();
    }
    if (m_control != nullptr) {
        m_control->functions->release(m_control);
    }
}

void qorm_service_strategy::setServiceName(const std::wstring& name) {
    m_name = name;
}

std::wstring qorm_service_strategy::getServiceName() {
    return m_name;
}

void qorm_service_strategy::setStatusContext(void* context) {
    m_statusContext = context;
}

// The predicate makes a stop request that came before the wait return at once, since
// m_stopRequested is never cleared.
void qorm_service_strategy::serviceMain(DWORD, wchar_t**) {
    start();
    {
        std::unique_lock lock(m_stopMutex);
        m_stopCondition.wait(lock, [this] { return m_stopRequested; });
    }
    stop();
}

// A pause ends the service like a stop does; there is no continue path.
DWORD qorm_service_strategy::controlHandler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_SHUTDOWN:
        requestStop();
        return ERROR_SUCCESS;
    case SERVICE_CONTROL_INTERROGATE:
        return ERROR_SUCCESS;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The control is obtained on the first report and kept. If obtaining it fails, m_control stays
// null, so the next report tries again.
bool qorm_service_strategy::set_service_status(DWORD state) {
    const std::lock_guard lock(m_controlMutex);
    if (m_control == nullptr) {
        QormControl* control = nullptr;
        if (m_apis->get_interface(&control, nullptr) != ERROR_SUCCESS || control == nullptr) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to create QORM service control. Returning.");
            return false;
        }
        m_control = control;
    }
    const bool reported = m_control->functions->setServiceStatus(m_control, m_name.c_str(), state) != 0;
    if (!reported) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to set service status.");
    }
    return reported;
}

void qorm_service_strategy::addModule(std::shared_ptr<Brevant::Module> module) {
    m_modules.push_back(std::move(module));
}

// The semaphore wait returns only after the module thread has notified it. That thread's last use
// of `running` is that notify, so the local can safely go out of scope afterwards. Running is
// reported while the modules may still be starting.
void qorm_service_strategy::start() {
    const std::lock_guard lock(m_lifecycleMutex);
    Halvard::Semaphore running{0, 0};
    m_moduleThread.start([this, &running] {
        running.notify(1);
        eachModule(m_modules, [](Brevant::Module& module) { (void)module.initialize(); });
        eachModule(m_modules, [](Brevant::Module& module) { (void)module.start(); });
    });
    running.wait();
    set_service_status(SERVICE_RUNNING);
}

void qorm_service_strategy::stop() {
    const std::lock_guard lock(m_lifecycleMutex);
    if (m_moduleThread.joinable()) {
        // A stop that came while the modules were starting lets them finish first.
        m_moduleThread.join();
        // Resetting the thread leaves it unjoinable, so a second stop and the destructor do not
        // join it again.
        m_moduleThread = Halvard::OwnedThread();
    }
    eachModule(m_modules, [](Brevant::Module& module) { (void)module.stop(); });
    eachModule(m_modules, [](Brevant::Module& module) { (void)module.uninitialize(); });
    set_service_status(SERVICE_STOPPED);
}

void qorm_service_strategy::requestStop() {
    {
        const std::lock_guard lock(m_stopMutex);
        m_stopRequested = true;
    }
    // Notified after the lock is dropped; the flag itself is written under m_stopMutex.
    m_stopCondition.notify_all();
}

std::shared_ptr<protected_qorm_service> protected_qorm_service::get_instance() {
    const std::lock_guard lock(g_instanceMutex);
    if (!g_instanceMade) {
        g_instanceMade = true;
        // Construction errors, such as a wyndmoor whose subsystem cannot be made, are caught and
        // logged. g_instance then stays null.
        try {
            auto instance = std::make_shared<protected_qorm_service>();
            instance->addModule(std::make_shared<wyndmoor>());
            g_instance = std::move(instance);
        } catch (...) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to construct protected_qorm_service singleton.");
        }
    }
    return g_instance;
}

void protected_qorm_service::release_instance() {
    // Declared before the lock so it is destroyed after the lock is released: the object's
    // destructor, which finishes the thread and releases the control, runs outside
    // g_instanceMutex.
    std::shared_ptr<protected_qorm_service> released;
    const std::lock_guard lock(g_instanceMutex);
    released = std::move(g_instance);
}

// Returns 0 both when there is no service object and when no control is obtained; otherwise it
// returns the dispatcher's own result.
template <typename Service> DWORD qorm_service<Service>::run() {
    const std::shared_ptr<Service> service = Service::get_instance();
    if (!service) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, kNoInstance);
        return 0;
    }
    QormControl* control = nullptr;
    if (qorm_apis().get_interface(&control, nullptr) != ERROR_SUCCESS || control == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create QORM control. Returning.");
        return 0;
    }
    // This control stays in g_dispatcherControl and is never released.
    g_dispatcherControl = control;
    // The name is set here because service_main_static registers the handler under it and
    // set_service_status reports for it.
    service->setServiceName(kWyndmoorServiceName);
    // The null entry ends the table, and count 1 bounds it as well.
    const QormServiceTableEntry table[] = {{kWyndmoorServiceName, &service_main_static}, {nullptr, nullptr}};
    return control->functions->startDispatcher(control, table, 1, kWyndmoorServiceName);
}

template <typename Service> void qorm_service<Service>::service_main_static(DWORD argc, wchar_t** argv) {
    const std::shared_ptr<Service> service = Service::get_instance();
    if (!service) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, kNoInstance);
        return;
    }
    QormControl* control = nullptr;
    if (qorm_apis().get_interface(&control, nullptr) != ERROR_SUCCESS || control == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create QORM control. Returning.");
        return;
    }
    // Each service main obtains a fresh control and keeps it. The registration result is ignored,
    // and serviceMain runs even if registration failed.
    g_handlerControl = control;
    (void)control->functions->registerControlHandler(control, service->getServiceName().c_str(),
                                                     &service_ctrl_handler_static, nullptr);
    service->serviceMain(argc, argv);
}

template <typename Service> DWORD qorm_service<Service>::service_ctrl_handler_static(DWORD control) {
    // The object is looked up on each control; after release_instance the handler answers
    // ERROR_CALL_NOT_IMPLEMENTED.
    const std::shared_ptr<Service> service = Service::get_instance();
    if (!service) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, kNoInstance);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return service->controlHandler(control);
}

// This instantiation matches the extern template in the header, so the members are compiled only
// here.
template class qorm_service<protected_qorm_service>;

} // namespace vek
