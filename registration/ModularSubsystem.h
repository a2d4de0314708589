#pragma once
// The whole module hosting of a host that needs nothing else: one
// registration manager, which owns the host's module supervisor, and one
// module registry on one module folder, wired so that every definition the
// registry finds is registered with the manager and every removed one
// unregistered.
//
// Data model:
// - `directory`: the module folder, path macros allowed;
// - `stateMutex`: serialises start and stop;
// - `registrationManager` and `moduleRegistry`, shared; empty ones given to
//   the constructor are replaced by default ones (the registry on
//   `directory`).
//
// The owner calls start once, keeps the object while the host runs, calls
// stop once, then releases it. Start and stop run on the owner's thread; the
// registry's callbacks run on its monitor thread and call the manager
// directly. A failed start undoes nothing: the owner's stop cleans up.
#include <memory>
#include <mutex>
#include <string>

#include "registration/ModuleRegistry.h"
#include "registration/RegistrationManager.h"

namespace Brevant {

class ModularSubsystem {
public:
    explicit ModularSubsystem(std::wstring directory,
                              std::shared_ptr<RegistrationManager> registrationManager = nullptr,
                              std::shared_ptr<internal::ModuleRegistry> moduleRegistry = nullptr);
    // Releases both parts without stopping them. The registry is released
    // first, and its own destructor ends a monitor still running, so no
    // change reaches a manager that is gone.
    virtual ~ModularSubsystem();
    ModularSubsystem(const ModularSubsystem&) = delete;
    ModularSubsystem& operator=(const ModularSubsystem&) = delete;

    // True when hosting runs.
    virtual bool start();
    // True when the manager stopped cleanly; a registry that fails to stop
    // its monitor is logged and the stop goes on.
    virtual bool stop();

private:
    std::wstring m_directory;
    std::mutex m_stateMutex;
    // Declared before the registry so that the registry goes first.
    std::shared_ptr<RegistrationManager> m_registrationManager;
    std::shared_ptr<internal::ModuleRegistry> m_moduleRegistry;
};

} // namespace Brevant
