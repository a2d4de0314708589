/*
 * Keeps what the host hands over and makes the module a pass-through bus. baseInitialize stores
 * the name, configuration file, parameters, shim and bus client under m_unloadMutex and registers
 * the client in the container. From then on each of the fifteen bus operations calls the same
 * operation on m_busClient and returns its status as is. directMessage reaches past the Stanlow
 * interface to the concrete StanlowClient. unload takes name and shim together under the lock,
 * then asks the host through the shim outside it.
 */
#include "modulebase/BaseModule.h"

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"

namespace Brevant {

namespace {

// Source tag on every Error line this file writes.
constexpr const wchar_t* kLogSource = L"BaseModule";

} // namespace

// Replacing a null container here lets getContainer and the registration in baseInitialize use
// m_container without a check.
BaseModule::BaseModule(std::shared_ptr<Halvard::IOCContainer> container)
    : m_container(container ? std::move(container) : std::make_shared<Halvard::IOCContainer>()) {}

BaseModule::~BaseModule() {
    // The container goes first, so its registration of the bus client is dropped before
    // m_busClient lets go of the client.
    m_container.reset();
    m_busClient.reset();
    m_shim.reset();
}

// The four lifecycle steps return success and do nothing else; in ModuleExports a BaseModule's
// initialize runs only after baseInitialize returned success.
MODULE_STATUS BaseModule::initialize() {
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::start() {
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::stop() {
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::uninitialize() {
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::baseInitialize(const std::wstring& name, const std::wstring& configFile,
                                         const Parameters& parameters,
                                         std::shared_ptr<internal::PellrowShim> shim,
                                         std::shared_ptr<Stanlow> busClient) {
    // One lock covers the whole body, so an unload on another thread reads name and shim as they
    // stand after a complete call, never partway through one.
    std::lock_guard<std::mutex> lock(m_unloadMutex);
    // These are written before either pointer is checked, so a refused call still replaces them:
    // with a null shim, getName already returns the new name while shim, bus client and
    // registration stay from the earlier call.
    m_name = name;
    m_configFile = configFile;
    m_parameters = parameters;
    if (!shim) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid pellrow object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_shim = std::move(shim);
    if (!busClient) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid stanlow object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_busClient = std::move(busClient);
    // Reached only when both pointers are present; registering again under the same name makes
    // resolve return the newer client, as the tests' second call shows.
    m_container->registerInstance<Stanlow>(kBusRegistration, m_busClient);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::directMessage(const std::shared_ptr<Message>& message) {
    // deliverDirectMessage is not part of Stanlow, so the client must be the concrete
    // StanlowClient; before baseInitialize m_busClient is empty and the cast yields nullptr as
    // well.
    auto* client = dynamic_cast<StanlowClient*>(m_busClient.get());
    if (client == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to process direct message. Invalid stanlow client.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The client runs the module's matching subscriptions on this thread; a failing status is
    // logged with the module's name and passed back unchanged.
    const MODULE_STATUS status = client->deliverDirectMessage(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to process direct message. Module: %ls. Module Status: %ls(%lu)", m_name,
                            moduleStatusToString(status), status);
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS BaseModule::unload() {
    // Copies are taken under the lock and the host is called after it is released, so a
    // baseInitialize on another thread never waits for the host's callback.
    std::shared_ptr<internal::PellrowShim> shim;
    std::wstring name;
    {
        std::lock_guard<std::mutex> lock(m_unloadMutex);
        shim = m_shim;
        name = m_name;
    }
    if (!shim) {
        // Nothing asked the host: saying so, not success.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to unload module due to nullptr");
        return MODULE_STATUS_INVALID_STATE;
    }
    // The host's status is the result: a host answering MODULE_STATUS_UNSUCCESSFUL produces an
    // Error line with that code, and the same status comes back.
    const MODULE_STATUS status = shim->unloadModule(name);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to unload module. Error code: %lu.",
                            status);
        return status;
    }
    return MODULE_STATUS_SUCCESS;
}

// This and every forwarder below dereference m_busClient directly, so they need a successful
// baseInitialize first; the client's status comes back unchanged.
MODULE_STATUS BaseModule::publish(const std::shared_ptr<Message>& message) {
    return m_busClient->publish(message);
}

MODULE_STATUS BaseModule::publishAsActiveSession(const std::shared_ptr<Message>& message) {
    return m_busClient->publishAsActiveSession(message);
}

// The callback is moved into the client; the module keeps no copy of it.
MODULE_STATUS BaseModule::request(const std::shared_ptr<Message>& message, RequestCallback callback,
                                  const StanlowTimeout& timeout) {
    return m_busClient->request(message, std::move(callback), timeout);
}

MODULE_STATUS BaseModule::request(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                                  const StanlowTimeout& timeout) {
    return m_busClient->request(message, reply, timeout);
}

MODULE_STATUS BaseModule::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                 RequestCallback callback, const StanlowTimeout& timeout) {
    return m_busClient->requestAsActiveSession(message, std::move(callback), timeout);
}

MODULE_STATUS BaseModule::requestAsActiveSession(const std::shared_ptr<Message>& message,
                                                 std::shared_ptr<Reply>& reply,
                                                 const StanlowTimeout& timeout) {
    return m_busClient->requestAsActiveSession(message, reply, timeout);
}

MODULE_STATUS BaseModule::subscribe(const std::wstring& messageName, const std::wstring& alias,
                                    MessageFunction function) {
    return m_busClient->subscribe(messageName, alias, std::move(function));
}

MODULE_STATUS BaseModule::subscribe(const std::wstring& messageName, MessageFunction function) {
    return m_busClient->subscribe(messageName, std::move(function));
}

MODULE_STATUS BaseModule::subscribeSession(const std::wstring& messageName, const std::wstring& alias,
                                           MessageFunction function) {
    return m_busClient->subscribeSession(messageName, alias, std::move(function));
}

MODULE_STATUS BaseModule::subscribeSession(const std::wstring& messageName, MessageFunction function) {
    return m_busClient->subscribeSession(messageName, std::move(function));
}

MODULE_STATUS BaseModule::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                          MessageFunction function) {
    return m_busClient->subscribeFilter(pattern, alias, std::move(function));
}

MODULE_STATUS BaseModule::subscribeFilter(const std::wstring& pattern, MessageFunction function) {
    return m_busClient->subscribeFilter(pattern, std::move(function));
}

MODULE_STATUS BaseModule::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                 MessageFunction function) {
    return m_busClient->subscribeFilterSession(pattern, alias, std::move(function));
}

MODULE_STATUS BaseModule::subscribeFilterSession(const std::wstring& pattern, MessageFunction function) {
    return m_busClient->subscribeFilterSession(pattern, std::move(function));
}

MODULE_STATUS BaseModule::unsubscribe(const std::wstring& alias) {
    return m_busClient->unsubscribe(alias);
}

} // namespace Brevant
