#pragma once
// A small ATL of the platform's own: what an in-process COM server is made
// of. Header-only, so that every library including it has its own module
// lock count and its own statics, as each Windows DLL has its own ATL module
// (libraries are built with hidden visibility, so nothing here is shared
// between them).
//
//   CComObjectRootEx<Model>  the reference count of an object (atomic with
//                            CComMultiThreadModel) and a lock for its state
//   BEGIN_COM_MAP ...        the interfaces QueryInterface answers, in order;
//                            IUnknown answers the first
//   CComObject<T>            a heap object: holds the library's lock count
//                            while it lives, deletes itself at count 0
//   CComObjectGlobal<T>      an object that lives as long as the library:
//                            its count is the library's lock count and
//                            nothing frees it
//   CComObjectCached<T>      a class object the object map keeps: the lock
//                            count rises when its count goes from 1 to 2 and
//                            falls when it goes back from 2 to 1, so a class
//                            object held outside keeps the library loaded
//                            and the map's own reference does not
//   CComClassFactory         the class object of a class: makes its
//                            instances with the class's creator; its
//                            singleton kin hands out one object
//   CComCoClass<T, &clsid>   what a creatable class names: its class
//                            object's creator and its instances' creator
//                            (OBJECT_ENTRY puts both in an object map)
//   CAtlDllModule            the library's lock count and its object map,
//                            with each class object made once and cached,
//                            and the replacements its registry scripts share
//   CComPtr<T>               one counted reference on an interface
//   UpdateRegistryFromResource  runs the library's registry script (its
//                            "REGISTRY" resource) through the platform's
//                            registrar, under HKCR or, once
//                            AtlSetPerUserRegistration(true), under
//                            HKEY_CURRENT_USER\Software\Classes
//   IDispatchImpl<T, ...>    the IDispatch part of a dual interface T,
//                            served from T's type information in the
//                            registered type library
//
// Threads: counts, the lock count and the object map's cache may be used
// from any thread.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/OleAuto.h"
#include "win32/Registrar.h"
#include "win32/Resources.h"
#include "win32/Strings.h"

