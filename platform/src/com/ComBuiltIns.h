#pragma once
// The classes the runtime answers itself: activation finds them before it
// looks for a registration, in any apartment, with no server to load.
#include "win32/Com.h"

namespace Platform::Com {

// The class object of a built-in class (it lives as long as the process and
// ignores its reference count), or null.
IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept;

} // namespace Platform::Com

namespace Platform::Network {

// The class object of CLSID_NetworkListManager.
IClassFactory* managerFactory() noexcept;

} // namespace Platform::Network
