#pragma once
// Text conversions of the platform runtime. Wide strings are wchar_t in
// memory; bytes that leave the process are UTF-16LE where 16-bit units are
// counted, UTF-8 for Linux paths, argv and every "ANSI" or default-locale
// byte stream. Lone surrogates keep their unit value, values above 0x10FFFF
// become U+FFFD, and an invalid UTF-8 byte b read in becomes U+DC80+b (and
// back), so odd file names still round-trip.
#include <string>
#include <string_view>

#include "win32/WinTypes.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// The code pages CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 are all UTF-8;
// any other gives 87. Counts of -1 mean NUL-terminated input, and the NUL is
// converted and counted. An output size of 0 measures. Returns the units
// written (or needed), or 0 with the last error set: 122 when the output is
// too small, 87 for bad arguments, 1004 for flags the code page does not take
// (CP_UTF8 takes only the *_ERR_INVALID_CHARS flag and no default
// character), 1113 with *_ERR_INVALID_CHARS when the input holds an invalid
// sequence (MultiByteToWideChar) or a surrogate or a value above 0x10FFFF
// (WideCharToMultiByte). Without that flag the byte-preserving rules above
// apply. `usedDefaultChar` is set to FALSE: every character has a UTF-8 form.

TESSARIL_PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                                              int multiByteCount, LPWSTR wide, int wideCount) noexcept;
TESSARIL_PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount,
                                              LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                                              LPBOOL usedDefaultChar) noexcept;
// 65001 (CP_UTF8).
TESSARIL_PLATFORM_API UINT GetACP(void) noexcept;

// Lengths in output units (not counting a terminator); the output pointer may be
// null to measure. Input lengths are in input units. When `outCap` is too
// small the whole characters that fit are written and the full length is
// still returned, with last error 122; nothing is terminated. Null input with
// a length gives 0 with 87. An odd last byte of UTF-16LE input becomes
// U+FFFD. Values above 0x10FFFF become U+FFFD on the way out; a surrogate
// unit keeps its value (3 bytes in UTF-8, 1 unit in UTF-16).
TESSARIL_PLATFORM_API size_t PlatformUtf8ToWide(const char* in, size_t inLen, wchar_t* out,
                                                size_t outCap) noexcept;
TESSARIL_PLATFORM_API size_t PlatformWideToUtf8(const wchar_t* in, size_t inLen, char* out,
                                                size_t outCap) noexcept;
TESSARIL_PLATFORM_API size_t PlatformUtf16LeToWide(const unsigned char* in, size_t inBytes, wchar_t* out,
                                                   size_t outCap) noexcept;
// Writes 2 bytes per UTF-16 unit; returns bytes.
TESSARIL_PLATFORM_API size_t PlatformWideToUtf16Le(const wchar_t* in, size_t inLen, unsigned char* out,
                                                   size_t outCap) noexcept;

namespace Platform {
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);
std::string toUtf16Le(std::wstring_view text);
std::wstring fromUtf16Le(std::string_view bytes);

inline std::string toUtf8(std::wstring_view text) {
    std::string out(PlatformWideToUtf8(text.data(), text.size(), nullptr, 0), '\0');
    PlatformWideToUtf8(text.data(), text.size(), out.data(), out.size());
    return out;
}
inline std::wstring fromUtf8(std::string_view text) {
    std::wstring out(PlatformUtf8ToWide(text.data(), text.size(), nullptr, 0), L'\0');
    PlatformUtf8ToWide(text.data(), text.size(), out.data(), out.size());
    return out;
}
inline std::string toUtf16Le(std::wstring_view text) {
    std::string out(PlatformWideToUtf16Le(text.data(), text.size(), nullptr, 0), '\0');
    PlatformWideToUtf16Le(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), out.size());
    return out;
}
inline std::wstring fromUtf16Le(std::string_view bytes) {
    auto in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::wstring out(PlatformUtf16LeToWide(in, bytes.size(), nullptr, 0), L'\0');
    PlatformUtf16LeToWide(in, bytes.size(), out.data(), out.size());
    return out;
}
} // namespace Platform
