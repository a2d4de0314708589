#pragma once
// Open, verify, load the same file: code trust checks a file's signature and
// then loads or reads exactly the file it checked, never a path a second
// time. A trust file handle owns one read-only descriptor of a regular file
// and the real path it was opened under; CloseHandle closes it. Product code
// holds no descriptors, so these entries pass the handle on to the signature
// reader (win32/Signatures.h) and the loader (win32/Modules.h).
//
// Also here: the code-signing trust anchors of the process (what the
// platform's own activation of COM servers chains to), global atoms (marker
// files that tell other processes something changed) and the lock files
// that keep a reader from a half-replaced file.
#include "win32/Signatures.h"
#include "win32/WinTypes.h"

typedef WORD ATOM;

// Opens `path` (Windows-shaped or native) for trust checks: the path is
// resolved to its real path first, then that is opened read-only without
// following a link in its last element. Null with the last error: 87 for a
// null or empty path, 2/3 for a missing file or folder, 5 when it may not be
// read, TRUST_E_SUBJECT_FORM_UNKNOWN (as a DWORD) for something other than a
// regular file, TRUST_E_SUBJECT_NOT_TRUSTED (as a DWORD) for a file larger
// than PLATFORM_SIGNED_FILE_MAX_SIZE (logged; nothing of it is read).
TESSARIL_PLATFORM_API HANDLE PlatformOpenFileForTrust(LPCWSTR path) noexcept;
// Opens the running image of a process (a handle from OpenProcess, or the
// current-process pseudo handle) through /proc/PID/exe, which reaches the
// image even when its path was replaced or removed, and then checks that the
// process is still alive, so a reused process id cannot pass off another
// image. The handle's path is the image's path as the kernel reports it.
// Null with the last error: 6 for a handle that is no process, 31 when the
// process has ended, 5 when its image may not be read, 2 when the image was
// removed or replaced since the process started (its path no longer names
// it: whatever is there now, even a file named "<path> (deleted)", is
// another file, and no check may pass it off as this process's image).
// TRUST_E_SUBJECT_NOT_TRUSTED (as a DWORD) for an image larger than
// PLATFORM_SIGNED_FILE_MAX_SIZE.
TESSARIL_PLATFORM_API HANDLE PlatformOpenProcessImageForTrust(HANDLE process) noexcept;
// Opens the `index`th (from 0) distinct file that the process maps
// executable, other than its image (/proc/PID/maps), for trust checks: the
// mapped file itself through /proc/PID/map_files where the caller may open
// it, else the file at the mapped path, which must be the mapped one (same
// device and inode). Index 0 reads the process's map; the indices a thread
// asks next for the same process, one after the other, count in that same
// list, so an enumeration walks the files mapped when it began even when the
// process loads or unloads a library meanwhile. Checked alive afterwards like
// the image. Null with the
// last error: 18 past the last file, 6 for a handle that is no process, 31
// when the process has ended, 2 when a mapped file cannot be reached any
// more (removed or replaced since it was mapped), TRUST_E_SUBJECT_NOT_TRUSTED
// for one larger than PLATFORM_SIGNED_FILE_MAX_SIZE.
TESSARIL_PLATFORM_API HANDLE PlatformOpenProcessMappedFileForTrust(HANDLE process, DWORD index) noexcept;
// Whether a trust file is a system file: owned by uid 0, not writable by
// group or others, and every folder of its path owned by uid 0 and closed to
// writes by group and others (so only uid 0 can have put it there). FALSE
// with 6 for a handle that is no trust file.
TESSARIL_PLATFORM_API BOOL PlatformIsSystemTrustFile(HANDLE file) noexcept;
// The path a trust file was opened under (NUL-terminated, Win32 sizing as
// GetModuleFileNameW: the length without the NUL; `size` with 122 when it
// does not fit). 0 with 6 for a handle that is no trust file.
TESSARIL_PLATFORM_API DWORD PlatformGetTrustFilePath(HANDLE file, LPWSTR path, DWORD size) noexcept;
// A path that opens the trust file's own content (the sealed copy, as
// "/proc/self/fd/N"), for a checker in this process that takes a path: what
// it reads is what the handle checks and loads, whatever sits at the file's
// real path by now. Valid while the handle is open. Sizing and errors as
// PlatformGetTrustFilePath.
TESSARIL_PLATFORM_API DWORD PlatformGetTrustFileContentPath(HANDLE file, LPWSTR path, DWORD size) noexcept;
// A positioned read (the handle has no file position). Reading at or past
// the end succeeds with 0 bytes.
TESSARIL_PLATFORM_API BOOL PlatformReadTrustFile(HANDLE file, ULONGLONG offset, LPVOID buffer, DWORD size,
                                                 LPDWORD bytesRead) noexcept;
