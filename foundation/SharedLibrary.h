#pragma once
// One plug-in DLL bound at run time: found in an ordered list of folders
// (path macros allowed), checked against the machine's blocked-library
// list, loaded through the signature-checked loader and bound to its four
// plug-in exports, all in the constructor. One owner; the bound exports may
// be called from any thread while the object lives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CObfuscatedRegKey.h"
#include "foundation/DllLoader.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/ModuleStatus.h"
#include "foundation/PathHelpers.h"
#include "foundation/PathSearch.h"
#include "win32/WinTypes.h"

namespace Brevant {

// What to load: the DLL's file name without folder ("Stanlow.dll") and the
// folders to look in, in order; folders may hold path macros.
struct LibraryDescriptor {
    std::wstring fileName;
    std::vector<std::wstring> folders;
};

// The exports every plug-in DLL carries. CreateObject returns the DLL's own
// static function table for the asked version (its layout is the DLL
// kind's contract); GetVersionStr a static narrow text.
extern "C" {
typedef void* (*CreateObjectFunction)(uint32_t version);
typedef void (*ReleaseObjectFunction)();
typedef const char* (*GetVersionStrFunction)();
typedef uint32_t (*GetVersionNumFunction)();
}

struct LibraryFunctions {
    CreateObjectFunction CreateObject = nullptr;
    ReleaseObjectFunction ReleaseObject = nullptr;
    GetVersionStrFunction GetVersionStr = nullptr;
    GetVersionNumFunction GetVersionNum = nullptr;
};

// Key under HKLM of the blocked-library list; the lower-cased file name
// follows. Its scrambled values are named after a FileVersion text and hold
// that same text.
inline constexpr const wchar_t* kBlockedLibraryListKey = L"SOFTWARE\\Ostrel\\Tesrin\\List\\";

class SharedLibrary {
public:
    // Null loader, path helpers or path search are replaced by default ones;
    // a null version info or registry key stays null and a fresh default one
    // serves each check. Loads and binds at once; throws ModuleException
    // ("Failed to load library" or "Failed to import functions from
    // library") when that fails, with the DLL freed again.
    SharedLibrary(const LibraryDescriptor& descriptor, std::shared_ptr<DllLoader> loader,
                  std::shared_ptr<PathHelpers> pathHelpers, std::shared_ptr<PathSearch> pathSearch,
                  std::shared_ptr<Halvard::FileVersionInfo> versionInfo,
                  std::shared_ptr<Halvard::CObfuscatedRegKey> registryKey);
    explicit SharedLibrary(const LibraryDescriptor& descriptor);
    // Frees the DLL; a failure is only logged.
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The four bound exports, valid while this object lives.
    virtual const LibraryFunctions* getFunctions() const;

    // The steps of construction and destruction. Each returns 0 or the
    // failure status after logging why: MODULE_STATUS_NOT_FOUND (no folder
    // holds the file, or an export is missing), MODULE_STATUS_NOT_SUPPORTED
    // (blocked), MODULE_STATUS_UNSUCCESSFUL (the load or free failed).
    MODULE_STATUS loadLibrary();
    MODULE_STATUS importFunctions();
    MODULE_STATUS unloadLibrary();
    // Whether the blocked-library list names this file's version. The four
    // core DLLs (by file name, any case) and empty arguments are never
    // blocked.
    bool isBlocked(const std::wstring& folder, const std::wstring& fileName);
    // The list check itself: the version is read from folder + "\" +
    // fileName as given; only the key name uses the lower-cased file name.
    bool isBlockedByVersion(const std::wstring& folder, const std::wstring& fileName);
    // The same two checks over the file the load will map (opened through
    // DllLoader::openDLL), so the version checked is the version loaded.
    bool isBlocked(HANDLE file, const std::wstring& fileName);
    bool isBlockedByVersion(HANDLE file, const std::wstring& fileName);

private:
    std::wstring m_fileName;
    std::vector<std::wstring> m_folders;
    std::shared_ptr<DllLoader> m_loader;
    std::shared_ptr<PathHelpers> m_pathHelpers;
    std::shared_ptr<PathSearch> m_pathSearch;
    std::shared_ptr<Halvard::CObfuscatedRegKey> m_registryKey;
    std::shared_ptr<Halvard::FileVersionInfo> m_versionInfo;
    HMODULE m_module = nullptr;
    LibraryFunctions m_functions;
};

} // namespace Brevant
