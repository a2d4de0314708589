#pragma once
// What every writer and reader of module folders shares: the folders the
// hosts watch, the name rule, the file of a module and the read that waits
// out a file still being written.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/PathAPI.h"
#include "moduledef/ModuleName.h"

namespace Brevant::Helpers {

// The module folders, before macro expansion: the service's own, the one
// every user-session host watches, and the protected host's.
inline constexpr const wchar_t* kServiceModuleFolder = L"$(App.Folder)\\Modules";
inline constexpr const wchar_t* kUserModuleFolder = L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\Modules";
inline constexpr const wchar_t* kProtectedModuleFolder = L"$(App.Folder)\\Modules\\Protected";

// folder + "\" + name + ".xml"; the folder and the name are used as given.
std::wstring getModuleFilePath(const std::wstring& folder, const std::wstring& name);

// The largest definition file read: a definition is a few hundred bytes.
inline constexpr uint64_t kMaxDefinitionFileSize = 1024 * 1024;

// Reads a whole file, trying up to five times 500 ms apart on the process
// clock while the read fails or finds the file empty (a writer may have
// created it and not yet written it). Logs a Warning per failed attempt.
// Blocks the caller up to about 2 s. Refuses at once, with an Error line and
// without reading it, what is not a regular file (a folder, a FIFO, a device)
// and a file larger than kMaxDefinitionFileSize. The file is opened through
// `pathAPI` (null: a default one).
bool readFile(const std::wstring& path, std::wstring& content,
              const std::shared_ptr<PathAPI>& pathAPI = nullptr);

// The message names of a "messageTriggers" option, split at every comma
// without trimming: an empty item before or between commas counts, a comma at
// the end adds nothing.
std::vector<std::wstring> splitTriggers(const std::wstring& value);

} // namespace Brevant::Helpers
