// The signer check over the platform's signature reader. The reader builds
// each signer's chain only to the built-in trust anchors, at the signing time
// of a counter-signature that itself verified (else at the current time), so
// a back-dated time from an unverified counter-signature cannot revive an
// expired certificate. What remains here is policy: names, roots, serials.
#include "foundation/SignerCheck.h"

#include <algorithm>
#include <cwctype>

#include "signing/BuiltinSignerSet.h"
#include "win32/Kernel.h"
#include "win32/Signatures.h"
#include "win32/Trust.h"

namespace Halvard {
namespace {

std::wstring upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towupper(c); });
    return text;
}

// Upper case, leading "00" pairs dropped (a DER serial keeps a zero byte
// where the top bit would read as a sign).
std::wstring normalisedSerial(const std::wstring& text) {
    std::wstring out = upper(text);
    while (out.size() > 2 && out.compare(0, 2, L"00") == 0) {
        out.erase(0, 2);
    }
    return out;
}

bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return upper(a) == upper(b);
}

bool nameAllowed(const SignerSet& set, const std::wstring& name) {
    if (name.empty()) {
        return false;
    }
    if (!set.allowedNames) {
        return true;
    }
    return std::any_of(set.allowedNames->begin(), set.allowedNames->end(),
                       [&](const std::wstring& allowed) { return equalsIgnoringCase(allowed, name); });
}

bool serialRefused(const SignerSet& set, const std::wstring& serial) {
    const std::wstring wanted = normalisedSerial(serial);
    return std::any_of(set.refusedSerials.begin(), set.refusedSerials.end(),
                       [&](const std::wstring& refused) { return normalisedSerial(refused) == wanted; });
}

bool rootAllowed(const SignerSet& set, const PLATFORM_SIGNER_INFO& signer) {
    if (set.rootThumbprints.empty()) {
        return signer.RootCount > 0;
    }
    for (DWORD i = 0; i < signer.RootCount; ++i) {
        const BYTE* root = signer.RootThumbprints + static_cast<size_t>(i) * PLATFORM_SHA1_SIZE;
        for (const std::vector<BYTE>& allowed : set.rootThumbprints) {
            if (allowed.size() == PLATFORM_SHA1_SIZE && std::equal(allowed.begin(), allowed.end(), root)) {
                return true;
            }
        }
    }
    return false;
}

bool signerPasses(const SignerSet& set, const PLATFORM_SIGNER_INFO& signer) {
    if (serialRefused(set, serialToHex(signer.SerialNumber, signer.SerialNumberSize))) {
        return false;
    }
    if (!signer.HasCertificate ||
        !nameAllowed(set, signer.DisplayName == nullptr ? L"" : signer.DisplayName)) {
        return false;
    }
    // A counter-signature that cannot be decoded fails the signer; one that
    // does not verify only loses its time (the chain was built at "now").
    if (signer.TimeStampStatus == CRYPT_E_BAD_MSG) {
        return false;
    }
    return signer.ChainStatus == S_OK && rootAllowed(set, signer) && signer.ContentStatus == S_OK;
}

} // namespace

int builtinSignerSetVersion() {
    return BuiltinSignerSet::kVersion;
}

SignerSet builtinSignerSet() {
    SignerSet set;
    set.allowedNames.emplace();
    for (const wchar_t* const* name = BuiltinSignerSet::kAllowedNames; *name != nullptr; ++name) {
        set.allowedNames->emplace_back(*name);
    }
    for (size_t i = 0; i < BuiltinSignerSet::kRootThumbprintCount; ++i) {
        set.rootThumbprints.emplace_back(std::begin(BuiltinSignerSet::kRootThumbprints[i]),
                                         std::end(BuiltinSignerSet::kRootThumbprints[i]));
    }
    return set;
}

std::wstring serialToHex(const BYTE* serial, DWORD size) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring out;
    if (serial == nullptr) {
        return out;
    }
    out.reserve(static_cast<size_t>(size) * 2);
    for (DWORD i = 0; i < size; ++i) {
        out += kDigits[serial[i] >> 4];
        out += kDigits[serial[i] & 0x0F];
    }
    return out;
}

bool checkSignerOfFile(HANDLE trustFile, const SignerSet& set) {
    const PLATFORM_TRUST_ANCHORS anchors = BuiltinSignerSet::trustAnchors();
    HANDLE signature = PlatformOpenSignatureFromHandle(trustFile, &anchors);
    if (signature == nullptr) {
        return false;
    }
    bool trusted = false;
    PLATFORM_SIGNATURE_INFO info{};
    if (PlatformGetSignatureInfo(signature, &info)) {
        for (DWORD i = 0; i < info.SignerCount && !trusted; ++i) {
            PLATFORM_SIGNER_INFO signer{};
            trusted = PlatformGetSignatureSigner(signature, i, &signer) && signerPasses(set, signer);
        }
    }
    CloseHandle(signature);
    return trusted;
}

bool checkSigner(const std::wstring& path, const SignerSet& set) {
    if (path.empty()) {
        return false;
    }
    HANDLE file = PlatformOpenFileForTrust(path.c_str());
    if (file == nullptr) {
        return false;
    }
    const bool trusted = checkSignerOfFile(file, set);
    CloseHandle(file);
    return trusted;
}

} // namespace Halvard