namespace ATL {

// ---- the library's lock count -------------------------------------------

// The live objects and locks of the library holding this code.
inline std::atomic<LONG>& moduleLockCount() noexcept {
    static std::atomic<LONG> count{0};
    return count;
}

// ---- per-user registration ---------------------------------------------

// Whether this library's registry scripts write the user's classes
// (HKEY_CURRENT_USER\Software\Classes) in place of the machine's.
inline std::atomic<bool>& perUserRegistration() noexcept {
    static std::atomic<bool> perUser{false};
    return perUser;
}
inline HRESULT AtlSetPerUserRegistration(bool perUser) noexcept {
    perUserRegistration().store(perUser);
    return S_OK;
}
inline HRESULT AtlGetPerUserRegistration(bool* perUser) noexcept {
    if (perUser == nullptr) {
        return E_POINTER;
    }
    *perUser = perUserRegistration().load();
    return S_OK;
}

// ---- threading models ---------------------------------------------------

// A lock that does nothing, for objects used on one thread.
struct CComFakeCriticalSection {
    void Lock() noexcept {}
    void Unlock() noexcept {}
};

// A real lock, made with the object and gone with it.
class CComAutoCriticalSection {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() noexcept { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Counts changed from any thread at once.
struct CComMultiThreadModel {
    using Count = std::atomic<ULONG>;
    using AutoCriticalSection = CComAutoCriticalSection;
    static ULONG Increment(Count& count) noexcept {
        return count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Acquire-release: whoever takes the count to 0 sees every write made
    // under the references released before.
    static ULONG Decrement(Count& count) noexcept {
        return count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }
};

// Counts of an object that lives on one thread.
struct CComSingleThreadModel {
    using Count = ULONG;
    using AutoCriticalSection = CComFakeCriticalSection;
    static ULONG Increment(Count& count) noexcept { return ++count; }
    static ULONG Decrement(Count& count) noexcept { return --count; }
};

// ---- the interface map --------------------------------------------------

// An entry's function: (object, interface id, out pointer, the entry's
// dw) -> S_OK with the interface and a reference, S_FALSE to search the
// entries after it, or a failure that QueryInterface returns.
using AtlEntryFunction = HRESULT (*)(void* object, REFIID iid, void** out, DWORD_PTR dw) noexcept;

// One interface an object answers: its id and how to reach it from the
// object, or (`get` null) the function that answers it.
struct AtlInterfaceEntry {
    const IID* iid;
    IUnknown* (*get)(void* object) noexcept;
    AtlEntryFunction func = nullptr;
    DWORD_PTR dw = 0;
};

// QueryInterface over a map ending in a null entry: IUnknown is the first
// entry, which reaches its interface directly. The interface found gets a
// reference; *object is null otherwise.
inline HRESULT InternalQueryInterface(void* self, const AtlInterfaceEntry* entries, REFIID iid,
                                      void** object) noexcept {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    for (const AtlInterfaceEntry* entry = entries; entry->iid != nullptr; ++entry) {
        if (IsEqualIID(iid, *entry->iid) || (entry == entries && IsEqualIID(iid, IID_IUnknown))) {
            if (entry->get == nullptr) {
                const HRESULT hr = entry->func(self, iid, object, entry->dw);
                if (hr == S_OK || FAILED(hr)) {
                    return hr;
                }
                continue;
            }
            IUnknown* found = entry->get(self);
            found->AddRef();
            *object = found;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// The map of a class `x`, in the order QueryInterface searches it:
//   BEGIN_COM_MAP(x) COM_INTERFACE_ENTRY_IID(IID_IFoo, IFoo) ... END_COM_MAP()
#define BEGIN_COM_MAP(x)                                                                                     \
public:                                                                                                      \
    using ComMapClass = x;                                                                                   \
    static const ::ATL::AtlInterfaceEntry* interfaceEntries() noexcept {                                     \
        static const ::ATL::AtlInterfaceEntry entries[] = {
// Answers `iid` with the interface part `I` (an unambiguous base).
#define COM_INTERFACE_ENTRY_IID(iid, I)                                                                      \
    {&(iid),                                                                                                 \
     [](void* self) noexcept -> IUnknown* { return static_cast<I*>(static_cast<ComMapClass*>(self)); }},
// Answers `iid` with the interface part `Via` reached through `I` (a base
// that is not unique: IDispatch of an object with several dual interfaces).
#define COM_INTERFACE_ENTRY2_IID(iid, Via, I)                                                                \
    {&(iid), [](void* self) noexcept -> IUnknown* {                                                          \
         return static_cast<Via*>(static_cast<I*>(static_cast<ComMapClass*>(self)));                         \
     }},
// Answers `iid` through `func(object, iid, out, dw)` (AtlEntryFunction),
// an object whose answer depends on its state; never the first entry.
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&(iid), nullptr, (func), (dw)},
#define END_COM_MAP()                                                                                        \
    { nullptr, nullptr }                                                                                     \
    }                                                                                                        \
    ;                                                                                                        \
    return entries;                                                                                          \
    }                                                                                                        \
    /* The controlling IUnknown: the first interface of the map. */                                          \
    IUnknown* GetUnknown() noexcept {                                                                        \
        return interfaceEntries()[0].get(static_cast<ComMapClass*>(this));                                   \
    }                                                                                                        \
    HRESULT internalQueryInterface(REFIID iid, void** object) noexcept {                                     \
        return ::ATL::InternalQueryInterface(static_cast<ComMapClass*>(this), interfaceEntries(), iid,       \
                                             object);                                                        \
    }

// ---- object roots -------------------------------------------------------

// What every object class derives from; CComObject and its kin call these.
class CComObjectRootBase {
public:
    // After construction, before the first interface is handed out; a
    // failure deletes the object.
    HRESULT FinalConstruct() noexcept { return S_OK; }
    // Before the object is deleted.
    void FinalRelease() noexcept {}
    // What the creator was given (a class object's instance creator).
    void SetVoid(void*) noexcept {}
};

template <class ThreadModel> class CComObjectRootEx : public CComObjectRootBase {
public:
    ULONG InternalAddRef() noexcept { return ThreadModel::Increment(m_dwRef); }
    ULONG InternalRelease() noexcept { return ThreadModel::Decrement(m_dwRef); }
    // The object's own lock, for state beyond its count.
    void Lock() { m_critsec.Lock(); }
    void Unlock() noexcept { m_critsec.Unlock(); }

protected:
    typename ThreadModel::Count m_dwRef{0};

private:
    typename ThreadModel::AutoCriticalSection m_critsec;
};

// ---- objects ------------------------------------------------------------

// A heap object of class `Base` (which has a COM map). It starts at count
// 0; the creator's QueryInterface gives the first reference.
template <class Base> class CComObject final : public Base {
public:
    CComObject() noexcept { moduleLockCount().fetch_add(1, std::memory_order_relaxed); }
    ~CComObject() {
        this->FinalRelease();
        moduleLockCount().fetch_sub(1, std::memory_order_acq_rel);
    }
    CComObject(const CComObject&) = delete;
    CComObject& operator=(const CComObject&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = this->InternalRelease();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return this->internalQueryInterface(iid, object);
    }

    // A new object with count 0 (FinalConstruct run): the caller takes the
    // first reference. E_OUTOFMEMORY, or FinalConstruct's failure (the
    // object is gone then); *object is null on failure.
    static HRESULT CreateInstance(CComObject<Base>** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        auto* made = new (std::nothrow) CComObject<Base>;
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = made->FinalConstruct();
        if (FAILED(hr)) {
            delete made;
            return hr;
        }
        *object = made;
        return S_OK;
    }
};

// A class object that the object map caches (see the top of this file).
// The count changes and the lock count's change go together under a lock of
// its own, so a rise and a fall on two threads cannot cross.
template <class Base> class CComObjectCached final : public Base {
public:
    CComObjectCached() noexcept = default;
    ~CComObjectCached() { this->FinalRelease(); }
    CComObjectCached(const CComObjectCached&) = delete;
    CComObjectCached& operator=(const CComObjectCached&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override {
        const std::lock_guard<std::mutex> guard(m_cached);
        const ULONG count = this->InternalAddRef();
        if (count == 2) {
            moduleLockCount().fetch_add(1, std::memory_order_relaxed);
        }
        return count;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG count = 0;
        {
            const std::lock_guard<std::mutex> guard(m_cached);
            count = this->InternalRelease();
            if (count == 1) {
                moduleLockCount().fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        if (count == 0) {
            delete this;
        }
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return this->internalQueryInterface(iid, object);
    }

private:
    std::mutex m_cached;
};

// An object that lives as long as the library holding it (a static, or a
// member of an object that does): its count is the library's lock count,
// and nothing frees it when that count falls. FinalConstruct runs with it;
// its result is kept in m_hResFinalConstruct.
template <class Base> class CComObjectGlobal final : public Base {
public:
    CComObjectGlobal() noexcept { m_hResFinalConstruct = this->FinalConstruct(); }
    ~CComObjectGlobal() { this->FinalRelease(); }
    CComObjectGlobal(const CComObjectGlobal&) = delete;
    CComObjectGlobal& operator=(const CComObjectGlobal&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(moduleLockCount().fetch_add(1, std::memory_order_relaxed) + 1);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        return static_cast<ULONG>(moduleLockCount().fetch_sub(1, std::memory_order_acq_rel) - 1);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return this->internalQueryInterface(iid, object);
    }

    HRESULT m_hResFinalConstruct = S_OK;
};

// ---- creators -----------------------------------------------------------

// An instance creator: (outer object, interface id, out pointer) -> HRESULT.
using AtlCreatorFunction = HRESULT (*)(void* pv, REFIID iid, void** object) noexcept;

// Makes a `T` (a CComObject or CComObjectCached of a class), hands it `pv`
// through SetVoid, runs FinalConstruct and answers `iid` from it. The out
// pointer is null on failure, and the object is gone then.
template <class T> struct CComCreator {
    static HRESULT CreateInstance(void* pv, REFIID iid, void** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        T* made = new (std::nothrow) T;
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        made->SetVoid(pv);
        HRESULT hr = made->FinalConstruct();
        if (SUCCEEDED(hr)) {
            hr = made->QueryInterface(iid, object); // the first reference
        }
        if (FAILED(hr)) {
            delete made;
        }
        return hr;
    }
};

// The instance creator of a class that cannot be aggregated: `outer` must be
// null (CLASS_E_NOAGGREGATION otherwise).
template <class Base> struct CComNotAggregatableCreator {
    static HRESULT CreateInstance(void* outer, REFIID iid, void** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return CComCreator<CComObject<Base>>::CreateInstance(nullptr, iid, object);
    }
};

// ---- class objects ------------------------------------------------------

// The class object of a class: CreateInstance makes an instance with the
// instance creator the object map hands it through SetVoid; LockServer
// holds the library. Asking an aggregated object for anything but IUnknown
// is CLASS_E_NOAGGREGATION, as is any aggregation of a class that cannot be
// aggregated (its creator refuses).
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY_IID(IID_IClassFactory, IClassFactory)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) {
            return CLASS_E_NOAGGREGATION;
        }
        return m_pfnCreateInstance != nullptr ? m_pfnCreateInstance(outer, iid, object) : E_UNEXPECTED;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock != FALSE) {
            moduleLockCount().fetch_add(1, std::memory_order_relaxed);
        } else {
            moduleLockCount().fetch_sub(1, std::memory_order_acq_rel);
        }
        return S_OK;
    }

    void SetVoid(void* creator) noexcept {
        m_pfnCreateInstance = reinterpret_cast<AtlCreatorFunction>(creator);
    }

    AtlCreatorFunction m_pfnCreateInstance = nullptr;
};

// The class object of a class that has one instance: the object is a
// member of its class object, made with it and gone with it, and every
// CreateInstance answers from it (FinalConstruct's failure, if it failed).
// A singleton cannot be aggregated.
template <class T> class CComClassFactorySingleton : public CComClassFactory {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        if (m_Obj.m_hResFinalConstruct != S_OK) {
            return m_Obj.m_hResFinalConstruct;
        }
        return m_Obj.QueryInterface(iid, object);
    }

    CComObjectGlobal<T> m_Obj;
};

// What a creatable class declares (CComCoClass declares the defaults):
// its class object, made by the object map and cached there ...
#define DECLARE_CLASSFACTORY_EX(cf)                                                                          \
public:                                                                                                      \
    using _ClassFactoryCreatorClass = ::ATL::CComCreator<::ATL::CComObjectCached<cf>>;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactory)
#define DECLARE_CLASSFACTORY_SINGLETON(obj) DECLARE_CLASSFACTORY_EX(::ATL::CComClassFactorySingleton<obj>)
// ... and its instances: heap objects (CComObject) that refuse an outer
// object. This ATL has no aggregated objects, so a class is never
// aggregatable.
#define DECLARE_NOT_AGGREGATABLE(x)                                                                          \
public:                                                                                                      \
    using _CreatorClass = ::ATL::CComNotAggregatableCreator<x>;

// The base of a creatable class `T` whose class id is `*pclsid`.
template <class T, const CLSID* pclsid> class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_NOT_AGGREGATABLE(T)
    static const CLSID& GetObjectCLSID() noexcept { return *pclsid; }
};

// ---- counted references --------------------------------------------------

// One counted reference on an interface: released when it goes or is
// replaced. Used on the thread (apartment) the interface belongs to.
template <class T> class CComPtr {
public:
    CComPtr() noexcept = default;
    // Adds a reference of its own.
    CComPtr(T* p) noexcept : p(p) {
        if (p != nullptr) {
            p->AddRef();
        }
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    CComPtr& operator=(const CComPtr& other) noexcept {
        CComPtr(other).Swap(*this);
        return *this;
    }
    CComPtr& operator=(CComPtr&& other) noexcept {
        CComPtr(static_cast<CComPtr&&>(other)).Swap(*this);
        return *this;
    }
    ~CComPtr() { Release(); }

    T* operator->() const noexcept { return p; }
    operator T*() const noexcept { return p; }
    // The slot for an out parameter: what it held is released first.
    T** operator&() noexcept {
        Release();
        return &p;
    }
    void Release() noexcept {
        if (T* held = p) {
            p = nullptr;
            held->Release();
        }
    }
    // Takes over a reference the caller owns.
    void Attach(T* owned) noexcept {
        Release();
        p = owned;
    }
    // Hands the reference to the caller.
    T* Detach() noexcept {
        T* held = p;
        p = nullptr;
        return held;
    }
    void Swap(CComPtr& other) noexcept {
        T* held = p;
        p = other.p;
        other.p = held;
    }

    T* p = nullptr;
};

// ---- the library's module -----------------------------------------------

// One class of the object map: its id, the creator of its class object
// (given the instance creator through SetVoid) and the creator of its
// instances.
struct AtlObjectMapEntry {
    const CLSID* clsid;
    AtlCreatorFunction createClassObject;
    AtlCreatorFunction createInstance;
};

// The object map's entry of class `x` (on CComCoClass) with id `clsid`.
#define OBJECT_ENTRY(clsid, x)                                                                               \
    { &(clsid), &x::_ClassFactoryCreatorClass::CreateInstance, &x::_CreatorClass::CreateInstance }

class CAtlDllModule {
public:
    // `objectMap` must outlive the module (a static table).
    explicit CAtlDllModule(std::span<const AtlObjectMapEntry> objectMap = {})
        : m_objectMap(objectMap), m_cache(objectMap.size(), nullptr) {}
    // Releases the cached class objects.
    ~CAtlDllModule() { Term(); }
    CAtlDllModule(const CAtlDllModule&) = delete;
    CAtlDllModule& operator=(const CAtlDllModule&) = delete;

    LONG Lock() noexcept { return moduleLockCount().fetch_add(1, std::memory_order_relaxed) + 1; }
    LONG Unlock() noexcept { return moduleLockCount().fetch_sub(1, std::memory_order_acq_rel) - 1; }
    LONG GetLockCount() const noexcept { return moduleLockCount().load(std::memory_order_acquire); }
    // S_OK when nothing holds the library, else S_FALSE.
    HRESULT DllCanUnloadNow() const noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }

    // The class object of `clsid` for `iid`: made once (the map keeps one
    // reference) and handed out with a reference of the caller's.
    // CLASS_E_CLASSNOTAVAILABLE for a class not in the map.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        for (size_t i = 0; i < m_objectMap.size(); ++i) {
            if (!IsEqualCLSID(clsid, *m_objectMap[i].clsid)) {
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (m_cache[i] == nullptr) {
                    void* made = nullptr;
                    const HRESULT hr = m_objectMap[i].createClassObject(
                        reinterpret_cast<void*>(m_objectMap[i].createInstance), IID_IUnknown, &made);
                    if (FAILED(hr)) {
                        return hr;
                    }
                    m_cache[i] = static_cast<IUnknown*>(made);
                }
                // Queried under the lock: Term cannot release it meanwhile.
                return m_cache[i]->QueryInterface(iid, object);
            }
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // Adds a replacement that every registry script of the library gets
    // (an "APPID", say). Called while the module is being built, before any
    // script runs.
    void AddCommonReplacement(std::wstring key, std::wstring value) {
        m_commonReplacements.emplace_back(std::move(key), std::move(value));
    }
    // The replacements added so far, in their order: key, value.
    const std::vector<std::pair<std::wstring, std::wstring>>& commonReplacements() const noexcept {
        return m_commonReplacements;
    }

    // Runs this library's registry script, its resource "REGISTRY" `id`
    // (UTF-8), to register or unregister: %MODULE% is the library's full
    // path, the common replacements follow, and `replacements` (ending with
    // a null szKey; may be null) adds more. The module object must be a
    // static of the library. The resource's absence gives HRESULT_FROM_WIN32
    // of the lookup's error; otherwise PlatformRegistrarRun's result
    // (win32/Registrar.h).
    HRESULT UpdateRegistryFromResource(UINT id, BOOL doRegister,
                                       const _ATL_REGMAP_ENTRY* replacements = nullptr) noexcept {
        try {
            HMODULE module = PlatformModuleFromAddress(this);
            if (module == nullptr) {
                return HRESULT_FROM_WIN32(GetLastError());
            }
            HRESULT hr = S_OK;
            std::wstring path(4096, L'\0');
            const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
            HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
            if (length == 0 || length >= path.size() || resource == nullptr) {
                hr = HRESULT_FROM_WIN32(length >= path.size() ? ERROR_INSUFFICIENT_BUFFER : GetLastError());
            } else {
                path.resize(length);
                const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, resource)));
                const std::wstring script =
                    Platform::fromUtf8(std::string_view(bytes, SizeofResource(module, resource)));
                std::vector<_ATL_REGMAP_ENTRY> entries{{L"MODULE", path.c_str()}};
                for (const auto& [key, value] : m_commonReplacements) {
                    entries.push_back({key.c_str(), value.c_str()});
                }
                for (const _ATL_REGMAP_ENTRY* entry = replacements;
                     entry != nullptr && entry->szKey != nullptr; ++entry) {
                    entries.push_back(*entry);
                }
                entries.push_back({nullptr, nullptr});
                hr = PlatformRegistrarRun(script.c_str(), entries.data(), doRegister,
                                          perUserRegistration().load() ? TRUE : FALSE);
            }
            FreeLibrary(module);
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    // Releases the cached class objects (the map's references).
    void Term() noexcept {
        std::vector<IUnknown*> cached;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (IUnknown*& entry : m_cache) {
                if (entry != nullptr) {
                    cached.push_back(entry);
                    entry = nullptr;
                }
            }
        }
        for (IUnknown* entry : cached) {
            entry->Release();
        }
    }

private:
    std::span<const AtlObjectMapEntry> m_objectMap;
    std::vector<std::pair<std::wstring, std::wstring>> m_commonReplacements;
    std::mutex m_mutex;
    std::vector<IUnknown*> m_cache; // under m_mutex
};

