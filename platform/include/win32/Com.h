#pragma once
// The COM-style layer of the platform runtime: interfaces laid out as Windows
// lays them out (IUnknown slots first, no virtual destructors, so a vtable
// built by one library is called correctly by another), GUID texts, BSTR and
// a 24-byte VARIANT subset, task memory and per-thread apartments.
// Activation (CoCreateInstance, CoGetClassObject) answers the runtime's
// built-in classes and loads signed in-process servers registered in the
// registry store.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// A BSTR points at its first character; the 4 bytes before it hold the
// length in bytes (without the terminator), and a NUL unit follows the text.
typedef OLECHAR* BSTR;
typedef GUID* LPGUID;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    // Types of a type library's descriptions only, never held in a VARIANT.
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    // A flag on one of the types above (VT_VARIANT only with it): the value
    // is a pointer to a value of that type, which the VARIANT does not own.
    VT_BYREF = 0x4000,
};

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum APTTYPE : int {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};

enum APTTYPEQUALIFIER : int {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
    APTTYPEQUALIFIER_NA_ON_MTA = 2,
    APTTYPEQUALIFIER_NA_ON_STA = 3,
    APTTYPEQUALIFIER_NA_ON_IMPLICIT_MTA = 4,
    APTTYPEQUALIFIER_NA_ON_MAINSTA = 5,
    APTTYPEQUALIFIER_APPLICATION_STA = 6,
};

#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3u))
#define RPC_E_DISCONNECTED (static_cast<HRESULT>(0x80010108u))
#define RPC_E_WRONG_THREAD (static_cast<HRESULT>(0x8001010Eu))
#define DISP_E_PARAMNOTFOUND (static_cast<HRESULT>(0x80020004u))
#define DISP_E_NONAMEDARGS (static_cast<HRESULT>(0x80020007u))
#define DISP_E_BADINDEX (static_cast<HRESULT>(0x8002000Bu))
#define CO_E_ERRORINDLL (static_cast<HRESULT>(0x800401F9u))
#define DISP_E_BADVARTYPE (static_cast<HRESULT>(0x80020008u))

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {
    0x00000001u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline BOOL IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b ? TRUE : FALSE;
}
inline BOOL IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}

// The base of every interface. No destructor is declared: an object is
// destroyed by its own Release, and the slots stay exactly these three.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// Automation. The slots are laid out here so interfaces derived from
// IDispatch keep their Windows order; the parameter blocks of Invoke are
// declared with the script bridge, which is the one caller of these slots.
typedef LONG DISPID;
struct ITypeInfo;
struct tagDISPPARAMS;
struct tagEXCEPINFO;
typedef struct tagVARIANT VARIANT;
struct IDispatch : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                                    DISPID* ids) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags,
                                             tagDISPPARAMS* params, VARIANT* result, tagEXCEPINFO* exception,
                                             UINT* argumentError) = 0;
};
// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {
    0x00020400u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Connection points: how an object calls back the sinks advised on it.
struct IConnectionPoint;
struct IEnumConnectionPoints;
struct IEnumConnections;
struct IConnectionPointContainer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};
struct IConnectionPoint : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) = 0;
};
// {B196B284-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284u, 0xBAB4u, 0x101Au, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B286-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286u, 0xBAB4u, 0x101Au, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
#define CONNECT_E_NOCONNECTION (static_cast<HRESULT>(0x80040200u))
#define CONNECT_E_ADVISELIMIT (static_cast<HRESULT>(0x80040201u))
#define CONNECT_E_CANNOTCONNECT (static_cast<HRESULT>(0x80040202u))

