/*
 * Answers version checks against the emulated system's fixed identity, builds the 3-bit-per-field
 * condition masks those checks read, and parses kernel version text. verifyVersionAgainst tests
 * each field the type mask names against its condition, and sets the last error to say why it
 * failed. The detection in the header depends on these answers alone. The explicit instantiation
 * gives the header's extern template one home.
 */
#include "foundation/OSInfoProxy.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "foundation/FileVersionInfo.h"
#include "win32/Numbers.h"

namespace Halvard {

BOOL WinOSVersionAPI::VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask,
                                         DWORDLONG conditionMask) {
    // The emulated system: the identity every part of the platform presents.
    static const internal::VersionIdentity kSystem;
    // A function-local static, so its one construction is safe across threads; it holds the
    // default identity, NT 10.0 build 19045.
    return internal::verifyVersionAgainst(kSystem, versionInfo, typeMask, conditionMask);
}

namespace internal {
namespace {

// The eight known type-mask bits; a mask with none of them, or with any other bit, is a parameter
// error.
constexpr DWORD kVersionFields = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                                 VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME |
                                 VER_PRODUCT_TYPE;

// Field n's condition sits at bits 3n..3n+2; the platform id, bit 3, is read at bits 9 to 11.
unsigned conditionOf(DWORDLONG conditionMask, unsigned field) {
    return static_cast<unsigned>((conditionMask >> (field * 3)) & 7u);
}

bool compare(uint64_t actual, uint64_t wanted, unsigned condition) {
    switch (condition) {
    case VER_EQUAL:
        return actual == wanted;
    case VER_GREATER:
        return actual > wanted;
    case VER_GREATER_EQUAL:
        return actual >= wanted;
    case VER_LESS:
        return actual < wanted;
    case VER_LESS_EQUAL:
        return actual <= wanted;
    case VER_AND:
        return (actual & wanted) == wanted;
    case VER_OR:
        return (actual & wanted) != 0;
    default:
        return false;
    }
}

} // namespace

DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition) noexcept {
    for (unsigned field = 0; field < 8; ++field) {
        if ((typeMask & (1u << field)) != 0) {
            // Clears the field's old three bits first, so a repeated call replaces the condition;
            // `& 7` keeps it from spilling into the next field. VER_PLATFORMID with VER_EQUAL on 0
            // gives 0x200.
            conditionMask &= ~(static_cast<DWORDLONG>(7) << (field * 3));
            conditionMask |= static_cast<DWORDLONG>(condition & 7u) << (field * 3);
        }
    }
    return conditionMask;
}

BOOL verifyVersionAgainst(const VersionIdentity& system, const OSVERSIONINFOEXW* info, DWORD typeMask,
                          DWORDLONG conditionMask) noexcept {
    if (info == nullptr || (typeMask & kVersionFields) == 0 || (typeMask & ~kVersionFields) != 0 ||
        conditionMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both arrays follow the type-mask bit order (bit 0 minor, bit 1 major, and so on), so entry n
    // pairs with bit 1 << n.
    const uint64_t actual[8] = {system.minor,
                                system.major,
                                system.build,
                                system.platformId,
                                system.servicePackMinor,
                                system.servicePackMajor,
                                system.suiteMask,
                                system.productType};
    const uint64_t wanted[8] = {info->dwMinorVersion, info->dwMajorVersion,    info->dwBuildNumber,
                                info->dwPlatformId,   info->wServicePackMinor, info->wServicePackMajor,
                                info->wSuiteMask,     info->wProductType};
    for (unsigned field = 0; field < 8; ++field) {
        if ((typeMask & (1u << field)) == 0) {
            continue;
        }
        const unsigned condition = conditionOf(conditionMask, field);
        // A field named in the type mask but given no condition is a parameter error, even when
        // the other fields pass.
        if (condition == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!compare(actual[field], wanted[field], condition)) {
            // The first field that fails stops the check with ERROR_OLD_WIN_VERSION; fields after
            // it are not compared.
            SetLastError(ERROR_OLD_WIN_VERSION);
            return FALSE;
        }
    }
    // Success clears the last error as well, so a caller never sees a stale code.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// "6.1.0-18-amd64" gives 6, 1, 0, 0. An empty part, as in "6..1" or "6.", makes the result false.
// Parts past the fourth are ignored, and `numbers` is written only on success.
bool parseKernelVersion(const std::wstring& text, DWORD (&numbers)[4]) {
    if (text.empty()) {
        return false;
    }
    DWORD parsed[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int part = 0; part < 4 && start <= text.size(); ++part) {
        const size_t dot = text.find(L'.', start);
        const std::wstring piece =
            text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        if (piece.empty() || !std::iswdigit(static_cast<wint_t>(piece[0]))) {
            return false;
        }
        // The digits the piece starts with ("0-18-amd64" is 0), the largest
        // number when there are too many. Read as 32 bits: a wider reading
        // would lose its top bits in the DWORD and turn an out-of-range part
        // into a small one.
        std::wstring_view digits = piece;
        parsed[part] = Platform::takeNumber<DWORD>(digits).value_or(UINT32_MAX);
        if (dot == std::wstring::npos) {
            break;
        }
        start = dot + 1;
    }
    for (int i = 0; i < 4; ++i) {
        numbers[i] = parsed[i];
    }
    return true;
}

bool readSystemKernelVersion(DWORD (&numbers)[4]) {
    SystemFileVersionInfo info;
    // False when the version resource of kernel32.dll cannot be loaded; otherwise the answer
    // depends on how its ProductVersion text parses.
    if (!info.Load(L"kernel32.dll")) {
        return false;
    }
    return parseKernelVersion(info.GetString(L"ProductVersion"), numbers);
}

template class OSInfoProxy<WinOSVersionAPI>;

} // namespace internal
} // namespace Halvard
