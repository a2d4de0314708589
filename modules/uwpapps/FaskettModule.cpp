// The module factory of Faskett.dll, called by the module table: readies the
// runtime libraries the shim needs, then makes the module, whose constructor
// loads the shim library (an exception it throws leaves here and becomes the
// table's unknown-exception status).
#include "modulebase/Module.h"
#include "modules/uwpapps/FaskettImpl.h"
#include "modules/uwpapps/RuntimeLibraries.h"

namespace Brevant {

MODULE_STATUS createModule(Module** module) {
    RuntimeLoader loader;
    if (loadRuntimeLibraries(runtimeLibraries(), loader) != MODULE_STATUS_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (module == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    *module = new FaskettImpl();
    return MODULE_STATUS_SUCCESS;
}

void destroyModule(Module* module) {
    delete module;
}

} // namespace Brevant
