/*
 * Wraps the supervisor library for a host process. Each operation logs a Normal entry line, then
 * calls the matching PellrowLib method inside guarded. On any status other than
 * MODULE_STATUS_SUCCESS it logs a Warning through failed and returns that status unchanged.
 * Successful lifecycle and single-module calls log a closing Normal line; the two list operations
 * log none and leave per-module outcomes to the results vector. createStanlowBridge reports
 * failure as a null pointer instead of a status, and every method reaches m_lib without a null
 * check because the constructors guarantee it.
 */
#include "busclient/PellrowClient.h"

#include "busclient/StanlowBridge.h"
#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"

namespace Brevant {

namespace {

// Source tag passed with every log line written from this file.
constexpr const wchar_t* kFile = L"PellrowClient";

// Runs one operation and turns any escaping exception into MODULE_STATUS_UNKNOWN_EXCEPTION, so the
// public methods do not throw once the client is constructed; the exception object is discarded
// and the caller's failed line is the only trace of it.
template <typename Body> MODULE_STATUS guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// The failure line of an operation: its text, then the status name and value.
template <typename... Args>
MODULE_STATUS failed(ETWLogging::LogFormat format, MODULE_STATUS status, const Args&... args) {
    // The caller's own arguments are printed first, then the status name and its numeric value, so
    // every format string must end with "%ls(%lu)"; for example, addModule fills its first "%ls"
    // with the module name and the trailing pair with the status text and number.
    ETWLogging::LogHere(ETWLogging::Warning, kFile, format, args..., moduleStatusToString(status), status);
    return status;
}

} // namespace

// A null library tells PellrowLib to bind the default supervisor library; if binding or creating
// the supervisor fails, its ModuleException leaves this constructor.
PellrowClient::PellrowClient(bool onDemand) : m_lib(std::make_shared<PellrowLib>(onDemand, nullptr)) {}

// Rejecting null here is what lets every method dereference m_lib unchecked.
PellrowClient::PellrowClient(std::shared_ptr<PellrowLib> lib) : m_lib(std::move(lib)) {
    if (m_lib == nullptr) {
        throw ModuleException("Failed to create pellrow instance");
    }
}

MODULE_STATUS PellrowClient::initialize(std::shared_ptr<AppConfig> config,
                                        const PellrowParameters& parameters) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::initialize");
    // The lambda runs exactly once, so moving config into the library call is its last use.
    const MODULE_STATUS status = guarded([&] { return m_lib->initialize(std::move(config), parameters); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: initialize failed. Returning with Module Status: %ls(%lu)", status);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::initialize succeeded. Returning.");
    return status;
}

MODULE_STATUS PellrowClient::start() {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::start");
    const MODULE_STATUS status = guarded([&] { return m_lib->start(); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to start. Returning with Module Status: %ls(%lu)", status);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::start succeeded. Returning.");
    return status;
}

MODULE_STATUS PellrowClient::stop() {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::stop");
    const MODULE_STATUS status = guarded([&] { return m_lib->stop(); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to stop. Returning with Module Status: %ls(%lu)", status);
    }
    // Unlike the other success lines, this one names the status, which here is always
    // MODULE_STATUS_SUCCESS.
    ETWLogging::LogHere(ETWLogging::Normal, kFile,
                        L"Pellrow::stop succeeded. Returning with Module Status: %ls(%lu)",
                        moduleStatusToString(MODULE_STATUS_SUCCESS), MODULE_STATUS_SUCCESS);
    return status;
}

MODULE_STATUS PellrowClient::wait() {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::wait");
    const MODULE_STATUS status = guarded([&] { return m_lib->wait(); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to wait. Returning with Module Status: %ls(%lu)", status);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::wait succeeded. Returning");
    return status;
}

MODULE_STATUS PellrowClient::addModule(const ModuleDefinition& definition) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::addModule(%ls)", definition.name);
    const MODULE_STATUS status = guarded([&] { return m_lib->addModule(definition); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to add module %ls. Returning with Module Status: %ls(%lu)", status,
                      definition.name);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::addModule(%ls) succeeded. Returning.",
                        definition.name);
    return status;
}

MODULE_STATUS PellrowClient::addModuleList(const std::vector<ModuleDefinition>& definitions,
                                           std::vector<PellrowModuleResult>& results) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::addModuleList");
    // The library appends results even when the call reports failure, so the caller should read
    // them in both cases; no success line is logged here.
    const MODULE_STATUS status = guarded([&] { return m_lib->addModuleList(definitions, results); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to add module List. Returning with Module Status: %ls(%lu)", status);
    }
    return status;
}

MODULE_STATUS PellrowClient::loadModule(const ModuleDefinition& definition) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::loadModule(%ls)", definition.name);
    const MODULE_STATUS status = guarded([&] { return m_lib->loadModule(definition); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to load module %ls. Returning with Module Status: %ls(%lu)", status,
                      definition.name);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::loadModule(%ls) succeeded. Returning.",
                        definition.name);
    return status;
}

MODULE_STATUS PellrowClient::loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                            std::vector<PellrowModuleResult>& results) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::loadModuleList");
    // As with addModuleList, the failure line does not say which modules failed; only the results
    // vector does.
    const MODULE_STATUS status = guarded([&] { return m_lib->loadModuleList(definitions, results); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to load module. Returning with Module Status: %ls(%lu)", status);
    }
    return status;
}

MODULE_STATUS PellrowClient::unloadModule(const std::wstring& name, bool synchronous) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::unloadModule(%ls)", name);
    // synchronous is passed through unchanged; the supervisor decides what it means for the call.
    const MODULE_STATUS status = guarded([&] { return m_lib->unloadModule(name, synchronous); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to unload module %ls. Returning with Module Status: %ls(%lu)", status,
                      name);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::unloadModule(%ls) succeeded. Returning.", name);
    return status;
}

MODULE_STATUS PellrowClient::purgeModule(const std::wstring& name, bool synchronous) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::purgeModule(%ls)", name);
    const MODULE_STATUS status = guarded([&] { return m_lib->purgeModule(name, synchronous); });
    if (status != MODULE_STATUS_SUCCESS) {
        return failed(L"Pellrow: Failed to purge module %ls. Returning with Module Status: %ls(%lu)", status,
                      name);
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Pellrow::purgeModule(%ls) succeeded. Returning.", name);
    return status;
}

std::shared_ptr<Stanlow>
PellrowClient::createStanlowBridge(const std::wstring& name,
                                   std::shared_ptr<Halvard::IOCContainer> container) {
    ETWLogging::LogHere(ETWLogging::Normal, kFile, L"Entering Pellrow::createStanlowBridge with name %ls",
                        name);
    std::shared_ptr<Stanlow> bridge;
    try {
        // Both the bus client and the bridge are built inside the try, so an exception from either
        // one ends in the null return.
        bridge =
            std::make_shared<StanlowBridge>(name, std::make_shared<StanlowClient>(), std::move(container));
    } catch (...) {
        // Binding the bus failed with an exception: reported as one.
        (void)failed(
            L"Pellrow: Failed to instantiate Stanlow Bridge. Returning nullptr. Module Status: %ls(%lu)",
            MODULE_STATUS_UNKNOWN_EXCEPTION);
        return nullptr;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kFile,
                        L"Pellrow::createStanlowBridge succeeded. Returning new Stanlow Bridge");
    // The StanlowBridge is returned through the Stanlow interface that the host holds.
    return bridge;
}

} // namespace Brevant
