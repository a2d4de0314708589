#pragma once
// The registration manager of a host: hands module definitions to the host's
// module supervisor, holding back the modules that must wait for the end of
// the first-run phase or of the delayed start by giving them the system
// monitor's status messages as triggers, and announces every accepted or
// purged module on the bus.
//
// Data model:
// - `supervisor` and `bus`, shared; the manager owns neither alone;
// - `delayStartPassed` and `oobeCompleted`: atomic flags that only ever turn
//   from false to true, set by the bus subscriptions made in start, by the
//   answers start asks for, or by a failure to learn the state (a host with
//   no system monitor then loads its modules at once);
// - the aliases of the subscriptions start made, ended by the destructor;
// - the names of the modules the supervisor accepted and that were not
//   unregistered since, under their own mutex.
//
// Threads: initialize, start and stop run on the owner's thread; module
// registrations on the callers' threads; the subscription handlers on the
// bus's threads. The flags are read once per definition; only the accepted
// names take a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "busclient/Pellrow.h"
#include "busclient/Stanlow.h"
#include "foundation/ModuleStatus.h"
#include "moduledef/ModuleDefinition.h"

namespace Brevant {

class RegistrationManager {
public:
    // Every message of the manager carries this publisher, whatever the host.
    static constexpr const wchar_t* kPublisher = L"TessarilService";

    static constexpr const wchar_t* kRegistered = L"Gorsey.ModuleRegistration.Registered";
    static constexpr const wchar_t* kUnregistered = L"Gorsey.ModuleRegistration.Unregistered";
    static constexpr const wchar_t* kGetDelayStart = L"Gorsey.Get.DelayStart.Status";
    static constexpr const wchar_t* kGetOobe = L"Gorsey.Get.Oobe.Status";
    static constexpr const wchar_t* kGetOobeDelay = L"Gorsey.Get.OobeDelay.Status";
    static constexpr const wchar_t* kDelayStartPassed = L"Gorsey.DelayStart.Status.Passed";
    static constexpr const wchar_t* kOobeDelayCompleted = L"Gorsey.Oobe.Status.DelayCompleted";
    static constexpr const wchar_t* kOobeDelayUnknown = L"Gorsey.Oobe.Status.DelayUnknown";
    static constexpr const wchar_t* kOobeUnknown = L"Gorsey.Oobe.Status.Unknown";
    // How long start waits for each of the system monitor's answers.
    static constexpr uint64_t kStatusTimeoutMs = 1000;

    // An empty supervisor becomes a supervisor client in on-demand mode, an
    // empty bus a bus client of its own; either throws ModuleException when
    // its library cannot be bound. Both flags start false.
    explicit RegistrationManager(std::shared_ptr<Pellrow> supervisor = nullptr,
                                 std::shared_ptr<Stanlow> bus = nullptr);
    // Ends the subscriptions start made (the bus waits for their calls in
    // flight), so no handler reaches a manager that is gone.
    virtual ~RegistrationManager();
    RegistrationManager(const RegistrationManager&) = delete;
    RegistrationManager& operator=(const RegistrationManager&) = delete;

    // Initialises and starts the supervisor; its status on failure.
    virtual MODULE_STATUS initialize();
    // Learns the delayed-start and first-run states; blocks for up to two
    // answers of kStatusTimeoutMs each. Always 0.
    virtual MODULE_STATUS start();
    virtual MODULE_STATUS stop();
    virtual MODULE_STATUS registerModule(const ModuleDefinition& definition);
    // Hands copies with their triggers to the supervisor, then keeps in
    // `definitions` only the modules the supervisor accepted (a disabled one
    // is not handed on, so not kept), in their order: what the caller may
    // count as hosted. 0 also when only some modules were accepted; on
    // another status `definitions` is left as it was.
    virtual MODULE_STATUS registerModuleList(std::vector<ModuleDefinition>& definitions);
    // Purges the module synchronously and announces it; the supervisor's
    // status on failure. An accepted module that the supervisor no longer
    // knows (it asked its host to unload it) is gone already: that counts
    // as purged.
    virtual MODULE_STATUS unregisterModule(const std::wstring& name);
    virtual bool isDelayStartPassed();
    virtual bool isOobeCompleted();

    void initializeDelayStart();
    void initializeOobeStatus();
    void setDelayStartStatus();
    void setOobeCompleted();

private:
    // Subscribes `messageName` with a handler that runs `set`; the alias is
    // kept for the destructor.
    MODULE_STATUS subscribeFlag(const wchar_t* messageName, void (RegistrationManager::*set)());
    // Publishes `messageName` from kPublisher with `body`.
    MODULE_STATUS publish(const wchar_t* messageName, const std::wstring& body);
    // Sends `messageName` (empty body) as a request and waits for its
    // answer: the request's status, then the reply's in `replyStatus` and
    // the answer's name in `answer`.
    MODULE_STATUS askStatus(const wchar_t* messageName, uint32_t& replyStatus, std::wstring& answer);

    std::shared_ptr<Pellrow> m_supervisor;
    std::shared_ptr<Stanlow> m_bus;
    std::atomic<bool> m_delayStartPassed{false};
    std::atomic<bool> m_oobeCompleted{false};
    // Written by start only, read by the destructor.
    std::vector<std::wstring> m_aliases;
    std::mutex m_acceptedMutex;
    std::set<std::wstring> m_accepted;
};

} // namespace Brevant
