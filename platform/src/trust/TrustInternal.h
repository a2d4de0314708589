#pragma once
// What the platform's own code-trust users (activation of COM servers) read
// of the trust state that platform/src/trust/Trust.cpp keeps (internal).
#include <link.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "win32/Signatures.h"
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
// Visible for the platform's tests.
__attribute__((visibility("default"))) bool withTrustFileDescriptor(HANDLE file,
                                                                    const std::function<void(int)>& use);

// The live module of the file `device`/`inode` under `realPath`, with one
// more reference: one loaded from a checked copy of it, else one the program
// loaded by path itself (then recorded under `realPath`); null when there is
// none.
HMODULE loadedFromCheckedFile(const std::string& realPath, uint64_t device, uint64_t inode);

// One version of a file as the signature checks tell versions apart: the
// same device, inode, size and modification and change times (to the
// nanosecond) is the same content.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of `fd`, when it is one a later change of the file is sure to
// alter: the file's change time lies before the clock the kernel stamps
// files with, so any write from now on stamps a later time (a file changed
// within the current tick is not stamped, as a second write in the same tick
// would keep its times). None when fstat fails or the file is that recent.
std::optional<FileStamp> settledStampOf(int fd);

// The checks of one content that does not change for as long as they are
// kept (Signatures.cpp).
class KeptSignatures;
std::shared_ptr<KeptSignatures> makeKeptSignatures();

// PlatformOpenSignatureFromFd over `fd`, whose content is the one `kept`
// belongs to: a check against the same anchors made before is answered from
// `kept` without reading the content again. A result that depends on the
// current time (a signer whose chain was checked now, for want of a
// verified time stamp) is not kept, nor one after which `unchanged` (when
// given) answers false.
HANDLE openSignatureKept(int fd, KeptSignatures& kept, const PLATFORM_TRUST_ANCHORS* anchors,
                         const std::function<bool()>& unchanged = {});

// How many signature checks read and verified a file in this process (the
// ones answered from an earlier check are not counted).
__attribute__((visibility("default"))) uint64_t signatureChecksRun() noexcept;

// How long an installer waits for the lock file before it gives up.
inline constexpr DWORD kLockWaitMilliseconds = 30000;

// Runs `use` with the program headers of a loaded module (null: the
// program) while no thread can unload it; false with 126 for an unknown
// module, 1813 for a system pseudo-module (it carries no notes).
bool withLoadedSegments(
    HMODULE module, const std::function<void(uintptr_t base, const ElfW(Phdr) * headers, size_t count)>& use);

} // namespace Platform
