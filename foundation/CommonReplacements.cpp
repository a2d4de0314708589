/*
 * Expands path macros in a string in place. The extra macros passed to Replace are looked up
 * before the core ones. The shell and OS-version collaborators are used only by core macro
 * functions. The found and replaced counts of each expansion are kept for GetCounters.
 */
#include "foundation/CommonReplacements.h"

#include "foundation/PathMacros.h"

namespace Halvard {

CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shell,
                                       std::shared_ptr<internal::OSInfoProxy<WinOSVersionAPI>> osInfo)
    : m_impl(std::make_shared<_Impl>()) {
    // A null collaborator gets a default instance, so m_impl->shell and m_impl->osInfo are never
    // null when Replace dereferences them.
    m_impl->shell = shell ? std::move(shell) : std::make_shared<ShlObjAPI>();
    m_impl->osInfo = osInfo ? std::move(osInfo) : std::make_shared<internal::OSInfoProxy<WinOSVersionAPI>>();
}

CommonReplacements::~CommonReplacements() = default;

bool CommonReplacements::Replace(std::wstring& text, const ExtraMacros& extras) {
    // Counters are cleared first, so GetCounters read during an expansion shows zeros rather than
    // the previous call's figures.
    m_impl->found.store(0, std::memory_order_relaxed);
    m_impl->replaced.store(0, std::memory_order_relaxed);
    internal::MacroContext context{*m_impl->shell, *m_impl->osInfo};
    internal::MacroCounts counts;
    internal::expandMacros(
        text,
        [&](const std::wstring& macro, std::wstring& expansion) {
            if (auto extra = extras.find(macro); extra != extras.end()) {
                // An extra macro with an empty function expands to the empty string.
                expansion = extra->second ? extra->second() : std::wstring();
                return true;
            }
            if (const internal::MacroFunction* core = internal::findCoreMacro(macro)) {
                expansion = (*core)(context);
                return true;
            }
            // False reports the macro as unknown to expandMacros.
            return false;
        },
        &counts);
    m_impl->found.store(counts.found, std::memory_order_relaxed);
    m_impl->replaced.store(counts.replaced, std::memory_order_relaxed);
    return true;
}

bool CommonReplacements::Replace(std::wstring& text) {
    return Replace(text, ExtraMacros());
}

std::pair<uint64_t, uint64_t> CommonReplacements::GetCounters() const {
    return {m_impl->found.load(std::memory_order_relaxed), m_impl->replaced.load(std::memory_order_relaxed)};
}

} // namespace Halvard
