/*
 * Thin virtual layer over the file system. The lowercase helpers pass the path to the foundation's
 * file helpers, and the Win32-named methods pass their arguments on unchanged. moveFile,
 * deleteFile and getLastError go through those virtual methods, so overriding one changes both
 * names. readFile and writeFile open files with the platform calls directly, so a subclass
 * overrides them by name.
 */
#include "foundation/PathAPI.h"

#include "foundation/FileHelpers.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {

// Closes a file handle when the scope ends.
class ScopedFile {
public:
    // Takes the handle as CreateFileW returns it, even a failed one; valid() decides whether the
    // destructor closes it.
    explicit ScopedFile(HANDLE handle) : m_handle(handle) {}
    ~ScopedFile() {
        if (valid()) {
            ::CloseHandle(m_handle);
        }
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE; null is rejected too, so neither handle
    // reaches ReadFile or CloseHandle.
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

bool PathAPI::fileExists(const std::wstring& path) {
    return Halvard::IsFile(path.c_str());
}

bool PathAPI::directoryExists(const std::wstring& path) {
    return Halvard::IsDirectory(path.c_str());
}

bool PathAPI::isRegularFile(const std::wstring& path) {
    return Halvard::IsRegularFile(path.c_str());
}

bool PathAPI::deleteFiles(const std::wstring& pattern, bool recursive) {
    return Halvard::DeleteFiles(pattern.c_str(), recursive);
}

bool PathAPI::createDirectory(const std::wstring& path) {
    return Halvard::CreateDirectoryPath(path.c_str(), nullptr);
}

bool PathAPI::removeDirectory(const std::wstring& path) {
    return Halvard::DeleteDirectory(path.c_str());
}

HANDLE PathAPI::CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                            LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                            DWORD flagsAndAttributes, HANDLE templateFile) {
    // The leading :: reaches the global platform function; without it the call would resolve to
    // this member and recurse.
    return ::CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                         flagsAndAttributes, templateFile);
}

BOOL PathAPI::MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return ::MoveFileW(existingFileName, newFileName);
}

BOOL PathAPI::DeleteFileW(LPCWSTR fileName) {
    return ::DeleteFileW(fileName);
}

BOOL PathAPI::ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                                    DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                                    LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
    return ::ReadDirectoryChangesW(directory, buffer, bufferLength, watchSubtree, notifyFilter, bytesReturned,
                                   overlapped, completionRoutine);
}

LPWSTR PathAPI::PathFindFileNameW(LPCWSTR path) {
    return ::PathFindFileNameW(path);
}

DWORD PathAPI::GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
    return ::GetLongPathNameW(shortPath, longPath, bufferLength);
}

DWORD PathAPI::SleepEx(DWORD milliseconds, BOOL alertable) {
    return ::SleepEx(milliseconds, alertable);
}

DWORD PathAPI::WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) {
    return ::WaitForSingleObjectEx(object, milliseconds, alertable);
}

BOOL PathAPI::CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    return ::CancelIoEx(file, overlapped);
}

BOOL PathAPI::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

HANDLE PathAPI::FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) {
    return ::FindFirstFileW(fileName, findFileData);
}

BOOL PathAPI::FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) {
    return ::FindNextFileW(findFile, findFileData);
}

BOOL PathAPI::FindClose(HANDLE findFile) {
    return ::FindClose(findFile);
}

DWORD PathAPI::GetLastError() {
    return ::GetLastError();
}

bool PathAPI::readFile(const std::wstring& path, std::wstring& content) {
    ScopedFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    // All bytes are gathered before decoding, so a UTF-8 sequence split across two 64 KiB reads
    // still decodes whole.
    std::string bytes;
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        // A failed read returns false and leaves content untouched, since it is assigned only
        // after the loop.
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            return false;
        }
        // On a synchronous handle, a successful read of zero bytes marks end of file; an empty
        // file gives an empty string and true.
        if (got == 0) {
            break;
        }
        bytes.append(chunk, got);
    }
    content = Platform::fromUtf8(bytes);
    return true;
}

bool PathAPI::writeFile(const std::wstring& path, const std::wstring& text) {
    // CREATE_ALWAYS truncates an existing file before anything is written, so a failed write
    // leaves it shortened.
    ScopedFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    const std::string bytes = Platform::toUtf8(text);
    size_t done = 0;
    // Empty text skips the loop: the file is created or truncated and true is returned.
    while (done < bytes.size()) {
        const size_t left = bytes.size() - done;
        // WriteFile takes a DWORD count, so each call writes at most 0x40000000 bytes; 3 GiB of
        // text goes out in three calls.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        // A successful write of zero bytes also returns false, so the loop cannot spin without
        // progress.
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool PathAPI::createDirectories(const std::wstring& folder) {
    // The empty check short-circuits, so createDirectory, and any override of it, never sees an
    // empty path.
    return !folder.empty() && createDirectory(folder);
}

BOOL PathAPI::moveFile(const std::wstring& existingFileName, const std::wstring& newFileName) {
    return MoveFileW(existingFileName.c_str(), newFileName.c_str());
}

BOOL PathAPI::deleteFile(const std::wstring& fileName) {
    return DeleteFileW(fileName.c_str());
}

DWORD PathAPI::getLastError() {
    return GetLastError();
}

} // namespace Brevant
