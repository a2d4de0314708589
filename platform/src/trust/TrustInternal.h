#pragma once
// What the platform's own code-trust users (activation of COM servers) read
// of the trust state that platform/src/trust/Trust.cpp keeps (internal).
#include <link.h>

#include <cstdint>
#include <functional>
#include <string>

#include "win32/WinTypes.h"

namespace Platform {

// The anchors PlatformSetCodeTrustAnchors registered; false when none are.
bool codeTrustAnchors(std::string& codeSigning, std::string& timeStamp);

// Loads the sealed copy `fd` of the checked file `device`/`inode` and
// records `realPath` for it (Modules.cpp); the caller has tied the path to
// the file already. The same file loaded already (from a checked copy or by
// path) is handed out again.
HMODULE loadLibraryFromCheckedFd(int fd, const std::string& realPath, uint64_t device, uint64_t inode);

// Runs `use` with the descriptor of the trust file `file`, which stays open
// until `use` returns; false with 6 for a handle that is no trust file.
bool withTrustFileDescriptor(HANDLE file, const std::function<void(int)>& use);

// The live module of the file `device`/`inode` under `realPath`, with one
// more reference: one loaded from a checked copy of it, else one the program
// loaded by path itself (then recorded under `realPath`); null when there is
// none.
HMODULE loadedFromCheckedFile(const std::string& realPath, uint64_t device, uint64_t inode);

// How long an installer waits for the lock file before it gives up.
inline constexpr DWORD kLockWaitMilliseconds = 30000;

// Runs `use` with the program headers of a loaded module (null: the
// program) while no thread can unload it; false with 126 for an unknown
// module, 1813 for a system pseudo-module (it carries no notes).
bool withLoadedSegments(
    HMODULE module, const std::function<void(uintptr_t base, const ElfW(Phdr) * headers, size_t count)>& use);

} // namespace Platform
