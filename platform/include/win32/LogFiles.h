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
// caller's own file `lockPath` (created with mode 0600; anything else of that
// name is replaced). Waits at most `milliseconds` on the process clock
// (INFINITE: no limit). Returns the lock's handle; CloseHandle releases it, as
// does the end of the process. Null with 1460 after the time-out, or with
// the error of opening the lock file.
TESSARIL_PLATFORM_API HANDLE PlatformLockFolder(LPCWSTR lockPath, DWORD milliseconds) noexcept;
