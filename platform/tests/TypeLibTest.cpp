// Type libraries: the note's bytes (a golden example, a round trip, a table
// of malformed notes), loading the library the build embedded in a real
// library file, registration read back through the registry API, and the
// type information's GetIDsOfNames and Invoke on objects of that library,
// loaded with dlopen and served by the small ATL.
#include "win32/OleAuto.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "TypeLibProbe.h"
#include "com/TypeLibFormat.h"
#include "win32/Registry.h"
#include "win32/Strings.h"
#include "win32/SystemEvents.h"
#include "testing/TestSupport.h"

namespace {

using Platform::TypeLib::Library;
using Platform::TypeLib::Status;

// The probe library as the build placed it; LoadTypeLib and dlopen both read this file.
std::string typeLibProbePath() {
    return Testing::builtFile("TypeLibProbe.dll");
}

std::wstring typeLibWide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// The braced form takes 38 characters plus its NUL, so 40 units are enough.
std::wstring typeLibGuidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// A library with one of everything the format carries.
Library typeLibSample() {
    Library l;
    // The LIBID, IID and CLSID differ only in their last byte (8, 9 and 10), so the GUIDs are
    // distinct until a case copies one onto another.
    l.libid = {0x11111111u, 0x2222u, 0x3333u, {1, 2, 3, 4, 5, 6, 7, 8}};
    l.major = 2;
    l.minor = 5;
    l.lcid = 0x0407;
    l.flags = LIBFLAG_FHIDDEN;
    l.name = L"SampleLib";
    // The help string holds a non-ASCII character and one outside the BMP, so the round trip
    // covers a surrogate pair.
    l.help = L"Sample \u00E4 \U0001F600";
    Platform::TypeLib::Interface i;
    i.iid = {0x11111111u, 0x2222u, 0x3333u, {1, 2, 3, 4, 5, 6, 7, 9}};
    i.parent = IID_IDispatch;
    i.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    i.name = L"ISample";
    i.help = L"The interface";
    // Run has DISPID 5 with an [in] VARIANT, an [in, out] by-reference LONG and a last [out,
    // retval]. This is the shape the malformed cases break one rule at a time.
    i.functions.push_back({5,
                           INVOKE_FUNC,
                           VT_HRESULT,
                           L"Run",
                           L"Runs",
                           {{L"input", VT_VARIANT, PARAMFLAG_FIN},
                            {L"count", VT_BYREF | VT_I4, PARAMFLAG_FIN | PARAMFLAG_FOUT},
                            {L"result", VT_BYREF | VT_UI4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}});
    // The property get and put share DISPID -4 and the name Value. A pair of one name is allowed
    // only as one get and one put spelled alike.
    i.functions.push_back({-4,
                           INVOKE_PROPERTYGET,
                           VT_HRESULT,
                           L"Value",
                           L"",
                           {{L"value", VT_BYREF | VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}});
    i.functions.push_back(
        {-4, INVOKE_PROPERTYPUT, VT_HRESULT, L"Value", L"", {{L"value", VT_BSTR, PARAMFLAG_FIN}}});
    l.interfaces.push_back(i);
    Platform::TypeLib::CoClass c;
    c.clsid = {0x11111111u, 0x2222u, 0x3333u, {1, 2, 3, 4, 5, 6, 7, 10}};
    c.typeFlags = TYPEFLAG_FCANCREATE;
    // An index into l.interfaces; 1 would point past the only interface.
    c.defaultInterface = 0;
    c.name = L"Sample";
    l.coclasses.push_back(c);
    return l;
}

// The reason text is dropped; the tests compare only the returned Status.
Status typeLibParse(const std::vector<unsigned char>& bytes, Library& out) {
    std::string why;
    return Platform::TypeLib::parse(bytes.data(), bytes.size(), out, why);
}

TEST(TypeLibFormatTest, TheDocumentedExampleIsByteExact) {
    Library l;
    l.libid = {0x00000001u, 0x0002u, 0x0003u, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};
    l.major = 1;
    l.minor = 0;
    l.lcid = 0x409;
    l.name = L"L";
    // Little-endian: format 1, then the record length 0x26 = 38 counted from offset 8. Then the
    // LIBID, major and minor words, the LCID, a flags word and a zero reserved word. Each string
    // is a 16-bit unit count followed by its UTF-16 units: "L" is count 1 then 0x004C, and the
    // empty help is count 0. Then come the interface and coclass counts. Two zero bytes pad 46 to
    // 48, a multiple of 4.
    const std::vector<unsigned char> expected = {
        0x01, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,                                     // format, length
        0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, // LIBID
        0x0A, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x09, 0x04, 0x00, 0x00,                         // version, LCID
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x4C, 0x00, 0x00, 0x00,                         // flags, "L", ""
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00};                                                // counts, padding
    // Serializing must give these bytes exactly, and parsing them must give the fields back.
    EXPECT_EQ(Platform::TypeLib::serialize(l), expected);
    Library read;
    ASSERT_EQ(typeLibParse(expected, read), Status::Ok);
    EXPECT_EQ(read.name, L"L");
    EXPECT_EQ(read.lcid, 0x409u);
}

TEST(TypeLibFormatTest, WhatIsReadWritesBackToTheSameBytes) {
    const std::vector<unsigned char> bytes = Platform::TypeLib::serialize(typeLibSample());
    // Every descriptor is padded to a multiple of four bytes.
    ASSERT_EQ(bytes.size() % 4, 0u);
    Library read;
    ASSERT_EQ(typeLibParse(bytes, read), Status::Ok);
    // Writing back what was read must give the same bytes, so no field is lost or normalised on
    // the way.
    EXPECT_EQ(Platform::TypeLib::serialize(read), bytes);
    EXPECT_EQ(read.help, L"Sample \u00E4 \U0001F600");
    ASSERT_EQ(read.interfaces.size(), 1u);
    ASSERT_EQ(read.interfaces[0].functions.size(), 3u);
    const auto& run = read.interfaces[0].functions[0];
    EXPECT_EQ(run.dispid, 5);
    ASSERT_EQ(run.params.size(), 3u);
    EXPECT_EQ(run.params[1].name, L"count");
    EXPECT_EQ(run.params[1].type, VT_BYREF | VT_I4);
    EXPECT_EQ(run.params[2].flags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    // A negative DISPID survives the round trip.
    EXPECT_EQ(read.interfaces[0].functions[1].dispid, -4);
    EXPECT_EQ(read.coclasses.at(0).name, L"Sample");
}

TEST(TypeLibFormatTest, RefusesMalformedLibraries) {
    using Edit = std::function<void(Library&)>;
    struct Case {
        const char* what;
        Edit edit;
    };
    // Each edit breaks one rule in a valid sample. Names compare without case ("INPUT" against
    // "input", "isample" against "ISample"), yet a get and a put must be spelled exactly alike. A
    // [retval] must be the last parameter.
    const Case cases[] = {
        {"a name that is not an identifier", [](Library& l) { l.name = L"Sample Lib"; }},
        {"an empty name", [](Library& l) { l.interfaces[0].functions[0].name.clear(); }},
        {"a name of 256 units", [](Library& l) { l.name = std::wstring(256, L'a'); }},
        {"a NUL in a help string", [](Library& l) { l.help = std::wstring(L"a\0b", 3); }},
        {"unknown library flags", [](Library& l) { l.flags = 0x10; }},
        {"a parent other than IDispatch", [](Library& l) { l.interfaces[0].parent = IID_IUnknown; }},
        {"an interface that is not dual",
         [](Library& l) { l.interfaces[0].typeFlags = TYPEFLAG_FOLEAUTOMATION; }},
        {"coclass flags on an interface",
         [](Library& l) { l.interfaces[0].typeFlags |= TYPEFLAG_FCANCREATE; }},
        {"a result other than HRESULT", [](Library& l) { l.interfaces[0].functions[0].result = VT_I4; }},
        {"the DISPID MEMBERID_NIL", [](Library& l) { l.interfaces[0].functions[0].dispid = MEMBERID_NIL; }},
        {"the DISPID DISPID_PROPERTYPUT",
         [](Library& l) { l.interfaces[0].functions[0].dispid = DISPID_PROPERTYPUT; }},
        {"two kinds at once", [](Library& l) { l.interfaces[0].functions[0].invokeKind = 3; }},
        {"an unknown parameter type",
         [](Library& l) { l.interfaces[0].functions[0].params[0].type = VT_NULL; }},
        {"an [in] parameter by reference",
         [](Library& l) { l.interfaces[0].functions[0].params[0].type = VT_BYREF | VT_VARIANT; }},
        {"an [out] parameter by value",
         [](Library& l) { l.interfaces[0].functions[0].params[1].type = VT_I4; }},
        {"a parameter without flags", [](Library& l) { l.interfaces[0].functions[0].params[0].flags = 0; }},
        {"a [retval] that is not the last",
         [](Library& l) {
             std::swap(l.interfaces[0].functions[0].params[1], l.interfaces[0].functions[0].params[2]);
         }},
        {"[in, retval]",
         [](Library& l) {
             l.interfaces[0].functions[0].params[2].flags = PARAMFLAG_FIN | PARAMFLAG_FRETVAL;
         }},
        {"two parameters of one name",
         [](Library& l) { l.interfaces[0].functions[0].params[1].name = L"INPUT"; }},
        {"a property get without [retval]",
         [](Library& l) { l.interfaces[0].functions[1].params[0].flags = PARAMFLAG_FOUT; }},
        {"a property put without a value", [](Library& l) { l.interfaces[0].functions[2].params.clear(); }},
        {"two members of one DISPID", [](Library& l) { l.interfaces[0].functions[0].dispid = -4; }},
        {"two members of one name (any case)",
         [](Library& l) { l.interfaces[0].functions[0].name = L"VALUE"; }},
        {"a get and put spelled differently",
         [](Library& l) { l.interfaces[0].functions[2].name = L"value"; }},
        {"two gets of one property",
         [](Library& l) { l.interfaces[0].functions.push_back(l.interfaces[0].functions[1]); }},
        {"a default interface outside the library", [](Library& l) { l.coclasses[0].defaultInterface = 1; }},
        {"interface flags on a coclass", [](Library& l) { l.coclasses[0].typeFlags |= TYPEFLAG_FDUAL; }},
        {"two types of one name", [](Library& l) { l.coclasses[0].name = L"isample"; }},
        {"two equal GUIDs", [](Library& l) { l.coclasses[0].clsid = l.interfaces[0].iid; }},
        {"a null GUID", [](Library& l) { l.libid = IID_NULL; }},
    };
    // serialize writes even a broken library, so every rule here is checked by parse. Each case
    // starts from a fresh sample, so edits never pile up.
    for (const Case& c : cases) {
        Library l = typeLibSample();
        c.edit(l);
        Library read;
        EXPECT_EQ(typeLibParse(Platform::TypeLib::serialize(l), read), Status::Malformed) << c.what;
    }
}

TEST(TypeLibFormatTest, RefusesMalformedDescriptors) {
    // A valid descriptor that every case damages in one place.
    const std::vector<unsigned char> good = Platform::TypeLib::serialize(typeLibSample());
    using Edit = std::function<void(std::vector<unsigned char>&)>;
    struct Case {
        const char* what;
        Edit edit;
        Status expected;
    };
    // 8 header bytes, 16 of LIBID, 2 + 2 of version, 4 of LCID, 2 of flags, 2 reserved and 2 of
    // unit count give offset 38. The library name's first unit starts there.
    const size_t nameUnits = 8 + 16 + 2 + 2 + 4 + 2 + 2 + 2; // the library name's first unit
    const Case cases[] = {
        {"another format", [](auto& b) { b[0] = 2; }, Status::UnsupportedFormat},
        {"nothing", [](auto& b) { b.clear(); }, Status::Malformed},
        {"only the format", [](auto& b) { b.resize(4); }, Status::Malformed},
        {"a length beyond the descriptor", [](auto& b) { b[4] = static_cast<unsigned char>(b[4] + 8); },
         Status::Malformed},
        {"a record cut short", [](auto& b) { b[4] = static_cast<unsigned char>(b[4] - 4); },
         Status::Malformed},
        {"a byte after the record",
         [](auto& b) {
             // The length is read from two bytes, which the sample's length fits in.
             const uint32_t length = b[4] | (b[5] << 8);
             // This cuts the descriptor at the end of the record, dropping its padding, and
             // appends one stray byte. The length is then raised by one so the record claims that
             // byte.
             b.resize(8 + length);
             b.push_back(0);
             b[4] = static_cast<unsigned char>(length + 1);
             b[5] = static_cast<unsigned char>((length + 1) >> 8);
             // Rounds up to the next multiple of 4 with zero bytes, so only the stray byte is
             // wrong.
             b.resize((b.size() + 3) / 4 * 4, 0);
         },
         Status::Malformed},
        {"four more bytes of padding", [](auto& b) { b.insert(b.end(), 4, 0); }, Status::Malformed},
        {"padding that is not zero", [&](auto& b) { b.back() = 1; }, Status::Malformed},
        {"a reserved word that is not zero", [](auto& b) { b[8 + 16 + 2 + 2 + 4 + 2] = 1; },
         Status::Malformed},
        {"a lone high surrogate", [&](auto& b) { b[nameUnits] = 0x00, b[nameUnits + 1] = 0xD8; },
         Status::Malformed},
        {"a lone low surrogate", [&](auto& b) { b[nameUnits] = 0x00, b[nameUnits + 1] = 0xDC; },
         Status::Malformed},
        {"more interfaces than bytes",
         [&](auto& b) {
             // The name "SampleLib" is 9 units (18 bytes) and the help count is 2 bytes. The help
             // is 11 units, because the emoji takes two, which is 22 bytes. So the counts start at
             // 38 + 18 + 2 + 22 = 80. 0x03FF claims 1023 interfaces, far more than the bytes left
             // can hold.
             const size_t counts = nameUnits + 2 * 9 + 2 + 2 * 11; // after "SampleLib" and the help string
             b[counts] = 0xFF, b[counts + 1] = 0x03;
         },
         Status::Malformed},
    };
    // The "padding that is not zero" case changes the last byte, which is padding only if the
    // record ends before the descriptor does.
    const size_t recordEnd = 8 + (good[4] | (good[5] << 8));
    ASSERT_LT(recordEnd, good.size()) << "the sample has padding";
    // Each case edits its own copy of good.
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = good;
        c.edit(bytes);
        Library read;
        EXPECT_EQ(typeLibParse(bytes, read), c.expected) << c.what;
    }
}

// ---- the library the build embedded ---------------------------------------

class ComPtrGuard {
public:
    // Takes over one reference and releases it at scope end, so an ASSERT that returns early leaks
    // nothing.
    explicit ComPtrGuard(IUnknown* p = nullptr) : m_p(p) {}
    ~ComPtrGuard() {
        if (m_p != nullptr) {
            m_p->Release();
        }
    }
    // Copying is deleted so one pointer is never released twice.
    ComPtrGuard(const ComPtrGuard&) = delete;
    ComPtrGuard& operator=(const ComPtrGuard&) = delete;

private:
    IUnknown* m_p;
};

// Copies and frees the BSTR in one step. A null BSTR becomes "(null)", so a missing string fails
// the comparison instead of crashing.
std::wstring typeLibTake(BSTR text) {
    std::wstring out = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"(null)";
    SysFreeString(text);
    return out;
}

TEST(TypeLibLoadTest, ReadsTheLibraryTheBuildEmbedded) {
    ITypeLib* library = nullptr;
    // The library is read from the probe's file, where the build embedded it, without any
    // registration.
    ASSERT_EQ(LoadTypeLib(typeLibWide(typeLibProbePath()).c_str(), &library), S_OK);
    ComPtrGuard libraryGuard(library);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->guid, LIBID_TypeLibProbeLib);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 2);
    EXPECT_EQ(attributes->lcid, 0x409u);
    EXPECT_EQ(attributes->syskind, SYS_WIN64);
    library->ReleaseTLibAttr(attributes);

    BSTR name = nullptr;
    BSTR help = nullptr;
    // Index -1 asks for the library's own name and help rather than a type's.
    ASSERT_EQ(library->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(typeLibTake(name), L"TypeLibProbeLib");
    EXPECT_EQ(typeLibTake(help), L"Type library probe");
    // Two types in the order the library lists them: the dispatch interface, then the coclass.
    ASSERT_EQ(library->GetTypeInfoCount(), 2u);
    TYPEKIND kind{};
    EXPECT_EQ(library->GetTypeInfoType(0, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_DISPATCH);
    EXPECT_EQ(library->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    // One past the last type is not found.
    EXPECT_EQ(library->GetTypeInfoType(2, &kind), TYPE_E_ELEMENTNOTFOUND);
    ASSERT_EQ(library->GetDocumentation(1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(typeLibTake(name), L"TypeLibProbe");
    EXPECT_EQ(typeLibTake(help), L"The probe");

    ITypeInfo* missing = nullptr;
    // IDispatch is only the parent and not a type of this library; the out pointer is still set to
    // null.
    EXPECT_EQ(library->GetTypeInfoOfGuid(IID_IDispatch, &missing), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(missing, nullptr);

    // The coclass names its default interface.
    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_TypeLibProbe, &coclass), S_OK);
    ComPtrGuard coclassGuard(coclass);
    HREFTYPE reference = 0;
    // Implemented type 0 of the coclass is its default interface, reached through a reference and
    // not by GUID.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &reference), S_OK);
    INT implFlags = 0;
    EXPECT_EQ(coclass->GetImplTypeFlags(0, &implFlags), S_OK);
    EXPECT_EQ(implFlags, IMPLTYPEFLAG_FDEFAULT);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(coclass->GetRefTypeInfo(reference, &info), S_OK);
    ComPtrGuard infoGuard(info);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->guid, IID_ITypeLibProbe);
    EXPECT_EQ(type->typekind, TKIND_DISPATCH);
    // Ten functions for nine DISPIDs, because get_Name and put_Name each count.
    EXPECT_EQ(type->cFuncs, 10);
    EXPECT_EQ(type->wTypeFlags,
              TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE);
    info->ReleaseTypeAttr(type);

    // Split(LONG value, [out] LONG* high, [in, out] LONG* low): the sixth member, slot 12.
    FUNCDESC* function = nullptr;
    // GetFuncDesc takes an index, so 5 is the sixth function, Split, whose DISPID is 6.
    ASSERT_EQ(info->GetFuncDesc(5, &function), S_OK);
    EXPECT_EQ(function->memid, 6);
    EXPECT_EQ(function->invkind, INVOKE_FUNC);
    // The vtable offset is in bytes with 8-byte pointers: slot 12 is IDispatch's seven slots plus
    // five members before Split.
    EXPECT_EQ(function->oVft, 12 * 8);
    EXPECT_EQ(function->elemdescFunc.tdesc.vt, VT_HRESULT);
    ASSERT_EQ(function->cParams, 3);
    EXPECT_EQ(function->lprgelemdescParam[0].tdesc.vt, VT_I4);
    EXPECT_EQ(function->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
    // The by-reference [out] LONG is described as a VT_PTR whose pointee is VT_I4.
    EXPECT_EQ(function->lprgelemdescParam[1].tdesc.vt, VT_PTR);
    EXPECT_EQ(function->lprgelemdescParam[1].tdesc.lptdesc->vt, VT_I4);
    EXPECT_EQ(function->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
    info->ReleaseFuncDesc(function);
    // Ten functions means indexes 0 to 9; 10 is past the end.
    EXPECT_EQ(info->GetFuncDesc(10, &function), TYPE_E_ELEMENTNOTFOUND);

    BSTR names[4] = {};
    UINT count = 0;
    // GetNames takes a DISPID and returns the member's name first, then its parameters in order.
    ASSERT_EQ(info->GetNames(6, names, 4, &count), S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(typeLibTake(names[0]), L"Split");
    EXPECT_EQ(typeLibTake(names[1]), L"value");
    EXPECT_EQ(typeLibTake(names[2]), L"high");
    EXPECT_EQ(typeLibTake(names[3]), L"low");
    // GetDocumentation takes a DISPID, not an index, so 5 names Fail here, while GetFuncDesc(5)
    // gave Split.
    ASSERT_EQ(info->GetDocumentation(5, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(typeLibTake(name), L"Fail");
    EXPECT_EQ(typeLibTake(help), L"Returns the HRESULT it is given");
    EXPECT_EQ(info->GetDocumentation(99, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    ITypeLib* containing = nullptr;
    // Preset to 9 so the test sees it overwritten with 0, the interface's place in the library.
    UINT index = 9;
    ASSERT_EQ(info->GetContainingTypeLib(&containing, &index), S_OK);
    // The type information leads back to the same library object that was loaded.
    EXPECT_EQ(containing, library);
    EXPECT_EQ(index, 0u);
    // GetContainingTypeLib added a reference, which is given back here.
    containing->Release();
}

// A library and a type information each answer their own interface from
// one IUnknown and nothing else; a type information holds its library, and
// each is freed when its count reaches zero.
TEST(TypeLibLoadTest, TheLibraryAndItsTypesAreCountedObjects) {
    // {C3A1E5F0-7D24-4B69-8E13-5F90B2D46A7C}
    constexpr IID kNobody = {0xC3A1E5F0u, 0x7D24u, 0x4B69u, {0x8E, 0x13, 0x5F, 0x90, 0xB2, 0xD4, 0x6A, 0x7C}};
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadTypeLib(typeLibWide(typeLibProbePath()).c_str(), &library), S_OK);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(library->GetTypeInfo(0, &info), S_OK);
    // One reference from LoadTypeLib, one held by the type information and the one just added.
    EXPECT_EQ(library->AddRef(), 3u) << "ours, the type information's and this one";
    EXPECT_EQ(library->Release(), 2u);

    struct Case {
        const char* name;
        IUnknown* object;
        const IID& iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"the library as IUnknown", library, IID_IUnknown, S_OK},
        {"the library as ITypeLib", library, IID_ITypeLib, S_OK},
        {"the library as ITypeInfo", library, IID_ITypeInfo, E_NOINTERFACE},
        {"the library as IDispatch", library, IID_IDispatch, E_NOINTERFACE},
        {"the library as an unknown interface", library, kNobody, E_NOINTERFACE},
        {"the type as IUnknown", info, IID_IUnknown, S_OK},
        {"the type as ITypeInfo", info, IID_ITypeInfo, S_OK},
        {"the type as ITypeLib", info, IID_ITypeLib, E_NOINTERFACE},
        {"the type as an unknown interface", info, kNobody, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null marker so a failing QueryInterface is seen to write null.
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(c.object->QueryInterface(c.iid, &object), c.expected);
        // A success must hand back the very object asked, since each answers from one IUnknown.
        EXPECT_EQ(object, SUCCEEDED(c.expected) ? c.object : nullptr);
        // Only a real interface pointer holds a reference to give back.
        if (object != nullptr && object != reinterpret_cast<void*>(0x1)) {
            static_cast<IUnknown*>(object)->Release();
        }
    }

    // Freeing the type information gives back its reference on the library, so the library is one
    // reference lower.
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(library->AddRef(), 2u) << "the type information's reference went with it";
    EXPECT_EQ(library->Release(), 1u);
    // The last reference frees the library.
    EXPECT_EQ(library->Release(), 0u);
}

// A copy of the probe in the test's root with the byte at `offset` of its
// type library note's descriptor changed.
std::string typeLibPatchedProbe(size_t offset, unsigned char value) {
    // The whole file is read as bytes.
    std::ifstream in(typeLibProbePath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Type 2, then the name padded to 12 bytes, then the descriptor.
    const std::string head("\x02\x00\x00\x00Tessaril\x00\x00\x00\x00", 16);
    const size_t at = bytes.find(head);
    // The header must occur exactly once, so the patch lands in the note and not in some other
    // copy of these bytes.
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(head, at + 1), std::string::npos);
    // at() throws rather than writing past the file if the offset misses.
    bytes.at(at + head.size() + offset) = static_cast<char>(value);
    // The offset is part of the file name, so each patched copy is its own file.
    const std::string path =
        std::string(std::getenv("TESSARIL_ROOT")) + "/Patched" + std::to_string(offset) + ".dll";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(TypeLibLoadTest, RefusesFilesWithoutAGoodLibrary) {
    struct Case {
        const char* what;
        std::string path;
        HRESULT expected;
    };
    // A note of format 2 maps to TYPE_E_UNSUPFORMAT. Offset 34 is the reserved word, so setting it
    // to 1 makes a malformed record, reported as TYPE_E_INVDATAREAD.
    const Case cases[] = {
        {"a missing file", Testing::builtFile("NoSuchLibrary.dll"), TYPE_E_CANTLOADLIBRARY},
        {"a folder", Testing::binFolder(), TYPE_E_CANTLOADLIBRARY},
        {"a library without a type library", Testing::builtFile("ModuleProbe.dll"), TYPE_E_CANTLOADLIBRARY},
        {"a note of another format", typeLibPatchedProbe(0, 2), TYPE_E_UNSUPFORMAT},
        {"a malformed note", typeLibPatchedProbe(8 + 16 + 2 + 2 + 4 + 2, 1), TYPE_E_INVDATAREAD},
    };
    for (const Case& c : cases) {
        // Preset to a non-null value so each failure is seen to clear the out pointer.
        ITypeLib* library = reinterpret_cast<ITypeLib*>(&library);
        EXPECT_EQ(LoadTypeLib(typeLibWide(c.path).c_str(), &library), c.expected) << c.what;
        EXPECT_EQ(library, nullptr) << c.what;
    }
    // Null arguments are refused before any file is touched.
    EXPECT_EQ(LoadTypeLib(nullptr, nullptr), E_INVALIDARG);
}

// ---- registration ---------------------------------------------------------

// Every key under `path` of `root` with its values, as "key|name=value" and
// "key" lines (key paths relative to `path`, lower case).
void typeLibDump(HKEY root, const std::wstring& path, const std::wstring& relative,
                 std::vector<std::wstring>& out) {
    HKEY key = nullptr;
    // A key that does not exist adds no lines at all, not even its own.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    out.push_back(relative);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Both sizes are reset on each pass because RegEnumValueW overwrites them with what it
        // returned.
        DWORD nameSize = 256;
        BYTE data[1024];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        // Enumeration stops at the first failure, normally when there are no more values.
        if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) {
            break;
        }
        // The value data is decoded as UTF-16LE before the terminator is checked.
        std::wstring value = Platform::fromUtf16Le(std::string(reinterpret_cast<char*>(data), dataSize));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        // REG_SZ data counts its terminator, so the decoded text ends in a NUL, which is dropped
        // from the line.
        EXPECT_FALSE(value.empty()) << "a REG_SZ carries its terminator";
        if (!value.empty() && value.back() == L'\0') {
            value.pop_back();
        }
        // The default value has an empty name, so it shows as "|=value".
        out.push_back(relative + L"|" + std::wstring(name, nameSize) + L"=" + value);
    }
    // Subkey names are gathered first and the key is closed before the walk recurses into them.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256;
        if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        subkeys.emplace_back(name, nameSize);
    }
    RegCloseKey(key);
    for (const std::wstring& sub : subkeys) {
        typeLibDump(root, path + L"\\" + sub, relative + L"\\" + sub, out);
    }
}

// Lines are sorted, so comparisons do not depend on the order of enumeration.
std::vector<std::wstring> typeLibSorted(std::vector<std::wstring> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool typeLibKeyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Removes every registration of the probe's library, so that each test
// starts from none whatever ran before it in this process.
void typeLibForgetProbe() {
    // Both roots are cleared because a parameterised test may have registered under either.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const std::wstring& key :
             {L"Software\\Classes\\TypeLib\\" + typeLibGuidText(LIBID_TypeLibProbeLib),
              L"Software\\Classes\\Interface\\" + typeLibGuidText(IID_ITypeLibProbe)}) {
            // The results are ignored, so keys that are already gone are no error.
            RegDeleteTreeW(root, key.c_str());
            RegDeleteKeyW(root, key.c_str());
        }
    }
}

// The parameter picks the hive: false registers for the machine, true for the user.
class TypeLibRegistrationTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        typeLibForgetProbe();
        // Registrations are cleared before loading, so a test starts with none.
        ASSERT_EQ(LoadTypeLib(m_path.c_str(), &m_library), S_OK);
    }
    void TearDown() override {
        // m_library stays null if SetUp failed before loading it.
        if (m_library != nullptr) {
            m_library->Release();
        }
        typeLibForgetProbe();
    }
    bool forUser() const { return GetParam(); }
    HKEY root() const { return forUser() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
    HKEY otherRoot() const { return forUser() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
    // The user-scope calls take non-const strings, hence the const_casts.
    HRESULT registerLibrary(LPCOLESTR helpDir = nullptr) {
        return forUser() ? RegisterTypeLibForUser(m_library, const_cast<OLECHAR*>(m_path.c_str()),
                                                  const_cast<OLECHAR*>(helpDir))
                         : RegisterTypeLib(m_library, m_path.c_str(), helpDir);
    }
    // SYS_WIN64 matches the syskind the library reports.
    HRESULT unregisterLibrary(WORD major, WORD minor, LCID lcid, SYSKIND syskind = SYS_WIN64) {
        return forUser() ? UnRegisterTypeLibForUser(LIBID_TypeLibProbeLib, major, minor, lcid, syskind)
                         : UnRegisterTypeLib(LIBID_TypeLibProbeLib, major, minor, lcid, syskind);
    }

    const std::wstring m_path = typeLibWide(typeLibProbePath());
    const std::wstring m_typeLibKey =
        L"Software\\Classes\\TypeLib\\" + typeLibGuidText(LIBID_TypeLibProbeLib);
    const std::wstring m_interfaceKey =
        L"Software\\Classes\\Interface\\" + typeLibGuidText(IID_ITypeLibProbe);
    ITypeLib* m_library = nullptr;
};

TEST_P(TypeLibRegistrationTest, WritesExactlyTheKeysAndRemovesThem) {
    // Another library's interface, which unregistering leaves alone.
    const std::wstring foreign = L"Software\\Classes\\Interface\\{0F0F0F0F-0000-0000-0000-000000000001}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root(), (foreign + L"\\TypeLib").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    ASSERT_EQ(registerLibrary(), S_OK);
    const std::wstring libid = typeLibGuidText(LIBID_TypeLibProbeLib);
    std::vector<std::wstring> typeLib;
    typeLibDump(root(), m_typeLibKey, L"", typeLib);
    // The version key is "1.2" with the library's help string as its default value. Under the
    // locale key 409 and platform win64 sits the file path. FLAGS is "0" and HELPDIR is empty when
    // no help folder was given.
    EXPECT_EQ(typeLibSorted(typeLib), typeLibSorted({
                                          L"",
                                          L"\\1.2",
                                          L"\\1.2|=Type library probe",
                                          L"\\1.2\\409",
                                          L"\\1.2\\409\\win64",
                                          L"\\1.2\\409\\win64|=" + m_path,
                                          L"\\1.2\\FLAGS",
                                          L"\\1.2\\FLAGS|=0",
                                          L"\\1.2\\HELPDIR",
                                          L"\\1.2\\HELPDIR|=",
                                      }));
    std::vector<std::wstring> iface;
    typeLibDump(root(), m_interfaceKey, L"", iface);
    // The interface key's default value is its name. ProxyStubClsid32 names the automation
    // marshaler's class, and TypeLib gives the LIBID and Version.
    EXPECT_EQ(typeLibSorted(iface), typeLibSorted({
                                        L"",
                                        L"|=ITypeLibProbe",
                                        L"\\ProxyStubClsid32",
                                        L"\\ProxyStubClsid32|={00020424-0000-0000-C000-000000000046}",
                                        L"\\TypeLib",
                                        L"\\TypeLib|=" + libid,
                                        L"\\TypeLib|Version=1.2",
                                    }));
    // Nothing is written under the other hive.
    EXPECT_FALSE(typeLibKeyExists(otherRoot(), m_typeLibKey));
    EXPECT_FALSE(typeLibKeyExists(otherRoot(), m_interfaceKey));
    // The classes view shows it.
    EXPECT_TRUE(typeLibKeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + libid + L"\\1.2\\409\\win64"));

    // Only the registered locale and platform are removed.
    EXPECT_EQ(unregisterLibrary(1, 2, 0x407), TYPE_E_REGISTRYACCESS);
    EXPECT_EQ(unregisterLibrary(1, 2, 0x409, SYS_WIN32), E_INVALIDARG);
    EXPECT_TRUE(typeLibKeyExists(root(), m_typeLibKey));
    // Removing the one registered locale removes the whole TypeLib key and the interface key.
    ASSERT_EQ(unregisterLibrary(1, 2, 0x409), S_OK);
    EXPECT_FALSE(typeLibKeyExists(root(), m_typeLibKey));
    EXPECT_FALSE(typeLibKeyExists(root(), m_interfaceKey));
    // The foreign interface and the shared Interface parent key are left in place.
    EXPECT_TRUE(typeLibKeyExists(root(), foreign));
    EXPECT_TRUE(typeLibKeyExists(root(), L"Software\\Classes\\Interface"));
    // A second unregistration finds nothing to remove.
    EXPECT_EQ(unregisterLibrary(1, 2, 0x409), TYPE_E_REGISTRYACCESS);
}

TEST_P(TypeLibRegistrationTest, KeepsTheInterfacesWhileAnotherLocaleIsRegistered) {
    // The help folder given here is stored as HELPDIR's default value.
    ASSERT_EQ(registerLibrary(L"C:\\Help"), S_OK);
    // A second locale of the same version, as another registration would add.
    HKEY key = nullptr;
    // A second locale, 0, is added under the same version.
    ASSERT_EQ(RegCreateKeyExW(root(), (m_typeLibKey + L"\\1.2\\0\\win64").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::vector<std::wstring> typeLib;
    typeLibDump(root(), m_typeLibKey + L"\\1.2\\HELPDIR", L"", typeLib);
    EXPECT_EQ(typeLib, (std::vector<std::wstring>{L"", L"|=C:\\Help"}));

    // Only locale 409 goes; FLAGS and the interface key stay while locale 0 is still registered.
    ASSERT_EQ(unregisterLibrary(1, 2, 0x409), S_OK);
    EXPECT_FALSE(typeLibKeyExists(root(), m_typeLibKey + L"\\1.2\\409"));
    EXPECT_TRUE(typeLibKeyExists(root(), m_typeLibKey + L"\\1.2\\FLAGS"));
    EXPECT_TRUE(typeLibKeyExists(root(), m_interfaceKey));
    // Removing the last locale removes the version, the library key and the interfaces.
    ASSERT_EQ(unregisterLibrary(1, 2, 0), S_OK);
    EXPECT_FALSE(typeLibKeyExists(root(), m_typeLibKey));
    EXPECT_FALSE(typeLibKeyExists(root(), m_interfaceKey));
}

TEST_P(TypeLibRegistrationTest, LoadRegTypeLibFindsOnlyWhatIsRegistered) {
    ITypeLib* found = nullptr;
    // Before registering, the LIBID is unknown.
    EXPECT_EQ(LoadRegTypeLib(LIBID_TypeLibProbeLib, 1, 2, 0x409, &found), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(registerLibrary(), S_OK);
    struct Case {
        WORD major;
        WORD minor;
        LCID lcid;
        HRESULT expected;
    };
    // A request is served when the registered version's major version equals the requested one and
    // its minor version is at least the requested one. 1.0 finds 1.2, but 1.3, 2.0 and 0.2 do not.
    // Any locale finds the one registered, 409.
    const Case cases[] = {
        {1, 2, 0x409, S_OK},
        {1, 0, 0x409, S_OK}, // a higher minor version serves
        {1, 3, 0x409, TYPE_E_LIBNOTREGISTERED},
        {2, 0, 0x409, TYPE_E_LIBNOTREGISTERED},
        {0, 2, 0x409, TYPE_E_LIBNOTREGISTERED},
        {1, 2, 0x407, S_OK}, // the registered locale serves any other
        {1, 2, LOCALE_USER_DEFAULT, S_OK},
        {1, 2, 0, S_OK},
    };
    for (const Case& c : cases) {
        // Reset on each case so a failing lookup leaves nothing to release.
        found = nullptr;
        EXPECT_EQ(LoadRegTypeLib(LIBID_TypeLibProbeLib, c.major, c.minor, c.lcid, &found), c.expected)
            << c.major << "." << c.minor << " " << c.lcid;
        if (found != nullptr) {
            TLIBATTR* attributes = nullptr;
            ASSERT_EQ(found->GetLibAttr(&attributes), S_OK);
            EXPECT_EQ(attributes->guid, LIBID_TypeLibProbeLib);
            found->ReleaseTLibAttr(attributes);
            found->Release();
        }
    }
    ASSERT_EQ(unregisterLibrary(1, 2, 0x409), S_OK);
    // After unregistering, the lookup fails again.
    EXPECT_EQ(LoadRegTypeLib(LIBID_TypeLibProbeLib, 1, 2, 0x409, &found), TYPE_E_LIBNOTREGISTERED);
}

// The parameter becomes the readable suffix Machine or ForUser in test names.
INSTANTIATE_TEST_SUITE_P(MachineAndUser, TypeLibRegistrationTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ForUser" : "Machine"; });

TEST(TypeLibLookupTest, PrefersTheExactLocaleThenTheLanguageThenNeutral) {
    // Three registrations of one version, each naming a file of its own:
    // which one is loaded shows through the library's help string.
    const std::wstring libKey =
        L"Software\\Classes\\TypeLib\\" + typeLibGuidText(LIBID_TypeLibProbeLib) + L"\\1.2";
    const std::wstring probe = typeLibWide(typeLibProbePath());
    const std::wstring other = typeLibWide(Testing::builtFile("ModuleProbe.dll"));
    const auto setPath = [&](const std::wstring& lcid, const std::wstring& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (libKey + L"\\" + lcid + L"\\win64").c_str(), 0, nullptr,
                                  0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The terminator is encoded too, as REG_SZ data counts it.
        const std::string bytes = Platform::toUtf16Le(std::wstring_view(path.c_str(), path.size() + 1));
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    typeLibForgetProbe();
    // Locale 407 points at the probe; language 7 and neutral 0 point at ModuleProbe, which has no
    // type library. So S_OK shows that the exact locale was chosen.
    setPath(L"407", probe);
    setPath(L"7", other);
    setPath(L"0", other);
    struct Case {
        LCID lcid;
        HRESULT expected; // the probe loads; ModuleProbe has no library
    };
    // 0x807 has no key of its own, and its language, 0x807 & 0x3FF = 7, leads to ModuleProbe.
    // 0x409 matches neither its locale nor its language 9, so it falls to neutral 0.
    const Case cases[] = {
        {0x407, S_OK},
        {0x807, TYPE_E_CANTLOADLIBRARY}, // its language, 7
        {0x409, TYPE_E_CANTLOADLIBRARY}, // neutral
    };
    for (const Case& c : cases) {
        ITypeLib* found = nullptr;
        EXPECT_EQ(LoadRegTypeLib(LIBID_TypeLibProbeLib, 1, 2, c.lcid, &found), c.expected) << c.lcid;
        if (found != nullptr) {
            found->Release();
        }
    }
    // The keys written here are removed for the tests that follow.
    typeLibForgetProbe();
}

// The logon events' library is the runtime's own, as Windows registers its
// own: found without a registration, in its one version.
TEST(TypeLibLookupTest, TheLogonEventsLibraryIsBuiltIn) {
    struct Case {
        WORD major;
        WORD minor;
        HRESULT expected;
    };
    // Only version 2.0 is found; 1.0 and 2.1 are not.
    const Case cases[] = {{2, 0, S_OK}, {1, 0, TYPE_E_LIBNOTREGISTERED}, {2, 1, TYPE_E_LIBNOTREGISTERED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        ITypeLib* found = nullptr;
        ASSERT_EQ(LoadRegTypeLib(LIBID_SensEvents, c.major, c.minor, 0x409, &found), c.expected);
        if (found == nullptr) {
            continue;
        }
        TLIBATTR* attributes = nullptr;
        ASSERT_EQ(found->GetLibAttr(&attributes), S_OK);
        EXPECT_EQ(attributes->guid, LIBID_SensEvents);
        EXPECT_EQ(attributes->wMajorVerNum, 2u);
        EXPECT_EQ(attributes->wMinorVerNum, 0u);
        found->ReleaseTLibAttr(attributes);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(found->GetTypeInfoOfGuid(IID_ISensLogon, &info), S_OK);
        TYPEATTR* type = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
        EXPECT_EQ(type->cFuncs, 7u);
        EXPECT_NE(type->wTypeFlags & TYPEFLAG_FDUAL, 0);
        info->ReleaseTypeAttr(type);
        // The first name is a member, matched without regard to case; the second is one of its
        // parameters.
        LPOLESTR names[] = {const_cast<LPOLESTR>(L"stopscreensaver"), const_cast<LPOLESTR>(L"bstrUserName")};
        MEMBERID ids[2] = {};
        EXPECT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
        // The parameter's ID is its position in the member's parameter list.
        EXPECT_EQ(ids[0], 7);
        EXPECT_EQ(ids[1], 0);
        info->Release();
        found->Release();
    }
}

// ---- dispatch through the type information ---------------------------------

class TypeLibDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared first, so the object's type information is missing until a test registers the
        // probe.
        typeLibForgetProbe();
        // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than
        // mid-test.
        m_module = ::dlopen(typeLibProbePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << ::dlerror();
        auto create = reinterpret_cast<HRESULT (*)(REFIID, void**)>(::dlsym(m_module, "TypeLibProbeCreate"));
        m_lockCount = reinterpret_cast<LONG (*)()>(::dlsym(m_module, "TypeLibProbeLockCount"));
        ASSERT_NE(create, nullptr);
        ASSERT_NE(m_lockCount, nullptr);
        // m_object holds the only reference to the new object.
        ASSERT_EQ(create(IID_IDispatch, reinterpret_cast<void**>(&m_object)), S_OK);
    }
    void TearDown() override {
        if (m_object != nullptr) {
            // The release must free the object and leave no object of the library alive. A
            // reference a call handed out and nobody released would show here.
            EXPECT_EQ(m_object->Release(), 0u);
            EXPECT_EQ(m_lockCount(), 0);
        }
        // The library is closed only after its object is gone.
        if (m_module != nullptr) {
            ::dlclose(m_module);
        }
        typeLibForgetProbe();
    }
    // Registers for the current user, which is enough for the object to find its type information.
    void registerProbe() {
        ITypeLib* library = nullptr;
        ASSERT_EQ(LoadTypeLib(typeLibWide(typeLibProbePath()).c_str(), &library), S_OK);
        const std::wstring path = typeLibWide(typeLibProbePath());
        ASSERT_EQ(RegisterTypeLibForUser(library, const_cast<OLECHAR*>(path.c_str()), nullptr), S_OK);
        library->Release();
    }
    DISPID dispidOf(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(m_object->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), S_OK) << name;
        return id;
    }

    void* m_module = nullptr;
    LONG (*m_lockCount)() = nullptr;
    IDispatch* m_object = nullptr;
};

VARIANT typeLibI4(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// set fills the union member that matches vt.
VARIANT typeLibOf(VARTYPE vt, auto set) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    set(v);
    return v;
}

TEST_F(TypeLibDispatchTest, FailsUntilTheLibraryIsRegistered) {
    UINT count = 0;
    EXPECT_EQ(m_object->GetTypeInfoCount(&count), S_OK);
    // The count is one even before the library is registered.
    EXPECT_EQ(count, 1u);
    // The index is checked before the out pointer, and the pointer before the library is looked
    // up.
    EXPECT_EQ(m_object->GetTypeInfo(1, 0x409, nullptr), DISP_E_BADINDEX);
    EXPECT_EQ(m_object->GetTypeInfo(0, 0x409, nullptr), E_POINTER);
    ITypeInfo* info = nullptr;
    // The object finds its type information by LIBID in the registry, so without a registration
    // every dispatch call fails.
    EXPECT_EQ(m_object->GetTypeInfo(0, 0x409, &info), TYPE_E_LIBNOTREGISTERED);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Add")};
    DISPID id = 0;
    EXPECT_EQ(m_object->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), TYPE_E_LIBNOTREGISTERED);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(m_object->Invoke(2, IID_NULL, 0x409, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              TYPE_E_LIBNOTREGISTERED);

    // Registering afterwards is enough: the same object now succeeds, so the earlier failure was
    // not kept.
    registerProbe();
    ASSERT_EQ(m_object->GetTypeInfo(0, 0x409, &info), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->guid, IID_ITypeLibProbe);
    info->ReleaseTypeAttr(type);
    info->Release();
    EXPECT_EQ(dispidOf(L"Add"), 2);
}

TEST_F(TypeLibDispatchTest, GetIDsOfNamesIgnoresCase) {
    registerProbe();
    EXPECT_EQ(dispidOf(L"aDD"), 2);
    EXPECT_EQ(dispidOf(L"name"), 7);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"split"), const_cast<LPOLESTR>(L"LOW"),
                        const_cast<LPOLESTR>(L"nothing"), const_cast<LPOLESTR>(L"Value")};
    DISPID ids[4] = {};
    // The first name is a member and the rest are its parameters. "LOW" is Split's parameter 2,
    // and "Value" matches Split's parameter "value" at position 0 without regard to case.
    // "nothing" gets MEMBERID_NIL, and the call reports DISP_E_UNKNOWNNAME while still filling the
    // names it knows.
    EXPECT_EQ(m_object->GetIDsOfNames(IID_NULL, names, 4, 0x409, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 6);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], MEMBERID_NIL);
    EXPECT_EQ(ids[3], 0);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Ad")};
    // A prefix of a member name does not match it.
    EXPECT_EQ(m_object->GetIDsOfNames(IID_NULL, unknown, 1, 0x409, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], MEMBERID_NIL);
}

// One Invoke: the arguments as a script passes them (first argument first
// here; the call reverses them into rgvarg), and what must come back.
struct TypeLibCall {
    const char* what;
    DISPID member;
    WORD flags;
    std::vector<VARIANT> args;
    // DISPIDs of named arguments, matched to rgvarg[0], rgvarg[1] and so on, which are the last
    // arguments as written.
    std::vector<DISPID> named; // for the first named.size() entries of rgvarg
    HRESULT expected;
    VARTYPE resultType;
    std::function<void(const VARIANT&)> checkResult;
    // An index into rgvarg, the reversed order.
    UINT argumentError; // checked when the call fails with a type error
};

void typeLibRunCall(IDispatch* object, const TypeLibCall& c) {
    // rgvarg holds the last argument first, so the list is reversed.
    std::vector<VARIANT> reversed(c.args.rbegin(), c.args.rend());
    std::vector<DISPID> named = c.named;
    // Empty lists are passed as null pointers, as a caller without arguments would.
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), named.empty() ? nullptr : named.data(),
                      static_cast<UINT>(reversed.size()), static_cast<UINT>(named.size())};
    VARIANT result;
    VariantInit(&result);
    // A type the call must overwrite, so even a member without a result is seen to set VT_EMPTY.
    result.vt = VT_I2; // overwritten: the result is an out value
    EXCEPINFO exception{};
    // 999 shows whether Invoke wrote the index at all.
    UINT argumentError = 999;
    const HRESULT hr =
        object->Invoke(c.member, IID_NULL, 0x409, c.flags, &params, &result, &exception, &argumentError);
    EXPECT_EQ(hr, c.expected) << c.what;
    if (hr == S_OK) {
        EXPECT_EQ(result.vt, c.resultType) << c.what;
        if (c.checkResult && result.vt == c.resultType) {
            c.checkResult(result);
        }
        // Frees a returned BSTR or releases the reference Self handed out, which TearDown's final
        // count depends on.
        VariantClear(&result);
    } else if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
        EXPECT_EQ(argumentError, c.argumentError) << c.what;
    } else if (hr == DISP_E_EXCEPTION) {
        // A failing member's HRESULT comes back inside the EXCEPINFO. The probe sets no
        // description, so bstrDescription stays null.
        EXPECT_EQ(exception.scode, E_ACCESSDENIED) << c.what;
        EXPECT_EQ(exception.bstrDescription, nullptr) << c.what;
    }
}

TEST_F(TypeLibDispatchTest, InvokeConvertsArgumentsAndAnswersTheErrors) {
    registerProbe();
    // Add of a reference to 40 and a reference to a VARIANT holding 7 gives 47.
    LONG byRefValue = 40;
    VARIANT inner = typeLibI4(7);
    // These two strings are freed at the end of the test: the argument VARIANTs only borrow them
    // and are never cleared.
    BSTR ab = SysAllocString(L"ab");
    BSTR cd = SysAllocString(L"cd");
    const auto i4 = [](LONG expected) {
        return [expected](const VARIANT& v) { EXPECT_EQ(v.lVal, expected); };
    };
    // Conversion rounds half to even: 2.5 becomes 2 and 3.5 becomes 4, so Add gives 6.
    const auto r8 = [](double value) { return typeLibOf(VT_R8, [value](VARIANT& v) { v.dblVal = value; }); };
    const auto bstr = [](BSTR value) {
        return typeLibOf(VT_BSTR, [value](VARIANT& v) { v.bstrVal = value; });
    };
    // Empty converts to an empty string for Concat and adds a 0 in Digits.
    VARIANT empty;
    VariantInit(&empty);
    // A VARIANT_TRUE converts to -1, so -4 plus true gives -5. A UI4 of 0x80000000 and a NaN both
    // overflow LONG. With b named as DISPID 1, rgvarg[0] = 10 goes to b and the positional 1 to a,
    // giving 11. Naming a again while the positional argument already fills it gives
    // DISP_E_PARAMNOTFOUND, and so does a property put whose value is not named
    // DISPID_PROPERTYPUT. Fail returning S_FALSE still makes Invoke answer S_OK, with no result.
    const std::vector<TypeLibCall> calls = {
        {"Add", 2, DISPATCH_METHOD, {typeLibI4(2), typeLibI4(3)}, {}, S_OK, VT_I4, i4(5), 0},
        {"Add as a script reads a property",
         2,
         DISPATCH_METHOD | DISPATCH_PROPERTYGET,
         {typeLibI4(2), typeLibI4(3)},
         {},
         S_OK,
         VT_I4,
         i4(5),
         0},
        {"Add rounds doubles half to even",
         2,
         DISPATCH_METHOD,
         {r8(2.5), r8(3.5)},
         {},
         S_OK,
         VT_I4,
         i4(6),
         0},
        {"Add of a short, a bool and empty",
         2,
         DISPATCH_METHOD,
         {typeLibOf(VT_I2, [](VARIANT& v) { v.iVal = -4; }),
          typeLibOf(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; })},
         {},
         S_OK,
         VT_I4,
         i4(-5),
         0},
        {"Add by reference",
         2,
         DISPATCH_METHOD,
         {typeLibOf(VT_BYREF | VT_I4, [&](VARIANT& v) { v.byref = &byRefValue; }),
          typeLibOf(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &inner; })},
         {},
         S_OK,
         VT_I4,
         i4(47),
         0},
        {"Add of a string",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1), bstr(ab)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         0},
        {"Add of a null",
         2,
         DISPATCH_METHOD,
         {typeLibOf(VT_NULL, [](VARIANT&) {}), typeLibI4(1)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         1},
        {"Add of a null reference",
         2,
         DISPATCH_METHOD,
         {typeLibOf(VT_BYREF | VT_I4, [](VARIANT& v) { v.byref = nullptr; }), typeLibI4(1)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         1},
        {"Add of a value beyond LONG",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1), typeLibOf(VT_UI4, [](VARIANT& v) { v.ulVal = 0x80000000u; })},
         {},
         DISP_E_OVERFLOW,
         VT_EMPTY,
         {},
         0},
        {"Add of not a number",
         2,
         DISPATCH_METHOD,
         {r8(std::nan("")), typeLibI4(1)},
         {},
         DISP_E_OVERFLOW,
         VT_EMPTY,
         {},
         1},
        {"Add of one argument",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1)},
         {},
         DISP_E_BADPARAMCOUNT,
         VT_EMPTY,
         {},
         0},
        {"Add of three arguments",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1), typeLibI4(2), typeLibI4(3)},
         {},
         DISP_E_BADPARAMCOUNT,
         VT_EMPTY,
         {},
         0},
        {"Add as a property get",
         2,
         DISPATCH_PROPERTYGET,
         {typeLibI4(1), typeLibI4(2)},
         {},
         DISP_E_MEMBERNOTFOUND,
         VT_EMPTY,
         {},
         0},
        {"an unknown member", 99, DISPATCH_METHOD, {}, {}, DISP_E_MEMBERNOTFOUND, VT_EMPTY, {}, 0},
        // Named: rgvarg[0] is b (DISPID 1), the positional a follows.
        {"Add with b named", 2, DISPATCH_METHOD, {typeLibI4(1), typeLibI4(10)}, {1}, S_OK, VT_I4, i4(11), 0},
        {"Add with a named twice",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1), typeLibI4(10)},
         {0},
         DISP_E_PARAMNOTFOUND,
         VT_EMPTY,
         {},
         0},
        {"Add with an unknown name",
         2,
         DISPATCH_METHOD,
         {typeLibI4(1), typeLibI4(10)},
         {5},
         DISP_E_PARAMNOTFOUND,
         VT_EMPTY,
         {},
         0},
        {"Echo passes a VARIANT as it is",
         1,
         DISPATCH_METHOD,
         {bstr(ab)},
         {},
         S_OK,
         VT_BSTR,
         [](const VARIANT& v) { EXPECT_EQ(std::wstring(v.bstrVal), L"ab"); },
         0},
        {"Echo of a reference stays a reference",
         1,
         DISPATCH_METHOD,
         {typeLibOf(VT_BYREF | VT_I4, [&](VARIANT& v) { v.byref = &byRefValue; })},
         {},
         S_OK,
         static_cast<VARTYPE>(VT_BYREF | VT_I4),
         [&](const VARIANT& v) { EXPECT_EQ(v.byref, &byRefValue); },
         0},
        {"Scale of a double, a short, an unsigned and a bool",
         3,
         DISPATCH_METHOD,
         {r8(1.5), typeLibI4(2), typeLibI4(10), typeLibI4(1)},
         {},
         S_OK,
         VT_R8,
         [](const VARIANT& v) { EXPECT_EQ(v.dblVal, 13.0); },
         0},
        {"Scale with a false flag",
         3,
         DISPATCH_METHOD,
         {r8(1.5), typeLibI4(2), typeLibI4(10), typeLibI4(0)},
         {},
         S_OK,
         VT_R8,
         [](const VARIANT& v) { EXPECT_EQ(v.dblVal, -13.0); },
         0},
        {"Scale of a short beyond SHORT",
         3,
         DISPATCH_METHOD,
         {r8(1.5), typeLibI4(40000), typeLibI4(10), typeLibI4(0)},
         {},
         DISP_E_OVERFLOW,
         VT_EMPTY,
         {},
         2},
        {"Scale of a negative unsigned",
         3,
         DISPATCH_METHOD,
         {r8(1.5), typeLibI4(2), typeLibI4(-1), typeLibI4(0)},
         {},
         DISP_E_OVERFLOW,
         VT_EMPTY,
         {},
         1},
        {"Concat of two strings",
         4,
         DISPATCH_METHOD,
         {bstr(ab), bstr(cd)},
         {},
         S_OK,
         VT_BSTR,
         [](const VARIANT& v) { EXPECT_EQ(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)), L"abcd"); },
         0},
        {"Concat of a string and empty",
         4,
         DISPATCH_METHOD,
         {bstr(ab), empty},
         {},
         S_OK,
         VT_BSTR,
         [](const VARIANT& v) { EXPECT_EQ(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)), L"ab"); },
         0},
        {"Concat of a number",
         4,
         DISPATCH_METHOD,
         {bstr(ab), typeLibI4(1)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         0},
        {"Fail gives the EXCEPINFO",
         5,
         DISPATCH_METHOD,
         {typeLibI4(static_cast<LONG>(E_ACCESSDENIED))},
         {},
         DISP_E_EXCEPTION,
         VT_EMPTY,
         {},
         0},
        {"Fail with success has no result",
         5,
         DISPATCH_METHOD,
         {typeLibI4(S_FALSE)},
         {},
         S_OK,
         VT_EMPTY,
         {},
         0},
        {"Split into an out value not by reference",
         6,
         DISPATCH_METHOD,
         {typeLibI4(1234), typeLibI4(0), typeLibI4(0)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         1},
        {"Split into a reference of another type",
         6,
         DISPATCH_METHOD,
         {typeLibI4(1234), typeLibOf(VT_BYREF | VT_R8, [&](VARIANT& v) { v.byref = &byRefValue; }),
          typeLibI4(0)},
         {},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         1},
        {"Digits keeps the argument order",
         8,
         DISPATCH_METHOD,
         {typeLibI4(1), typeLibI4(2), typeLibI4(3), typeLibI4(4), typeLibI4(5)},
         {},
         S_OK,
         VT_UI4,
         [](const VARIANT& v) { EXPECT_EQ(v.ulVal, 12345u); },
         0},
        {"Digits of mixed VARIANTs",
         8,
         DISPATCH_METHOD,
         {typeLibI4(9), bstr(ab), empty, r8(3), typeLibI4(7)},
         {},
         S_OK,
         VT_UI4,
         [](const VARIANT& v) { EXPECT_EQ(v.ulVal, 90007u); },
         0},
        {"Name as a property get",
         7,
         DISPATCH_PROPERTYGET,
         {},
         {},
         S_OK,
         VT_BSTR,
         [](const VARIANT& v) { EXPECT_EQ(std::wstring(v.bstrVal), L"probe"); },
         0},
        {"Name put without its named value",
         7,
         DISPATCH_PROPERTYPUT,
         {bstr(cd)},
         {},
         DISP_E_PARAMNOTFOUND,
         VT_EMPTY,
         {},
         0},
        {"Name put", 7, DISPATCH_PROPERTYPUT, {bstr(cd)}, {DISPID_PROPERTYPUT}, S_OK, VT_EMPTY, {}, 0},
        {"Name after the put",
         7,
         DISPATCH_METHOD | DISPATCH_PROPERTYGET,
         {},
         {},
         S_OK,
         VT_BSTR,
         [](const VARIANT& v) { EXPECT_EQ(std::wstring(v.bstrVal), L"cd"); },
         0},
        {"Name put of a number",
         7,
         DISPATCH_PROPERTYPUT,
         {typeLibI4(3)},
         {DISPID_PROPERTYPUT},
         DISP_E_TYPEMISMATCH,
         VT_EMPTY,
         {},
         0},
        {"Self comes back as VT_DISPATCH",
         9,
         DISPATCH_METHOD,
         {},
         {},
         S_OK,
         VT_DISPATCH,
         [&](const VARIANT& v) { EXPECT_EQ(v.pdispVal, m_object); },
         0},
    };
    // Each call runs on the same object, so the Name put changes what the next get returns.
    for (const TypeLibCall& c : calls) {
        typeLibRunCall(m_object, c);
    }

    // [out] and [in, out] by reference.
    LONG high = 0;
    LONG low = 7;
    // rgvarg is already in reverse order here: low, then high, then value 1234. So Split sets high
    // to 12 and low to 7 × 1000 + 34.
    VARIANT args[3] = {typeLibOf(VT_BYREF | VT_I4, [&](VARIANT& v) { v.byref = &low; }),
                       typeLibOf(VT_BYREF | VT_I4, [&](VARIANT& v) { v.byref = &high; }), typeLibI4(1234)};
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(m_object->Invoke(6, IID_NULL, 0x409, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    // Split has no [retval], so the result is left empty.
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(high, 12);
    EXPECT_EQ(low, 7034);

    // Without a result the retval is freed (the leak checker watches), and
    // an interface must be named IID_NULL.
    VARIANT two[2] = {bstr(cd), bstr(ab)};
    DISPPARAMS concat{two, nullptr, 2, 0};
    EXPECT_EQ(m_object->Invoke(4, IID_NULL, 0x409, DISPATCH_METHOD, &concat, nullptr, nullptr, nullptr),
              S_OK);
    // Self takes no arguments, so three are refused.
    EXPECT_EQ(m_object->Invoke(9, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Without a result VARIANT, the reference Self returns must still be released; otherwise
    // TearDown's last Release would not reach zero.
    EXPECT_EQ(m_object->Invoke(9, IID_NULL, 0x409, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
    // Any riid other than IID_NULL is refused.
    EXPECT_EQ(m_object->Invoke(9, IID_IDispatch, 0x409, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // The borrowed strings are freed once, after every call that used them.
    SysFreeString(ab);
    SysFreeString(cd);
}

} // namespace
