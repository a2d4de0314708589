#pragma once
// The module's end of its host's unload function: the host context and the
// callback the host gave at initialization. The context stays valid while the
// module is loaded.
#include <string>

#include "abi/ModuleFunctions.h"
#include "foundation/ModuleStatus.h"

namespace Brevant::internal {

class PellrowShim {
public:
    PellrowShim(void* hostContext, PellrowUnloadCallback hostCallback);
    virtual ~PellrowShim() = default;

    // Asks the host to unload the module `name`. The host only queues the
    // unload (synchronous false) and returns at once, so a module may ask from
    // inside any of its own calls. MODULE_STATUS_INVALID_STATE (with an Error
    // line) when the host gave no callback.
    virtual MODULE_STATUS unloadModule(const std::wstring& name);

private:
    void* m_hostContext;
    PellrowUnloadCallback m_hostCallback;
};

} // namespace Brevant::internal
