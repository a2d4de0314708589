#pragma once
// IDispatch of the bridge's dual interfaces, served from the type
// information of the registered type library (LIBID_OrrimelLib 1.0), so
// that dispatch fails while the library is not registered.
#include "scriptbridge/OrrimelInterfaces.h"
#include "win32/Com.h"

#ifndef TYPE_E_LIBNOTREGISTERED
#define TYPE_E_LIBNOTREGISTERED (static_cast<HRESULT>(0x8002801Du))
#endif

template <class T, const IID* piid> class OrrimelDispatch : public T {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (index != 0) {
            return DISP_E_BADINDEX;
        }
        if (info == nullptr) {
            return E_POINTER;
        }
        *info = nullptr;
        return TYPE_E_LIBNOTREGISTERED;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return TYPE_E_LIBNOTREGISTERED;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return TYPE_E_LIBNOTREGISTERED;
    }
};
