// A stand-in of the app-service shim library for the tests of its binding:
// built once per way of answering CreateObject (a table, no table, a create
// entry that fails). It reaches no app; its sends answer as the test
// scripted them.
#include "modules/uwpapps/tests/ShimStandIn.h"

#include <cwchar>

namespace {

int g_instance = 0;

uint32_t standInCreate(Brevant::internal::FaskettShimInstance** handle);
uint32_t standInDestroy(Brevant::internal::FaskettShimInstance* handle);
uint32_t standInSend(Brevant::internal::FaskettShimInstance* handle, const wchar_t* appServiceName,
                     const wchar_t* packageFamilyName, const wchar_t* messageName, const wchar_t* publisher,
                     const wchar_t* userData);

ShimStandIn::State g_state = {{standInCreate, standInDestroy, standInSend}, 0, 0, 0, 0, {}, {}};

uint32_t standInCreate(Brevant::internal::FaskettShimInstance** handle) {
    ++g_state.creates;
#ifdef SHIM_STANDIN_CREATE_FAILS
    (void)handle;
    return MODULE_STATUS_UNSUCCESSFUL;
#else
    *handle = reinterpret_cast<Brevant::internal::FaskettShimInstance*>(&g_instance);
    return MODULE_STATUS_SUCCESS;
#endif
}

uint32_t standInDestroy(Brevant::internal::FaskettShimInstance* handle) {
    if (handle != reinterpret_cast<Brevant::internal::FaskettShimInstance*>(&g_instance)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    ++g_state.destroys;
    return g_state.destroyResult;
}

uint32_t standInSend(Brevant::internal::FaskettShimInstance* handle, const wchar_t* appServiceName,
                     const wchar_t* packageFamilyName, const wchar_t* messageName, const wchar_t* publisher,
                     const wchar_t* userData) {
    if (handle != reinterpret_cast<Brevant::internal::FaskettShimInstance*>(&g_instance)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const wchar_t* texts[5] = {appServiceName, packageFamilyName, messageName, publisher, userData};
    for (int i = 0; i < 5; ++i) {
        std::wcsncpy(g_state.lastSend[i], texts[i], ShimStandIn::kTextSize - 1);
    }
    const uint32_t call = g_state.sends++;
    return call < ShimStandIn::kMaxResults ? g_state.sendResults[call] : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* CreateObject(uint32_t) {
#ifdef SHIM_STANDIN_NO_TABLE
    return nullptr;
#else
    return &g_state;
#endif
}
__attribute__((visibility("default"))) void ReleaseObject() {}
__attribute__((visibility("default"))) uint32_t GetVersionNum() {
    return Brevant::kFaskettShimVersion;
}
__attribute__((visibility("default"))) const char* GetVersionStr() {
    return "2.1.0";
}
}
