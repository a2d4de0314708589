#include "foundation/SharedLibrary.h"

#include <exception>

#include "foundation/CLogger.h"
#include "foundation/ModuleException.h"
#include "foundation/StringHelpers.h"
#include "win32/Registry.h"

// The blocked-library check reads the version from the file as found, in its
// own case: file systems here are case-sensitive, so a lower-cased folder
// would name no file and the check would never block. Only the list's key
// name and the comparison with the core DLL names use the lower-cased file
// name.
//
// The file is opened once, before the check: its version is read from that
// open file and the trusted load checks and maps that same file. Reading the
// version by path and loading by path again would let a file replaced in
// between pass the list with one version and load with another.

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"SharedLibrary";

// The platform's own DLLs: refusing one of them would leave the platform
// without its bus or supervisor, so the list never applies to them.
constexpr const wchar_t* kCoreLibraries[] = {L"gorsey.dll", L"korvane.dll", L"pellrow.dll", L"stanlow.dll"};

using Helpers::lowerCase;

// A file name with a folder part would look outside the search folders and
// name another key of the list than the file it loads.
bool isPlainFileName(const std::wstring& fileName) {
    return !fileName.empty() && fileName.find_first_of(L"\\/") == std::wstring::npos && fileName != L"." &&
           fileName != L"..";
}

template <typename F> F exportAs(FARPROC address) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

} // namespace

SharedLibrary::SharedLibrary(const LibraryDescriptor& descriptor, std::shared_ptr<DllLoader> loader,
                             std::shared_ptr<PathHelpers> pathHelpers, std::shared_ptr<PathSearch> pathSearch,
                             std::shared_ptr<Halvard::FileVersionInfo> versionInfo,
                             std::shared_ptr<Halvard::CObfuscatedRegKey> registryKey)
    : m_fileName(descriptor.fileName), m_folders(descriptor.folders),
      m_loader(loader ? std::move(loader) : std::make_shared<DllLoader>()),
      m_pathHelpers(pathHelpers ? std::move(pathHelpers) : std::make_shared<PathHelpers>()),
      m_pathSearch(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()),
      m_registryKey(std::move(registryKey)), m_versionInfo(std::move(versionInfo)) {
    if (loadLibrary() != MODULE_STATUS_SUCCESS) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                         L"Failed to load library: %ls. Throwing ModuleException.",
                                         m_fileName);
        throw ModuleException("Failed to load library");
    }
    if (importFunctions() != MODULE_STATUS_SUCCESS) {
        Halvard::CLogger::ProcessLogHere(
            Halvard::ProcessLevel::Error, kLogSource,
            L"Failed to import functions from library: %ls. Throwing ModuleException.", m_fileName);
        unloadLibrary();
        throw ModuleException("Failed to import functions from library");
    }
}

SharedLibrary::SharedLibrary(const LibraryDescriptor& descriptor)
    : SharedLibrary(descriptor, nullptr, nullptr, nullptr, nullptr, nullptr) {}

SharedLibrary::~SharedLibrary() {
    unloadLibrary();
}

const LibraryFunctions* SharedLibrary::getFunctions() const {
    return &m_functions;
}

MODULE_STATUS SharedLibrary::loadLibrary() {
    for (std::wstring& folder : m_folders) {
        if (!m_pathHelpers->replace(folder)) {
            Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                             L"Failed to resolve file path, %ls, for library: %ls.", folder,
                                             m_fileName);
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    m_pathSearch->addPaths(m_folders);
    std::wstring folder;
    if (!isPlainFileName(m_fileName) || !m_pathSearch->findFilePath(m_fileName, folder)) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                         L"Failed to find valid path for library: %ls.", m_fileName);
        return MODULE_STATUS_NOT_FOUND;
    }
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, kLogSource, L"Loading %ls from %ls.",
                                     m_fileName, folder);
    const std::wstring path = folder + L"\\" + m_fileName;
    HANDLE file = m_loader->openDLL(path);
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    if (file != nullptr && isBlocked(file, m_fileName)) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Information, kLogSource,
                                         L"Blocked library: %ls.", path);
        status = MODULE_STATUS_NOT_SUPPORTED;
    } else if (file == nullptr || !m_loader->loadDLL(file, &m_module)) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                         L"Failed to load library: %ls.", m_fileName);
        status = MODULE_STATUS_UNSUCCESSFUL;
    }
    m_loader->closeDLL(file);
    return status;
}

