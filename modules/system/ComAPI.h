#pragma once
// How the network classes enter the calling thread's COM apartment and make
// the network list manager. The defaults are CComInitializer's entry and
// CoCreateInstance; tests put in the answers no real thread or runtime gives
// on demand (a repeat entry, a refused creation).
#include "diagnostics/CComInitializer.h"
#include "win32/Com.h"

namespace Vek {

class ComAPI {
public:
    virtual ~ComAPI() = default;

    // Enters the apartment through `holder`, which then leaves only what it
    // entered. Returns the entry's result.
    virtual HRESULT initialize(Brevant::Analytics::internal::CComInitializer& holder, DWORD apartment);
    virtual HRESULT createInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
};

} // namespace Vek
