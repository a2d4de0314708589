// The platform's small ATL: objects counted from many threads at once, the
// library's lock count held by live objects, the interface map and its
// entries answered by a function, an object that fails its construction,
// the object map's class objects, and the module's registry script.
#include "win32/Atl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testing/RegistryDump.h"
#include "testing/TestSupport.h"

namespace {

// {2A7C51E0-94B3-4D68-A1F2-6E0B93C4D875}
constexpr IID kIID_IFirst = {0x2A7C51E0u, 0x94B3u, 0x4D68u, {0xA1, 0xF2, 0x6E, 0x0B, 0x93, 0xC4, 0xD8, 0x75}};
// {B8E3062D-17F4-4C95-8D3A-F51C72E049B6}
constexpr IID kIID_ISecond = {
    0xB8E3062Du, 0x17F4u, 0x4C95u, {0x8D, 0x3A, 0xF5, 0x1C, 0x72, 0xE0, 0x49, 0xB6}};
// {6F1D8A42-C3E9-4B07-9528-0A4E71B3D6C9}
constexpr IID kIID_INone = {0x6F1D8A42u, 0xC3E9u, 0x4B07u, {0x95, 0x28, 0x0A, 0x4E, 0x71, 0xB3, 0xD6, 0xC9}};

struct IFirst : public IUnknown {
    virtual int STDMETHODCALLTYPE first() = 0;
};
struct ISecond : public IUnknown {
    virtual int STDMETHODCALLTYPE second() = 0;
};

// Counts Both objects constructed and not yet destroyed, and TearDown expects it back at 0. Tests
// also preset out pointers to its address, a non-null value that a failing call must overwrite
// with nullptr.
std::atomic<int> g_alive{0};
// Counts FinalRelease calls across all Both-derived objects; SetUp zeroes it so each test compares
// against its own count.
std::atomic<int> g_finalReleases{0};
// Makes FinalConstruct fail. SetUp resets it so that a test that stops early cannot make the next
// test's creations fail.
bool g_failConstruction = false;

// IFirst comes first among the bases, so its part doubles as the object's IUnknown, which the
// first test checks through GetUnknown. The multithreaded model is what the many-threads test
// leans on for its reference counts.
class Both : public IFirst, public ISecond, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(Both)
    COM_INTERFACE_ENTRY_IID(kIID_IFirst, IFirst)
    COM_INTERFACE_ENTRY_IID(kIID_ISecond, ISecond)
    END_COM_MAP()

    Both() { ++g_alive; }
    ~Both() { --g_alive; }
    // Runs after the constructor. Returning E_FAIL makes creation fail with that code and leaves
    // no object, which TearDown confirms through g_alive.
    HRESULT FinalConstruct() noexcept { return g_failConstruction ? E_FAIL : S_OK; }
    void FinalRelease() noexcept { ++g_finalReleases; }
    int STDMETHODCALLTYPE first() override { return 1; }
    int STDMETHODCALLTYPE second() override { return 2; }
};

// Every test starts and must end with a lock count of 0 and no live Both, so each object made in a
// test must be released in it.
class AtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_failConstruction = false;
        g_finalReleases = 0;
        ASSERT_EQ(m_module.GetLockCount(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(g_alive.load(), 0);
        EXPECT_EQ(m_module.GetLockCount(), 0);
    }

    ATL::CAtlDllModule m_module;
};