MODULE_STATUS SharedLibrary::importFunctions() {
    const char* const names[] = {"CreateObject", "ReleaseObject", "GetVersionStr", "GetVersionNum"};
    FARPROC addresses[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        addresses[i] = m_loader->getProcAddress(m_module, names[i]);
        if (addresses[i] == nullptr) {
            Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                             L"Failed to load %hs function from library: %ls.", names[i],
                                             m_fileName);
            return MODULE_STATUS_NOT_FOUND;
        }
        switch (i) {
        case 0:
            m_functions.CreateObject = exportAs<CreateObjectFunction>(addresses[i]);
            break;
        case 1:
            m_functions.ReleaseObject = exportAs<ReleaseObjectFunction>(addresses[i]);
            break;
        case 2:
            m_functions.GetVersionStr = exportAs<GetVersionStrFunction>(addresses[i]);
            break;
        default:
            m_functions.GetVersionNum = exportAs<GetVersionNumFunction>(addresses[i]);
            break;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS SharedLibrary::unloadLibrary() {
    try {
        if (m_module == nullptr) {
            return MODULE_STATUS_SUCCESS;
        }
        if (m_loader->freeLibrary(m_module)) {
            m_module = nullptr;
            // The addresses point into the unmapped file now.
            m_functions = LibraryFunctions();
            return MODULE_STATUS_SUCCESS;
        }
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, kLogSource,
                                         L"Failed to free library: %ls.", m_fileName);
        return MODULE_STATUS_UNSUCCESSFUL;
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

bool SharedLibrary::isBlocked(const std::wstring& folder, const std::wstring& fileName) {
    if (folder.empty() || fileName.empty()) {
        return false;
    }
    const std::wstring lower = lowerCase(fileName);
    for (const wchar_t* core : kCoreLibraries) {
        if (lower == core) {
            return false;
        }
    }
    return isBlockedByVersion(folder, fileName);
}

bool SharedLibrary::isBlockedByVersion(const std::wstring& folder, const std::wstring& fileName) {
    if (folder.empty() || fileName.empty()) {
        return false;
    }
    // Without a file there is no version, and no version is never blocked.
    HANDLE file = m_loader->openDLL(folder + L"\\" + fileName);
    if (file == nullptr) {
        return false;
    }
    const bool blocked = isBlockedByVersion(file, fileName);
    m_loader->closeDLL(file);
    return blocked;
}

bool SharedLibrary::isBlocked(HANDLE file, const std::wstring& fileName) {
    if (file == nullptr || fileName.empty()) {
        return false;
    }
    const std::wstring lower = lowerCase(fileName);
    for (const wchar_t* core : kCoreLibraries) {
        if (lower == core) {
            return false;
        }
    }
    return isBlockedByVersion(file, fileName);
}

bool SharedLibrary::isBlockedByVersion(HANDLE file, const std::wstring& fileName) {
    if (file == nullptr || fileName.empty()) {
        return false;
    }
    std::shared_ptr<Halvard::FileVersionInfo> versionInfo =
        m_versionInfo ? m_versionInfo : std::make_shared<Halvard::FileVersionInfo>();
    if (!versionInfo->LoadFromHandle(file)) {
        return false;
    }
    const std::wstring version = versionInfo->GetString(L"FileVersion");
    // No version text names no listed version. Compared as it stands, the
    // empty text would match the empty reading of a missing value and block
    // every unversioned file whose list key merely exists.
    if (version.empty()) {
        return false;
    }
    std::shared_ptr<Halvard::CObfuscatedRegKey> key =
        m_registryKey ? m_registryKey : std::make_shared<Halvard::CObfuscatedRegKey>();
    if (key->Open(HKEY_LOCAL_MACHINE, (kBlockedLibraryListKey + lowerCase(fileName)).c_str(), KEY_READ) !=
        ERROR_SUCCESS) {
        return false;
    }
    std::wstring listed;
    if (key->QueryStringValue(version.c_str(), listed) != ERROR_SUCCESS) {
        listed.clear();
    }
    key->Close();
    return listed == version;
}

} // namespace Brevant
