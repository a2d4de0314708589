#pragma once
// Path-macro expander of the Brevant libraries: the core macros
// (foundation/PathMacros.h) plus "$(Tessaril.InstallDir)", the registry value
// "Install Dir" ("Install Dir32" in a WOW64 process) under HKLM
// "SOFTWARE\OSTREL\TESRIN". Stateless after construction; any thread.
#include <memory>
#include <string>

#include "foundation/OSInfoProxy.h"
#include "foundation/RegistryAPI.h"
#include "foundation/ShlObjAPI.h"

namespace Brevant {

class PathHelpers {
public:
    // Null collaborators are replaced by default ones.
    explicit PathHelpers(
        std::shared_ptr<Halvard::ShlObjAPI> shell = nullptr,
        std::shared_ptr<Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>> osInfo = nullptr,
        std::shared_ptr<RegistryAPI> registry = nullptr);
    virtual ~PathHelpers();

    // Expands every known macro of `text` in place; always true.
    virtual bool replace(std::wstring& text);

private:
    struct _Impl {
        std::shared_ptr<Halvard::ShlObjAPI> shell;
        std::shared_ptr<Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>> osInfo;
        std::shared_ptr<RegistryAPI> registry;
    };
    std::shared_ptr<_Impl> m_impl;
};

} // namespace Brevant
