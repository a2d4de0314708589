#pragma once
// Writing INI files ("profiles"): one entry per call, with the Windows
// profile rules. Section and key names are found without case; an existing
// key's line is replaced where it stands, a new key goes after the last
// non-blank line of its section, a new section ("[Section]" and the key) at
// the end of the file, and a missing file is created (its folder must
// exist). Files are UTF-8 with LF line ends; lines already there are kept
// byte for byte.
//
// Several processes may write one file: each write holds an exclusive lock on
// the file and replaces it whole (temporary file in the same folder, fsync,
// rename), so a reader sees the old or the new file, never a mix. The file
// must be a regular file of the caller's own (5 for a link, a folder or
// another user's file). Paths are Windows-shaped, as for the other file
// entries.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

// Sets `key`=`value` in `section`. 87 for a null or empty section or key, a
// null value (deleting is not offered), a key that holds "=" or starts with
// "[" or ";", a section that holds "]", or any of them holding a line break;
// otherwise the file-system error.
TESSARIL_PLATFORM_API BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value,
                                                      LPCWSTR fileName) noexcept;
// Sets `key` to `size` bytes of `data` as two upper-case hex digits per byte
// followed by two of a checksum byte: the low 8 bits of the sum of the data
// bytes. 87 for null data; otherwise as WritePrivateProfileStringW.
TESSARIL_PLATFORM_API BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPCVOID data, UINT size,
                                                      LPCWSTR fileName) noexcept;

// As the two entries above, for the file `fileName` (a plain name, 87 for one
// holding a separator) in an opened log folder (a handle from
// PlatformOpenOwnLogFolder, win32/LogFiles.h); a null `folder` makes
// `fileName` a path, as above. In an opened log folder a name that is not the
// caller's own regular single-link file (a link, a FIFO, another user's file)
// is removed and the file created anew.
TESSARIL_PLATFORM_API BOOL PlatformWriteProfileStringAt(HANDLE folder, LPCWSTR section, LPCWSTR key,
                                                        LPCWSTR value, LPCWSTR fileName) noexcept;
TESSARIL_PLATFORM_API BOOL PlatformWriteProfileStructAt(HANDLE folder, LPCWSTR section, LPCWSTR key,
                                                        LPCVOID data, UINT size, LPCWSTR fileName) noexcept;
