#pragma once
// Version strings of a file ("FileVersion", "ProductVersion", ...), read from
// the version note every deliverable carries without loading the file
// (docs/version-note.md). One object per file, used by one thread.
#include <memory>
#include <string>
#include <vector>

#include "foundation/ShlObjAPI.h"
#include "win32/WinTypes.h"

namespace Halvard {

class FileVersionInfo {
public:
    FileVersionInfo() = default;
    virtual ~FileVersionInfo() = default;
    FileVersionInfo(const FileVersionInfo&) = delete;
    FileVersionInfo& operator=(const FileVersionInfo&) = delete;

    // Reads the version information of a file. False when some is loaded
    // already, or the file has none (missing, not an image we can read, no
    // version note).
    virtual bool Load(const std::wstring& path);
    // The same from a file opened for trust (win32/Trust.h), which the
    // caller keeps: the version of exactly the bytes a load of that handle
    // maps, whatever sits at the file's path by now.
    virtual bool LoadFromHandle(HANDLE file);
    // The value of a version string in the first translation that has it;
    // empty when nothing is loaded or no translation has it.
    virtual std::wstring GetString(const std::wstring& name);

private:
    std::vector<unsigned char> m_data;
    bool m_loaded = false;
};

// Version information of a file in the System folder.
class SystemFileVersionInfo : public FileVersionInfo {
public:
    // A null seam means the platform's own known-folder lookup.
    explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shlObjApi = nullptr);

    // `fileName` is relative to the System folder ("kernel32.dll").
    bool Load(const std::wstring& fileName) override;

private:
    // The System folder followed by "\"; "\" alone, remembering nothing, when
    // the lookup fails, so the next call asks again.
    std::wstring systemFolder();

    std::shared_ptr<ShlObjAPI> m_shlObjApi;
    std::wstring m_systemFolder;
};

} // namespace Halvard
