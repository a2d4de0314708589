#pragma once
// Path-macro expander of the Halvard libraries: the core macros
// (foundation/PathMacros.h) plus extra macros its caller gives for one call,
// which take precedence. Counts the macros the last expansion found and
// replaced; concurrent expansions on one object leave the counts of one of
// them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/OSInfoProxy.h"
#include "foundation/ShlObjAPI.h"

namespace Halvard {

class CommonReplacements {
public:
    // Macro text ("$(Name)") to the function giving its expansion.
    using ExtraMacros = std::unordered_map<std::wstring, std::function<std::wstring()>>;

    // Null collaborators are replaced by default ones.
    explicit CommonReplacements(std::shared_ptr<ShlObjAPI> shell = nullptr,
                                std::shared_ptr<internal::OSInfoProxy<WinOSVersionAPI>> osInfo = nullptr);
    virtual ~CommonReplacements();

    // Expands in place; always true.
    virtual bool Replace(std::wstring& text, const ExtraMacros& extras);
    virtual bool Replace(std::wstring& text);
    // (found, replaced) of the last Replace.
    virtual std::pair<uint64_t, uint64_t> GetCounters() const;

private:
    struct _Impl {
        std::shared_ptr<ShlObjAPI> shell;
        std::shared_ptr<internal::OSInfoProxy<WinOSVersionAPI>> osInfo;
        std::atomic<uint64_t> found{0};
        std::atomic<uint64_t> replaced{0};
    };
    std::shared_ptr<_Impl> m_impl;
};

} // namespace Halvard
