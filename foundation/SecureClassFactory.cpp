// The caller check of the secure class factory. Each interface part's
// CreateInstance is its own vtable entry and takes its own return address,
// which lies in the code that called it: the check judges that code's module.
// A caller that reached CreateInstance by a tail call is judged by the code
// it would have returned to, the next caller up; that code called through
// it. The address looked up is one byte before the return address, inside
// the call instruction, so a call that ends its function is still placed in
// that function's module.
#include "foundation/SecureClassFactory.h"

namespace Halvard::internal {

__attribute__((noinline)) HRESULT STDMETHODCALLTYPE SecureFactoryFirstPart::CreateInstance(REFIID iid,
                                                                                           void** object) {
    return static_cast<CQvSecureClassFactory*>(this)->createChecked(__builtin_return_address(0), iid, object);
}

__attribute__((noinline)) HRESULT STDMETHODCALLTYPE SecureFactorySecondPart::CreateInstance(REFIID iid,
                                                                                            void** object) {
    return static_cast<CQvSecureClassFactory*>(this)->createChecked(__builtin_return_address(0), iid, object);
}

} // namespace Halvard::internal

HRESULT CQvSecureClassFactory::createChecked(const void* returnAddress, REFIID iid, void** object) {
    const void* callSite = static_cast<const char*>(returnAddress) - 1;
    if (returnAddress == nullptr || VerifyModuleTrust(callSite) != ERROR_SUCCESS) {
        return E_ACCESSDENIED;
    }
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    return createInstanceUnchecked(iid, object);
}
