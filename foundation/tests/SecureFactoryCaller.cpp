// Test plug-in that calls a secure class factory from its own code: the
// factory judges this library's file. Built and signed like every plug-in;
// a test strips a copy to make an unsigned caller of the same code.
#include "foundation/CodeTrust.h"

namespace {

// The code after the call keeps it from being a tail call, which would make
// the factory judge this library's caller instead.
template <class Factory> HRESULT callFrom(Factory* factory, const IID* iid, void** object) {
    const HRESULT hr = factory->CreateInstance(*iid, object);
    asm volatile("" ::: "memory");
    return hr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT
SecureFactoryCallFirst(IQvClassFactory* factory, const IID* iid, void** object) {
    return callFrom(factory, iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT
SecureFactoryCallSecond(IQvClassFactory_PreComponentization* factory, const IID* iid, void** object) {
    return callFrom(factory, iid, object);
}
