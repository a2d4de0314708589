#pragma once
// Automation: type libraries and the type information they describe.
//
// A type library travels inside the module it describes, as an ELF note
// ("Tessaril", type 2) beside the version note; docs/type-library.md gives
// its bytes, and the build makes it from a description of the library
// (tessaril_type_library in cmake/TessarilHelpers.cmake). LoadTypeLib reads
// the note from the file without loading or running it.
//
// What a library describes: the library (LIBID, name, version, locale, help
// string, flags), dual or dispatch interfaces deriving from IDispatch (IID,
// name, help string, flags, and their members in vtable order: DISPID, kind,
// name, help string, parameters with their names, types and in/out/retval
// flags, an HRESULT result), and coclasses (CLSID, name, help string, flags,
// default interface). The type information of an interface answers
// GetIDsOfNames and Invoke for objects that implement it: Invoke converts
// the DISPPARAMS to the declared types and calls the member's vtable slot
// (the slots after IDispatch's seven, in the order the members are
// declared).
//
// Type libraries and type information are free-threaded and immutable: one
// object may serve every apartment of the process.
#include "win32/Com.h"
#include "win32/Locale.h"

#define DISP_E_UNKNOWNINTERFACE (static_cast<HRESULT>(0x80020001u))
#define DISP_E_OVERFLOW (static_cast<HRESULT>(0x8002000Au))
#define TYPE_E_INVDATAREAD (static_cast<HRESULT>(0x80028018u))
#define TYPE_E_UNSUPFORMAT (static_cast<HRESULT>(0x80028019u))
#define TYPE_E_REGISTRYACCESS (static_cast<HRESULT>(0x8002801Cu))
#define TYPE_E_LIBNOTREGISTERED (static_cast<HRESULT>(0x8002801Du))
#define TYPE_E_ELEMENTNOTFOUND (static_cast<HRESULT>(0x8002802Bu))
#define TYPE_E_CANTLOADLIBRARY (static_cast<HRESULT>(0x80029C4Au))

typedef LONG MEMBERID;
typedef DWORD HREFTYPE;
typedef LONG SCODE;
#define MEMBERID_NIL DISPID_UNKNOWN

typedef enum tagSYSKIND : int {
    SYS_WIN16 = 0,
    SYS_WIN32 = 1,
    SYS_MAC = 2,
    SYS_WIN64 = 3,
} SYSKIND;

typedef enum tagLIBFLAGS : int {
    LIBFLAG_FRESTRICTED = 0x1,
    LIBFLAG_FCONTROL = 0x2,
    LIBFLAG_FHIDDEN = 0x4,
    LIBFLAG_FHASDISKIMAGE = 0x8,
} LIBFLAGS;

typedef enum tagTYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
    TKIND_MAX = 8,
} TYPEKIND;

typedef enum tagTYPEFLAGS : int {
    TYPEFLAG_FAPPOBJECT = 0x1,
    TYPEFLAG_FCANCREATE = 0x2,
    TYPEFLAG_FLICENSED = 0x4,
    TYPEFLAG_FPREDECLID = 0x8,
    TYPEFLAG_FHIDDEN = 0x10,
    TYPEFLAG_FCONTROL = 0x20,
    TYPEFLAG_FDUAL = 0x40,
    TYPEFLAG_FNONEXTENSIBLE = 0x80,
    TYPEFLAG_FOLEAUTOMATION = 0x100,
    TYPEFLAG_FRESTRICTED = 0x200,
    TYPEFLAG_FAGGREGATABLE = 0x400,
    TYPEFLAG_FREPLACEABLE = 0x800,
    TYPEFLAG_FDISPATCHABLE = 0x1000,
    TYPEFLAG_FREVERSEBIND = 0x2000,
    TYPEFLAG_FPROXY = 0x4000,
} TYPEFLAGS;

typedef enum tagFUNCKIND : int {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL = 1,
    FUNC_NONVIRTUAL = 2,
    FUNC_STATIC = 3,
    FUNC_DISPATCH = 4,
} FUNCKIND;

typedef enum tagINVOKEKIND : int {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8,
} INVOKEKIND;

typedef enum tagCALLCONV : int {
    CC_FASTCALL = 0,
    CC_CDECL = 1,
    CC_MSCPASCAL = 2,
    CC_PASCAL = 2,
    CC_MACPASCAL = 3,
    CC_STDCALL = 4,
    CC_FPFASTCALL = 5,
    CC_SYSCALL = 6,
    CC_MPWCDECL = 7,
    CC_MPWPASCAL = 8,
    CC_MAX = 9,
} CALLCONV;

#define PARAMFLAG_NONE 0x00u
#define PARAMFLAG_FIN 0x01u
#define PARAMFLAG_FOUT 0x02u
#define PARAMFLAG_FLCID 0x04u
#define PARAMFLAG_FRETVAL 0x08u
#define PARAMFLAG_FOPT 0x10u
#define PARAMFLAG_FHASDEFAULT 0x20u
#define PARAMFLAG_FHASCUSTDATA 0x40u

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// A type: a VARTYPE, and for VT_PTR the type pointed to.
typedef struct tagTYPEDESC {
    union {
        struct tagTYPEDESC* lptdesc;
        struct tagARRAYDESC* lpadesc;
        HREFTYPE hreftype;
    };
    VARTYPE vt;
} TYPEDESC;

typedef struct tagIDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
} IDLDESC;

typedef struct tagPARAMDESC {
    struct tagPARAMDESCEX* pparamdescex;
    USHORT wParamFlags;
} PARAMDESC;

