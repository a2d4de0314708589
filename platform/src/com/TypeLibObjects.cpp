/*
 * Serves a parsed Library through COM. TypeLibObject answers ITypeLib queries over a shared,
 * read-only Library, and each GetTypeInfo call creates a new TypeInfoObject for one type index.
 * Each TypeInfoObject takes a reference on its TypeLibObject and keeps a raw pointer to that
 * object's Library, so the library data outlives every type info handed out. Attribute and
 * description blocks come from calloc and are freed by the matching Release methods, while BSTRs
 * belong to the caller. Invoke finds a member by DISPID and invoke kind and hands the call to
 * invokeFunction.
 */
#include "com/TypeLibObjects.h"

// The type library's objects. A library lists its interfaces first, then
// its coclasses; a type's index is its HREFTYPE. An interface's type
// information is that of a dual interface (TKIND_DISPATCH, TYPEFLAG_FDUAL)
// whose members (cFuncs counts its own, not IDispatch's) are vtable slots
// after IDispatch's seven; a coclass's has one implemented interface, its
// default one.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "win32/Atl.h"

namespace Platform::TypeLib {

namespace {

// Vtable slots ahead of an interface's own functions: function k sits in slot 7 + k, so with
// 8-byte pointers its oVft is (7 + k) * 8, which is 56 for the first function.
constexpr UINT kDispatchSlots = 7;

// A null out means the caller did not ask for this string, so it succeeds with nothing allocated.
// The length is passed explicitly, so embedded nulls are kept. E_OUTOFMEMORY is returned only when
// SysAllocStringLen returns null.
HRESULT bstrOut(BSTR* out, const std::wstring& text) {
    if (out == nullptr) {
        return S_OK;
    }
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Writes the requested documentation; on failure nothing is left allocated.
HRESULT documentation(const std::wstring& name, const std::wstring& help, BSTR* nameOut, BSTR* docOut,
                      DWORD* helpContext, BSTR* helpFile) {
    BSTR madeName = nullptr;
    BSTR madeDoc = nullptr;
    // Each BSTR is first built into a local. If the second allocation fails, the first is freed
    // and the caller's out parameters stay untouched. SysFreeString on a local that is still null
    // does nothing.
    if (FAILED(bstrOut(nameOut != nullptr ? &madeName : nullptr, name)) ||
        FAILED(bstrOut(docOut != nullptr ? &madeDoc : nullptr, help))) {
        SysFreeString(madeName);
        SysFreeString(madeDoc);
        return E_OUTOFMEMORY;
    }
    if (nameOut != nullptr) {
        *nameOut = madeName;
    }
    if (docOut != nullptr) {
        *docOut = madeDoc;
    }
    // No help context or help file is stored, so these always come back as 0 and null.
    if (helpContext != nullptr) {
        *helpContext = 0;
    }
    if (helpFile != nullptr) {
        *helpFile = nullptr;
    }
    return S_OK;
}

// Runs body and turns any escaping exception into an HRESULT, so no exception crosses the COM
// method boundary: bad_alloc becomes E_OUTOFMEMORY and anything else becomes E_UNEXPECTED.
template <class F> HRESULT guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Declared ahead because TypeInfoObject keeps a pointer to its owner. The members that call into
// the owner (init, FinalRelease, GetRefTypeInfo, GetContainingTypeLib) are defined after
// TypeLibObject.
class TypeLibObject;

// The ITypeInfo for one type, chosen by m_index: an index below the interface count selects an
// interface, and any other index selects a coclass. Nothing in it changes after init; only its
// reference count, kept atomically by the multi-threaded model, is mutable.
class TypeInfoObject : public ITypeInfo, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(TypeInfoObject)
    COM_INTERFACE_ENTRY_IID(IID_ITypeInfo, ITypeInfo)
    END_COM_MAP()

    // Called once, before the object is handed out: it takes a reference on
    // `owner`, whose library holds type `index`.
    void init(TypeLibObject* owner, UINT index) noexcept;
    void FinalRelease() noexcept;

    // Fields left unset stay zero from calloc, such as cVars, and for a coclass also cFuncs and
    // cbSizeVft. cImplTypes is 1 for either kind. For an interface with 3 functions and 8-byte
    // pointers, cbSizeVft is (7 + 3) * 8 = 80.
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attributes) override {
        if (attributes == nullptr) {
            return E_INVALIDARG;
        }
        *attributes = nullptr;
        auto* made = static_cast<TYPEATTR*>(std::calloc(1, sizeof(TYPEATTR)));
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        made->lcid = m_library->lcid;
        made->memidConstructor = MEMBERID_NIL;
        made->memidDestructor = MEMBERID_NIL;
        made->wMajorVerNum = m_library->major;
        made->wMinorVerNum = m_library->minor;
        made->cImplTypes = 1;
        made->cbAlignment = sizeof(void*);
        // interface() is non-null exactly for the indexes below interfaces.size(); any other index
        // is a coclass, read through coclass().
        if (const Interface* i = interface()) {
            made->guid = i->iid;
            made->typekind = TKIND_DISPATCH;
            made->cFuncs = static_cast<WORD>(i->functions.size());
            made->cbSizeVft = static_cast<WORD>((kDispatchSlots + i->functions.size()) * sizeof(void*));
            made->wTypeFlags = i->typeFlags;
        } else {
            const CoClass& c = coclass();
            made->guid = c.clsid;
            made->typekind = TKIND_COCLASS;
            made->wTypeFlags = c.typeFlags;
        }
        *attributes = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** description) override {
        if (description == nullptr) {
            return E_INVALIDARG;
        }
        *description = nullptr;
        const Interface* i = interface();
        // index counts only the interface's own functions from 0, which also makes it the slot
        // offset past IDispatch. Coclasses have no functions, so every index fails for them.
        if (i == nullptr || index >= i->functions.size()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        const Function& f = i->functions[index];
        const size_t count = f.params.size();
        // One block, freed by ReleaseFuncDesc: the description, the
        // parameters, the types they point to.
        const size_t bytes = sizeof(FUNCDESC) + count * (sizeof(ELEMDESC) + sizeof(TYPEDESC));
        // calloc zeroes the block, so every field not set below, such as cParamsOpt and
        // wFuncFlags, reads as 0.
        auto* block = static_cast<unsigned char*>(std::calloc(1, bytes));
        if (block == nullptr) {
            return E_OUTOFMEMORY;
        }
        auto* made = reinterpret_cast<FUNCDESC*>(block);
        auto* params = reinterpret_cast<ELEMDESC*>(block + sizeof(FUNCDESC));
        auto* pointed = reinterpret_cast<TYPEDESC*>(block + sizeof(FUNCDESC) + count * sizeof(ELEMDESC));
        made->memid = f.dispid;
        // With no parameters the array pointer is null rather than pointing just past the
        // FUNCDESC.
        made->lprgelemdescParam = count > 0 ? params : nullptr;
        made->funckind = FUNC_PUREVIRTUAL;
        made->invkind = static_cast<INVOKEKIND>(f.invokeKind);
        made->callconv = CC_STDCALL;
        made->cParams = static_cast<SHORT>(count);
        // Byte offset of the slot: index 2 with 8-byte pointers gives (7 + 2) * 8 = 72.
        made->oVft = static_cast<SHORT>((kDispatchSlots + index) * sizeof(void*));
        made->elemdescFunc.tdesc.vt = f.result;
        for (size_t p = 0; p < count; ++p) {
            const Param& param = f.params[p];
            const auto base = static_cast<VARTYPE>(param.type & ~VT_BYREF);
            // A by-reference type becomes VT_PTR to a TYPEDESC of the base type, stored in this
            // parameter's own entry of pointed. For example, VT_BYREF | VT_I4 becomes VT_PTR
            // pointing at VT_I4.
            if ((param.type & VT_BYREF) != 0) {
                pointed[p].vt = base;
                params[p].tdesc.vt = VT_PTR;
                params[p].tdesc.lptdesc = &pointed[p];
            } else {
                params[p].tdesc.vt = base;
            }
            params[p].paramdesc.wParamFlags = param.flags;
        }
        *description = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }

    // names[0] gets the function's name, followed by its parameters' names in order, cut to
    // maxNames. A function with two parameters and maxNames 2 yields the function name and the
    // first parameter's name. On an allocation failure, every name written so far is freed and
    // nulled, and *count stays 0.
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID member, BSTR* names, UINT maxNames, UINT* count) override {
        if (names == nullptr || count == nullptr) {
            return E_INVALIDARG;
        }
        *count = 0;
        const Function* f = functionOf(member);
        if (f == nullptr) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        return guarded([&] {
            std::vector<const std::wstring*> all{&f->name};
            for (const Param& p : f->params) {
                all.push_back(&p.name);
            }
            const UINT n = std::min<UINT>(maxNames, static_cast<UINT>(all.size()));
            for (UINT k = 0; k < n; ++k) {
                names[k] = SysAllocStringLen(all[k]->data(), static_cast<UINT>(all[k]->size()));
                if (names[k] == nullptr) {
                    for (UINT j = 0; j < k; ++j) {
                        SysFreeString(names[j]);
                        names[j] = nullptr;
                    }
                    return E_OUTOFMEMORY;
                }
            }
            *count = n;
            return S_OK;
        });
    }

