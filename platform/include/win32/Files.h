#pragma once
// Files and folders: handles over descriptors, synchronous reads and writes,
// moves, deletions, attributes and folder searches with the Win32 wildcard
// rules. Paths are Windows-shaped ("\" or "/") and go through
// PlatformToNativePath. Linux has no share modes: `shareMode` is accepted and
// not enforced. FILE_ATTRIBUTE_READONLY stands for a missing owner write bit.
// A symbolic link reports FILE_ATTRIBUTE_REPARSE_POINT (with
// FILE_ATTRIBUTE_DIRECTORY when it leads to a folder), is never followed by
// SetFileAttributesW, and is removed itself by DeleteFileW and
// RemoveDirectoryW.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_ACTION_ADDED 0x00000001u
#define FILE_ACTION_REMOVED 0x00000002u
#define FILE_ACTION_MODIFIED 0x00000003u
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004u
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005u

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef struct _FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;

typedef void(WINAPI* LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD errorCode, DWORD bytesTransferred,
                                                      LPOVERLAPPED overlapped);

// A handle over a descriptor opened with O_CLOEXEC; CloseHandle closes it.
// A folder opens only with FILE_FLAG_BACKUP_SEMANTICS (else 5). Access 0 opens
// for queries only. Codes: 2 missing file, 3 missing folder on the way, 80
// CREATE_NEW over an existing file, 87 bad disposition; CREATE_ALWAYS and
// OPEN_ALWAYS succeed with 183 when the file existed, else 0.
// A new file is 0666 under the umask. Security attributes whose descriptor
// (win32/Security.h) holds no DACL give the creator's default access instead,
// which for a service is the system and the administrators: the owner alone
// (0600); a DACL gives the mode it maps to (win32/Security.h), never more than
// 0666; either from the moment the file exists (1338 for a descriptor that is
// not whole). An existing file keeps its mode. The open never waits: a FIFO
// opens whether or not its other end is open, except for writing without a
// reader (233); reads and writes then wait as they do on any descriptor.
TESSARIL_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                         LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                         DWORD flagsAndAttributes, HANDLE templateFile) noexcept;
// Synchronous. With an OVERLAPPED the transfer happens at its offset and
// completes before the call returns (Internal 0, InternalHigh the count).
// Reading at the end of the file succeeds with 0 bytes. A read of a FIFO or
// a device returns with what has come once anything has, as read() does. A
// write to a FIFO whose reader has gone fails with 109 (no SIGPIPE is raised).
TESSARIL_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                    LPOVERLAPPED overlapped) noexcept;
TESSARIL_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                     LPOVERLAPPED overlapped) noexcept;
// The low 32 bits of the size; the high ones in `fileSizeHigh` when given.
// INVALID_FILE_SIZE with the last error set on failure (0 when it is a size).
TESSARIL_PLATFORM_API DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) noexcept;
TESSARIL_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize) noexcept;
// What a handle leads to: FILE_TYPE_DISK for a regular file or a folder,
// FILE_TYPE_CHAR for a character device, FILE_TYPE_PIPE for a FIFO, a socket
// or a pipe, each with the last error 0; FILE_TYPE_UNKNOWN with 0 for
// anything else (a block device), with 6 for a handle that is no file or pipe.
TESSARIL_PLATFORM_API DWORD GetFileType(HANDLE file) noexcept;

// A rename within one file system (17 across file systems, whatever the
// flags): 183 when the target exists and MOVEFILE_REPLACE_EXISTING is not
// given. With MOVEFILE_DELAY_UNTIL_REBOOT nothing moves now: the pair is
// appended (the existing path as "\??\<absolute path>", the new one the same
// way with "!" first when MOVEFILE_REPLACE_EXISTING is given, or empty for a
// deletion) to the REG_MULTI_SZ "PendingFileRenameOperations" of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, which only the
// administrator may write; PlatformRunPendingFileOperations carries the pairs
// out once per boot.
TESSARIL_PLATFORM_API BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) noexcept;
TESSARIL_PLATFORM_API BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) noexcept;
// 5 for a folder; a symbolic link is removed itself.
// Carries out the pairs that MoveFileExW recorded for the next start, in
// their order, when the machine's boot id (/proc/sys/kernel/random/boot_id;
// under a root of its own <root>/proc/sys/kernel/random/boot_id when that
// exists) differs
// from the last one handled; then empties the list and records this boot
// id. A deletion removes a file or a link itself, or a folder only when it
// is empty; a pair that cannot be carried out is dropped. `ran` tells
// whether this call handled the boot. Fails with 5 for a caller other than
// the administrator.
TESSARIL_PLATFORM_API BOOL PlatformRunPendingFileOperations(BOOL* ran) noexcept;
TESSARIL_PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName) noexcept;
// Mode 0755 under the umask; the security attributes are not used.
TESSARIL_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName,
                                            LPSECURITY_ATTRIBUTES securityAttributes) noexcept;
