/*
 * Keeps the manager's two load flags and its set of accepted names up to date, and routes
 * definitions to the supervisor. initialize brings the supervisor up. start subscribes each flag's
 * status messages before asking for the current state, so a message published between the two
 * still sets the flag. registerModuleList copies each enabled definition, adds the triggers the
 * flags call for and hands the list over; it then records and announces the accepted modules and
 * asks for the statuses again. unregisterModule purges a module and announces it. The flag setters
 * act only once, so a subscription, an answer and a fallback may all call them.
 */
#include "registration/RegistrationManager.h"

// Subscriptions go under aliases of the manager's own: a host may share its
// bus client with code that subscribes to the same status messages under
// their names and ends those subscriptions again, which must not end the
// manager's.
//
// A module held back for the first-run phase waits for the system monitor's
// "delay completed" message. When that message is published after the flag
// was read for the module's list but before the supervisor subscribed the
// module's triggers, the module would miss it for good: the plain status
// inquiry sent after each list is not answered with a trigger once the phase
// is over. The manager then asks for the first-run delay status as well,
// whose answer is that trigger.
#include <cstddef>
#include <utility>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"RegistrationManager";
// Put in front of a message name in subscribeFlag, e.g. "RegistrationManager." + kDelayStartPassed
// gives "RegistrationManager.Gorsey.DelayStart.Status.Passed".
constexpr const wchar_t* kAliasPrefix = L"RegistrationManager.";

// Wraps a status message name as a subscription that registerModuleList appends to a module's
// copy; every trigger gets the same two flags.
SubscriptionDefinition trigger(const wchar_t* messageName) {
    return SubscriptionDefinition{messageName, true, false};
}

} // namespace

RegistrationManager::RegistrationManager(std::shared_ptr<Pellrow> supervisor, std::shared_ptr<Stanlow> bus)
    : m_supervisor(supervisor ? std::move(supervisor) : std::make_shared<PellrowClient>(true)),
      m_bus(bus ? std::move(bus) : std::make_shared<StanlowClient>()) {}

RegistrationManager::~RegistrationManager() {
    // The only aliases here are those whose subscribe succeeded in subscribeFlag; the results are
    // dropped because a destructor has no caller to report them to.
    for (const std::wstring& alias : m_aliases) {
        (void)m_bus->unsubscribe(alias);
    }
}

// The supervisor gets a fresh AppConfig and default parameters; start is never tried after a
// failed initialize, and either failing status is returned as it came.
MODULE_STATUS RegistrationManager::initialize() {
    const PellrowParameters parameters;
    MODULE_STATUS status = m_supervisor->initialize(std::make_shared<AppConfig>(), parameters);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to initialize Pellrow with status: %lu",
                            status);
        return status;
    }
    status = m_supervisor->start();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to start the Pellrow with status: %lu",
                            status);
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Pellrow started successfully.");
    return MODULE_STATUS_SUCCESS;
}

// Delayed start is learned before first-run, each blocking for at most kStatusTimeoutMs. Both are
// asked even if the first falls back, because every failure inside them ends by setting its flag,
// not by returning.
MODULE_STATUS RegistrationManager::start() {
    initializeDelayStart();
    initializeOobeStatus();
    return MODULE_STATUS_SUCCESS;
}

// Only the supervisor is stopped; the flag subscriptions stay until the destructor.
MODULE_STATUS RegistrationManager::stop() {
    const MODULE_STATUS status = m_supervisor->stop();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to stop the Pellrow with status: %lu",
                            status);
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Pellrow stopped successfully.");
    return MODULE_STATUS_SUCCESS;
}

// Goes through the list path with a one-element copy, so the caller's definition is not trimmed
// even when the supervisor refuses it.
MODULE_STATUS RegistrationManager::registerModule(const ModuleDefinition& definition) {
    std::vector<ModuleDefinition> definitions{definition};
    return registerModuleList(definitions);
}

