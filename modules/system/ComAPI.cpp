/*
 * Forwards apartment entry to the given CComInitializer and instance creation to CoCreateInstance,
 * passing each result straight back unchanged.
 */
#include "modules/system/ComAPI.h"

namespace Vek {

HRESULT ComAPI::initialize(Brevant::Analytics::internal::CComInitializer& holder, DWORD apartment) {
    return holder.Initialize(apartment);
}

HRESULT ComAPI::createInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    return CoCreateInstance(clsid, outer, context, iid, object);
}

} // namespace Vek
