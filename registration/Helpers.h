#pragma once
// What every writer and reader of module folders shares: the folders the
// hosts watch, the name rule, the file of a module and the read that waits
// out a file still being written.
#include <memory>
#include <string>
#include <string_view>

#include "foundation/PathAPI.h"

namespace Brevant::Helpers {

// The module folders, before macro expansion: the service's own, the one
// every user-session host watches, and the protected host's.
inline constexpr const wchar_t* kServiceModuleFolder = L"$(App.Folder)\\Modules";
inline constexpr const wchar_t* kUserModuleFolder = L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\Modules";
inline constexpr const wchar_t* kProtectedModuleFolder = L"$(App.Folder)\\Modules\\Protected";

// A module name is 1 to 32 ASCII letters, digits and underscores. Every name
// that becomes part of a path passes this first, so that no name can reach
// outside its module folder ("..", "a/b", "/etc/x" all fail).
inline constexpr size_t kMaxModuleNameLength = 32;
bool isValidModuleName(std::wstring_view name);

// folder + "\" + name + ".xml"; the folder and the name are used as given.
std::wstring getModuleFilePath(const std::wstring& folder, const std::wstring& name);

// Reads a whole file, trying up to five times 500 ms apart on the process
// clock while the read fails or finds the file empty (a writer may have
// created it and not yet written it). Logs a Warning per failed attempt.
// Blocks the caller up to about 2 s. `pathAPI` null: a default one.
bool readFile(const std::wstring& path, std::wstring& content,
              const std::shared_ptr<PathAPI>& pathAPI = nullptr);

} // namespace Brevant::Helpers
