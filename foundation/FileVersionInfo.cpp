/*
 * Reads a file's version resource into a byte buffer the object owns, either by path or from an
 * open handle, and then looks up named strings in it. Both loads work only once per object: a
 * second call returns false and keeps the first data, while a failed load leaves the buffer empty
 * and `m_loaded` false, so a later call can try again. GetString walks the translation list stored
 * in that buffer. SystemFileVersionInfo puts the System folder, cached after the first successful
 * lookup, in front of the name and then uses the base load.
 */
#include "foundation/FileVersionInfo.h"

#include <cstdio>

#include "foundation/CLogger.h"
#include "win32/Kernel.h"
#include "win32/Version.h"

namespace Halvard {

bool FileVersionInfo::Load(const std::wstring& path) {
    if (m_loaded) {
        return false;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        const DWORD error = GetLastError();
        CLogger::LogHere(2, L"Foundation\\FileVersionInfo", L"No version information in \"%ls\" (error %lu).",
                         path, error);
        return false;
    }
    // The buffer is zero-filled to exactly the size the query reported and is emptied again on
    // failure, so `m_data` is non-empty only while `m_loaded` is true.
    m_data.assign(size, 0);
    m_loaded = GetFileVersionInfoW(path.c_str(), 0, size, m_data.data()) == 1;
    if (!m_loaded) {
        m_data.clear();
    }
    return m_loaded;
}

bool FileVersionInfo::LoadFromHandle(HANDLE file) {
    if (m_loaded) {
        return false;
    }
    // The size query and the read both use the caller's handle, so the size and the bytes come
    // from the same open file.
    const DWORD size = PlatformGetFileVersionInfoSizeFromHandle(file);
    if (size == 0) {
        const DWORD error = GetLastError();
        CLogger::LogHere(2, L"Foundation\\FileVersionInfo",
                         L"No version information in the open file (error %lu).", error);
        return false;
    }
    m_data.assign(size, 0);
    m_loaded = PlatformGetFileVersionInfoFromHandle(file, size, m_data.data()) == 1;
    if (!m_loaded) {
        m_data.clear();
    }
    return m_loaded;
}

std::wstring FileVersionInfo::GetString(const std::wstring& name) {
    if (!m_loaded) {
        return std::wstring();
    }
    LPVOID translations = nullptr;
    UINT translationBytes = 0;
    if (!VerQueryValueW(m_data.data(), L"\\VarFileInfo\\Translation", &translations, &translationBytes)) {
        return std::wstring();
    }
    const auto* pairs = static_cast<const WORD*>(translations);
    // The translation value is a run of WORD pairs: 8 bytes give 4 WORDs and two pairs, at i = 0
    // and 2. The `i + 1` test drops an odd trailing WORD.
    for (UINT i = 0; i + 1 < translationBytes / sizeof(WORD); i += 2) {
        wchar_t block[32];
        // Pairs 0x0001 and 0x0002 give "\StringFileInfo\00010002\": 25 characters plus the
        // terminator, so this always fits in 32.
        std::swprintf(block, 32, L"\\StringFileInfo\\%04X%04X\\", static_cast<unsigned>(pairs[i]),
                      static_cast<unsigned>(pairs[i + 1]));
        LPVOID value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(m_data.data(), (block + name).c_str(), &value, &length) && value != nullptr) {
            return std::wstring(static_cast<const wchar_t*>(value));
        }
    }
    return std::wstring();
}

SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shlObjApi)
    : m_shlObjApi(shlObjApi ? std::move(shlObjApi) : std::make_shared<ShlObjAPI>()) {}

bool SystemFileVersionInfo::Load(const std::wstring& fileName) {
    return FileVersionInfo::Load(systemFolder() + fileName);
}

std::wstring SystemFileVersionInfo::systemFolder() {
    if (!m_systemFolder.empty()) {
        return m_systemFolder;
    }
    PWSTR path = nullptr;
    const HRESULT result = m_shlObjApi->SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &path);
    std::wstring folder = SUCCEEDED(result) && path != nullptr ? std::wstring(path) : std::wstring();
    // The string is freed whether or not the lookup succeeded; CoTaskMemFree ignores a null
    // pointer.
    CoTaskMemFree(path);
    if (folder.empty()) {
        // The caller then gets a root-relative path such as "\kernel32.dll".
        return L"\\";
    }
    m_systemFolder = folder + L"\\";
    return m_systemFolder;
}

} // namespace Halvard
