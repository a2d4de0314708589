/*
 * Expands path macros for the Brevant libraries. The constructor fills in any missing shell,
 * OS-info and registry collaborators. replace then runs the shared expander with a lookup that
 * answers the install-folder macro from the registry and falls back to the core table.
 */
#include "foundation/PathHelpers.h"

#include "foundation/PathMacros.h"

namespace Brevant {
namespace {
constexpr wchar_t kInstallDirMacro[] = L"$(Tessaril.InstallDir)";
constexpr wchar_t kInstallKey[] = L"SOFTWARE\\OSTREL\\TESRIN";
} // namespace

PathHelpers::PathHelpers(std::shared_ptr<Halvard::ShlObjAPI> shell,
                         std::shared_ptr<Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>> osInfo,
                         std::shared_ptr<RegistryAPI> registry)
    : m_impl(std::make_shared<_Impl>()) {
    // A null argument gets a default-constructed collaborator, so replace dereferences all three
    // without checks.
    m_impl->shell = shell ? std::move(shell) : std::make_shared<Halvard::ShlObjAPI>();
    m_impl->osInfo = osInfo ? std::move(osInfo)
                            : std::make_shared<Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>>();
    m_impl->registry = registry ? std::move(registry) : std::make_shared<RegistryAPI>();
}

PathHelpers::~PathHelpers() = default;

bool PathHelpers::replace(std::wstring& text) {
    _Impl& impl = *m_impl;
    Halvard::internal::MacroContext context{*impl.shell, *impl.osInfo};
    Halvard::internal::expandMacros(
        text,
        [&](const std::wstring& macro, std::wstring& expansion) {
            if (macro == kInstallDirMacro) {
                // The value name depends on whether the process runs under WOW64.
                const wchar_t* valueName = impl.osInfo->isWow64Process() ? L"Install Dir32" : L"Install Dir";
                std::wstring folder;
                // On a failed read, expansion stays empty and expandMacros keeps the macro as
                // written, though it counts as known.
                if (impl.registry->readString(kInstallKey, valueName, folder) == MODULE_STATUS_SUCCESS) {
                    expansion = folder;
                }
                return true;
            }
            if (const Halvard::internal::MacroFunction* core = Halvard::internal::findCoreMacro(macro)) {
                expansion = (*core)(context);
                return true;
            }
            // Returning false leaves the macro unchanged in the text.
            return false;
        },
        nullptr);
    return true;
}

} // namespace Brevant
