#pragma once
// The classes and type libraries the runtime answers itself: activation
// finds the classes before it looks for a registration, in any apartment,
// with no server to load; LoadRegTypeLib finds the libraries before it looks
// for a registration, as those Windows registers itself. The facilities that
// implement them (desktop/, network/) lie above com/ and register them here,
// each with a registrar at namespace scope of its own source, so com/ never
// calls up into them.
#include <memory>
#include <new>

#include "com/TypeLibFormat.h"
#include "win32/Com.h"

namespace Platform::Com {

// The class object of a built-in class (it lives as long as the process and
// ignores its reference count), or null.
IClassFactory* builtInClassFactory(REFCLSID clsid) noexcept;

// The built-in type library `libid` when its version answers a request for
// major.minor (the same major, a minor at least `minor`), else null.
std::shared_ptr<const TypeLib::Library> builtInTypeLibrary(REFGUID libid, WORD major, WORD minor);

// Registers the class `clsid`, whose class object is `factory` (it lives as
// long as the process), while the runtime loads: define one at namespace
// scope. Registration ends before the first lookup, so lookups take no lock.
struct BuiltInClass {
    BuiltInClass(const CLSID& clsid, IClassFactory* factory) noexcept;
};

// Registers the type library `libid` of version major.minor, which `make`
// describes (called on each lookup that answers it), as BuiltInClass does.
struct BuiltInTypeLibrary {
    using Make = std::shared_ptr<const TypeLib::Library> (*)();
    BuiltInTypeLibrary(const GUID& libid, WORD major, WORD minor, Make make) noexcept;
};

// The class object of a built-in class whose objects are `Object`, made
// with one reference on `Interface`. It lives as long as the process and
// ignores its count.
template <class Object, class Interface> class BuiltInFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* made = new (std::nothrow) Object;
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = made->QueryInterface(iid, object);
        static_cast<Interface*>(made)->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

} // namespace Platform::Com
