#pragma once
// The common base of the platform's module objects. It keeps what the host
// hands the module at initialization (name, configuration file, parameters,
// the host's unload function, the module's bus client) and is itself the
// module's bus: every bus operation goes to that client, so a module
// publishes and subscribes on itself. The module operations do nothing
// unless a module overrides them.
//
// Fields are written once, in baseInitialize, before the host starts the
// module, and only read afterwards: the bus operations, getName and unload
// may then be called from any thread. The bus operations are valid only
// after a successful baseInitialize. unload may also come earlier, from a
// thread of the module's own that gave up waiting for the host: the name and
// shim it reads are guarded against baseInitialize writing them.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "busclient/Stanlow.h"
#include "foundation/IOCContainer.h"
#include "modulebase/Module.h"
#include "modulebase/PellrowShim.h"

namespace Brevant {

class BaseModule : public Module, public Stanlow {
public:
    using Parameters = std::unordered_map<std::wstring, std::wstring>;

    // The name under which baseInitialize registers the bus client (as a
    // Stanlow) in the container.
    static constexpr const wchar_t* kBusRegistration = L"Unnamed registration";

    // A null container is replaced by a new empty one.
    explicit BaseModule(std::shared_ptr<Halvard::IOCContainer> container = nullptr);
    // Releases the container, the bus client, then the shim.
    ~BaseModule() override;
    BaseModule(const BaseModule&) = delete;
    BaseModule& operator=(const BaseModule&) = delete;

    MODULE_STATUS initialize() override;
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS uninitialize() override;

    // Takes what the host gave; a second call replaces all of it. A null
    // shim or bus client: Error line, MODULE_STATUS_INVALID_PARAMETER (the
    // values before the missing one are kept).
    virtual MODULE_STATUS baseInitialize(const std::wstring& name, const std::wstring& configFile,
                                         const Parameters& parameters,
                                         std::shared_ptr<internal::PellrowShim> shim,
                                         std::shared_ptr<Stanlow> busClient);

    const std::wstring& getName() const { return m_name; }
    const std::wstring& getConfigFile() const { return m_configFile; }
    const Parameters& getParameters() const { return m_parameters; }
    const std::shared_ptr<Halvard::IOCContainer>& getContainer() const { return m_container; }

    // Hands a message the host delivered directly to the module's own
    // subscriptions, on the caller's thread. MODULE_STATUS_INVALID_STATE when
    // the bus client is not the bus client library's (or not there yet).
    MODULE_STATUS directMessage(const std::shared_ptr<Message>& message);

    // Asks the host to unload this module later; the host's status.
    // MODULE_STATUS_INVALID_STATE when there is no shim yet.
    MODULE_STATUS unload();

    STANLOW_OPERATIONS_OVERRIDE

private:
    std::mutex m_unloadMutex; // guards m_name and m_shim between baseInitialize and unload
    std::wstring m_name;
    std::wstring m_configFile;
    Parameters m_parameters;
    std::shared_ptr<internal::PellrowShim> m_shim;
    std::shared_ptr<Stanlow> m_busClient;
    std::shared_ptr<Halvard::IOCContainer> m_container;
};

} // namespace Brevant
