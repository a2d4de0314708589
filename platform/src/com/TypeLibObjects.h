#pragma once
// The COM objects over a parsed type library: ITypeLib, and ITypeInfo for
// each of its types (TypeLibObjects.cpp). Immutable, counted atomically:
// free-threaded.
#include <memory>

#include "com/TypeLibFormat.h"
#include "win32/OleAuto.h"

namespace Platform::TypeLib {

// A new ITypeLib over `library` with one reference for the caller.
HRESULT makeTypeLib(std::shared_ptr<const Library> library, ITypeLib** out) noexcept;

// Calls member `function` of interface `iface` on `instance` with `params`
// (ITypeInfo::Invoke once the member is found; TypeLibInvoke.cpp).
HRESULT invokeFunction(const Interface& iface, size_t function, void* instance, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       UINT* argumentError) noexcept;

} // namespace Platform::TypeLib
