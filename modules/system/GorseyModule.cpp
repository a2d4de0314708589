// The module factory of Gorsey.dll, called by the module table.
#include <new>

#include "modulebase/Module.h"
#include "modules/system/GorseyImpl.h"

namespace Brevant {

MODULE_STATUS createModule(Module** module) {
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    *module = new (std::nothrow) GorseyImpl();
    return *module != nullptr ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
}

void destroyModule(Module* module) {
    delete module;
}

} // namespace Brevant
