#pragma once
// The configuration a host hands its module supervisor at initialization: a
// name, the folders searched for module libraries whose definition names no
// folder, and the modules loaded when the supervisor starts. Held in shared
// ownership.
#include <string>
#include <vector>

#include "moduledef/ModuleDefinition.h"

namespace Brevant {

struct AppConfig {
    std::wstring name;
    // Path macros allowed; searched in order.
    std::vector<std::wstring> searchPaths{L"$(App.Folder)", L"$(Tessaril.InstallDir)"};
    std::vector<ModuleDefinition> modules;
};

} // namespace Brevant
