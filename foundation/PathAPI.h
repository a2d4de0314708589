#pragma once
// The seam of every file-system call. The named operations are the
// foundation's file helpers (foundation/FileHelpers.h); the Win32-named ones
// forward to the platform entry of that name with the arguments unchanged.
// No state, no logging, no error translation: any thread may call it, and a
// test replaces it by a subclass.
#include <string>

#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Kernel.h"

namespace Brevant {

class PathAPI {
public:
    PathAPI() = default;
    virtual ~PathAPI() = default;

    // An entry whose attributes can be read and that is not a folder.
    virtual bool fileExists(const std::wstring& path);
    virtual bool directoryExists(const std::wstring& path);
    // The file status succeeds and names a regular file (links followed).
    virtual bool isRegularFile(const std::wstring& path);
    // Deletes what a pattern with a folder part matches; sub-folders too when
    // `recursive`. True when something matched and every deletion succeeded.
    // Symbolic links are removed, never followed.
    virtual bool deleteFiles(const std::wstring& pattern, bool recursive);
    // Creates the folder with all missing parents; an existing folder counts
    // as success.
    virtual bool createDirectory(const std::wstring& path);
    // Deletes a folder with its content; false for "", ".", ".." or a path
    // that is not a folder.
    virtual bool removeDirectory(const std::wstring& path);

    virtual HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile);
    virtual BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
    virtual BOOL DeleteFileW(LPCWSTR fileName);
    virtual BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                                       DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                                       LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
    virtual LPWSTR PathFindFileNameW(LPCWSTR path);
    virtual DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
    virtual DWORD SleepEx(DWORD milliseconds, BOOL alertable);
    virtual DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
    virtual BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
    virtual BOOL CloseHandle(HANDLE object);
    virtual HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData);
    virtual BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData);
    virtual BOOL FindClose(HANDLE findFile);
    virtual DWORD GetLastError();

    // The whole file as UTF-8 text (a byte that is not UTF-8 becomes
    // U+DC80+byte and is written back as that byte). False when the file
    // cannot be opened or read.
    virtual bool readFile(const std::wstring& path, std::wstring& content);
    // Creates or truncates the file and writes the text as UTF-8. False when
    // the file cannot be opened or written.
    virtual bool writeFile(const std::wstring& path, const std::wstring& text);

    // The names the neighbouring services use: createDirectories is
    // createDirectory (false for an empty path); moveFile and deleteFile are
    // MoveFileW and DeleteFileW; getLastError is GetLastError.
    virtual bool createDirectories(const std::wstring& folder);
    virtual BOOL moveFile(const std::wstring& existingFileName, const std::wstring& newFileName);
    virtual BOOL deleteFile(const std::wstring& fileName);
    virtual DWORD getLastError();
};

} // namespace Brevant