    // A coclass implements its default interface; a dual interface is its
    // own vtable interface (index -1). Its base IDispatch is not described.
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* reference) override {
        if (reference == nullptr) {
            return E_INVALIDARG;
        }
        // For a coclass, the reference is its default interface's HREFTYPE, which is that
        // interface's index here, so GetRefTypeInfo can pass it straight to GetTypeInfo.
        if (interface() == nullptr && index == 0) {
            *reference = coclass().defaultInterface;
            return S_OK;
        }
        // On an interface, -1 returns its own index, so the same type info also stands for the
        // vtable side.
        if (interface() != nullptr && index == static_cast<UINT>(-1)) {
            *reference = m_index;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
        if (flags == nullptr) {
            return E_INVALIDARG;
        }
        // Only a coclass has an implemented-type entry, index 0, and it is flagged as the default;
        // interfaces report none.
        if (interface() != nullptr || index != 0) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        *flags = IMPLTYPEFLAG_FDEFAULT;
        return S_OK;
    }

    // names[0] is matched with sameName against the interface's functions and takes the first
    // match's DISPID. names[1..] are matched against that function's parameters and get their
    // positions, starting at 0. Every id starts as MEMBERID_NIL, so an unmatched name keeps it
    // while the others are still filled in, and the call then returns DISP_E_UNKNOWNNAME. For
    // example, {"Move", "y"} on Move(x, y) gives {Move's DISPID, 1}.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (names == nullptr || ids == nullptr || count == 0) {
            return E_INVALIDARG;
        }
        return guarded([&] {
            for (UINT k = 0; k < count; ++k) {
                ids[k] = MEMBERID_NIL;
            }
            const Interface* i = interface();
            const Function* found = nullptr;
            if (i != nullptr && names[0] != nullptr) {
                const std::wstring wanted(names[0]);
                for (const Function& f : i->functions) {
                    if (sameName(f.name, wanted)) {
                        found = &f;
                        break;
                    }
                }
            }
            // An unknown or null member name, or a coclass, leaves every id as MEMBERID_NIL.
            if (found == nullptr) {
                return DISP_E_UNKNOWNNAME;
            }
            ids[0] = found->dispid;
            HRESULT hr = S_OK;
            for (UINT k = 1; k < count; ++k) {
                bool known = false;
                if (names[k] != nullptr) {
                    const std::wstring wanted(names[k]);
                    for (size_t p = 0; p < found->params.size() && !known; ++p) {
                        if (sameName(found->params[p].name, wanted)) {
                            ids[k] = static_cast<MEMBERID>(p);
                            known = true;
                        }
                    }
                }
                if (!known) {
                    hr = DISP_E_UNKNOWNNAME;
                }
            }
            return hr;
        });
    }

    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        const Interface* i = interface();
        if (instance == nullptr || params == nullptr) {
            return E_INVALIDARG;
        }
        // A coclass type info has no members, so nothing can be invoked through it.
        if (i == nullptr) {
            return DISP_E_MEMBERNOTFOUND;
        }
        // The kinds the flags allow, a method first (DISPATCH_METHOD |
        // DISPATCH_PROPERTYGET is how a script reads "obj.name").
        static constexpr std::pair<WORD, uint16_t> kKinds[] = {
            {DISPATCH_METHOD, INVOKE_FUNC},
            {DISPATCH_PROPERTYGET, INVOKE_PROPERTYGET},
            {DISPATCH_PROPERTYPUT, INVOKE_PROPERTYPUT},
            {DISPATCH_PROPERTYPUTREF, INVOKE_PROPERTYPUTREF},
        };
        // Kinds are tried in table order, and only those whose flag is set. With METHOD |
        // PROPERTYGET, a method with this DISPID is chosen before a property getter.
        // invokeFunction receives only the single flag that matched, not the caller's combined
        // flags.
        for (const auto& [flag, kind] : kKinds) {
            if ((flags & flag) == 0) {
                continue;
            }
            for (size_t f = 0; f < i->functions.size(); ++f) {
                if (i->functions[f].dispid == member && i->functions[f].invokeKind == kind) {
                    return invokeFunction(*i, f, instance, flag, params, result, exception, argumentError);
                }
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString,
                                               DWORD* helpContext, BSTR* helpFile) override {
        return guarded([&] {
            // MEMBERID_NIL documents the type itself. Any other id documents the first function
            // with that DISPID, and a coclass has none.
            if (member == MEMBERID_NIL) {
                const Interface* i = interface();
                return i != nullptr ? documentation(i->name, i->help, name, docString, helpContext, helpFile)
                                    : documentation(coclass().name, coclass().help, name, docString,
                                                    helpContext, helpFile);
            }
            const Function* f = functionOf(member);
            if (f == nullptr) {
                return TYPE_E_ELEMENTNOTFOUND;
            }
            return documentation(f->name, f->help, name, docString, helpContext, helpFile);
        });
    }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
    // Clears *object so a caller that reads it after the failure sees null.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID* object) override {
        if (object != nullptr) {
            *object = nullptr;
        }
        return E_NOTIMPL;
    }
    // Reports success with a null BSTR, meaning there is no marshalling opcode string.
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* mops) override {
        if (mops != nullptr) {
            *mops = nullptr;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** library, UINT* index) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attributes) override { std::free(attributes); }
    // A FUNCDESC was allocated as one block, so this single free also covers its parameters and
    // their TYPEDESCs.
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* description) override { std::free(description); }
    // GetVarDesc never hands out a VARDESC, so there is nothing to free.
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}

