/*
 * Decides whether a program image may be launched under protection and returns it open.
 * openProtectedImage opens the path once and checks the file through that descriptor: it must be a
 * regular file, owned by the effective user or root, with no group or other write bit. The same
 * descriptor then goes to trusted, which accepts the image only when one signer passes every test
 * against the built-in signer set's names and root thumbprints.
 */
#include "LaunchProtection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>

#include "RelayedEvent.h"
#include "signing/BuiltinSignerSet.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"

namespace SvcMon {

namespace {

// Compares case-insensitively by towupper on each character; the length test comes first so
// std::equal never reads past the end of b.
bool sameText(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
           });
}

// Null or empty names never match; kAllowedNames is walked until its null terminator.
bool nameAllowed(const wchar_t* name) {
    if (name == nullptr || name[0] == L'\0') {
        return false;
    }
    for (const wchar_t* const* allowed = BuiltinSignerSet::kAllowedNames; *allowed != nullptr; ++allowed) {
        if (sameText(*allowed, name)) {
            return true;
        }
    }
    return false;
}

bool rootAllowed(const PLATFORM_SIGNER_INFO& signer) {
    for (DWORD i = 0; i < signer.RootCount; ++i) {
        // RootThumbprints holds RootCount SHA-1 digests back to back, so with 20-byte digests root
        // 1 starts at byte 20 and root 2 at byte 40.
        const BYTE* root = signer.RootThumbprints + static_cast<size_t>(i) * PLATFORM_SHA1_SIZE;
        for (size_t j = 0; j < BuiltinSignerSet::kRootThumbprintCount; ++j) {
            if (std::equal(root, root + PLATFORM_SHA1_SIZE, BuiltinSignerSet::kRootThumbprints[j])) {
                return true;
            }
        }
    }
    return false;
}

// Some signer passes: allowed name, chain to an allowed root, this content,
// no counter-signature that cannot be read.
bool trusted(int fd) {
    const PLATFORM_TRUST_ANCHORS anchors = BuiltinSignerSet::trustAnchors();
    HANDLE signature = PlatformOpenSignatureFromFd(fd, &anchors);
    if (signature == nullptr) {
        return false;
    }
    bool passes = false;
    PLATFORM_SIGNATURE_INFO info{};
    if (PlatformGetSignatureInfo(signature, &info)) {
        // The loop stops at the first signer that passes; a failed info query leaves passes false.
        for (DWORD i = 0; i < info.SignerCount && !passes; ++i) {
            PLATFORM_SIGNER_INFO signer{};
            passes = PlatformGetSignatureSigner(signature, i, &signer) && signer.HasCertificate &&
                     nameAllowed(signer.DisplayName) && signer.TimeStampStatus != CRYPT_E_BAD_MSG &&
                     signer.ChainStatus == S_OK && rootAllowed(signer) && signer.ContentStatus == S_OK;
        }
    }
    // The handle is closed whether or not a signer passed.
    CloseHandle(signature);
    return passes;
}

} // namespace

Platform::Fd openProtectedImage(const std::string& path, DWORD& error) {
    const std::wstring name = Platform::fromNativePath(path);
    // Every later check reads this descriptor, not the path, so a file swapped in at the path
    // afterwards is not the one judged or returned.
    Platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = PlatformErrnoToWin32(errno);
        log(L"protected launch: cannot open " + name);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        log(L"protected launch: not a regular file: " + name);
        return {};
    }
    // The owner may be only the effective user or root, and any group or other write bit refuses
    // the file even for those owners.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = ERROR_ACCESS_DENIED;
        log(L"protected launch refused: others may change the program " + name);
        return {};
    }
    if (!trusted(fd.get())) {
        error = ERROR_INVALID_IMAGE_HASH;
        log(L"protected launch refused: the program does not pass the code-trust check: " + name);
        return {};
    }
    return fd;
}

} // namespace SvcMon
