#pragma once
// Code trust: whether a file may be trusted, and the loading operations that
// ask it first (a DLL, a COM object, the module that holds some code), plus
// a process's image path. A file is trusted when the maker's validation DLL
// "Kelvorsa" vouches for it (when installed: HKLM "Software\Ostrel\Tarnwell"
// in the 32-bit view), else when the trusted signer list accepts its
// signature (foundation/TrustedSignerList.h). Plain functions over two
// process-wide objects created on first use and read-only afterwards; every
// function may run on any thread.
#include <string>

#include "win32/Com.h"
#include "win32/WinTypes.h"

// The result record the validation interface fills (8 bytes).
struct ValidationResult {
    BYTE flags; // bit 1 (value 2): a verdict is present
    BYTE reserved[3];
    DWORD verdict; // bit 0: trusted up to platform version 1504; bit 3: from 1505 on
};
static_assert(sizeof(ValidationResult) == 8, "the validation result record is 8 bytes");
static_assert(offsetof(ValidationResult, verdict) == 4, "the verdict starts at byte 4");

inline constexpr BYTE kValidationVerdictPresent = 0x02;
inline constexpr DWORD kValidationTrustedUpTo1504 = 0x1;
inline constexpr DWORD kValidationTrustedFrom1505 = 0x8;
inline constexpr DWORD kValidationFlagsFrom1505 = 512;
inline constexpr DWORD kValidationFlagsUpTo1504 = 4;

// The validation interface of "Kelvorsa.dll" ("ZelValidationControl2", or
// the older "ZelValidationControl"): only the operation at index 5 is used.
struct IZelValidationControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE ValidateFile(LPCWSTR path, DWORD flags, ValidationResult* result) = 0;
};

// The maker's secure class factory: the operation at index 3 creates.
struct IQvClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) = 0;
};
// The older form of the same interface, with the same one operation.
struct IQvClassFactory_PreComponentization : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) = 0;
};
// {3B1C5E7A-9D24-4F60-8A1E-5C7B2D90E413}
inline constexpr IID IID_IQvClassFactory = {
    0x3B1C5E7Au, 0x9D24u, 0x4F60u, {0x8A, 0x1E, 0x5C, 0x7B, 0x2D, 0x90, 0xE4, 0x13}};
// {D0A84F3E-61B2-47C9-B5E8-0F93A2C4716D}
inline constexpr IID IID_IQvClassFactory_PreComponentization = {
    0xD0A84F3Eu, 0x61B2u, 0x47C9u, {0xB5, 0xE8, 0x0F, 0x93, 0xA2, 0xC4, 0x71, 0x6D}};

// The export every maker DLL offers ("NotComDllGetInterface").
typedef DWORD (*NotComDllGetInterfaceFn)(LPCSTR interfaceName, void** object);
// The support DLL's image-path export, with QueryFullProcessImageNameW's arguments.
typedef BOOL (*WexQueryFullProcessImageNameFn)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

// 87 for a null or empty path; 0 when the file is trusted; 5 when not.
DWORD VerifyFileTrust(LPCWSTR path);
// Loads the library only when it is trusted: the file is opened once,
// checked, and that same open file is loaded (recorded under its real path).
// Null with the last error: 126 when the file or its folder is missing, the
// trust result (5) when refused, 87 for no path, 120 for the data and
// resource flags, the loader's error otherwise.
HMODULE TrustedLoadLibraryEx(LPCWSTR path, DWORD flags);
// The same over a file opened for trust already (win32/Trust.h), which the
// caller keeps: that open file is checked and loaded, so whatever else the
// caller read from it (its version) describes the library loaded. Null with
// the last error as above (6 for a handle that is no trust file).
HMODULE TrustedLoadLibraryFromHandle(HANDLE file);
// VerifyFileTrust of the file of the loaded module that holds `address`;
// 87 when no module holds it.
DWORD VerifyModuleTrust(const void* address);
// E_POINTER for a null out pointer (cleared first otherwise). Without
// `verify`: CoCreateInstance. With it: the registered server file is opened
// and checked as VerifyFileTrust checks a file before any of its code runs
// (E_ACCESSDENIED, never loaded, when it is not trusted), that same open file
// is loaded and asked for the secure class factory of the class (either of
// its two interfaces), E_ACCESSDENIED unless the module that holds the
// factory's code is trusted too, else the factory's answer.
HRESULT TrustedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object,
                                BOOL verify);
// The support DLL's WexQueryFullProcessImageName when it is bound and
// initialised, else QueryFullProcessImageNameW. FALSE with 2 when the
// process's image was removed or replaced since it started: a trust check of
// the path would check whatever file sits there now, not the running image.
BOOL QueryProcessImagePath(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
// Whether the code a running process executes is trusted: its image, read
// through the descriptor opened on /proc/PID/exe (never again by path, so a
// file put at the image's path meanwhile is not what is checked), and every
// other file it maps executable (its libraries, a preloaded one included),
// each read from an open descriptor, must be trusted as VerifyFileTrust
// trusts a file, or be a system file (owned by uid 0, in folders only uid 0
// may write). 0 when trusted; 5 when a file is refused; else the error that
// kept a file from being opened (logged by the platform). `file` receives
// the path of the file refused, else of the image; empty when the image
// could not be opened.
DWORD VerifyProcessTrust(HANDLE process, std::wstring& file);
// Loads a maker DLL and asks its own "NotComDllGetInterface" for an
// interface. A relative name is looked for in the install folder
// ("szInstallDir64"), then in the calling module's folder (the program's
// own for null), never in the current folder; the file must be signed by
// the built-in signer set. The out pointer is cleared first. Returns the
// export's answer; 87 for a name of 260 characters or more, 2 when the file
// is in neither folder, TRUST_E_SUBJECT_NOT_TRUSTED (as a DWORD) when it is
// not trusted, the last error when the export is missing.
DWORD NotComDllGetInterface(LPCWSTR dllName, LPCSTR interfaceName, void** object, HMODULE callingModule);

namespace CodeTrust {

// The validator: the platform version of the maker's installation and the
// bound validation interface (none when the platform key is missing).
class Validator {
public:
    // Reads the platform key and binds the interface.
    Validator();
    Validator(const Validator&) = delete;
    Validator& operator=(const Validator&) = delete;

    unsigned int version() const { return m_version; }
    bool bound() const { return m_interface != nullptr; }
    // True when the bound interface vouches for the file.
    bool vouchesFor(LPCWSTR path) const;

private:
    unsigned int m_version = 0;
    IZelValidationControl* m_interface = nullptr; // never released: lives as long as the process
};

// The process-wide validator.
const Validator& validator();

// Parses a "tarnwell_version" text into the platform version (1504 unless
// major >= 15 and minor >= 4).
unsigned int platformVersionFromText(const std::wstring& text);

} // namespace CodeTrust
