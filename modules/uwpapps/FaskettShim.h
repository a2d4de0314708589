#pragma once
// The app bridge's view of the app-service shim "FaskettShim.dll": one send
// of a bus message to an app's service, and the C table through which the
// shim library offers it (CreateObject with kFaskettShimVersion returns it).
#include <cstdint>

#include "foundation/ModuleStatus.h"

namespace Brevant {

inline constexpr uint32_t kFaskettShimVersion = 2001000;

namespace internal {

// The shim library's function table, entry by entry as the library lays it
// out; the handle is opaque. Strings are NUL-terminated wide texts that stay
// the caller's. Every entry returns a MODULE_STATUS.
struct FaskettShimInstance;
extern "C" {
typedef uint32_t (*CreateFaskettShimEntry)(FaskettShimInstance** handle);
typedef uint32_t (*DestroyFaskettShimEntry)(FaskettShimInstance* handle);
typedef uint32_t (*SendFaskettShimMessageEntry)(FaskettShimInstance* handle, const wchar_t* appServiceName,
                                                const wchar_t* packageFamilyName, const wchar_t* messageName,
                                                const wchar_t* publisher, const wchar_t* userData);
}
struct FaskettShimTable {
    CreateFaskettShimEntry CreateFaskettShim;
    DestroyFaskettShimEntry DestroyFaskettShim;
    SendFaskettShimMessageEntry SendFaskettShimMessage;
};
static_assert(sizeof(FaskettShimTable) == 3 * sizeof(void*), "three entries, no padding");

} // namespace internal

class FaskettShim {
public:
    virtual ~FaskettShim() = default;
    // Sends message `messageName` of `publisher` with its user data to the
    // app service of the package: 0, or the shim's failure status
    // (MODULE_STATUS_UWP_APP_NOT_INSTALLED, MODULE_STATUS_APP_SERVICE_UNAVAILABLE,
    // MODULE_STATUS_APP_SERVICE_UNAUTHORIZED, MODULE_STATUS_UNSUCCESSFUL).
    // Blocks until the app answers or the shim's time limit ends; one send at
    // a time.
    virtual uint32_t send(const wchar_t* appServiceName, const wchar_t* packageFamilyName,
                          const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData) = 0;
};

} // namespace Brevant