// ---- dispatch from the registered type library --------------------------

// The type information of one interface of a registered type library,
// loaded on first use (LoadRegTypeLib of the library, then
// GetTypeInfoOfGuid) and kept for the life of the library holding this
// code. A failed load is not kept: dispatch fails with the load's error
// (TYPE_E_LIBNOTREGISTERED before the library is registered) and works once
// it is registered.
class CComTypeInfoHolder {
public:
    CComTypeInfoHolder(const IID* iid, const GUID* libid, WORD major, WORD minor) noexcept
        : m_iid(iid), m_libid(libid), m_major(major), m_minor(minor) {}
    ~CComTypeInfoHolder() {
        if (m_info != nullptr) {
            m_info->Release();
        }
    }
    CComTypeInfoHolder(const CComTypeInfoHolder&) = delete;
    CComTypeInfoHolder& operator=(const CComTypeInfoHolder&) = delete;

    // The type information with a reference of the caller's.
    HRESULT GetTI(LCID locale, ITypeInfo** info) noexcept {
        if (info == nullptr) {
            return E_POINTER;
        }
        *info = nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_info == nullptr) {
            ITypeLib* library = nullptr;
            HRESULT hr = LoadRegTypeLib(*m_libid, m_major, m_minor, locale, &library);
            if (FAILED(hr)) {
                return hr;
            }
            ITypeInfo* loaded = nullptr;
            hr = library->GetTypeInfoOfGuid(*m_iid, &loaded);
            library->Release();
            if (FAILED(hr)) {
                return hr;
            }
            m_info = loaded;
        }
        m_info->AddRef();
        *info = m_info;
        return S_OK;
    }

    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) noexcept {
        ITypeInfo* info = nullptr;
        HRESULT hr = GetTI(locale, &info);
        if (SUCCEEDED(hr)) {
            hr = info->GetIDsOfNames(names, count, ids);
            info->Release();
        }
        return hr;
    }

    HRESULT Invoke(IDispatch* instance, DISPID member, REFIID iid, LCID locale, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argumentError) noexcept {
        if (!IsEqualIID(iid, IID_NULL)) {
            return DISP_E_UNKNOWNINTERFACE;
        }
        ITypeInfo* info = nullptr;
        HRESULT hr = GetTI(locale, &info);
        if (SUCCEEDED(hr)) {
            hr = info->Invoke(instance, member, flags, params, result, exception, argumentError);
            info->Release();
        }
        return hr;
    }