TEST_F(AtlTest, AnObjectAnswersItsMapAndHoldsTheLibraryWhileItLives) {
    ATL::CComObject<Both>* object = nullptr;
    // The new object starts with a reference count of 0, so the first AddRef returns 1.
    ASSERT_EQ(ATL::CComObject<Both>::CreateInstance(&object), S_OK);
    ASSERT_NE(object, nullptr);
    // A live object holds one lock on the module, which is why DllCanUnloadNow answers S_FALSE.
    EXPECT_EQ(m_module.GetLockCount(), 1);
    EXPECT_EQ(m_module.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(object->AddRef(), 1u);

    // The expected pointer is cast to the matching base because the IFirst and ISecond parts sit
    // at different addresses within one object.
    struct Case {
        const char* name;
        const IID* iid;
        HRESULT expected;
        void* part;
    };
    const Case cases[] = {
        {"IUnknown is the first part", &IID_IUnknown, S_OK, static_cast<IFirst*>(object)},
        {"first", &kIID_IFirst, S_OK, static_cast<IFirst*>(object)},
        {"second", &kIID_ISecond, S_OK, static_cast<ISecond*>(object)},
        {"not in the map", &kIID_INone, E_NOINTERFACE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null value, so E_NOINTERFACE must actively clear the out pointer to
        // nullptr.
        void* found = &g_alive;
        EXPECT_EQ(object->QueryInterface(*c.iid, &found), c.expected);
        EXPECT_EQ(found, c.part);
        if (found != nullptr) {
            // Each successful QueryInterface adds one reference; releasing it returns the count to
            // the 1 taken by the AddRef above.
            EXPECT_EQ(static_cast<IUnknown*>(found)->Release(), 1u);
        }
    }
    EXPECT_EQ(object->GetUnknown(), static_cast<IUnknown*>(static_cast<IFirst*>(object)));
    // A null out pointer is refused with E_POINTER before any lookup.
    EXPECT_EQ(object->QueryInterface(kIID_IFirst, nullptr), E_POINTER);
    // Releasing through the ISecond part drops the last reference. The object goes, and
    // FinalRelease runs exactly once.
    EXPECT_EQ(static_cast<ISecond*>(object)->Release(), 0u);
    EXPECT_EQ(g_finalReleases.load(), 1);
}

TEST_F(AtlTest, AFailedConstructionLeavesNoObjectBehind) {
    g_failConstruction = true;
    // Preset to a non-null address, so the check below proves a failed CreateInstance writes
    // nullptr.
    ATL::CComObject<Both>* object = reinterpret_cast<ATL::CComObject<Both>*>(&g_alive);
    EXPECT_EQ(ATL::CComObject<Both>::CreateInstance(&object), E_FAIL);
    EXPECT_EQ(object, nullptr);
    void* found = &g_alive;
    EXPECT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(nullptr, kIID_ISecond, &found), E_FAIL);
    EXPECT_EQ(found, nullptr);
    g_failConstruction = false;
    // The flag is cleared first, so this refusal comes from the non-null outer (any pointer
    // serves) and not from construction.
    EXPECT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(&found, kIID_ISecond, &found),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(found, nullptr);
    // An object is built for this IID and dropped when the map lacks it; TearDown's g_alive check
    // shows it did not leak.
    EXPECT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(nullptr, kIID_INone, &found),
              E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(nullptr, kIID_ISecond, &found), S_OK);
    EXPECT_EQ(static_cast<ISecond*>(found)->second(), 2);
    EXPECT_EQ(static_cast<ISecond*>(found)->Release(), 0u);
}

// References taken and dropped on many threads at once: the object goes
// exactly once, with the last of them.
TEST_F(AtlTest, ReferencesFromManyThreadsEndTheObjectOnce) {
    ATL::CComObject<Both>* object = nullptr;
    ASSERT_EQ(ATL::CComObject<Both>::CreateInstance(&object), S_OK);
    // The test's own reference keeps the object alive while the threads churn theirs.
    object->AddRef();
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The latch releases all eight threads together, so their QueryInterface and Release
            // calls overlap.
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                void* part = nullptr;
                if (object->QueryInterface(kIID_ISecond, &part) == S_OK) {
                    static_cast<ISecond*>(part)->Release();
                }
            }
            // Each thread ends holding one more reference. After the joins the count is 1 + 8 = 9.
            object->AddRef();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Dropping the eight thread references leaves 9 - 8 = 1, so the object must still be alive.
    for (int t = 0; t < kThreads; ++t) {
        object->Release();
    }
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_finalReleases.load(), 1);
}

// {4D1F7A36-2C85-4E90-B3A7-18E6C05F9D24}
constexpr CLSID kCLSID_Many = {
    0x4D1F7A36u, 0x2C85u, 0x4E90u, {0xB3, 0xA7, 0x18, 0xE6, 0xC0, 0x5F, 0x9D, 0x24}};
// {E70B2C94-5A16-4D3F-8C02-9F4B61D7A3E8}
constexpr CLSID kCLSID_One = {
    0xE70B2C94u, 0x5A16u, 0x4D3Fu, {0x8C, 0x02, 0x9F, 0x4B, 0x61, 0xD7, 0xA3, 0xE8}};

// A class with an instance per CreateInstance, and one with a single
// instance that its class object holds.
class Many : public Both, public ATL::CComCoClass<Many, &kCLSID_Many> {};
// The singleton class factory creates its one object as soon as the class object is fetched
// (g_alive goes to 1), and it hands that same object to every CreateInstance.
class One : public Both, public ATL::CComCoClass<One, &kCLSID_One> {
public:
    DECLARE_CLASSFACTORY_SINGLETON(One)
};

