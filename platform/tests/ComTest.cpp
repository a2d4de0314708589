/*
 * Checks the COM layer the platform provides against the binary forms Windows callers rely on:
 * interface slot order, GUID text, the BSTR length prefix and the VARIANT layout. It also checks
 * the BSTR, VARIANT and task-memory helpers, per-thread apartment counting, and class activation,
 * including the classes the runtime answers itself. Most apartment tests run their bodies through
 * onFreshThread, so they start outside any apartment and their state ends with the thread.
 * CountingObject stands in for a COM object whose reference count a test reads back. Many checks
 * preload an output with a sentinel such as 0x1 or a filled GUID, which shows whether a call wrote
 * or cleared it.
 */
#include "win32/Com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "win32/Kernel.h"
#include "win32/NetworkList.h"
#include "win32/SystemEvents.h"

namespace {

// Counts AddRef/Release so the tests see what the layer did to it.
class CountingObject : public IClassFactory {
public:
    // Answers IUnknown and IClassFactory from the one object and adds a reference on success. The
    // aggregation test passes it as an outer object, and the subscription test passes it as a
    // subscriber.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // A null output pointer is refused before the IID is looked at. An unknown IID writes null
        // into the output, so the caller never keeps a stale pointer.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Never frees the object, because the tests keep it on the stack. The count may reach zero and
    // a test can still read refs afterwards.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Returns distinct values that are not real HRESULTs, so the slot test can tell which table
    // entry was actually called.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return 0x1234; }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return 0x5678; }

    // Starts at 1, as if the creator holds a reference. After the QueryInterface in the slot test
    // it is 2, the table's addRef makes it 3, and release brings it back to 2.
    std::atomic<ULONG> refs{1};
};

// What another compiler's caller sees: a pointer to a table of plain
// functions taking the object first.
struct FactoryTable {
    // The fields must follow the order of IClassFactory's methods, with the three IUnknown methods
    // first. Each takes the object pointer as its first argument.
    HRESULT (*queryInterface)(void*, REFIID, void**);
    ULONG (*addRef)(void*);
    ULONG (*release)(void*);
    HRESULT (*createInstance)(void*, IUnknown*, REFIID, void**);
    HRESULT (*lockServer)(void*, BOOL);
};

TEST(ComTest, InterfacesKeepTheWindowsSlotOrder) {
    CountingObject object;
    // raw points at the IClassFactory subobject, which is the pointer a caller from outside the
    // layer would hold.
    void* raw = static_cast<IClassFactory*>(&object);
    // Reads the object's first pointer-sized word as the function table. The calls below reach the
    // intended methods only if the layer puts them in these slots and passes the object first.
    const FactoryTable* table = *static_cast<FactoryTable* const*>(raw);

    void* queried = nullptr;
    EXPECT_EQ(table->queryInterface(raw, IID_IClassFactory, &queried), S_OK);
    EXPECT_EQ(queried, raw);
    EXPECT_EQ(table->addRef(raw), 3u);
    EXPECT_EQ(table->release(raw), 2u);
    EXPECT_EQ(table->createInstance(raw, nullptr, IID_IUnknown, nullptr), 0x1234);
    EXPECT_EQ(table->lockServer(raw, TRUE), 0x5678);
    // An interface type may hold nothing but its table pointer, or a caller's view of the object
    // would be offset.
    static_assert(sizeof(IUnknown) == sizeof(void*), "an interface is one table pointer");
}

TEST(ComTest, WellKnownInterfaceIdentifiers) {
    wchar_t text[39] = {};
    // 39 is the 38 characters of the braced text plus the terminating NUL. StringFromGUID2 reports
    // that count on success.
    ASSERT_EQ(StringFromGUID2(IID_IUnknown, text, 39), 39);
    EXPECT_STREQ(text, L"{00000000-0000-0000-C000-000000000046}");
    ASSERT_EQ(StringFromGUID2(IID_IClassFactory, text, 39), 39);
    EXPECT_STREQ(text, L"{00000001-0000-0000-C000-000000000046}");
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IClassFactory));
}

TEST(ComTest, GuidTextNeedsRoomForAllCharacters) {
    wchar_t text[38];
    // Thirty-eight characters fit, but the NUL does not, so the call writes nothing usable and
    // reports 0.
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, 38), 0);
}

