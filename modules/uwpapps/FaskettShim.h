#pragma once
// The app bridge's view of the app-service shim "FaskettShim.dll": one send
// of a bus message to an app's service. The shim library offers it through
// its C table (abi/FaskettShimFunctions.h), which CreateObject with
// kFaskettShimVersion returns.
#include <cstdint>

#include "abi/FaskettShimFunctions.h"
#include "foundation/ModuleStatus.h"

namespace Brevant {

inline constexpr uint32_t kFaskettShimVersion = 2001000;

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
