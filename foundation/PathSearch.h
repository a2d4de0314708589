#pragma once
// An ordered list of folders and the search for the first one that holds a
// file. Belongs to one owner: not safe for concurrent modification.
#include <memory>
#include <string>
#include <vector>

#include "foundation/DllAPI.h"
#include "foundation/PathAPI.h"

namespace Brevant {

class PathSearch {
public:
    // Null seams are replaced by default ones.
    explicit PathSearch(std::shared_ptr<PathAPI> pathApi = nullptr, std::shared_ptr<DllAPI> dllApi = nullptr);
    virtual ~PathSearch();

    virtual std::vector<std::wstring> getPaths() const;
    virtual void addPaths(const std::vector<std::wstring>& folders);
    // A null folder is ignored.
    virtual void addPath(const wchar_t* folder);
    virtual void addPath(const std::wstring& folder);
    // The first folder, in list order, where folder + "\" + fileName is an
    // existing file; `folder` gets it without one trailing separator. False
    // (and `folder` untouched) when no folder holds it.
    virtual bool findFilePath(const std::wstring& fileName, std::wstring& folder);
    // Whether the path names an existing entry that is not a folder.
    virtual bool checkIfExists(const std::wstring& path);

private:
    std::shared_ptr<PathAPI> m_pathApi;
    std::shared_ptr<DllAPI> m_dllApi;
    std::vector<std::wstring> m_folders;
};

} // namespace Brevant
