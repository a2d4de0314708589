#pragma once
// The seam of the app runtime's per-thread calls: the worker opens its
// thread's connection to the session bus with roInitialize and closes it with
// roUninitialize. No state; called on the worker's thread.
#include <cstdint>

#include "win32/WinTypes.h"

namespace Brevant {

class RuntimeFunctions {
public:
    virtual ~RuntimeFunctions() = default;
    // RoInitialize: S_OK, S_FALSE when the thread is initialized already, or
    // a failure (no session bus).
    virtual HRESULT roInitialize(uint32_t apartmentType);
    virtual void roUninitialize();
};

} // namespace Brevant