// 24 bytes as on 64-bit Windows: the type, three reserved words, then a
// 16-byte value (two pointers wide, the size of the record form).
typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        SHORT iVal;
        INT intVal;
        UINT uintVal;
        HRESULT scode;
        VARIANT_BOOL boolVal;
        double dblVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        PVOID byref;
        struct tagVARIANT* pvarVal;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } record;
    };
} VARIANT, VARIANTARG;
typedef VARIANT* LPVARIANT;
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes");
static_assert(offsetof(VARIANT, llVal) == 8, "the VARIANT value starts at byte 8");

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I8(v) ((v)->llVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_R8(v) ((v)->dblVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_BYREF(v) ((v)->byref)
#define V_ERROR(v) ((v)->scode)

// The arguments of IDispatch::Invoke: rgvarg holds them last first; the
// named ones (cNamedArgs, their DISPIDs in rgdispidNamedArgs) come first.
typedef struct tagDISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

// What an Invoke that gives DISP_E_EXCEPTION says went wrong; the BSTRs
// belong to the caller, who frees them.
typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO* info);
    HRESULT scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPATCH_METHOD 0x1u
#define DISPATCH_PROPERTYGET 0x2u
#define DISPATCH_PROPERTYPUT 0x4u
#define DISPATCH_PROPERTYPUTREF 0x8u
#define DISPID_VALUE 0
#define DISPID_UNKNOWN (-1)
#define DISPID_PROPERTYPUT (-3)

// {00000000-0000-0000-0000-000000000000}
inline constexpr IID IID_NULL = {0x00000000u, 0x0000u, 0x0000u, {0, 0, 0, 0, 0, 0, 0, 0}};

// Task memory: what the platform hands out for the caller to free
// (SHGetKnownFolderPath, ...). CoTaskMemAlloc(0) gives a valid block.
TESSARIL_PLATFORM_API LPVOID CoTaskMemAlloc(SIZE_T bytes) noexcept;
TESSARIL_PLATFORM_API void CoTaskMemFree(LPVOID memory) noexcept;

// GUID texts in the 38-character "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// form (upper case out, either case in). StringFromGUID2 returns the
// characters written including the terminator, or 0 when `size` < 39.
TESSARIL_PLATFORM_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) noexcept;
// Only the braced form is read (no ProgIDs): CO_E_CLASSSTRING for any other
// text, E_INVALIDARG for a null pointer. The GUID is written on success only.
TESSARIL_PLATFORM_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) noexcept;
// E_INVALIDARG for a null pointer or a text not in the braced form.
TESSARIL_PLATFORM_API HRESULT IIDFromString(LPCOLESTR text, LPIID iid) noexcept;

// BSTR. Null in gives null out (SysAllocString), and null counts as the
// empty string (SysStringLen, SysStringByteLen). SysAllocStringLen with a
// null text gives `length` zeroed characters. Null when out of memory or
// when the length does not fit the 4-byte prefix.
TESSARIL_PLATFORM_API BSTR SysAllocString(const OLECHAR* text) noexcept;
TESSARIL_PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept;
TESSARIL_PLATFORM_API void SysFreeString(BSTR text) noexcept;
TESSARIL_PLATFORM_API UINT SysStringLen(BSTR text) noexcept;
TESSARIL_PLATFORM_API UINT SysStringByteLen(BSTR text) noexcept;

// VariantClear frees what the VARIANT owns (a BSTR, a reference on an
// interface) and leaves VT_EMPTY; DISP_E_BADVARTYPE for a type outside the
// subset (the VARIANT is then left as it was), E_INVALIDARG for null.
TESSARIL_PLATFORM_API void VariantInit(VARIANT* variant) noexcept;
TESSARIL_PLATFORM_API HRESULT VariantClear(VARIANT* variant) noexcept;
// Clears `destination`, then makes it a copy of `source`: a BSTR is copied,
// an interface gets a reference, a VT_BYREF value is copied as the pointer
// it is. E_OUTOFMEMORY (destination left VT_EMPTY) or DISP_E_BADVARTYPE
// (left as it was) on failure; copying onto itself does nothing.
TESSARIL_PLATFORM_API HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) noexcept;