// Shows the two readers differ only in their error code. CLSIDFromString reports CO_E_CLASSSTRING
// and IIDFromString reports E_INVALIDARG, except for null text, where both report E_INVALIDARG.
TEST(ComTest, GuidTextsAreReadInTheBracedFormOnly) {
    const GUID expected = {0x1AC14E77u, 0x02E7u, 0x4E5Du, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
    struct Case {
        const char* name;
        const wchar_t* text;
        HRESULT clsidResult;
        HRESULT iidResult;
    } const cases[] = {
        {"upper case", L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}", S_OK, S_OK},
        {"lower case", L"{1ac14e77-02e7-4e5d-b744-2eb1ae5198b7}", S_OK, S_OK},
        {"no braces", L"1AC14E77-02E7-4E5D-B744-2EB1AE5198B7", CO_E_CLASSSTRING, E_INVALIDARG},
        {"text after the brace", L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}x", CO_E_CLASSSTRING, E_INVALIDARG},
        {"not hex", L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198BG}", CO_E_CLASSSTRING, E_INVALIDARG},
        {"dash moved", L"{1AC14E7-702E7-4E5D-B744-2EB1AE5198B7}", CO_E_CLASSSTRING, E_INVALIDARG},
        {"a ProgID", L"Ostrel.Telemetry.1", CO_E_CLASSSTRING, E_INVALIDARG},
        {"empty", L"", CO_E_CLASSSTRING, E_INVALIDARG},
        {"null", nullptr, E_INVALIDARG, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sentinel GUID, so a failed parse is seen to leave its output alone rather than zero
        // it.
        const GUID untouched = {0xAAAAAAAAu, 0xBBBBu, 0xCCCCu, {1, 1, 1, 1, 1, 1, 1, 1}};
        CLSID clsid = untouched;
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.clsidResult);
        EXPECT_TRUE(IsEqualGUID(clsid, c.clsidResult == S_OK ? expected : untouched));
        IID iid = untouched;
        EXPECT_EQ(IIDFromString(c.text, &iid), c.iidResult);
        EXPECT_TRUE(IsEqualGUID(iid, c.iidResult == S_OK ? expected : untouched));
    }
    // A null output is refused even when the text itself is well formed.
    EXPECT_EQ(CLSIDFromString(L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}", nullptr), E_INVALIDARG);
}

// A BSTR points at its first character, and the four bytes before it hold the text's length in
// bytes. SysStringLen divides that length by the character size: 12 / 4 = 3.
TEST(ComTest, BstrCarriesItsByteLengthBeforeTheText) {
    BSTR text = SysAllocString(L"abc");
    ASSERT_NE(text, nullptr);
    unsigned char prefix[4];
    // Reads the prefix directly from memory, so the test checks the stored layout and does not go
    // through the accessor functions.
    std::memcpy(prefix, reinterpret_cast<const char*>(text) - 4, 4);
    const unsigned char expected[4] = {12, 0, 0, 0}; // 3 characters of 4 bytes
    // The prefix is little-endian: 12 is stored as 0C 00 00 00.
    EXPECT_EQ(std::memcmp(prefix, expected, 4), 0);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(SysStringByteLen(text), 12u);
    // A NUL follows the text but is not counted in the prefix.
    EXPECT_EQ(text[3], L'\0');
    SysFreeString(text);
}

// SysAllocStringLen copies exactly the requested number of characters whatever they contain, so it
// can cut a string or keep an embedded NUL. With null text it zero-fills, and it always writes a
// NUL at index length.
TEST(ComTest, BstrLengthsAndNulls) {
    struct Case {
        const char* name;
        const wchar_t* text;
        UINT length;
        std::wstring expected;
    } const cases[] = {
        {"cut", L"abcdef", 3, L"abc"},
        {"embedded NUL", L"a\0b", 3, std::wstring(L"a\0b", 3)},
        {"null text gives zeroed characters", nullptr, 2, std::wstring(2, L'\0')},
        {"empty", L"", 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BSTR text = SysAllocStringLen(c.text, c.length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text, SysStringLen(text)), c.expected);
        EXPECT_EQ(text[c.length], L'\0');
        SysFreeString(text);
    }
    // Unlike SysAllocStringLen, SysAllocString with null text allocates nothing. The length
    // queries treat null as an empty string, and freeing null is allowed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // 0x40000000 characters of 4 bytes come to 0x100000000 bytes, one more than a 32-bit prefix
    // can hold, so the allocation is refused.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr)
        << "the byte count must fit the 4-byte prefix";
}

// The type tag occupies the first two bytes, the value starts at offset 8, and the whole VARIANT
// is 24 bytes. Here 0x01020304 is stored as 04 03 02 01, and VT_I4 reads as 03 00.
TEST(ComTest, VariantIsLaidOutAsOnWindows) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = VT_I4;
    v.lVal = 0x01020304;
    unsigned char bytes[24];
    std::memcpy(bytes, &v, sizeof(bytes));
    const unsigned char type[2] = {0x03, 0x00};
    const unsigned char value[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(bytes, type, 2), 0);
    EXPECT_EQ(std::memcmp(bytes + 8, value, 4), 0);
    EXPECT_EQ(sizeof(VARIANT), 24u);
}

// Clearing an interface variant releases the interface once, taking refs from 2 to 1. A number
// owns nothing, so its refs stay at 2. In every case the type becomes VT_EMPTY.
TEST(ComTest, VariantClearReleasesWhatTheVariantOwns) {
    CountingObject object;
    struct Case {
        const char* name;
        VARTYPE type;
        ULONG refsAfter;
    } const cases[] = {
        {"unknown", VT_UNKNOWN, 1},
        {"dispatch", VT_DISPATCH, 1},
        {"number", VT_I4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the count for each case, because the earlier cases have released references.
        object.refs = 2;
        VARIANT v;
        VariantInit(&v);
        v.vt = c.type;
        if (c.type == VT_I4) {
            v.lVal = 5;
        } else {
            // The dispatch case uses the same union slot. Clearing it only calls Release, which
            // sits in the IUnknown part of any interface, so this object serves for both.
            v.punkVal = &object;
        }
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(v.vt, VT_EMPTY);
        EXPECT_EQ(object.refs.load(), c.refsAfter);
    }

    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"owned"); // the sanitizer reports it if VariantClear leaks it
    EXPECT_EQ(VariantClear(&text), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
}

// A type outside the handled set is refused and the variant is left untouched. A by-reference
// variant is emptied without the referenced value being touched.
TEST(ComTest, VariantClearRefusesTypesOutsideTheSubset) {
    VARIANT v;
    VariantInit(&v);
    v.vt = 14; // a decimal
    v.lVal = 9;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, 14) << "left as it was";
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    LONG referenced = 9;
    // VT_BYREF marks the value as a pointer into storage the variant does not own.
    v.vt = VT_I4 | VT_BYREF;
    v.byref = &referenced;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(referenced, 9) << "a reference is not owned";
}

// Copying duplicates a string into a new BSTR with the same length, embedded NUL included. It adds
// a reference to an interface, copies a reference pointer as it is, and clears the destination's
// old contents before writing.
TEST(ComTest, VariantCopyCopiesTextsAndCountsInterfaces) {
    CountingObject object;
    LONG referenced = 5;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringLen(L"a\0b", 3);
    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = &object;
    VARIANT byReference;
    VariantInit(&byReference);
    byReference.vt = VT_I4 | VT_BYREF;
    byReference.byref = &referenced;

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    EXPECT_EQ(std::wmemcmp(copy.bstrVal, L"a\0b", 3), 0);
    // The destination held the copied text, which is freed here. The object then gains the
    // variant's reference, taking refs from 1 to 2.
    ASSERT_EQ(VariantCopy(&copy, &unknown), S_OK) << "the text copy is freed first";
    EXPECT_EQ(copy.punkVal, &object);
    EXPECT_EQ(object.refs, 2u);
    // Overwriting the interface copy releases it, taking refs from 2 back to 1. The reference
    // pointer is copied without anything being dereferenced.
    ASSERT_EQ(VariantCopy(&copy, &byReference), S_OK);
    EXPECT_EQ(object.refs, 1u);
    EXPECT_EQ(copy.byref, &referenced);
    // Copying a variant onto itself succeeds and must leave its contents intact.
    EXPECT_EQ(VariantCopy(&copy, &copy), S_OK);
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 14;
    // A refused source type does not clear the destination first.
    EXPECT_EQ(VariantCopy(&copy, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(copy.vt, VT_I4 | VT_BYREF) << "left as it was";
    EXPECT_EQ(VariantCopy(nullptr, &text), E_INVALIDARG);
    // Clearing the copy frees nothing because it only holds a reference. Clearing text frees the
    // original BSTR.
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&text), S_OK);
}

// A zero-byte request still returns a distinct block that must be freed. Freeing null is allowed.
TEST(ComTest, TaskMemoryOfZeroBytesIsABlock) {
    void* block = CoTaskMemAlloc(0);
    EXPECT_NE(block, nullptr);
    CoTaskMemFree(block);
    CoTaskMemFree(nullptr);
}

// Runs `body` on a thread of its own, so it starts outside any apartment.
void onFreshThread(const std::function<void()>& body) {
    // Joins before returning, so the body's checks finish first. The thread's apartment state also
    // ends with it, so it cannot leak into the next case.
    std::thread(body).join();
}

// Each step either enters or leaves an apartment and then checks CoGetApartmentType. A successful
// enter adds to the thread's count and each leave removes one. In the first case two enters
// succeed (S_OK, then S_FALSE) and the model change is refused without counting, so the thread
// leaves only after the second CoUninitialize. An extra CoUninitialize on a thread outside any
// apartment is harmless.
TEST(ComTest, ApartmentCallsAreCountedPerThread) {
    struct Step {
        enum { Init, Uninit } op;
        DWORD model;
        HRESULT result;     // of CoInitializeEx
        HRESULT typeResult; // of CoGetApartmentType afterwards
        APTTYPE type;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } const cases[] = {
        {"single-threaded twice, then the other model",
         {{Step::Init, COINIT_APARTMENTTHREADED, S_OK, S_OK, APTTYPE_STA},
          {Step::Init, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE, S_OK, APTTYPE_STA},
          {Step::Init, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, S_OK, APTTYPE_STA},
          {Step::Uninit, 0, S_OK, S_OK, APTTYPE_STA},
          {Step::Uninit, 0, S_OK, CO_E_NOTINITIALIZED, APTTYPE_CURRENT}}},
        {"multithreaded, left, entered single-threaded",
         {{Step::Init, COINIT_MULTITHREADED, S_OK, S_OK, APTTYPE_MTA},
          {Step::Uninit, 0, S_OK, CO_E_NOTINITIALIZED, APTTYPE_CURRENT},
          {Step::Uninit, 0, S_OK, CO_E_NOTINITIALIZED, APTTYPE_CURRENT},
          {Step::Init, COINIT_APARTMENTTHREADED, S_OK, S_OK, APTTYPE_STA},
          {Step::Uninit, 0, S_OK, CO_E_NOTINITIALIZED, APTTYPE_CURRENT}}},
        {"bad arguments change nothing",
         {{Step::Init, 0x100, E_INVALIDARG, CO_E_NOTINITIALIZED, APTTYPE_CURRENT}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onFreshThread([&] {
            for (size_t i = 0; i < c.steps.size(); ++i) {
                SCOPED_TRACE(i);
                const Step& step = c.steps[i];
                if (step.op == Step::Init) {
                    EXPECT_EQ(CoInitializeEx(nullptr, step.model), step.result);
                } else {
                    CoUninitialize();
                }
                // Both outputs are preloaded with values the call must overwrite. The qualifier
                // always comes back as NONE, and a failed query reports APTTYPE_CURRENT.
                APTTYPE type = APTTYPE_NA;
                APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_APPLICATION_STA;
                EXPECT_EQ(CoGetApartmentType(&type, &qualifier), step.typeResult);
                EXPECT_EQ(type, step.type);
                EXPECT_EQ(qualifier, APTTYPEQUALIFIER_NONE);
            }
        });
    }
    // A non-null reserved pointer is refused.
    onFreshThread(
        [] { EXPECT_EQ(CoInitializeEx(reinterpret_cast<LPVOID>(0x1), COINIT_MULTITHREADED), E_INVALIDARG); });
}

// Checks that an apartment belongs to a thread, not to the process. The promises hold the
// single-threaded thread inside its apartment until the multithreaded one has entered, checked and
// left. Only then does it read its own type again.
TEST(ComTest, ThreadsHoldTheirOwnApartments) {
    std::promise<void> staReady;
    std::promise<void> mtaChecked;
    std::thread sta([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        staReady.set_value();
        mtaChecked.get_future().wait();
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        CoUninitialize();
    });
    staReady.get_future().wait();
    onFreshThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK)
            << "another thread's model does not matter";
        APTTYPE type = APTTYPE_CURRENT;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        CoUninitialize();
    });
    mtaChecked.set_value();
    sta.join();
}