MODULE_STATUS RegistrationManager::registerModuleList(std::vector<ModuleDefinition>& definitions) {
    std::vector<ModuleDefinition> modules;
    modules.reserve(definitions.size());
    // Where each module handed over stands in `definitions`.
    std::vector<size_t> handed;
    handed.reserve(definitions.size());
    // Names of the modules held back for the first-run phase.
    std::vector<std::wstring> heldForFirstRun;
    // Example: definitions [A disabled, B, C] give handed = [1, 2] and modules = [B', C'], so
    // results[0] later maps back to definitions[1].
    for (size_t index = 0; index < definitions.size(); ++index) {
        const ModuleDefinition& definition = definitions[index];
        if (definition.startType == kStartTypeDisabled) {
            continue;
        }
        handed.push_back(index);
        ModuleDefinition module = definition;
        // The first-run hold is checked before delayed start. While first-run is not over, a
        // module that is not factory-enabled and is also delayed gets only the first-run triggers.
        // Each flag is read per definition, so modules of one list may be treated differently if a
        // flag turns true mid-loop.
        if (!m_oobeCompleted.load() && !module.factoryEnabled) {
            module.subscriptions.push_back(trigger(kOobeDelayCompleted));
            module.subscriptions.push_back(trigger(kOobeUnknown));
            heldForFirstRun.push_back(module.name);
        } else if (!m_delayStartPassed.load() && module.startType == kStartTypeDelayed) {
            module.subscriptions.push_back(trigger(kDelayStartPassed));
        }
        modules.push_back(std::move(module));
    }

    std::vector<PellrowModuleResult> results;
    // Partial success is handled like success; which modules were taken is read from `results`,
    // one pair of status and name each.
    const MODULE_STATUS status = m_supervisor->addModuleList(modules, results);
    if (status != MODULE_STATUS_SUCCESS && status != MODULE_STATUS_PARTIAL_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to add modules. Returning. Error code: %lu.", status);
        return status;
    }

    bool acceptedHeldForFirstRun = false;
    // One outcome per module handed over, in their order.
    std::vector<bool> accepted(definitions.size(), false);
    for (size_t at = 0; at < results.size(); ++at) {
        const PellrowModuleResult& result = results[at];
        if (result.first != MODULE_STATUS_SUCCESS) {
            continue;
        }
        // A result beyond the handed count marks no definition as kept, but its name is still
        // recorded and announced below.
        if (at < handed.size()) {
            accepted[handed[at]] = true;
        }
        // Sets the flag when any accepted name was held back for first-run; once true it stays
        // true.
        for (const std::wstring& name : heldForFirstRun) {
            acceptedHeldForFirstRun = acceptedHeldForFirstRun || name == result.second;
        }
        {
            // The lock covers only the insert; the publish below runs outside it.
            const std::lock_guard<std::mutex> lock(m_acceptedMutex);
            m_accepted.insert(result.second);
        }
        // The body is the module name alone; the message interface's confirmation handler compares
        // that body with the name it waits for.
        const MODULE_STATUS published = publish(kRegistered, result.second);
        if (published != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to publish module registered message. Module name: %ls. Status: %lu.", result.second,
                published);
        }
    }
    // The caller keeps what is hosted now: a refused module (its library
    // missing, or one of its name already hosted) is not, and the removal of
    // its definition must not purge the module that holds its name.
    size_t kept = 0;
    // Stable compaction in place. Example: accepted = [false, true, true] moves definitions[1] to
    // slot 0 and definitions[2] to slot 1, so kept = 2 and the erase drops the last slot.
    for (size_t index = 0; index < definitions.size(); ++index) {
        if (accepted[index]) {
            if (kept != index) {
                definitions[kept] = std::move(definitions[index]);
            }
            ++kept;
        }
    }
    definitions.erase(definitions.begin() + static_cast<std::ptrdiff_t>(kept), definitions.end());

    // Sent after every list, even when nothing was accepted; a failed publish is only logged
    // because the modules are already with the supervisor.
    MODULE_STATUS published = publish(kGetDelayStart, L"");
    if (published != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to publish get delay start message with status: %lu.", published);
    }
    published = publish(kGetOobe, L"");
    if (published != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to publish get OOBE status message with status: %lu.", published);
    }
    // True only when the flag was false as the held module was prepared and has turned true since.
    if (acceptedHeldForFirstRun && m_oobeCompleted.load()) {
        // The first-run phase ended while the list was being added (see the top of this file).
        published = publish(kGetOobeDelay, L"");
        if (published != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to publish get OOBE delay status message with status: %lu.",
                                published);
        }
    }
    // Success also when no module was accepted or any publish failed; the trimmed `definitions`
    // tells the caller what is hosted.
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS RegistrationManager::unregisterModule(const std::wstring& name) {
    // The purge runs before the name is removed from the accepted set; the set is changed whatever
    // the purge returns.
    const MODULE_STATUS status = m_supervisor->purgeModule(name, true);
    bool accepted = false;
    {
        const std::lock_guard<std::mutex> lock(m_acceptedMutex);
        accepted = m_accepted.erase(name) != 0;
    }
    // NOT_FOUND counts as purged only for a name this manager accepted; for any other name it is
    // returned like any failure.
    if (status == MODULE_STATUS_NOT_FOUND && accepted) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"Module %ls had already left the supervisor. Unregistered.", name);
    } else if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to purge module. Module name: %ls. Error code: %lu.", name, status);
        return status;
    }
    // Reached after a successful purge or an accepted module the supervisor no longer knew; the
    // body is the bare name.
    const MODULE_STATUS published = publish(kUnregistered, name);
    if (published != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to publish module unregistered message. Module name: %ls. Status: %lu.",
                            name, published);
    }
    return MODULE_STATUS_SUCCESS;
}

bool RegistrationManager::isDelayStartPassed() {
    return m_delayStartPassed.load();
}

bool RegistrationManager::isOobeCompleted() {
    return m_oobeCompleted.load();
}