// PlatformOpenSignatureFromFd over the trust file's descriptor (same results;
// 6 for a handle that is no trust file).
TESSARIL_PLATFORM_API HANDLE PlatformOpenSignatureFromHandle(HANDLE file,
                                                             const PLATFORM_TRUST_ANCHORS* anchors) noexcept;
// PlatformLoadLibraryFromFd over the trust file's descriptor; a null
// `verifiedPath` records the path the file was opened under.
TESSARIL_PLATFORM_API HMODULE PlatformLoadLibraryFromHandle(HANDLE file, LPCWSTR verifiedPath) noexcept;

// The module the process loaded from the file this trust file was opened
// on (the same real path, device and inode: a file replaced at that path
// since is another file), with a reference that FreeLibrary drops. Null with
// 126 when no such module is loaded, 6 for a handle that is no trust file.
TESSARIL_PLATFORM_API HMODULE PlatformGetLoadedModuleForHandle(HANDLE file) noexcept;

// The installer's lock: an exclusive whole-file advisory lock on `lockPath`,
// created with mode 0600 when missing. The folder must belong to the owner
// of the root folder and be writable by nobody else, and the file must be a
// regular file of that owner (its mode is narrowed to 0600), else 5 with a
// log line. The lock is asked for without blocking, again and again on the
// process clock, until it is granted or the wait (30 s for PlatformLockFile)
// is over: then null with 258 (WAIT_TIMEOUT) and a log line, so a stuck
// holder makes an install fail instead of hanging. CloseHandle releases it.
// A shared request takes no lock and opens nothing (readers read one checked
// descriptor and an install replaces the file by a rename): it returns a
// handle that holds nothing. Null with the last error otherwise (87 for no
// path, 3 for a missing folder).
TESSARIL_PLATFORM_API HANDLE PlatformLockFile(LPCWSTR lockPath, BOOL exclusive) noexcept;
TESSARIL_PLATFORM_API HANDLE PlatformLockFileWithin(LPCWSTR lockPath, BOOL exclusive,
                                                    DWORD milliseconds) noexcept;

// The code-signing and time-stamping roots the platform's own loading of
// COM servers chains to (win32/Com.h). The first call sets them for the
// process, copying the texts; a later call with the same texts succeeds, one
// with other texts fails with 5 and changes nothing. 87 for null or empty
// code-signing roots.
TESSARIL_PLATFORM_API BOOL PlatformSetCodeTrustAnchors(const PLATFORM_TRUST_ANCHORS* anchors) noexcept;

// Global atoms, kept as marker files in <runtime folder>/atoms that outlive
// the process (until the runtime folder is cleared, as atoms last until the
// machine restarts). Names may hold letters, digits, "-", "_", "{" and "}"
// only (1 to 255 characters), else 87. GlobalAddAtomW creates the folder and
// the marker when missing (5 when it may not) and returns a non-zero atom;
// GlobalFindAtomW returns it only when the marker exists and belongs to the
// owner of the root folder (the administrator), else 0 with 2.
TESSARIL_PLATFORM_API ATOM GlobalAddAtomW(LPCWSTR name) noexcept;
TESSARIL_PLATFORM_API ATOM GlobalFindAtomW(LPCWSTR name) noexcept;
