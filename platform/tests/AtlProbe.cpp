// A library with an ATL module of its own, a static as a COM server's is,
// which adds an "APPID" replacement, and a registry script (AtlScript.rgs).
// The ATL tests load it with dlopen.
#include "win32/Atl.h"

namespace {

class ProbeModule : public ATL::CAtlDllModule {
public:
    ProbeModule() { AddCommonReplacement(L"APPID", L"{3E5A9C17-0B2D-4F68-8A41-D7C90E6B2F35}"); }
};

ProbeModule g_module;

} // namespace

// Runs the library's script to register or unregister, %EXTRA% given by the
// caller.
extern "C" __attribute__((visibility("default"))) HRESULT AtlProbeUpdateRegistry(BOOL doRegister) {
    const _ATL_REGMAP_ENTRY extra[] = {{L"EXTRA", L"given"}, {nullptr, nullptr}};
    return g_module.UpdateRegistryFromResource(101, doRegister, extra);
}
