#pragma once
// The binary face of the app-service shim "FaskettShim.dll" as the app bridge
// sees it: the four exported entry points, the three-entry function table
// that CreateObject returns and the opaque handle its entries create, take
// and free. The shim and the bridge are built separately, so the layout and
// the argument lists are a contract: entries never move. Strings are
// NUL-terminated wchar_t texts that belong to the caller for the call. Every
// entry returns a MODULE_STATUS.
#include <cstddef>
#include <cstdint>

#include "foundation/ModuleStatus.h"

// One shim instance; only the shim knows what stands behind a handle.
struct FaskettShimHandle;

extern "C" {

// Makes an instance and stores its handle in *handle: 0, or
// MODULE_STATUS_UNSUCCESSFUL (also for a null out pointer).
typedef uint32_t (*CreateFaskettShimFunction)(FaskettShimHandle** handle);
// Frees an instance, closing its connection when one is open: 0 (also for a
// null handle), or MODULE_STATUS_UNSUCCESSFUL for a handle the shim did not
// hand out or has freed already.
typedef uint32_t (*DestroyFaskettShimFunction)(FaskettShimHandle* handle);
// Sends one trigger message to app service `appServiceName` of package
// `packageFamilyName` and waits for the app's answer: 0,
// MODULE_STATUS_UWP_APP_NOT_INSTALLED, MODULE_STATUS_APP_SERVICE_UNAVAILABLE,
// MODULE_STATUS_APP_SERVICE_UNAUTHORIZED, MODULE_STATUS_UNSUCCESSFUL, or
// MODULE_STATUS_INVALID_PARAMETER for a handle that is not live or a null
// text. Runs on a thread that called RoInitialize; blocks within the
// connection's time limits.
typedef uint32_t (*SendFaskettShimMessageFunction)(FaskettShimHandle* handle, const wchar_t* appServiceName,
                                                   const wchar_t* packageFamilyName,
                                                   const wchar_t* messageName, const wchar_t* publisher,
                                                   const wchar_t* userData);

// The shim's exports, bound by name.
struct FaskettShimFunctions;
// Returns the shim's static table whatever the version; never freed.
typedef const FaskettShimFunctions* (*FaskettShimCreateObjectFunction)(uint32_t version);
// Does nothing.
typedef void (*FaskettShimReleaseObjectFunction)(const FaskettShimFunctions* table);
// 2001000.
typedef uint32_t (*FaskettShimGetVersionNumFunction)();
// A static narrow text, "2.1.0".
typedef const char* (*FaskettShimGetVersionStrFunction)();

} // extern "C"

struct FaskettShimFunctions {
    CreateFaskettShimFunction CreateFaskettShim;
    DestroyFaskettShimFunction DestroyFaskettShim;
    SendFaskettShimMessageFunction SendFaskettShimMessage;
};

static_assert(sizeof(FaskettShimFunctions) == 3 * sizeof(void*), "three function pointers, no padding");
static_assert(offsetof(FaskettShimFunctions, CreateFaskettShim) == 0 * sizeof(void*));
static_assert(offsetof(FaskettShimFunctions, DestroyFaskettShim) == 1 * sizeof(void*));
static_assert(offsetof(FaskettShimFunctions, SendFaskettShimMessage) == 2 * sizeof(void*));
