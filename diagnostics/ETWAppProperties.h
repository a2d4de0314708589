#pragma once
// Where one logging application's trace provider, session and log controller
// are configured: read from the machine's logging key of that application
// (values plain or scrambled), with built-in defaults for the default
// application "Marrick". A value object: loaded once, then copied and read by
// any thread.
#include <memory>
#include <string>

#include "foundation/ShlObjAPI.h"
#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace ETWLogging {
namespace internal {

class ETWAppProperties {
public:
    std::wstring applicationName; // empty until loaded
    std::wstring commonDataFolder;
    GUID sessionGuid{};
    std::wstring sessionName;
    GUID providerGuid{}; // the provider's control GUID
    std::wstring ownerMutexName;
    std::wstring logPath;
    std::wstring etlPath;
    std::wstring etlFile;
    std::wstring controllerPath;
    HKEY rootKey = HKEY_LOCAL_MACHINE;
    std::wstring applicationKeyPath;
    std::wstring controllerKeyPath;
    std::wstring providerKeyPath;
    std::wstring configurationKeyPath;

    static constexpr const wchar_t* kDefaultApplication = L"Marrick";

    // A null seam takes the default known-folder lookup.
    explicit ETWAppProperties(std::shared_ptr<Halvard::ShlObjAPI> shlObj = nullptr);
    virtual ~ETWAppProperties() = default;
    ETWAppProperties(const ETWAppProperties&) = default;
    ETWAppProperties& operator=(const ETWAppProperties&) = default;

    // False when loaded already, when the common data folder cannot be
    // found, when the application's key lacks a required value, or when an
    // application other than the default one has no key. None or empty
    // means the default application.
    virtual bool Load(const wchar_t* name);
    // The ProgramData folder; a Win32 code on failure.
    virtual DWORD GetCommonDataFolder(std::wstring& folder);
    // Takes over `applicationKey` (closes it).
    virtual bool ReadFromRegistry(const std::wstring& commonData, HKEY applicationKey);
    // Only for the default application (any case).
    virtual bool SetDefaults(const std::wstring& commonData);
    virtual std::wstring GetETLFileName() const;
    virtual std::wstring GetRootKeyPath() const;
    // Root key path, "\", application name, and "\" and `subKey` when given.
    virtual std::wstring GetApplicationKeyPath(const wchar_t* subKey) const;

private:
    std::shared_ptr<Halvard::ShlObjAPI> m_shlObj;
};

// The fixed identities of the default application and of the logger's event
// class, the same in every deliverable.
// {6F2C8A41-3B7D-4E95-A0C2-1D84F7B3E650}
inline constexpr GUID kDefaultProviderGuid = {
    0x6F2C8A41u, 0x3B7Du, 0x4E95u, {0xA0, 0xC2, 0x1D, 0x84, 0xF7, 0xB3, 0xE6, 0x50}};
// {B81E4D27-95A3-4C6F-8E1B-72D0C5A94F13}
inline constexpr GUID kDefaultSessionGuid = {
    0xB81E4D27u, 0x95A3u, 0x4C6Fu, {0x8E, 0x1B, 0x72, 0xD0, 0xC5, 0xA9, 0x4F, 0x13}};
inline constexpr const wchar_t* kDefaultSessionName = L"Ostrel.{B81E4D27-95A3-4C6F-8E1B-72D0C5A94F13}";
inline constexpr const wchar_t* kDefaultOwnerMutexName =
    L"Global\\Ostrel.{3D9F0B62-C71E-4A58-B4D3-E02A8F61C795}";
// {2A7E9C15-D46B-4F03-9B8A-5E1C3F70D248}
inline constexpr GUID kEventClassGuid = {
    0x2A7E9C15u, 0xD46Bu, 0x4F03u, {0x9B, 0x8A, 0x5E, 0x1C, 0x3F, 0x70, 0xD2, 0x48}};

} // namespace internal
} // namespace ETWLogging