// Apartments, one per thread and counted: the first CoInitializeEx of a
// thread gives S_OK, a repeat in the same model S_FALSE (both need a
// CoUninitialize), another model RPC_E_CHANGED_MODE (which does not).
// A thread that never initialised is in the process's multi-threaded
// apartment while another thread of the process is in it (the implicit MTA:
// CoGetApartmentType gives APTTYPE_MTA with APTTYPEQUALIFIER_IMPLICIT_MTA),
// else in no apartment.
//
// A single-threaded apartment (STA) runs the calls that other apartments
// make on its objects (through the interface table below) on its own
// thread, one at a time, when that thread dispatches the message that
// announces them (GetMessageW or PeekMessageW, then DispatchMessageW), or
// while it waits in a call of its own to another apartment. Its last
// CoUninitialize runs the releases still queued for it, fails the calls
// still queued with RPC_E_DISCONNECTED, releases its objects held for other
// apartments and disconnects them: calls and fetches give
// RPC_E_DISCONNECTED from then on.
TESSARIL_PLATFORM_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) noexcept;
TESSARIL_PLATFORM_API void CoUninitialize(void) noexcept;
TESSARIL_PLATFORM_API HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) noexcept;

// The global interface table: one per process, the built-in class
// CLSID_StdGlobalInterfaceTable. An interface registered from an apartment
// stays that apartment's; a thread of that apartment gets it back as it is,
// a thread of another apartment gets a proxy (IUnknown and IDispatch only;
// an object of the multi-threaded apartment is handed out as it is under any
// other interface) whose calls run in the home apartment, whose last release
// releases its reference there, and which answers RPC_E_DISCONNECTED once
// the home apartment has gone. Cookies are never 0. CO_E_NOTINITIALIZED for
// a thread in no apartment, E_INVALIDARG for a null argument or an unknown
// cookie. A revoke from another apartment releases the object at home.
// Interface arguments of a proxied Invoke travel as proxies themselves;
// VT_BYREF arguments give DISP_E_BADVARTYPE.
struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* object, REFIID iid,
                                                                DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** object) = 0;
};
// {00000146-0000-0000-C000-000000000046}
inline constexpr IID IID_IGlobalInterfaceTable = {
    0x00000146u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000323-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Activation. The runtime's built-in classes (CLSID_NetworkListManager,
// win32/NetworkList.h, CLSID_StdGlobalInterfaceTable) are answered first, with no registration and no
// server to load. Any other class is an in-process server registered in the
// registry store: the default value of HKCR\CLSID\{clsid}\InprocServer32
// (HKCU classes over HKLM) names the server's file by absolute path. The
// file is loaded only when some signer's chain reaches the code-signing
// anchors the process registered (PlatformSetCodeTrustAnchors,
// win32/Trust.h; the code-trust library registers the built-in ones on first
// use) and its content verifies; the very file checked is loaded, and it stays loaded for the life
// of the process. Then its DllGetClassObject answers. The out pointer is
// cleared first. Results: E_POINTER for a null out pointer,
// CO_E_NOTINITIALIZED outside an apartment, REGDB_E_CLASSNOTREG when no
// in-process server is registered, HRESULT_FROM_WIN32(126) for a missing or
// relative server path, E_ACCESSDENIED for a server that is not trusted (or
// no anchors), CO_E_ERRORINDLL without DllGetClassObject, else the server's
// own answer. CoCreateInstance asks for IClassFactory and creates through it.
TESSARIL_PLATFORM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                               LPVOID* object) noexcept;
TESSARIL_PLATFORM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid,
                                               LPVOID* object) noexcept;

// For activation that checks a server against its own policy before any of
// its code runs. PlatformCoGetInprocServer: the registered in-process server
// path of a class (REGDB_E_CLASSNOTREG when none, E_POINTER for no buffer,
// HRESULT_FROM_WIN32(122) when it does not fit). PlatformCoGetClassObjectFromHandle:
// loads the trust file `file` (win32/Trust.h, checked by the caller; the
// platform's own chain check is not repeated) and asks its
// DllGetClassObject for the class object; CoGetClassObject's results
// otherwise, E_HANDLE for a handle that is no trust file.
TESSARIL_PLATFORM_API HRESULT PlatformCoGetInprocServer(REFCLSID clsid, LPWSTR path, DWORD size) noexcept;
TESSARIL_PLATFORM_API HRESULT PlatformCoGetClassObjectFromHandle(HANDLE file, REFCLSID clsid, REFIID iid,
                                                                 LPVOID* object) noexcept;
