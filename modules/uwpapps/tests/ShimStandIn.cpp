// A stand-in of the app-service shim library for the tests of its binding:
// built once per way of answering CreateObject (a table, no table, a create
// entry that fails). It reaches no app; its sends answer as the test
// scripted them.
#include "modules/uwpapps/tests/ShimStandIn.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "win32/Strings.h"

namespace {

int g_instance = 0;

uint32_t standInCreate(FaskettShimHandle** handle);
uint32_t standInDestroy(FaskettShimHandle* handle);
uint32_t standInSend(FaskettShimHandle* handle, const wchar_t* appServiceName,
                     const wchar_t* packageFamilyName, const wchar_t* messageName, const wchar_t* publisher,
                     const wchar_t* userData);

ShimStandIn::State g_state = {{standInCreate, standInDestroy, standInSend}, 0, 0, 0, 0, {}, {}};

uint32_t standInCreate(FaskettShimHandle** handle) {
    ++g_state.creates;
#ifdef SHIM_STANDIN_CREATE_FAILS
    (void)handle;
    return MODULE_STATUS_UNSUCCESSFUL;
#else
    *handle = reinterpret_cast<FaskettShimHandle*>(&g_instance);
    return MODULE_STATUS_SUCCESS;
#endif
}

uint32_t standInDestroy(FaskettShimHandle* handle) {
    if (handle != reinterpret_cast<FaskettShimHandle*>(&g_instance)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    ++g_state.destroys;
    return g_state.destroyResult;
}

uint32_t standInSend(FaskettShimHandle* handle, const wchar_t* appServiceName,
                     const wchar_t* packageFamilyName, const wchar_t* messageName, const wchar_t* publisher,
                     const wchar_t* userData) {
    if (handle != reinterpret_cast<FaskettShimHandle*>(&g_instance)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const wchar_t* texts[5] = {appServiceName, packageFamilyName, messageName, publisher, userData};
    for (int i = 0; i < 5; ++i) {
        std::wcsncpy(g_state.lastSend[i], texts[i], ShimStandIn::kTextSize - 1);
    }
#ifdef SHIM_STANDIN_JOURNAL
    ++g_state.sends;
    // In a host of its own: each send is a line of the root's journal, and
    // the answer for a package is the number in its answer file (0 without).
    const std::string root = std::getenv("TESSARIL_ROOT") != nullptr ? std::getenv("TESSARIL_ROOT") : "/tmp";
    if (std::FILE* journal = std::fopen((root + "/faskett-shim.journal").c_str(), "a")) {
        std::string line;
        for (const wchar_t* text : texts) {
            line += (line.empty() ? "" : " ") + Platform::toUtf8(text);
        }
        std::fprintf(journal, "%s\n", line.c_str());
        std::fclose(journal);
    }
    unsigned long answer = 0;
    if (std::FILE* file = std::fopen(
            (root + "/faskett-shim." + Platform::toUtf8(packageFamilyName) + ".answer").c_str(), "r")) {
        if (std::fscanf(file, "%lu", &answer) != 1) {
            answer = 0;
        }
        std::fclose(file);
    }
    return static_cast<uint32_t>(answer);
#else
    const uint32_t call = g_state.sends++;
    return call < ShimStandIn::kMaxResults ? g_state.sendResults[call] : 0;
#endif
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
