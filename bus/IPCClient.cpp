#include "bus/IPCClient.h"

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"IPCClient";

} // namespace

IPCClient::IPCClient(std::shared_ptr<IPCClientMechanism> mechanism) : m_mechanism(std::move(mechanism)) {}

IPCClient::~IPCClient() {
    stop();
}

uint32_t IPCClient::initialize(PublishCallback publishCallback, SubscriptionSetCallback subscriptionSetCallback) {
    if (!publishCallback || !subscriptionSetCallback) {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Error)) {
            ETWLogging::Log(ETWLogging::Error, kLogSource, L"Brevant::IPCClient::initialize", __LINE__,
                            L"Invalid callbacks passed to initialize. Aborting.");
        }
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_publishCallback = std::move(publishCallback);
    m_subscriptionSetCallback = std::move(subscriptionSetCallback);
    // Without a transport the engine runs alone: nothing to start, and every
    // later send answers at once.
    return MODULE_STATUS_SUCCESS;
}

uint32_t IPCClient::stop() {
    std::shared_ptr<IPCClientMechanism> mechanism;
    {
        const std::lock_guard<std::mutex> lock(m_mechanismMutex);
        mechanism = std::move(m_mechanism);
    }
    if (mechanism) {
        (void)mechanism->stop();
    }
    return MODULE_STATUS_SUCCESS;
}

std::shared_ptr<IPCClientMechanism> IPCClient::currentMechanism() const {
    const std::lock_guard<std::mutex> lock(m_mechanismMutex);
    return m_mechanism;
}

uint32_t IPCClient::sendReply(const std::shared_ptr<Message>& message) {
    (void)message;
    // No pipe: nothing leaves the process.
    return currentMechanism() ? MODULE_STATUS_NOT_IMPLEMENTED : MODULE_STATUS_INVALID_STATE;
}

uint32_t IPCClient::sendMessage(const std::shared_ptr<Message>& message) {
    (void)message;
    return currentMechanism() ? MODULE_STATUS_NOT_IMPLEMENTED : MODULE_STATUS_INVALID_STATE;
}

uint32_t IPCClient::updateSubscriptions() {
    return currentMechanism() ? MODULE_STATUS_NOT_IMPLEMENTED : MODULE_STATUS_INVALID_STATE;
}

bool IPCClient::checkSubscriptionStatus(const std::wstring& messageName) {
    (void)messageName;
    return false;
}

} // namespace Brevant
