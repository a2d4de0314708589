// The platform's small ATL: objects counted from many threads at once, the
// library's lock count held by live objects, the interface map, an object
// that fails its construction, and the module's registry script.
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

std::atomic<int> g_alive{0};
std::atomic<int> g_finalReleases{0};
bool g_failConstruction = false;

class Both : public IFirst, public ISecond, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(Both)
    COM_INTERFACE_ENTRY_IID(kIID_IFirst, IFirst)
    COM_INTERFACE_ENTRY_IID(kIID_ISecond, ISecond)
    END_COM_MAP()

    Both() { ++g_alive; }
    ~Both() { --g_alive; }
    HRESULT FinalConstruct() noexcept { return g_failConstruction ? E_FAIL : S_OK; }
    void FinalRelease() noexcept { ++g_finalReleases; }
    int STDMETHODCALLTYPE first() override { return 1; }
    int STDMETHODCALLTYPE second() override { return 2; }
};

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
    ASSERT_EQ(ATL::CComObject<Both>::CreateInstance(&object), S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_module.GetLockCount(), 1);
    EXPECT_EQ(m_module.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(object->AddRef(), 1u);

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
        void* found = &g_alive;
        EXPECT_EQ(object->QueryInterface(*c.iid, &found), c.expected);
        EXPECT_EQ(found, c.part);
        if (found != nullptr) {
            EXPECT_EQ(static_cast<IUnknown*>(found)->Release(), 1u);
        }
    }
    EXPECT_EQ(object->GetUnknown(), static_cast<IUnknown*>(static_cast<IFirst*>(object)));
    EXPECT_EQ(object->QueryInterface(kIID_IFirst, nullptr), E_POINTER);
    EXPECT_EQ(static_cast<ISecond*>(object)->Release(), 0u);
    EXPECT_EQ(g_finalReleases.load(), 1);
}

TEST_F(AtlTest, AFailedConstructionLeavesNoObjectBehind) {
    g_failConstruction = true;
    ATL::CComObject<Both>* object = reinterpret_cast<ATL::CComObject<Both>*>(&g_alive);
    EXPECT_EQ(ATL::CComObject<Both>::CreateInstance(&object), E_FAIL);
    EXPECT_EQ(object, nullptr);
    void* found = &g_alive;
    EXPECT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(nullptr, kIID_ISecond, &found), E_FAIL);
    EXPECT_EQ(found, nullptr);
    g_failConstruction = false;
    EXPECT_EQ(ATL::CComNotAggregatableCreator<Both>::CreateInstance(&found, kIID_ISecond, &found),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(found, nullptr);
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
    object->AddRef();
    constexpr int kThreads = 8;
    constexpr int kRounds = 10000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                void* part = nullptr;
                if (object->QueryInterface(kIID_ISecond, &part) == S_OK) {
                    static_cast<ISecond*>(part)->Release();
                }
            }
            object->AddRef();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        object->Release();
    }
    EXPECT_EQ(g_alive.load(), 1);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(g_finalReleases.load(), 1);
}

// The machine's classes under AtlProbe, the probe's script's key.
std::vector<std::string> probeKeys() {
    std::vector<std::string> lines = Testing::dumpRegistry(HKEY_LOCAL_MACHINE, L"Software\\Classes");
    std::erase_if(lines, [](const std::string& line) { return line.rfind("AtlProbe", 0) != 0; });
    return lines;
}

// A library's script gets the library's path, the replacements its module
// added (AtlProbe.dll's "APPID") and the caller's own.
TEST(AtlModuleTest, ItsScriptGetsTheLibrarysPathItsCommonReplacementsAndTheCallersOwn) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AtlProbe");
    const std::string path = Testing::builtFile("AtlProbe.dll");
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto update = reinterpret_cast<HRESULT (*)(BOOL)>(::dlsym(library, "AtlProbeUpdateRegistry"));
    ASSERT_NE(update, nullptr);

    EXPECT_EQ(update(TRUE), S_OK);
    EXPECT_EQ(probeKeys(),
              (std::vector<std::string>{"AtlProbe", "AtlProbe [Extra]=s:given",
                                        "AtlProbe [Server]=s:" + std::filesystem::canonical(path).string(),
                                        "AtlProbe []=s:{3E5A9C17-0B2D-4F68-8A41-D7C90E6B2F35}"}));
    EXPECT_EQ(update(FALSE), S_OK);
    EXPECT_TRUE(probeKeys().empty());
    ::dlclose(library);
}

} // namespace