// Whether the folder is one only the administrator (PlatformRootOwner) can
// put entries in: a folder, not a link to one, owned by the administrator and
// writable by neither its group nor others. FALSE with 5 for any other entry,
// else with the path's error (2, 3).
TESSARIL_PLATFORM_API BOOL PlatformIsAdministratorFolder(LPCWSTR pathName) noexcept;
// Reads the whole of a file that only the administrator can have written: a
// regular file (a link is refused, a FIFO never blocks the call) owned by the
// administrator, writable by neither its group nor others, in a folder that
// PlatformIsAdministratorFolder accepts. FALSE with 5 for any other entry,
// 223 when the file holds more than `bufferSize` bytes, else the path's
// error (2, 3).
TESSARIL_PLATFORM_API BOOL PlatformReadAdministratorFile(LPCWSTR fileName, LPVOID buffer, DWORD bufferSize,
                                                         LPDWORD bytesRead) noexcept;
// 145 for a folder with content, 267 for a file; a symbolic link to a folder
// is removed itself.
TESSARIL_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR pathName) noexcept;
TESSARIL_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName) noexcept;
// Only FILE_ATTRIBUTE_READONLY changes anything (the owner write bit).
TESSARIL_PLATFORM_API BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) noexcept;
TESSARIL_PLATFORM_API BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                                                LPVOID fileInformation) noexcept;
// Win32 sizing: the length without the NUL when it fits, else the size needed
// with the NUL; 0 with the last error on failure.
TESSARIL_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) noexcept;

// Folder search. The last path element is a pattern: "*" any run, "?" one
// character, compared without case; "*.*" matches every name, also names
// without a dot, and "." and ".." are listed as Windows lists them. 2 when
// nothing matches, 3 for a missing folder; FindNextFileW ends with 18.
TESSARIL_PLATFORM_API HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData) noexcept;
TESSARIL_PLATFORM_API BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData) noexcept;
TESSARIL_PLATFORM_API BOOL FindClose(HANDLE findFile) noexcept;

// The file name part of a path (after the last "\", "/" or ":" that is not
// the last character, so "a\dir\" gives "dir\"); the path itself when it
// has none. Points into `path`.
TESSARIL_PLATFORM_API LPWSTR PathFindFileNameW(LPCWSTR path) noexcept;
// Linux has no short names: the path unchanged, once it is known to exist
// (else 2 or 3). Win32 sizing as GetCurrentDirectoryW.
TESSARIL_PLATFORM_API DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) noexcept;

