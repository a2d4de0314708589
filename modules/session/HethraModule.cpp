// The module factory of Hethra.dll, called by the module table.
#include <new>

#include "modulebase/Module.h"
#include "modules/session/HethraImpl.h"

namespace Brevant {

MODULE_STATUS createModule(Module** module) {
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    try {
        *module = new HethraImpl();
    } catch (...) {
        *module = nullptr;
    }
    return *module != nullptr ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

void destroyModule(Module* module) {
    delete module;
}

} // namespace Brevant
