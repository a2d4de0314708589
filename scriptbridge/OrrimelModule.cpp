// The script bridge's library Orrimel.dll: its module object, class table
// and exports. The class object is the secure class factory, made once and
// cached by the module; the library's registry script is its resource
// "REGISTRY" 101 and its type library the note the build compiled from
// OrrimelLib.json. Loading the library only sets the logging context (the
// ELF constructor stands in for the DLL entry's process attach): no thread,
// bus connection or COM object exists until a class object is asked for.
#include <cwctype>
#include <string_view>

#include "diagnostics/Logging.h"
#include "foundation/SecureClassFactory.h"
#include "scriptbridge/Orrimel.h"
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Atl.h"
#include "win32/Locale.h"
#include "win32/Modules.h"
#include "win32/OleAuto.h"

namespace {

constexpr UINT kRegistryScript = 101;

using Factory = ATL::CComObjectCached<CQvATLSecureClassFactory<CQvSecureClassFactory>>;

constexpr ATL::AtlObjectMapEntry kObjectMap[] = {
    {&CLSID_Orrimel, &ATL::CComCreator<Factory>::CreateInstance,
     &ATL::CComNotAggregatableCreator<COrrimel>::CreateInstance},
};

// The thread's locale switched to the system default while registration
// runs, as the registration of a COM library expects; put back at the end.
class SystemLocale {
public:
    SystemLocale() : m_saved(GetThreadLocale()) { SetThreadLocale(GetSystemDefaultLCID()); }
    ~SystemLocale() { SetThreadLocale(m_saved); }
    SystemLocale(const SystemLocale&) = delete;
    SystemLocale& operator=(const SystemLocale&) = delete;

private:
    LCID m_saved;
};

// The library's COM module: the lock count, the cached class object, the
// per-user switch (set by DllInstall, never cleared) and the library's
// type library id.
class COrrimelModule : public ATL::CAtlDllModule {
public:
    // Its last step marks it initialised: class objects are handed out only
    // by a module built whole.
    COrrimelModule() : CAtlDllModule(kObjectMap) { m_initialised = true; }

    const GUID& libid() const { return LIBID_OrrimelLib; }
    bool initialised() const { return m_initialised; }

    // The registry script, then the type library (for the user alone when
    // per-user registration is on); the first failure, or S_OK.
    HRESULT registerServer() noexcept {
        const SystemLocale locale;
        HRESULT hr = runScript(TRUE);
        if (SUCCEEDED(hr)) {
            hr = registerTypeLibrary();
        }
        return hr;
    }
    // The registry script's keys go, then the type library's; both are
    // tried, and the first failure is returned.
    HRESULT unregisterServer() noexcept {
        const SystemLocale locale;
        const HRESULT script = runScript(FALSE);
        const HRESULT library = perUser() ? UnRegisterTypeLibForUser(LIBID_OrrimelLib, 1, 0, 0x409, SYS_WIN64)
                                          : UnRegisterTypeLib(LIBID_OrrimelLib, 1, 0, 0x409, SYS_WIN64);
        return FAILED(script) ? script : library;
    }

private:
    static bool perUser() {
        bool on = false;
        ATL::AtlGetPerUserRegistration(&on);
        return on;
    }

    HRESULT runScript(BOOL doRegister) noexcept {
        wchar_t clsid[40] = {};
        wchar_t libid[40] = {};
        StringFromGUID2(CLSID_Orrimel, clsid, 40);
        StringFromGUID2(LIBID_OrrimelLib, libid, 40);
        const _ATL_REGMAP_ENTRY replacements[] = {{L"CLSID", clsid}, {L"LIBID", libid}, {nullptr, nullptr}};
        return UpdateRegistryFromResource(kRegistryScript, doRegister, replacements);
    }

    // Loaded from this library's own file and registered under that path;
    // the library names no help file, so no help folder is given.
    HRESULT registerTypeLibrary() noexcept {
        HMODULE self = nullptr;
        wchar_t path[4096] = {};
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(this), &self)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        const DWORD length = GetModuleFileNameW(self, path, 4096);
        if (length == 0 || length >= 4096) {
            return HRESULT_FROM_WIN32(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        }
        ITypeLib* library = nullptr;
        HRESULT hr = LoadTypeLib(path, &library);
        if (FAILED(hr)) {
            return hr;
        }
        hr = perUser() ? RegisterTypeLibForUser(library, path, nullptr)
                       : RegisterTypeLib(library, path, nullptr);
        library->Release();
        return hr;
    }

    bool m_initialised = false;
};

COrrimelModule g_module;

// The process-attach part of the DLL entry: the logging context names the
// bridge and this library. It uses the module object's address only, so it
// may run before or after the object is built.
__attribute__((constructor)) void attach() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&g_module), &self);
    ETWLogging::InitLoggingContext(L"Orrimel", nullptr, self, 0);
}

bool isUser(LPCWSTR commandLine) {
    if (commandLine == nullptr) {
        return false;
    }
    constexpr std::wstring_view kUser = L"user";
    const std::wstring_view given(commandLine);
    if (given.size() != kUser.size()) {
        return false;
    }
    for (size_t i = 0; i < kUser.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(given[i])) != static_cast<wint_t>(kUser[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

#define ORRIMEL_EXPORT extern "C" __attribute__((visibility("default")))

ORRIMEL_EXPORT HRESULT DllCanUnloadNow() {
    return g_module.DllCanUnloadNow();
}

ORRIMEL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!g_module.initialised()) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = g_module.GetClassObject(clsid, iid, object);
    if (hr == S_OK && *object == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return hr;
}

ORRIMEL_EXPORT HRESULT DllRegisterServer() {
    return g_module.registerServer();
}

ORRIMEL_EXPORT HRESULT DllUnregisterServer() {
    return g_module.unregisterServer();
}

ORRIMEL_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR commandLine) {
    if (isUser(commandLine)) {
        ATL::AtlSetPerUserRegistration(true);
    }
    if (!install) {
        return DllUnregisterServer();
    }
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) {
        DllUnregisterServer();
    }
    return hr;
}