// On a thread outside any apartment, creation reports CO_E_NOTINITIALIZED but still nulls the
// output. A null output pointer is reported as E_POINTER even before that. Inside an apartment an
// unknown class gives REGDB_E_CLASSNOTREG, and the output is nulled again.
TEST(ComTest, ActivationFindsNoRegisteredClass) {
    const CLSID clsid = {0x11111111u, 0x2222u, 0x3333u, {4, 4, 4, 4, 4, 4, 4, 4}};
    onFreshThread([&] {
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(object, nullptr);
        object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(object, nullptr);
        CoUninitialize();
    });
}

TEST(ComTest, ActivationFromACheckedFileRefusesBadArguments) {
    const CLSID clsid = {0x11111111u, 0x2222u, 0x3333u, {4, 4, 4, 4, 4, 4, 4, 4}};
    onFreshThread([&] {
        wchar_t path[260] = {L'x'};
        // An unregistered class is reported and the path buffer is emptied: the 'x' placed there
        // becomes NUL.
        EXPECT_EQ(PlatformCoGetInprocServer(clsid, path, 260), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(path[0], L'\0');
        EXPECT_EQ(PlatformCoGetInprocServer(clsid, nullptr, 260), E_POINTER);

        void* object = reinterpret_cast<void*>(0x1);
        // An event handle is not a file, so it cannot pass the handle check.
        HANDLE notATrustFile = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(notATrustFile, nullptr);
        // Without an apartment the call stops at CO_E_NOTINITIALIZED before it looks at the
        // handle. Inside one, the event is refused as E_HANDLE. In both cases the output is
        // nulled.
        EXPECT_EQ(PlatformCoGetClassObjectFromHandle(notATrustFile, clsid, IID_IClassFactory, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(PlatformCoGetClassObjectFromHandle(notATrustFile, clsid, IID_IClassFactory, &object),
                  E_HANDLE);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(PlatformCoGetClassObjectFromHandle(notATrustFile, clsid, IID_IClassFactory, nullptr),
                  E_POINTER);
        CoUninitialize();
        CloseHandle(notATrustFile);
    });
}

// The classes the runtime answers itself, through their class objects: the
// interfaces each answers from one IUnknown, what none of them answers, an
// outer object refused, and a count that frees the object at zero (the
// global interface table is the process's one and is never freed).
TEST(ComTest, BuiltInClassesAnswerTheirInterfacesAndRefuseAggregation) {
    // {5E0A7C19-3B84-4F26-9D1E-A42C6B70F853}
    constexpr IID kNobody = {0x5E0A7C19u, 0x3B84u, 0x4F26u, {0x9D, 0x1E, 0xA4, 0x2C, 0x6B, 0x70, 0xF8, 0x53}};
    // clsid is a reference to the library's constant. The first IID in answered is also used for
    // the aggregation check.
    struct Case {
        const char* name;
        const CLSID& clsid;
        std::vector<const IID*> answered;
        bool freedAtZero;
    };
    const Case cases[] = {
        {"global interface table", CLSID_StdGlobalInterfaceTable, {&IID_IGlobalInterfaceTable}, false},
        {"network list manager",
         CLSID_NetworkListManager,
         {&IID_INetworkListManager, &IID_IDispatch, &IID_IConnectionPointContainer},
         true},
        {"event system", CLSID_CEventSystem, {&IID_IEventSystem, &IID_IDispatch}, true},
        {"event subscription", CLSID_CEventSubscription, {&IID_IEventSubscription, &IID_IDispatch}, true},
        {"app visibility", CLSID_AppVisibility, {&IID_IAppVisibility}, true},
    };
    onFreshThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            IClassFactory* factory = nullptr;
            ASSERT_EQ(CoGetClassObject(c.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory)),
                      S_OK);
            void* object = nullptr;
            EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &object), S_OK);
            // The class object's IUnknown is the factory itself. The reference added by
            // QueryInterface is dropped on the next line.
            EXPECT_EQ(object, static_cast<IUnknown*>(factory));
            factory->Release();
            object = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(factory->QueryInterface(kNobody, &object), E_NOINTERFACE);
            EXPECT_EQ(object, nullptr);

            CountingObject outer;
            // Aggregation is refused both for IUnknown and for the class's own interface, and the
            // output is nulled each time.
            for (const IID* iid : {&IID_IUnknown, c.answered[0]}) {
                object = reinterpret_cast<void*>(0x1);
                EXPECT_EQ(factory->CreateInstance(&outer, *iid, &object), CLASS_E_NOAGGREGATION);
                EXPECT_EQ(object, nullptr);
            }
            // The refused calls took no reference on the outer object.
            EXPECT_EQ(outer.refs, 1u);
            EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

            IUnknown* unknown = nullptr;
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
                      S_OK);
            // The instance stays alive after its factory is released.
            factory->Release();
            // Every interface the object answers must lead back to the same IUnknown pointer,
            // which is COM's identity rule. Each QueryInterface reference is released in pairs, so
            // the count returns to 1.
            for (const IID* iid : c.answered) {
                IUnknown* part = nullptr;
                ASSERT_EQ(unknown->QueryInterface(*iid, reinterpret_cast<void**>(&part)), S_OK);
                void* identity = nullptr;
                EXPECT_EQ(part->QueryInterface(IID_IUnknown, &identity), S_OK);
                EXPECT_EQ(identity, unknown);
                static_cast<IUnknown*>(identity)->Release();
                part->Release();
            }
            // The instance answers no factory interface and no unknown IID.
            for (const IID* iid : {&kNobody, &IID_IClassFactory}) {
                object = reinterpret_cast<void*>(0x1);
                EXPECT_EQ(unknown->QueryInterface(*iid, &object), E_NOINTERFACE);
                EXPECT_EQ(object, nullptr);
            }
            // Only the creation reference remains, so the count runs 1, 2, 1, 0. At zero the
            // object is freed.
            if (c.freedAtZero) {
                EXPECT_EQ(unknown->AddRef(), 2u);
                EXPECT_EQ(unknown->Release(), 1u);
                EXPECT_EQ(unknown->Release(), 0u);
            } else {
                unknown->Release();
                IUnknown* again = nullptr;
                ASSERT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           reinterpret_cast<void**>(&again)),
                          S_OK);
                EXPECT_EQ(again, unknown);
                again->Release();
            }
        }
        CoUninitialize();
    });
}

// A subscription holds its subscriber until its own count reaches zero.
TEST(ComTest, ASubscriptionReleasesItsSubscriberWhenItsCountReachesZero) {
    // Setting the subscriber adds a reference to it, taking refs from 1 to 2. An AddRef and
    // Release pair on the subscription leaves it holding that reference. The final Release to zero
    // lets it go, back to 1.
    onFreshThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IEventSubscription* subscription = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_CEventSubscription, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IEventSubscription, reinterpret_cast<void**>(&subscription)),
                  S_OK);
        CountingObject subscriber;
        EXPECT_EQ(subscription->put_SubscriberInterface(&subscriber), S_OK);
        EXPECT_EQ(subscriber.refs, 2u);
        EXPECT_EQ(subscription->AddRef(), 2u);
        EXPECT_EQ(subscription->Release(), 1u);
        EXPECT_EQ(subscriber.refs, 2u);
        EXPECT_EQ(subscription->Release(), 0u);
        EXPECT_EQ(subscriber.refs, 1u);
        CoUninitialize();
    });
}

} // namespace