private:
    // Returns null for a coclass index, and callers use that null to choose between the interface
    // and coclass branches.
    const Interface* interface() const noexcept {
        return m_index < m_library->interfaces.size() ? &m_library->interfaces[m_index] : nullptr;
    }
    // Precondition: interface() is null. The coclass slot is m_index minus the interface count, so
    // index 5 with 3 interfaces is coclasses[2].
    const CoClass& coclass() const noexcept {
        return m_library->coclasses[m_index - m_library->interfaces.size()];
    }
    // The first member with this DISPID (a property's get and put share
    // its name and documentation).
    const Function* functionOf(MEMBERID member) const noexcept {
        if (const Interface* i = interface()) {
            for (const Function& f : i->functions) {
                if (f.dispid == member) {
                    return &f;
                }
            }
        }
        return nullptr;
    }

    TypeLibObject* m_owner = nullptr;   // one reference
    const Library* m_library = nullptr; // the owner's
    // This type's HREFTYPE, set once by init.
    UINT m_index = 0;
};

// The ITypeLib over a shared, read-only Library. Type indexes run over the interfaces first and
// then the coclasses, and typeCount is their sum. Nothing is cached: every GetTypeInfo call builds
// a new TypeInfoObject.
class TypeLibObject : public ITypeLib, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(TypeLibObject)
    COM_INTERFACE_ENTRY_IID(IID_ITypeLib, ITypeLib)
    END_COM_MAP()

    // Called once, before the object is handed out.
    void init(std::shared_ptr<const Library> library) noexcept { m_library = std::move(library); }
    // TypeInfoObject keeps this as a raw pointer. It stays valid because each type info holds a
    // reference on this object, which owns the shared_ptr.
    const Library& library() const noexcept { return *m_library; }

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return typeCount(); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (info == nullptr) {
            return E_INVALIDARG;
        }
        *info = nullptr;
        if (index >= typeCount()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        ATL::CComObject<TypeInfoObject>* made = nullptr;
        if (const HRESULT hr = ATL::CComObject<TypeInfoObject>::CreateInstance(&made); FAILED(hr)) {
            return hr;
        }
        // init must run before the object escapes, because every member reads m_library and
        // m_index.
        made->init(this, index);
        // CreateInstance yields an object with a zero count, so this AddRef is the caller's one
        // reference.
        made->AddRef();
        *info = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (kind == nullptr) {
            return E_INVALIDARG;
        }
        if (index >= typeCount()) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        *kind = index < m_library->interfaces.size() ? TKIND_DISPATCH : TKIND_COCLASS;
        return S_OK;
    }
    // Searches IIDs first, then CLSIDs, so when GUIDs are duplicated the lowest index wins.
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (info == nullptr) {
            return E_INVALIDARG;
        }
        *info = nullptr;
        const size_t interfaces = m_library->interfaces.size();
        for (size_t k = 0; k < typeCount(); ++k) {
            const GUID& g =
                k < interfaces ? m_library->interfaces[k].iid : m_library->coclasses[k - interfaces].clsid;
            if (g == guid) {
                return GetTypeInfo(static_cast<UINT>(k), info);
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attributes) override {
        if (attributes == nullptr) {
            return E_INVALIDARG;
        }
        auto* made = static_cast<TLIBATTR*>(std::calloc(1, sizeof(TLIBATTR)));
        if (made == nullptr) {
            *attributes = nullptr;
            return E_OUTOFMEMORY;
        }
        made->guid = m_library->libid;
        made->lcid = m_library->lcid;
        // syskind is always SYS_WIN64, matching the win64 key that registration writes and that
        // unregistration requires.
        made->syskind = SYS_WIN64;
        made->wMajorVerNum = m_library->major;
        made->wMinorVerNum = m_library->minor;
        made->wLibFlags = m_library->flags;
        *attributes = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext,
                                               BSTR* helpFile) override {
        return guarded([&] {
            // -1 documents the library itself, and 0 up to typeCount() - 1 documents a type in
            // HREFTYPE order. Any other negative index, or one past the end, is
            // TYPE_E_ELEMENTNOTFOUND.
            if (index == -1) {
                return documentation(m_library->name, m_library->help, name, docString, helpContext,
                                     helpFile);
            }
            if (index < 0 || static_cast<UINT>(index) >= typeCount()) {
                return TYPE_E_ELEMENTNOTFOUND;
            }
            const size_t k = static_cast<size_t>(index);
            const size_t interfaces = m_library->interfaces.size();
            if (k < interfaces) {
                const Interface& i = m_library->interfaces[k];
                return documentation(i.name, i.help, name, docString, helpContext, helpFile);
            }
            const CoClass& c = m_library->coclasses[k - interfaces];
            return documentation(c.name, c.help, name, docString, helpContext, helpFile);
        });
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attributes) override { std::free(attributes); }

private:
    UINT typeCount() const noexcept {
        return static_cast<UINT>(m_library->interfaces.size() + m_library->coclasses.size());
    }

    std::shared_ptr<const Library> m_library;
};

