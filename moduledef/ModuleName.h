#pragma once
// The name rule of module folders. Every name that becomes part of a path
// passes it first: a module's name (its definition file "<name>.xml") and a
// module's log group (the folder its log files go to). Header only, so the
// module supervisor applies the same rule to the definitions it is handed.
#include <cstddef>
#include <string_view>

namespace Brevant::Helpers {

// A module name is 1 to 32 ASCII letters, digits and underscores, so that no
// name can reach outside the folder it is joined to ("..", "a/b", "/etc/x"
// and "a\b" all fail).
inline constexpr size_t kMaxModuleNameLength = 32;

constexpr bool isValidModuleName(std::wstring_view name) {
    if (name.empty() || name.size() > kMaxModuleNameLength) {
        return false;
    }
    for (const wchar_t c : name) {
        const bool nameCharacter =
            (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
        if (!nameCharacter) {
            return false;
        }
    }
    return true;
}

// A log group follows the module-name rule, or is empty: a module handed no
// log group keeps its own, the file name of its library.
constexpr bool isValidLogGroupName(std::wstring_view name) {
    return name.empty() || isValidModuleName(name);
}

} // namespace Brevant::Helpers