private:
    const IID* m_iid;
    const GUID* m_libid;
    WORD m_major;
    WORD m_minor;
    std::mutex m_mutex;
    ITypeInfo* m_info = nullptr; // under m_mutex; one reference
};

// The IDispatch slots of the dual interface `T` (derived from IDispatch,
// its own methods after IDispatch's seven, described by the interface
// `piid` of the type library `plibid` wMajor.wMinor): one type information
// holder per interface for the library holding this code.
template <class T, const IID* piid, const GUID* plibid, WORD wMajor = 1, WORD wMinor = 0>
class IDispatchImpl : public T {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 1;
        return S_OK;
    }
    // DISP_E_BADINDEX for an index other than 0 (before the pointer is
    // looked at), E_POINTER for a null out pointer.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override {
        if (index != 0) {
            return DISP_E_BADINDEX;
        }
        return typeInfo().GetTI(locale, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override {
        return typeInfo().GetIDsOfNames(iid, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        return typeInfo().Invoke(static_cast<T*>(this), member, iid, locale, flags, params, result, exception,
                                 argumentError);
    }

    static CComTypeInfoHolder& typeInfo() noexcept {
        static CComTypeInfoHolder holder(piid, plibid, wMajor, wMinor);
        return holder;
    }
};

} // namespace ATL
