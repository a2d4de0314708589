#pragma once
// Paths: the root under which every machine folder lives (TESSARIL_ROOT,
// read once per process on first use), known folders, the literal Windows
// folders the programs name, and the conversion of Windows-shaped paths
// ("\" or "/" separators) to native ones at the OS boundary.
#include <string>
#include <string_view>

#include "win32/Com.h"
#include "win32/WinTypes.h"

// Known folders, by their Windows identifiers. Machine folders lie under the
// root: ProgramData <root>/var/lib, ProgramFiles (X64, X86) <root>/opt,
// ProgramFilesCommon (X64, X86) <root>/opt/common, System (X86)
// <root>/opt/system. User folders come from the home folder and the XDG
// variables, or lie under <root>/home/<uid> when TESSARIL_ROOT is set.
// {5E6C858F-0E22-4760-9AFE-EA3317B67173}
inline constexpr KNOWNFOLDERID FOLDERID_Profile = {
    0x5E6C858Fu, 0x0E22u, 0x4760u, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
// {B4BFCC3A-DB2C-424C-B029-7FE99A87C641}
inline constexpr KNOWNFOLDERID FOLDERID_Desktop = {
    0xB4BFCC3Au, 0xDB2Cu, 0x424Cu, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
// {FDD39AD0-238F-46AF-ADB4-6C85480369C7}
inline constexpr KNOWNFOLDERID FOLDERID_Documents = {
    0xFDD39AD0u, 0x238Fu, 0x46AFu, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
// {A520A1A4-1780-4FF6-BD18-167343C5AF16}
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {
    0xA520A1A4u, 0x1780u, 0x4FF6u, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
// {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785u, 0x6FBAu, 0x4FCFu, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DBu, 0x65F9u, 0x4CF6u, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82u, 0xFDC1u, 0x4DC3u, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
// {905E63B6-C1BF-494E-B29C-65B732D3D21A}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905E63B6u, 0xC1BFu, 0x494Eu, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
// {6D809377-6AF0-444B-8957-A3773F02200E}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64 = {
    0x6D809377u, 0x6AF0u, 0x444Bu, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}};
// {7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX86 = {
    0x7C5A40EFu, 0xA0FBu, 0x4BFCu, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
// {F7F1ED05-9F6D-47A2-AAAE-29D317C6F066}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommon = {
    0xF7F1ED05u, 0x9F6Du, 0x47A2u, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}};
// {6365D5A7-0F0D-45E5-87F6-0DA56B6A4F7D}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX64 = {
    0x6365D5A7u, 0x0F0Du, 0x45E5u, {0x87, 0xF6, 0x0D, 0xA5, 0x6B, 0x6A, 0x4F, 0x7D}};
// {DE974D24-D9C6-4D3E-BF91-F4455120B917}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86 = {
    0xDE974D24u, 0xD9C6u, 0x4D3Eu, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}};
// {1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}
inline constexpr KNOWNFOLDERID FOLDERID_System = {
    0x1AC14E77u, 0x02E7u, 0x4E5Du, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
// {D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}
inline constexpr KNOWNFOLDERID FOLDERID_SystemX86 = {
    0xD65231B0u, 0xB2F1u, 0x4857u, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}};

#define KF_FLAG_DEFAULT 0x00000000u

// Native (UTF-8) form of a Windows-shaped path: separators become "/", a
// "\\?\" prefix is dropped, and the literal folders "C:\ProgramData",
// "C:\Program Files", "C:\Program Files\Common Files" and
// "C:\Windows\System32" map under the root. Returns the length without the
// terminator, or 0 with the last error set: 3 for a drive path outside the
// table or a network path ("\\server\share"), 87 for null, 122 when
// `outCap` (terminator included) is too small. `out` may be null to measure.
// An empty path gives 0 with last error 0.
TESSARIL_PLATFORM_API size_t PlatformToNativePath(LPCWSTR path, char* out, size_t outCap) noexcept;
// Wide form of a native path (invalid UTF-8 bytes map to U+DC80+byte); the
// same return and error rules.
TESSARIL_PLATFORM_API size_t PlatformFromNativePath(const char* path, wchar_t* out, size_t outCap) noexcept;
// The root folder ("/" when TESSARIL_ROOT is unset), without a trailing "/"
// unless it is "/" itself.
TESSARIL_PLATFORM_API const char* PlatformRootFolder(void) noexcept;
// The user id that owns the root folder, read once per process: it counts as
// the administrator for every root-only rule. 0 when the folder cannot be read.
TESSARIL_PLATFORM_API DWORD PlatformRootOwner(void) noexcept;
// The calling process's effective user id, which root-only rules compare with
// PlatformRootOwner.
TESSARIL_PLATFORM_API DWORD PlatformEffectiveUser(void) noexcept;
// The runtime folder, <root>/run/tessaril (pipes, trace sessions, volatile
// keys). Reported, not created.
TESSARIL_PLATFORM_API const char* PlatformRuntimeFolder(void) noexcept;

// The path of a known folder, without a trailing separator, in memory the
// caller frees with CoTaskMemFree (also on failure, when it is null).
// E_INVALIDARG for an identifier outside the table, a null out pointer or a
// token (only the caller's own folders are known); E_FAIL when the folder
// cannot be found (no home folder). Folders are reported, never created:
// `flags` changes nothing.
TESSARIL_PLATFORM_API HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token,
                                                   PWSTR* path) noexcept;
// "C:\Windows": the Windows-shaped name callers compose paths from; its
// System32 maps to the System folder (PlatformToNativePath). Returns the
// length without the terminator, or the size needed (terminator included)
// when `size` is too small.
TESSARIL_PLATFORM_API UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) noexcept;
// Puts double quotes around a path that holds a blank, in place; the buffer
// holds MAX_PATH characters. FALSE when nothing was quoted: no blank, null,
// or no room for the quotes.
TESSARIL_PLATFORM_API BOOL PathQuoteSpacesW(LPWSTR path) noexcept;

namespace Platform {
std::string nativePath(std::wstring_view path);
std::wstring fromNativePath(std::string_view path);

inline std::string nativePath(std::wstring_view path) {
    std::wstring terminated(path);
    std::string out(PlatformToNativePath(terminated.c_str(), nullptr, 0), '\0');
    if (!out.empty()) {
        PlatformToNativePath(terminated.c_str(), out.data(), out.size() + 1);
    }
    return out;
}
inline std::wstring fromNativePath(std::string_view path) {
    std::string terminated(path);
    std::wstring out(PlatformFromNativePath(terminated.c_str(), nullptr, 0), L'\0');
    if (!out.empty()) {
        PlatformFromNativePath(terminated.c_str(), out.data(), out.size() + 1);
    }
    return out;
}
} // namespace Platform