// A parameter's or a result's type and flags.
typedef struct tagELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
} ELEMDESC;

typedef struct tagTYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
} TYPEATTR;

// One member. The parameters are in declaration order; a [out] or
// [out, retval] parameter is a VT_PTR to its type.
typedef struct tagFUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
} FUNCDESC;

typedef struct tagTLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
} TLIBATTR;

struct ITypeComp;
struct ITypeLib;
struct tagVARDESC;
typedef struct tagVARDESC VARDESC;

// The description of one type. Members this layer does not describe
// (variables, modules, DLL entries, binding) answer E_NOTIMPL.
struct ITypeInfo : public IUnknown {
    // Freed with ReleaseTypeAttr.
    virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) = 0;
    // Freed with ReleaseFuncDesc. TYPE_E_ELEMENTNOTFOUND past the last.
    virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** description) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** description) = 0;
    // The member's name, then its parameters' names, at most `maxNames`.
    virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID member, BSTR* names, UINT maxNames, UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* reference) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) = 0;
    // names[0] is a member, the others its parameters (their ids are their
    // positions). Names compare without regard to case. DISP_E_UNKNOWNNAME
    // when one is unknown; its id is then MEMBERID_NIL.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    // Calls `member` on `instance` (an interface pointer of this type).
    virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                                             VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;
    // MEMBERID_NIL documents the type itself. Each out pointer may be null.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString,
                                                       DWORD* helpContext, BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR* dllName, BSTR* name,
                                                  WORD* ordinal) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE reference, ITypeInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID member, INVOKEKIND kind, PVOID* address) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, PVOID* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID member, BSTR* mops) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attributes) = 0;
    virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* description) = 0;
    virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* description) = 0;
};
// {00020401-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeInfo = {
    0x00020401u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A type library: its interfaces first, then its coclasses, each in the
// order the library declares them.
struct ITypeLib : public IUnknown {
    virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
    // TYPE_E_ELEMENTNOTFOUND for a GUID the library does not describe.
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    // Freed with ReleaseTLibAttr.
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) = 0;
    // Index -1 documents the library itself. Each out pointer may be null.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* docString,
                                                       DWORD* helpContext, BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG hash, BOOL* found) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids,
                                               USHORT* found) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attributes) = 0;
};
// {00020402-0000-0000-C000-000000000046}
inline constexpr IID IID_ITypeLib = {
    0x00020402u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The proxy class written as ProxyStubClsid32 of a registered interface.
// {00020424-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_PSOAInterface = {
    0x00020424u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Reads the type library note of the module `file` (a path). The file is
// read, never loaded or run; nothing is registered.
// TYPE_E_CANTLOADLIBRARY for a file that cannot be opened or read as an
// ELF image or that carries no type library, TYPE_E_UNSUPFORMAT for a note
// of another format, TYPE_E_INVDATAREAD for a malformed one; E_INVALIDARG
// for a null argument.
TESSARIL_PLATFORM_API HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library) noexcept;

// Loads the registered library: HKCR\TypeLib\{libid}\<major>.<minor> (the
// highest minor version at least `minor`, versions in hex as registered),
// under it the locale key (hex: exactly `locale`, else its primary
// language, else 0, else the lowest registered) and its "win64" key, whose
// default value is the module's path. LOCALE_USER_DEFAULT and
// LOCALE_SYSTEM_DEFAULT stand for the locale they name.
// TYPE_E_LIBNOTREGISTERED when nothing fits, else what LoadTypeLib answers.
TESSARIL_PLATFORM_API HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale,
                                             ITypeLib** library) noexcept;

// Registers `library`, read from the module `fullPath`, under
// HKLM\Software\Classes (RegisterTypeLib) or HKCU\Software\Classes
// (RegisterTypeLibForUser):
//   TypeLib\{LIBID}\<M.m>                 default: the library's help string
//                                          (its name when it has none)
//   TypeLib\{LIBID}\<M.m>\<lcid>\win64    default: fullPath
//   TypeLib\{LIBID}\<M.m>\FLAGS           default: the library flags, decimal
//   TypeLib\{LIBID}\<M.m>\HELPDIR         default: helpDir ("" for null)
// and for each interface:
//   Interface\{IID}                       default: the interface's name
//   Interface\{IID}\ProxyStubClsid32      default: {00020424-0000-0000-C000-000000000046}
//   Interface\{IID}\TypeLib               default: {LIBID}, "Version" = "<M.m>"
// M.m and lcid in lower-case hex without leading zeros ("1.0", "409").
// Values are REG_SZ. E_INVALIDARG for a null library or path;
// TYPE_E_REGISTRYACCESS (logged) when a key cannot be written.
TESSARIL_PLATFORM_API HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath,
                                              LPCOLESTR helpDir) noexcept;
TESSARIL_PLATFORM_API HRESULT RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath,
                                                     OLECHAR* helpDir) noexcept;

// Removes what the registration of (libid, major.minor, locale) wrote under
// HKLM\Software\Classes or HKCU\Software\Classes: the <lcid>\win64 key, the
// locale key once it is empty, the version key (with FLAGS and HELPDIR) once
// no locale is left under it, the LIBID key once no version is left, and
// every Interface\{IID} whose TypeLib names this LIBID and version.
// TYPE_E_REGISTRYACCESS when that registration is not there; E_INVALIDARG
// for a syskind other than SYS_WIN64.
TESSARIL_PLATFORM_API HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale,
                                                SYSKIND syskind) noexcept;
TESSARIL_PLATFORM_API HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID locale,
                                                       SYSKIND syskind) noexcept;