// Subscribes before asking, so a "passed" message published in the gap still sets the flag. Every
// failure sets the flag, so delayed modules load at once instead of waiting for a message that may
// never come.
void RegistrationManager::initializeDelayStart() {
    MODULE_STATUS status = subscribeFlag(kDelayStartPassed, &RegistrationManager::setDelayStartStatus);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to subscribe for delay start trigger message with status: %lu. Fallback "
                            L"to immediate load.",
                            status);
        setDelayStartStatus();
        return;
    }
    // Starts as Invalid so that a request that succeeds without a usable reply falls into the
    // non-Arrived branch.
    uint32_t replyStatus = ReplyStatus::Invalid;
    std::wstring answer;
    status = askStatus(kGetDelayStart, replyStatus, answer);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to request current delay start status with status: %lu. Fallback to immediate load.",
            status);
        setDelayStartStatus();
        return;
    }
    if (replyStatus != ReplyStatus::Arrived) {
        ETWLogging::LogHere(
            ETWLogging::Warning, kLogSource,
            L"Failed to get delay start trigger status. Reply error code: %lu. Fallback to immediate load.",
            replyStatus);
        setDelayStartStatus();
        return;
    }
    // Any other answer leaves the flag false; the subscription made above sets it when the message
    // comes later.
    if (answer == kDelayStartPassed) {
        setDelayStartStatus();
    }
}

void RegistrationManager::initializeOobeStatus() {
    // Both "delay completed" and "delay unknown" end the first-run wait. If this subscription
    // succeeds and the next fails, the first alias is still kept for the destructor and the flag
    // is set anyway.
    MODULE_STATUS status = subscribeFlag(kOobeDelayCompleted, &RegistrationManager::setOobeCompleted);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to subscribe for OOBE Compeleted message with status: %lu. Fallback to normal load.",
            status);
        setOobeCompleted();
        return;
    }
    status = subscribeFlag(kOobeDelayUnknown, &RegistrationManager::setOobeCompleted);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to subscribe for OOBE Unknown message with status: %lu. Fallback to normal load.",
            status);
        setOobeCompleted();
        return;
    }
    uint32_t replyStatus = ReplyStatus::Invalid;
    std::wstring answer;
    status = askStatus(kGetOobeDelay, replyStatus, answer);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to request current OOBE status with status: %lu. Fallback to normal load.", status);
        setOobeCompleted();
        return;
    }
    if (replyStatus != ReplyStatus::Arrived) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to get OOBE status. Reply error code: %lu. Fallback to normal load.",
                            replyStatus);
        setOobeCompleted();
        return;
    }
    // Either ending answer sets the flag; any other answer leaves it to the two subscriptions.
    if (answer == kOobeDelayCompleted || answer == kOobeDelayUnknown) {
        setOobeCompleted();
    }
}

void RegistrationManager::setDelayStartStatus() {
    // exchange returns the old value, so only the first of several concurrent callers logs.
    if (m_delayStartPassed.exchange(true)) {
        return;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"Delay Start status set. Delay load modules will be loaded.");
}

void RegistrationManager::setOobeCompleted() {
    if (m_oobeCompleted.exchange(true)) {
        return;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"OOBE Completed set. Modules disabled in factory will now be loaded.");
}

MODULE_STATUS RegistrationManager::subscribeFlag(const wchar_t* messageName,
                                                 void (RegistrationManager::*set)()) {
    const std::wstring alias = std::wstring(kAliasPrefix) + messageName;
    // The handler captures `this`; the destructor's unsubscribe is what keeps it from outliving
    // the manager. It returns 0 to the bus whatever the message holds.
    const MODULE_STATUS status = m_bus->subscribe(messageName, alias, [this, set](std::shared_ptr<Message>) {
        (this->*set)();
        return 0u;
    });
    if (status == MODULE_STATUS_SUCCESS) {
        m_aliases.push_back(alias);
    }
    return status;
}

MODULE_STATUS RegistrationManager::publish(const wchar_t* messageName, const std::wstring& body) {
    const std::shared_ptr<Message> message = Message::create(messageName, kPublisher, body);
    // No message is built, so nothing reaches the bus and the caller only logs the status.
    if (!message) {
        return MODULE_STATUS_NO_MEMORY;
    }
    return m_bus->publish(message);
}

MODULE_STATUS RegistrationManager::askStatus(const wchar_t* messageName, uint32_t& replyStatus,
                                             std::wstring& answer) {
    const std::shared_ptr<Message> message = Message::create(messageName, kPublisher, L"");
    if (!message) {
        return MODULE_STATUS_NO_MEMORY;
    }
    std::shared_ptr<Reply> reply;
    // A failed request returns its own status and leaves `replyStatus` and `answer` as the caller
    // set them.
    const MODULE_STATUS status = m_bus->request(message, reply, StanlowTimeout(kStatusTimeoutMs));
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    // A missing reply is reported as Invalid, never as Arrived.
    replyStatus = reply ? reply->getStatus() : ReplyStatus::Invalid;
    // `answer` is written only for an arrived reply, and to an empty string when that reply
    // carries no message.
    if (replyStatus == ReplyStatus::Arrived) {
        const std::shared_ptr<Message> received = reply->getMessage();
        answer = received ? received->getMessageName() : std::wstring();
    }
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
