#pragma once
// A module as the module base drives it: the object a module library makes
// for each NewModule, initialized, started, stopped and uninitialized by its
// host through the library's function table (ModuleExports.cpp).
#include "foundation/ModuleStatus.h"

namespace Brevant {

class Module {
public:
    virtual ~Module() = default;
    virtual MODULE_STATUS initialize() = 0;
    virtual MODULE_STATUS start() = 0;
    virtual MODULE_STATUS stop() = 0;
    virtual MODULE_STATUS uninitialize() = 0;
};

// Supplied by each module library, called only by its function table.
// createModule stores a new module in *module; a non-zero status means none
// was made. destroyModule must not throw.
MODULE_STATUS createModule(Module** module);
void destroyModule(Module* module);

} // namespace Brevant