// Native paths and descriptors for the programs that hold them (the tools),
// so that none calls the system itself: each system call is retried when a
// signal interrupts it, and every descriptor is close-on-exec. Paths are
// native (UTF-8, "/"). On failure FALSE (or -1) with the last error, and
// errno as the failing call left it, so that a tool can name the cause in
// the system's words (87 for a null argument).
// Writes all `size` bytes of `data` to `fd`.
TESSARIL_PLATFORM_API BOOL PlatformWriteAllToFd(int fd, LPCVOID data, SIZE_T size) noexcept;
// Reads from `fd` into `buffer` until `size` bytes are in or the end of the
// file comes; `bytesRead` gets their count, below `size` only at the end.
TESSARIL_PLATFORM_API BOOL PlatformReadFromFd(int fd, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead) noexcept;
// Opens a regular file for reading. The open never waits, so a FIFO under the
// name cannot block the caller, and the descriptor stays non-blocking (which
// changes nothing for a regular file); with `followLinks` FALSE a symbolic
// link is refused (errno ELOOP). -1 with 222 (errno EINVAL) for anything but
// a regular file: a FIFO, a device, a folder.
TESSARIL_PLATFORM_API int PlatformOpenFileForReading(const char* path, BOOL followLinks) noexcept;
// Makes a new file for writing with exactly `mode`, whatever the umask:
// never over an existing entry (errno EEXIST), never through a symbolic
// link. A file it made and could not give `mode` is removed again.
TESSARIL_PLATFORM_API int PlatformCreateFileForWriting(const char* path, DWORD mode) noexcept;
// Makes a new file for writing (mode 0600) under a name no entry has:
// `pathTemplate` ends in "XXXXXX", which the call replaces with the name it
// chose.
TESSARIL_PLATFORM_API int PlatformCreateTemporaryFile(char* pathTemplate) noexcept;
// The entry at `path` itself (a symbolic link is not followed): whether it is
// a regular file, and its permission bits (07777). Both are written on
// success only.
TESSARIL_PLATFORM_API BOOL PlatformGetFileMode(const char* path, BOOL* regularFile, DWORD* mode) noexcept;
// Sets the permission bits (07777) of what `path` leads to, or of `fd`.
TESSARIL_PLATFORM_API BOOL PlatformSetFileMode(const char* path, DWORD mode) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformSetFdMode(int fd, DWORD mode) noexcept;
// Gives `existingPath` a second name, `newPath`, which must not exist yet
// (errno EEXIST): the way to publish a file whole without replacing what
// another process published under that name first.
TESSARIL_PLATFORM_API BOOL PlatformLinkFile(const char* existingPath, const char* newPath) noexcept;
// Renames `fromPath` to `toPath` in one step, replacing what `toPath` names:
// a reader of `toPath` finds the old file or the new one, never neither.
TESSARIL_PLATFORM_API BOOL PlatformRenameFile(const char* fromPath, const char* toPath) noexcept;
// Waits until what was written to `fd` is on the disk.
TESSARIL_PLATFORM_API BOOL PlatformSyncFd(int fd) noexcept;
// Closes `fd`, which is gone whatever the result; FALSE when the close
// reports a failure, such as a write that did not reach the disk. Never
// retried: a descriptor a signal interrupted is closed too.
TESSARIL_PLATFORM_API BOOL PlatformCloseFd(int fd) noexcept;

// Ends pending overlapped operations of a pipe handle (win32/Pipes.h) or the
// pending ReadDirectoryChangesW of a folder handle (its routine then gets
// 995); other file handles never have any (1168).
TESSARIL_PLATFORM_API BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) noexcept;
// fsync for a file; a pipe handle has nothing buffered (TRUE at once).
TESSARIL_PLATFORM_API BOOL FlushFileBuffers(HANDLE file) noexcept;
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u
// A lock on the whole file (flock), whatever range is given, shared between
// the processes that take it on the same file; it goes with the last handle
// to the open file. Blocks until granted unless LOCKFILE_FAIL_IMMEDIATELY,
// which fails with 33 while another holds it. The OVERLAPPED is not used.
TESSARIL_PLATFORM_API BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow,
                                      DWORD bytesHigh, LPOVERLAPPED overlapped) noexcept;
TESSARIL_PLATFORM_API BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                                        LPOVERLAPPED overlapped) noexcept;
// The changes of one folder, not of its subfolders, in the completion-routine
// form only (without `overlapped` and a routine, or with `watchSubtree`: 120).
// Returns TRUE at once; the routine runs on the calling thread once it waits
// alertably (SleepEx, WaitFor*Ex), with 0 and the bytes of the records, with
// ERROR_NOTIFY_ENUM_DIR and 0 bytes when changes were lost (the kernel's queue
// overflowed), or with 995 when CancelIoEx or CloseHandle ended the read.
// Records as on Windows, with 4-byte WCHARs: FileNameLength is in bytes
// (4 per character) and a record takes 12 bytes plus its name. Files created
// or moved in are "added" (1), deleted or moved out "removed" (2), written
// "modified" (3, at each write and when closed after writing), and renamed
// within the folder the pair 4 (old name), 5 (new name); folders are not
// reported. Changes made between reads wait for the next one, and records a
// read cannot take wait too. After the folder is deleted nothing more
// completes. The folder handle must come from CreateFileW with
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED (else 87), and the changes
// are collected from that open on. The first read's filter holds for every
// read. One read at a time per handle (87 for a second); `bytesReturned` is
// not used.
TESSARIL_PLATFORM_API BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength,
                                                 BOOL watchSubtree, DWORD notifyFilter, LPDWORD bytesReturned,
                                                 LPOVERLAPPED overlapped,
                                                 LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) noexcept;
