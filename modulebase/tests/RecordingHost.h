#pragma once
// The host side of a module's unload requests in tests: what the host's
// unload function was called with, and what it answers.
#include <cstdint>
#include <string>
#include <vector>

#include "abi/ModuleFunctions.h"

namespace ModuleBaseTesting {

struct Host {
    std::vector<std::wstring> names;
    std::vector<uint8_t> synchronous;
    MODULE_STATUS answer = MODULE_STATUS_SUCCESS;
};

// A PellrowUnloadCallback whose context is a Host.
inline MODULE_STATUS hostUnload(PellrowHandle* context, const wchar_t* name, uint8_t synchronous) {
    auto* host = reinterpret_cast<Host*>(context);
    host->names.emplace_back(name);
    host->synchronous.push_back(synchronous);
    return host->answer;
}

} // namespace ModuleBaseTesting
