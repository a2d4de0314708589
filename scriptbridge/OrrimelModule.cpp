// The script bridge's library Orrimel.dll: its module object, class table
// and exports. The class object is the secure class factory, made once and
// cached by the module; the library's registry script is its resource
// "REGISTRY" 101. Loading the library only sets the logging context (the
// ELF constructor stands in for the DLL entry's process attach): no thread,
// bus connection or COM object exists until a class object is asked for.
#include <cwctype>
#include <string_view>

#include "diagnostics/Logging.h"
#include "foundation/SecureClassFactory.h"
#include "scriptbridge/Orrimel.h"
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Atl.h"
#include "win32/Modules.h"

namespace {

constexpr UINT kRegistryScript = 101;

using Factory = ATL::CComObjectCached<CQvATLSecureClassFactory<CQvSecureClassFactory>>;

constexpr ATL::AtlObjectMapEntry kObjectMap[] = {
    {&CLSID_Orrimel, &ATL::CComCreator<Factory>::CreateInstance,
     &ATL::CComNotAggregatableCreator<COrrimel>::CreateInstance},
};

const _ATL_REGMAP_ENTRY kReplacements[] = {
    {L"CLSID", kOrrimelClsidText},
    {L"LIBID", kOrrimelLibidText},
    {nullptr, nullptr},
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

    HRESULT registerServer() noexcept {
        return UpdateRegistryFromResource(kRegistryScript, TRUE, kReplacements);
    }
    HRESULT unregisterServer() noexcept {
        return UpdateRegistryFromResource(kRegistryScript, FALSE, kReplacements);
    }

private:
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
