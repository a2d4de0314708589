#pragma once
// Files in folders that processes of several users write, as log folders
// are. Such a folder is sticky and world-writable like /tmp, so any user may
// plant a name in it. These entries therefore never follow a symbolic link at
// the last level, never write to a file the caller does not own, and never
// truncate a file in place: a file is created exclusively (re-creating means
// removing the name first), and appended to only while it is a regular file
// with one link, owned by the caller. A user other than a log folder's owner
// keeps its files in a folder of its own below it ("u<uid>").
// Paths are Windows-shaped, as for the other file entries.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

// Creates the missing levels of `path`. Levels above the last `sharedLevels`
// ones are created with mode 0755 and may be links; each of the last
// `sharedLevels` levels is created sticky and world-writable (01777) and must
// be a real folder, not a link to one (5 otherwise). An existing level keeps
// its mode. 87 for a null or empty path, else the failing level's code (183
// when a file stands where a folder should be).
TESSARIL_PLATFORM_API BOOL PlatformCreateSharedFolder(LPCWSTR path, DWORD sharedLevels) noexcept;

// The folder the caller keeps its files in below the shared `folder`:
// `folder` itself when the caller owns it, else `folder`\u<uid>. With
// `create` that sub-folder is made (mode 0755) when missing and must then be
// a real folder owned by the caller (5 otherwise); without it, the name is
// answered whether or not it exists yet. `folder` must be a real folder (2 or
// 3 when missing, 5 for a link or a file). Win32 sizing: the length without
// the terminator, or the size needed (terminator included) with 122; 0 with
// the last error on failure.
TESSARIL_PLATFORM_API DWORD PlatformOwnFolder(LPCWSTR folder, BOOL create, LPWSTR out, DWORD size) noexcept;

// The size of the caller's own file: TRUE when `path` names a regular file
// with one link owned by the caller (a link is not followed). FALSE with 2 or
// 3 when nothing has that name, with 5 for anything else standing there.
TESSARIL_PLATFORM_API BOOL PlatformQueryOwnFile(LPCWSTR path, PULONGLONG size) noexcept;

// Appends `size` bytes in one write to the caller's own file (as
// PlatformQueryOwnFile, checked on the opened file). FALSE with 2 or 3 when
// it is missing, 5 when it is not the caller's own regular single-link file,
// or the write's error.
TESSARIL_PLATFORM_API BOOL PlatformAppendToOwnFile(LPCWSTR path, LPCVOID data, DWORD size) noexcept;

// Creates the file exclusively (mode 0644) and writes `size` bytes into it.
// With `replace` whatever has that name is removed first (the name itself,
// never what a link leads to). FALSE with 80 when the name exists (without
// `replace`, or when another writer made it again in between), 5 when it
// cannot be removed, or the creation's or write's error.
TESSARIL_PLATFORM_API BOOL PlatformCreateOwnFile(LPCWSTR path, BOOL replace, LPCVOID data,
                                                 DWORD size) noexcept;

// Takes the exclusive lock that the writers of one folder share across
// processes (and across threads: every call opens its own lock), kept in the
// caller's own file `lockPath` (created with mode 0600, so that no other
// user can open it and hold the lock; anything else of that name, or a file
// of the caller's that others may open, is replaced). Waits at most `milliseconds` on the process clock
// (INFINITE: no limit). Returns the lock's handle; CloseHandle releases it, as
// does the end of the process. Null with 1460 after the time-out, or with
// the error of opening the lock file.
TESSARIL_PLATFORM_API HANDLE PlatformLockFolder(LPCWSTR lockPath, DWORD milliseconds) noexcept;

// ---- Working inside one opened log folder ----
// A name on the way to a log folder may be swapped for a link after it was
// checked. A writer therefore opens its folder once and reaches every file
// through that handle, so the files stay in the folder that was checked.

// Flags of PlatformOpenOwnLogFolder, PlatformOwnLogFolderPath and
// PlatformOpenSharedLogFolder.
#define PLATFORM_LOG_FOLDER_CREATE 0x1u // make the missing levels (open only)
#define PLATFORM_LOG_FOLDER_PRIVATE                                                                          \
    0x2u // the privileged caller's private tree, whatever the shared path holds

// Opens the folder the caller keeps its files in below the shared `folder`:
// `folder` itself when the caller owns it, else its sub-folder u<uid>. With
// PLATFORM_LOG_FOLDER_CREATE (TRUE) the missing levels are made as
// PlatformCreateSharedFolder makes them (and u<uid> with mode 0755); without
// it a missing level fails with 2 or 3. Each of the last `sharedLevels` levels
// is opened without following a link and must be owned by the caller, by the
// owner of the first of them or by root; the folder opened must be the
// caller's (5 otherwise). None of them may be ".." (87).
// A shared level below the top one that another user made is replaced by
// the caller's folder beside it (PlatformOwnLogFolderPath says where).
// Root and the administrator (PlatformRootOwner) are never kept from logging:
// when a shared level on their path is anything but a real folder of root's
// or the administrator's (the last one their own), or with
// PLATFORM_LOG_FOLDER_PRIVATE, their folder is in their private tree,
// "<top>.u<uid>" beside the top shared level (in a folder only they may write:
// 5 when it is not) followed by the levels below the top, each a 0755 folder
// of their own. PLATFORM_LOG_FOLDER_PRIVATE from anyone else gives 5.
// `ownSubFolder` (optional) is set TRUE when the folder is the u<uid> one.
// CloseHandle releases it. Null with the last error on failure: 87 for a null
// or empty path or unknown flags, 5, or the failing level's code.
TESSARIL_PLATFORM_API HANDLE PlatformOpenOwnLogFolder(LPCWSTR folder, DWORD sharedLevels, DWORD flags,
                                                      PBOOL ownSubFolder) noexcept;