// The AddRef keeps the owner, and with it the Library that m_library points into, alive until
// FinalRelease.
void TypeInfoObject::init(TypeLibObject* owner, UINT index) noexcept {
    m_owner = owner;
    m_library = &owner->library();
    m_index = index;
    m_owner->AddRef();
}

// Runs when the last reference goes. m_owner is null only if init never ran.
void TypeInfoObject::FinalRelease() noexcept {
    if (m_owner != nullptr) {
        m_owner->Release();
    }
}

// An HREFTYPE here is a type index, so it goes straight to GetTypeInfo, which rejects out-of-range
// values.
HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) {
    return m_owner->GetTypeInfo(reference, info);
}

// Hands out a new reference on the owner. index, when requested, is this type's own index.
HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** library, UINT* index) {
    if (library == nullptr) {
        return E_INVALIDARG;
    }
    m_owner->AddRef();
    *library = m_owner;
    if (index != nullptr) {
        *index = m_index;
    }
    return S_OK;
}

} // namespace

// Wraps a parsed Library and gives the caller one reference. out must be non-null, because it is
// written without a check.
HRESULT makeTypeLib(std::shared_ptr<const Library> library, ITypeLib** out) noexcept {
    ATL::CComObject<TypeLibObject>* made = nullptr;
    if (const HRESULT hr = ATL::CComObject<TypeLibObject>::CreateInstance(&made); FAILED(hr)) {
        return hr;
    }
    made->init(std::move(library));
    made->AddRef();
    *out = made;
    return S_OK;
}

} // namespace Platform::TypeLib