// GetClassObject looks a CLSID up in this map to find the class whose class object it returns.
constexpr ATL::AtlObjectMapEntry kObjectMap[] = {
    OBJECT_ENTRY(kCLSID_Many, Many),
    OBJECT_ENTRY(kCLSID_One, One),
};

// An object handed as the outer object of an aggregate; never called.
struct Outer : public IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_UNEXPECTED; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 0; }
    ULONG STDMETHODCALLTYPE Release() override { return 0; }
};

// The object map's class objects make their classes' objects, refuse an
// outer object, and hold the library while they are held outside or
// locked; a singleton's class object answers from its one object, which
// counts as a lock on the library and goes with the class object.
TEST_F(AtlTest, ClassObjectsMakeTheirObjectsAndHoldTheLibrary) {
    // This module is built with the object map, and the lock counts below are read from it.
    ATL::CAtlDllModule module(kObjectMap);
    Outer outer;
    IClassFactory* many = nullptr;
    ASSERT_EQ(module.GetClassObject(kCLSID_Many, IID_IClassFactory, reinterpret_cast<void**>(&many)), S_OK);
    EXPECT_EQ(module.GetLockCount(), 1) << "held outside";
    EXPECT_EQ(many->LockServer(TRUE), S_OK);
    EXPECT_EQ(module.GetLockCount(), 2);
    EXPECT_EQ(many->LockServer(FALSE), S_OK);
    EXPECT_EQ(module.GetLockCount(), 1);
    // An outer object is refused whatever the IID asked for, and the out pointer is cleared each
    // time.
    for (const IID* iid : {&IID_IUnknown, &kIID_IFirst}) {
        void* found = &g_alive;
        EXPECT_EQ(many->CreateInstance(&outer, *iid, &found), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(found, nullptr);
    }
    void* found = nullptr;
    // The object made for an IID missing from the map is destroyed again, so none stays alive.
    EXPECT_EQ(many->CreateInstance(nullptr, kIID_INone, &found), E_NOINTERFACE);
    EXPECT_EQ(g_alive.load(), 0);
    void* other = nullptr;
    ASSERT_EQ(many->CreateInstance(nullptr, kIID_ISecond, &found), S_OK);
    ASSERT_EQ(many->CreateInstance(nullptr, kIID_ISecond, &other), S_OK);
    EXPECT_NE(found, other);
    // 3 locks: the class object held outside plus the two distinct objects.
    EXPECT_EQ(module.GetLockCount(), 3);
    EXPECT_EQ(static_cast<ISecond*>(found)->Release(), 0u);
    EXPECT_EQ(static_cast<ISecond*>(other)->Release(), 0u);
    // The objects' releases brought the count to 1; releasing the class object brings it to 0.
    many->Release();
    EXPECT_EQ(module.GetLockCount(), 0);

    IClassFactory* one = nullptr;
    ASSERT_EQ(module.GetClassObject(kCLSID_One, IID_IClassFactory, reinterpret_cast<void**>(&one)), S_OK);
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(one->CreateInstance(&outer, IID_IUnknown, &found), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(one->CreateInstance(nullptr, kIID_IFirst, &found), S_OK);
    ASSERT_EQ(one->CreateInstance(nullptr, kIID_IFirst, &other), S_OK);
    // Both calls return the one object the singleton's class object holds.
    EXPECT_EQ(found, other);
    EXPECT_EQ(module.GetLockCount(), 3);
    static_cast<IFirst*>(found)->Release();
    static_cast<IFirst*>(other)->Release();
    one->Release();
    EXPECT_EQ(module.GetLockCount(), 0);
    // The singleton's object survives every reference handed out and the class object's release,
    // so the lock count reads 0 while one Both is still alive.
    EXPECT_EQ(g_alive.load(), 1) << "the module keeps the class object";
    // Snapshot the count, because the Many objects above already raised it. Term must add exactly
    // one, for the singleton's object.
    const int finalReleases = g_finalReleases.load();
    module.Term();
    EXPECT_EQ(g_alive.load(), 0);
    EXPECT_EQ(g_finalReleases.load(), finalReleases + 1);
}

// A map entry's function answers for its interface: its answer or failure
// is QueryInterface's, and S_FALSE passes on to the entries after it.
class Chooser : public IFirst, public ISecond, public ATL::CComObjectRootEx<ATL::CComSingleThreadModel> {
public:
    // Entries are tried in order. For ISecond the function entry comes before the plain one, so
    // the function answers first, and its S_FALSE lets the plain entry answer instead.
    BEGIN_COM_MAP(Chooser)
    COM_INTERFACE_ENTRY_IID(kIID_IFirst, IFirst)
    COM_INTERFACE_ENTRY_FUNC(kIID_ISecond, 7, &Chooser::choose)
    COM_INTERFACE_ENTRY_IID(kIID_ISecond, ISecond)
    COM_INTERFACE_ENTRY_FUNC(kIID_INone, 0, &Chooser::refuse)
    END_COM_MAP()

    int STDMETHODCALLTYPE first() override { return 1; }
    int STDMETHODCALLTYPE second() override { return 2; }

    // Set per case to make choose pass on. given records the value the map entry hands choose (7).
    bool passOn = false;
    DWORD_PTR given = 0;

private:
    // For an ISecond request it hands out the IFirst part, so the test can tell the function
    // answered and not the plain entry. The AddRef matches the reference the caller later
    // releases.
    static HRESULT choose(void* self, REFIID, void** out, DWORD_PTR dw) noexcept {
        auto* chooser = static_cast<Chooser*>(self);
        chooser->given = dw;
        if (chooser->passOn) {
            return S_FALSE;
        }
        static_cast<IFirst*>(chooser)->AddRef();
        *out = static_cast<IFirst*>(chooser);
        return S_OK;
    }
    // Its E_ACCESSDENIED comes back from QueryInterface unchanged, and the out pointer ends up
    // null.
    static HRESULT refuse(void*, REFIID, void**, DWORD_PTR) noexcept { return E_ACCESSDENIED; }
};

TEST_F(AtlTest, AnEntrysFunctionAnswersOrPassesOn) {
    ATL::CComObject<Chooser>* object = nullptr;
    ASSERT_EQ(ATL::CComObject<Chooser>::CreateInstance(&object), S_OK);
    // Holds the object at 1 so each found pointer's Release must return 1.
    object->AddRef();
    struct Case {
        const char* name;
        bool passOn;
        const IID* iid;
        HRESULT expected;
        void* part;
    };
    const Case cases[] = {
        {"the function's answer", false, &kIID_ISecond, S_OK, static_cast<IFirst*>(object)},
        {"passed on to the next entry", true, &kIID_ISecond, S_OK, static_cast<ISecond*>(object)},
        {"the function's failure", false, &kIID_INone, E_ACCESSDENIED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object->passOn = c.passOn;
        void* found = &g_alive;
        EXPECT_EQ(object->QueryInterface(*c.iid, &found), c.expected);
        EXPECT_EQ(found, c.part);
        if (found != nullptr) {
            EXPECT_EQ(static_cast<IUnknown*>(found)->Release(), 1u);
        }
    }
    // Shows the DWORD_PTR from COM_INTERFACE_ENTRY_FUNC reached the function.
    EXPECT_EQ(object->given, 7u);
    EXPECT_EQ(static_cast<IFirst*>(object)->Release(), 0u);
}

// The machine's classes under AtlProbe, the probe's script's key.
std::vector<std::string> probeKeys() {
    std::vector<std::string> lines = Testing::dumpRegistry(HKEY_LOCAL_MACHINE, L"Software\\Classes");
    // rfind with position 0 is a prefix test, so only the lines that start with "AtlProbe" remain.
    std::erase_if(lines, [](const std::string& line) { return line.rfind("AtlProbe", 0) != 0; });
    return lines;
}

// A library's script gets the library's path, the replacements its module
// added (AtlProbe.dll's "APPID") and the caller's own.
TEST(AtlModuleTest, ItsScriptGetsTheLibrarysPathItsCommonReplacementsAndTheCallersOwn) {
    // Clears keys a failed earlier run may have left, so the dump compares only what this run
    // writes.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AtlProbe");
    const std::string path = Testing::builtFile("AtlProbe.dll");
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto update = reinterpret_cast<HRESULT (*)(BOOL)>(::dlsym(library, "AtlProbeUpdateRegistry"));
    ASSERT_NE(update, nullptr);

    EXPECT_EQ(update(TRUE), S_OK);
    // Expected are the key itself, the caller's EXTRA value, the library's canonical path as
    // Server, and the module's APPID replacement as the default value.
    EXPECT_EQ(probeKeys(),
              (std::vector<std::string>{"AtlProbe", "AtlProbe [Extra]=s:given",
                                        "AtlProbe [Server]=s:" + std::filesystem::canonical(path).string(),
                                        "AtlProbe []=s:{3E5A9C17-0B2D-4F68-8A41-D7C90E6B2F35}"}));
    EXPECT_EQ(update(FALSE), S_OK);
    // Unregistering removes every value and the key itself.
    EXPECT_TRUE(probeKeys().empty());
    ::dlclose(library);
}

} // namespace