// The path of the folder PlatformOpenOwnLogFolder opens for `folder` and
// `flags` (PLATFORM_LOG_FOLDER_PRIVATE only), as far as the levels exist now:
// each shared level below the top one that another user made (neither the
// caller, nor the top level's owner, nor root) is replaced by the caller's
// own folder beside it, "<level>.u<uid>" (which the open then makes or uses);
// for root and the administrator the private tree when the open would take
// it; then "\u<uid>" when the folder is another user's; the levels from a
// missing one on are answered as they are. Win32 sizing and errors as
// PlatformOwnFolder.
TESSARIL_PLATFORM_API DWORD PlatformOwnLogFolderPath(LPCWSTR folder, DWORD sharedLevels, DWORD flags,
                                                     LPWSTR out, DWORD size) noexcept;

// Opens the shared `folder` itself, for writers that keep files of their own
// beside other users' in it under names that carry their uid. The levels are
// walked and checked as PlatformOpenOwnLogFolder checks them; with
// PLATFORM_LOG_FOLDER_CREATE (TRUE) only the last level is made when missing
// (sticky and world-writable when it is shared), a missing level above it
// fails with 3. With PLATFORM_LOG_FOLDER_PRIVATE root and the administrator
// open their private tree instead, as PlatformOpenOwnLogFolder does (its
// missing levels made with PLATFORM_LOG_FOLDER_CREATE): the place left to
// them when another user holds a name they write in the shared folder;
// anyone else gets 5. `callerOwns` (optional) tells whether the caller owns
// the folder, `callerId` (optional) the caller's user id for the names of its
// files. CloseHandle releases it. Null with the last error on failure (87 for
// unknown flags).
TESSARIL_PLATFORM_API HANDLE PlatformOpenSharedLogFolder(LPCWSTR folder, DWORD sharedLevels, DWORD flags,
                                                         PBOOL callerOwns, PDWORD callerId) noexcept;

// As the path entries above, for the file `name` (a plain file name, 87 for
// one holding a separator or naming "." or "..") in the folder of `folder`,
// a handle from PlatformOpenOwnLogFolder or PlatformOpenSharedLogFolder (6
// for any other).
TESSARIL_PLATFORM_API BOOL PlatformQueryOwnFileAt(HANDLE folder, LPCWSTR name, PULONGLONG size) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformAppendToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID data,
                                                     DWORD size) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformCreateOwnFileAt(HANDLE folder, LPCWSTR name, BOOL replace, LPCVOID data,
                                                   DWORD size) noexcept;

// Appends the text line `line` (`size` bytes, its line break included) as
// PlatformAppendToOwnFileAt does, always at the start of a line of its own:
// when the file does not end with a line feed (a writer was killed in the
// middle of its line), the same write first completes the torn code unit with
// zero bytes and ends the torn line with "\r\n". An empty file, or one that
// holds only a byte-order mark, is at the start of a line. `unitSize` is the
// text's code unit: 1 (UTF-8) or 2 (UTF-16LE); 87 for any other. Writers of
// one file that append under a lock they share see each other's lines whole.
TESSARIL_PLATFORM_API BOOL PlatformAppendLineToOwnFileAt(HANDLE folder, LPCWSTR name, LPCVOID line,
                                                         DWORD size, DWORD unitSize) noexcept;

// Takes the exclusive lock that the writers of the folder of `folder` share
// across processes and threads, as PlatformLockFolder does, kept in the
// caller's own lock file ".writers.lock" in that folder (0600: no other user can open
// it, so none can hold the lock; anything else of that name is replaced).
// Null with 1460 after the time-out, 6 for a bad handle, or the error of
// opening the lock file.
TESSARIL_PLATFORM_API HANDLE PlatformLockOwnLogFolder(HANDLE folder, DWORD milliseconds) noexcept;

// Which owners a settings file read by PlatformReadTrustedFile may have.
#define PLATFORM_TRUST_CALLER 0x1u       // the caller's effective uid
#define PLATFORM_TRUST_FOLDER_OWNER 0x2u // the owner of the folder holding the file
#define PLATFORM_TRUST_ROOT 0x4u         // root

// Reads a settings file that another user might have planted: the name is
// opened without following a link and without blocking (a FIFO neither
// blocks nor is read), and must be a regular file with one link whose owner
// `trust` accepts. With `folder` (from PlatformOpenOwnLogFolder) `name` is a
// plain name in it; without, a full path. Up to `size` bytes go to `buffer`,
// their count to `read`. FALSE with 2 or 3 when it is missing, 5 when it is
// anything else, 87 for bad arguments, and 234 with `read` set to the size
// needed when the file does not fit (a null buffer with size 0 measures).
TESSARIL_PLATFORM_API BOOL PlatformReadTrustedFile(HANDLE folder, LPCWSTR name, DWORD trust, LPVOID buffer,
                                                   DWORD size, LPDWORD read) noexcept;
