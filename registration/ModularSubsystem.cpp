/*
 * Brings up and takes down one host's module hosting. Start initializes and starts the
 * registration manager, initializes the module registry, then starts the registry's monitor with
 * two callbacks that pass every definition list found to the manager's registerModuleList and
 * every removed name to its unregisterModule. Stop reverses this: the monitor first, then the
 * manager. Start and stop hold the same mutex, so they never overlap. Each failing step of start
 * returns false at once and leaves the steps before it running.
 */
#include "registration/ModularSubsystem.h"

#include <utility>
#include <vector>

#include "diagnostics/Logging.h"

namespace Brevant {

namespace {

// Source name on every log line of this file.
constexpr const wchar_t* kLogSource = L"ModularSubsystem";

} // namespace

// The default registry is built from m_directory, not from the moved-from parameter; this works
// because m_directory is declared, and so initialized, before m_moduleRegistry.
ModularSubsystem::ModularSubsystem(std::wstring directory,
                                   std::shared_ptr<RegistrationManager> registrationManager,
                                   std::shared_ptr<internal::ModuleRegistry> moduleRegistry)
    : m_directory(std::move(directory)),
      m_registrationManager(registrationManager ? std::move(registrationManager)
                                                : std::make_shared<RegistrationManager>()),
      m_moduleRegistry(moduleRegistry ? std::move(moduleRegistry)
                                      : std::make_shared<internal::ModuleRegistry>(m_directory)) {}

ModularSubsystem::~ModularSubsystem() = default;

bool ModularSubsystem::start() {
    const std::lock_guard<std::mutex> guard(m_stateMutex);
    // The manager is initialized before it is started; a failure here leaves nothing running.
    MODULE_STATUS status = m_registrationManager->initialize();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize the Registration Manager  status: %lu", status);
        return false;
    }
    status = m_registrationManager->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start the Registration Manager  status: %lu", status);
        return false;
    }
    // A failure here leaves the manager started, so the owner's stop is still needed to stop it.
    status = m_moduleRegistry->initialize();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to initialize module registry. Returning. status %lu", status);
        return false;
    }
    // The callbacks hold the manager, so that it outlives every call the
    // monitor thread makes, also when the owner keeps the registry longer.
    const std::shared_ptr<RegistrationManager> manager = m_registrationManager;
    status = m_moduleRegistry->startMonitor(
        [manager](std::vector<ModuleDefinition>& definitions) {
            // The manager's status becomes the callback's result for the registry.
            return manager->registerModuleList(definitions);
        },
        [manager](const std::wstring& name) { return manager->unregisterModule(name); });
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to start module registation monitor. Returning. status %lu", status);
        return false;
    }
    return true;
}

bool ModularSubsystem::stop() {
    const std::lock_guard<std::mutex> guard(m_stateMutex);
    MODULE_STATUS status = m_moduleRegistry->stopMonitor();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to stop module registry monitor.status: %lu ", status);
    }
    status = m_registrationManager->stop();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to stop the Registration Manager with status: %lu", status);
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Registration Manager stopped successfully.");
    return true;
}

} // namespace Brevant
