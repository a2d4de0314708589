/*
 * Forwards the worker thread's runtime calls to RoInitialize and RoUninitialize, casting the
 * apartment type to RO_INIT_TYPE.
 */
#include "modules/uwpapps/RuntimeFunctions.h"

#include "win32/AppService.h"

namespace Brevant {

HRESULT RuntimeFunctions::roInitialize(uint32_t apartmentType) {
    return RoInitialize(static_cast<RO_INIT_TYPE>(apartmentType));
}

void RuntimeFunctions::roUninitialize() {
    RoUninitialize();
}

} // namespace Brevant
