#pragma once
// The secure class factory of the platform's in-process COM classes: it
// creates an instance only for code that lies in a module file passing the
// code-trust check (VerifyModuleTrust), judging the immediate caller of
// CreateInstance on every call. It answers only the two factory interfaces
// of the system's own, never IClassFactory, so a standard CoCreateInstance
// cannot make the class.
//
// The check keeps code of untrusted modules from being handed objects
// through the class object; it is no boundary inside the process, whose
// code can reach the creator by other ways.
//
// Threads: CreateInstance from any thread at once; it keeps no state.
#include "foundation/CodeTrust.h"
#include "win32/Atl.h"
#include "win32/Com.h"

class CQvSecureClassFactory;

namespace Halvard::internal {

// Each interface part's CreateInstance takes the return address of its own
// call, so the module judged is the caller's whichever part it called
// (a part that forwarded through a call of its own would judge this code).
struct SecureFactoryFirstPart : public IQvClassFactory {
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) final;
};
struct SecureFactorySecondPart : public IQvClassFactory_PreComponentization {
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) final;
};

} // namespace Halvard::internal

// Both interfaces and the caller check. After the IUnknown slots and
// CreateInstance, the first interface part has the unchecked creation and
// the destructor.
class CQvSecureClassFactory : public Halvard::internal::SecureFactoryFirstPart,
                              public Halvard::internal::SecureFactorySecondPart {
public:
    // Creates with no outer object once the check passed; the out pointer is
    // set to null before.
    virtual HRESULT createInstanceUnchecked(REFIID iid, void** object) = 0;
    virtual ~CQvSecureClassFactory() = default;

    // The caller at `returnAddress` must lie in a trusted module:
    // E_ACCESSDENIED otherwise (the out pointer untouched); then E_POINTER
    // for a null out pointer; else the creation's result. Logs nothing.
    HRESULT createChecked(const void* returnAddress, REFIID iid, void** object);
};

// The class factory an object map names as the class-object creator of a
// class (the creator of its instances comes through SetVoid). Atomic count;
// used as a CComObjectCached, so a factory held outside keeps its library.
template <class Base = CQvSecureClassFactory>
class CQvATLSecureClassFactory : public Base, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CQvATLSecureClassFactory)
    COM_INTERFACE_ENTRY_IID(IID_IQvClassFactory, IQvClassFactory)
    COM_INTERFACE_ENTRY_IID(IID_IQvClassFactory_PreComponentization, IQvClassFactory_PreComponentization)
    END_COM_MAP()

    void SetVoid(void* creator) noexcept { m_creator = reinterpret_cast<ATL::AtlCreatorFunction>(creator); }

    HRESULT createInstanceUnchecked(REFIID iid, void** object) override {
        return m_creator != nullptr ? m_creator(nullptr, iid, object) : E_UNEXPECTED;
    }

private:
    ATL::AtlCreatorFunction m_creator = nullptr;
};
