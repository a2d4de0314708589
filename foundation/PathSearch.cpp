/*
 * Keeps an ordered list of folders and finds the first one that holds a regular file of a given
 * name. Folders are appended by addPath or addPaths and read back in the same order by getPaths.
 * findFilePath walks that order and calls checkIfExists for each candidate path, which asks the
 * injected PathAPI whether the path is a regular file. Every step is logged under the "PathSearch"
 * source.
 */
#include "foundation/PathSearch.h"

#include "foundation/CLogger.h"

namespace Brevant {
namespace {

constexpr const wchar_t* kLogSource = L"PathSearch";

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

} // namespace

// A null seam pointer is replaced by a new default instance, so m_pathApi is never null
// afterwards; checkIfExists relies on that and dereferences it without a check.
PathSearch::PathSearch(std::shared_ptr<PathAPI> pathApi, std::shared_ptr<DllAPI> dllApi)
    : m_pathApi(pathApi ? std::move(pathApi) : std::make_shared<PathAPI>()),
      m_dllApi(dllApi ? std::move(dllApi) : std::make_shared<DllAPI>()) {}

PathSearch::~PathSearch() = default;

// Returns a copy, so a caller that changes the result leaves the search list as it was.
std::vector<std::wstring> PathSearch::getPaths() const {
    return m_folders;
}

// Appends in the given order and keeps duplicates; a duplicate folder is simply checked again by
// findFilePath.
void PathSearch::addPaths(const std::vector<std::wstring>& folders) {
    m_folders.insert(m_folders.end(), folders.begin(), folders.end());
}

void PathSearch::addPath(const wchar_t* folder) {
    if (folder != nullptr) {
        m_folders.emplace_back(folder);
    }
}

// An empty string is accepted; the candidate path then becomes "\" followed by the file name.
void PathSearch::addPath(const std::wstring& folder) {
    m_folders.push_back(folder);
}

bool PathSearch::findFilePath(const std::wstring& fileName, std::wstring& folder) {
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, kLogSource,
                                     L"Entering findFilePath for file %ls", fileName);
    // The first folder that passes wins, so list order sets priority; with an empty list the loop
    // is skipped and the result is false.
    for (const std::wstring& candidateFolder : m_folders) {
        // A folder ending in a separator gives a doubled one here, which the
        // file system takes as one.
        if (!checkIfExists(candidateFolder + L"\\" + fileName)) {
            continue;
        }
        folder = candidateFolder;
        // "/" and "\" both separate; a folder that is only the root keeps it.
        if (folder.size() > 1 && isSeparator(folder.back())) {
            folder.pop_back();
        }
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, kLogSource,
                                         L"File found at path %ls. Returning success.", folder);
        return true;
    }
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, kLogSource, L"File not found.");
    return false;
}

// A search over N folders that all lack the file logs N "does not exist" warnings plus the final
// "not found" one.
bool PathSearch::checkIfExists(const std::wstring& path) {
    Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, kLogSource,
                                     L"Entering checkIfExists for %ls", path);
    const bool exists = m_pathApi->isRegularFile(path);
    if (exists) {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Normal, kLogSource, L"File exists");
    } else {
        Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, kLogSource, L"File does not exist.");
    }
    return exists;
}

} // namespace Brevant
