// The secure class factory as an object map hands it out, called from the
// code of real libraries: the signed test caller as built, and a copy of it
// with its signature stripped. The factory judges the file of the code that
// called it, through the runtime's lookup of the module holding an address
// and the code-trust check.
#include "foundation/SecureClassFactory.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TrustFixtures.h"
#include "win32/Atl.h"
#include "win32/Modules.h"

namespace {

using namespace TrustFixtures;

// {8E2D4A61-3C7B-4F19-9A05-D6E1B8C2F743}
constexpr CLSID kThingClass = {
    0x8E2D4A61u, 0x3C7Bu, 0x4F19u, {0x9A, 0x05, 0xD6, 0xE1, 0xB8, 0xC2, 0xF7, 0x43}};
// {1F6C9B3E-82D5-4A07-B4E8-57A0C3D9E126}
constexpr CLSID kFailingClass = {
    0x1F6C9B3Eu, 0x82D5u, 0x4A07u, {0xB4, 0xE8, 0x57, 0xA0, 0xC3, 0xD9, 0xE1, 0x26}};
// {C47A0E93-5B1D-4E6F-8C2A-9D3B7F10A5E8}
constexpr IID kIID_IThing = {0xC47A0E93u, 0x5B1Du, 0x4E6Fu, {0x8C, 0x2A, 0x9D, 0x3B, 0x7F, 0x10, 0xA5, 0xE8}};
// {5D9E2B17-A06C-4F83-9E41-0B7C6D2A8F35}
constexpr IID kIID_INothing = {
    0x5D9E2B17u, 0xA06Cu, 0x4F83u, {0x9E, 0x41, 0x0B, 0x7C, 0x6D, 0x2A, 0x8F, 0x35}};

// This is the one interface Thing exposes; answer returning 42 lets a test prove it received a
// working instance.
struct IThing : public IUnknown {
    virtual int STDMETHODCALLTYPE answer() = 0;
};

// Counts the Things alive, adjusted by the constructor and the destructor; a count of 0 at
// TearDown means no instance was leaked.
std::atomic<int> g_things{0};

class Thing : public IThing, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(Thing)
    COM_INTERFACE_ENTRY_IID(kIID_IThing, IThing)
    END_COM_MAP()

    Thing() { ++g_things; }
    ~Thing() { --g_things; }
    int STDMETHODCALLTYPE answer() override { return 42; }
};

// A creator that always fails and clears the out pointer, used to show that the factory passes a
// creation failure straight through.
HRESULT failingCreator(void*, REFIID, void** object) noexcept {
    *object = nullptr;
    return E_OUTOFMEMORY;
}

using Factory = ATL::CComObjectCached<CQvATLSecureClassFactory<CQvSecureClassFactory>>;

// Both classes get their class object through the cached secure factory and differ only in the
// creator, so one factory type serves both a working class and a failing one.
constexpr ATL::AtlObjectMapEntry kObjectMap[] = {
    {&kThingClass, &ATL::CComCreator<Factory>::CreateInstance,
     &ATL::CComNotAggregatableCreator<Thing>::CreateInstance},
    {&kFailingClass, &ATL::CComCreator<Factory>::CreateInstance, &failingCreator},
};

using CallFirst = HRESULT (*)(IQvClassFactory*, const IID*, void**);
using CallSecond = HRESULT (*)(IQvClassFactory_PreComponentization*, const IID*, void**);

// One copy of the caller library, loaded from its own folder.
struct Caller {
    // The handle comes from dlopen. The two pointers come from dlsym; each calls CreateInstance on
    // the given factory interface from inside that library, so the factory sees that library's
    // file as the caller.
    void* handle = nullptr;
    CallFirst first = nullptr;
    CallSecond second = nullptr;
};

class SecureClassFactoryTest : public ::testing::Test {
protected:
    // Runs once for the suite. It copies the caller library into two subfolders of a new folder,
    // one of them stripped of its signature, and loads each from its own path with RTLD_LOCAL, so
    // they are two modules backed by two different files.
    static void SetUpTestSuite() {
        const std::string folder = makeFolder("secure-factory-");
        ASSERT_FALSE(folder.empty());
        s_signed = load(folder, "signed", false);
        s_unsigned = load(folder, "unsigned", true);
    }
    static void TearDownTestSuite() {
        // Each loaded library is closed, and its Caller is reset so that no stale pointer remains.
        for (Caller* caller : {&s_signed, &s_unsigned}) {
            if (caller->handle != nullptr) {
                ::dlclose(caller->handle);
                *caller = Caller{};
            }
        }
    }
    void SetUp() override {
        // Every test fails early if either library did not load, so no test calls through a null
        // pointer.
        ASSERT_NE(s_signed.first, nullptr);
        ASSERT_NE(s_unsigned.first, nullptr);
        // Each test gets its own module object, so the lock count must start at 0.
        ASSERT_EQ(m_module.GetLockCount(), 0);
    }
    void TearDown() override {
        // Term releases the class objects the map has cached; after that, no lock and no Thing may
        // remain.
        m_module.Term();
        EXPECT_EQ(m_module.GetLockCount(), 0);
        EXPECT_EQ(g_things.load(), 0);
    }

    static Caller load(const std::string& folder, const std::string& name, bool stripped) {
        const std::string place = folder + "/" + name;
        ::mkdir(place.c_str(), 0755);
        const std::string path = place + "/SecureFactoryCaller.dll";
        Caller caller;
        // If the copy or the stripping fails, the test records a failure and returns an empty
        // Caller, which SetUp then rejects.
        if (!copyFile(binDir() + "/SecureFactoryCaller.dll", path) || (stripped && !strip(path))) {
            ADD_FAILURE() << "cannot make " << path;
            return caller;
        }
        caller.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (caller.handle == nullptr) {
            ADD_FAILURE() << ::dlerror();
            return caller;
        }
        caller.first = reinterpret_cast<CallFirst>(::dlsym(caller.handle, "SecureFactoryCallFirst"));
        caller.second = reinterpret_cast<CallSecond>(::dlsym(caller.handle, "SecureFactoryCallSecond"));
        return caller;
    }

    // The class object of `clsid` for the factory interface `iid`.
    template <class Interface> Interface* factory(REFCLSID clsid, REFIID iid) {
        // EXPECT records a failed lookup but still returns whatever pointer came back.
        void* object = nullptr;
        EXPECT_EQ(m_module.GetClassObject(clsid, iid, &object), S_OK);
        return static_cast<Interface*>(object);
    }

    // CreateInstance through one interface part, called by `caller`.
    HRESULT create(const Caller& caller, bool second, REFCLSID clsid, REFIID iid, void** object) {
        // The class object is released before returning, so afterwards only a created instance
        // holds a module lock.
        if (second) {
            auto* part =
                factory<IQvClassFactory_PreComponentization>(clsid, IID_IQvClassFactory_PreComponentization);
            const HRESULT hr = caller.second(part, &iid, object);
            part->Release();
            return hr;
        }
        auto* part = factory<IQvClassFactory>(clsid, IID_IQvClassFactory);
        const HRESULT hr = caller.first(part, &iid, object);
        part->Release();
        return hr;
    }

    static Caller s_signed;
    static Caller s_unsigned;
    ATL::CAtlDllModule m_module{kObjectMap};
};

Caller SecureClassFactoryTest::s_signed;
Caller SecureClassFactoryTest::s_unsigned;

TEST_F(SecureClassFactoryTest, OnlyCodeInATrustedModuleIsHandedAnInstance) {
    struct Case {
        const char* name;
        bool trusted;
        bool nullOut;
        HRESULT expected;
    };
    // With a null out pointer, a trusted caller gets E_POINTER while an untrusted one still gets
    // E_ACCESSDENIED, so the trust check comes before the pointer check.
    const Case cases[] = {
        {"signed caller", true, false, S_OK},
        {"signed caller, null out pointer", true, true, E_POINTER},
        {"unsigned caller", false, false, E_ACCESSDENIED},
        {"unsigned caller, null out pointer", false, true, E_ACCESSDENIED},
    };
    for (const bool second : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (second ? ", older interface" : ", interface"));
            const Caller& caller = c.trusted ? s_signed : s_unsigned;
            void* sentinel = &g_things; // the out pointer stays as it was when refused
            void* object = sentinel;
            EXPECT_EQ(create(caller, second, kThingClass, kIID_IThing, c.nullOut ? nullptr : &object),
                      c.expected);
            if (c.expected == S_OK) {
                ASSERT_NE(object, nullptr);
                auto* thing = static_cast<IThing*>(object);
                EXPECT_EQ(thing->answer(), 42);
                EXPECT_EQ(g_things.load(), 1);
                // The instance holds the library while it lives.
                EXPECT_EQ(m_module.GetLockCount(), 1);
                // Release returns 0 here, which shows the test held the last reference.
                EXPECT_EQ(thing->Release(), 0u);
            } else {
                EXPECT_EQ(object, sentinel);
            }
            EXPECT_EQ(g_things.load(), 0);
            EXPECT_EQ(m_module.GetLockCount(), 0);
        }
    }
}

// A trusted caller gets what the creation gives: its failure with the out
// pointer null.
TEST_F(SecureClassFactoryTest, ACreationFailurePassesThroughWithANullOutPointer) {
    struct Case {
        const char* name;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"the creator fails", &kFailingClass, &kIID_IThing, E_OUTOFMEMORY},
        {"the object lacks the interface", &kThingClass, &kIID_INothing, E_NOINTERFACE},
    };
    for (const bool second : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (second ? ", older interface" : ", interface"));
            void* object = &g_things;
            EXPECT_EQ(create(s_signed, second, *c.clsid, *c.iid, &object), c.expected);
            // On a creation failure the out pointer is set to nullptr, unlike a refusal, which
            // leaves it unchanged.
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(g_things.load(), 0);
        }
    }
}

// The factory answers its two interfaces and IUnknown (the first), never
// IClassFactory: a standard activation finds no class factory.
TEST_F(SecureClassFactoryTest, OnlyTheTwoSecureInterfacesAreAnswered) {
    void* object = &g_things;
    // IClassFactory is refused and the out pointer is cleared to nullptr.
    EXPECT_EQ(m_module.GetClassObject(kThingClass, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The object's own interface is refused too, when asked of the class object.
    EXPECT_EQ(m_module.GetClassObject(kThingClass, kIID_IThing, &object), E_NOINTERFACE);

    auto* first = factory<IQvClassFactory>(kThingClass, IID_IQvClassFactory);
    void* unknown = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // IUnknown gives back the same pointer as the first interface. The second interface is a
    // different pointer, and asking it for the first interface leads back to that same pointer.
    EXPECT_EQ(unknown, static_cast<void*>(first));
    static_cast<IUnknown*>(unknown)->Release();
    void* second = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IQvClassFactory_PreComponentization, &second), S_OK);
    EXPECT_NE(second, static_cast<void*>(first));
    void* again = nullptr;
    ASSERT_EQ(static_cast<IQvClassFactory_PreComponentization*>(second)->QueryInterface(IID_IQvClassFactory,
                                                                                        &again),
              S_OK);
    EXPECT_EQ(again, static_cast<void*>(first));
    static_cast<IUnknown*>(again)->Release();
    static_cast<IUnknown*>(second)->Release();
    EXPECT_EQ(first->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    first->Release();
    // Asking for IUnknown succeeds, while a CLSID that is not in the map gives
    // CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(m_module.GetClassObject(kThingClass, IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    EXPECT_EQ(m_module.GetClassObject(IID_IUnknown, IID_IQvClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
}

// The class object is made once and kept by the map: a reference held
// outside holds the library (its count 1 -> 2), the map's own does not.
TEST_F(SecureClassFactoryTest, AClassObjectHeldOutsideHoldsTheLibrary) {
    auto* first = factory<IQvClassFactory>(kThingClass, IID_IQvClassFactory);
    EXPECT_EQ(m_module.GetLockCount(), 1);
    // One reference held outside makes the lock count 1, so the library refuses to unload.
    EXPECT_EQ(m_module.DllCanUnloadNow(), S_FALSE);
    auto* again = factory<IQvClassFactory>(kThingClass, IID_IQvClassFactory);
    EXPECT_EQ(again, first);
    EXPECT_EQ(m_module.GetLockCount(), 1);
    // Two outside references plus the map's own make three, so this Release returns 2; the lock
    // stays at 1 while any outside reference remains.
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(m_module.GetLockCount(), 1);
    // Release returns 1 because only the map's own reference is left, and that reference holds no
    // lock.
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(m_module.GetLockCount(), 0);
    EXPECT_EQ(m_module.DllCanUnloadNow(), S_OK);
}

// Callers on many threads at once, trusted and not, through both parts of
// one class object: each gets its own answer.
TEST_F(SecureClassFactoryTest, CallersOnManyThreadsEachGetTheirOwnAnswer) {
    auto* first = factory<IQvClassFactory>(kThingClass, IID_IQvClassFactory);
    auto* second =
        factory<IQvClassFactory_PreComponentization>(kThingClass, IID_IQvClassFactory_PreComponentization);
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    // The latch holds every thread back until all eight are ready, so the calls really run at the
    // same time.
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even-numbered threads use the signed caller and odd-numbered ones the unsigned
            // caller; within each thread, even and odd calls alternate between the two interfaces.
            const bool trusted = t % 2 == 0;
            const Caller& caller = trusted ? s_signed : s_unsigned;
            start.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                void* object = nullptr;
                const HRESULT hr = i % 2 == 0 ? caller.first(first, &kIID_IThing, &object)
                                              : caller.second(second, &kIID_IThing, &object);
                // A call counts as wrong if its result code is not the expected one, or if an
                // object came back for an untrusted caller or failed to come back for a trusted
                // one.
                if (hr != (trusted ? S_OK : E_ACCESSDENIED) || (object != nullptr) != trusted) {
                    ++wrong;
                }
                if (object != nullptr) {
                    // Each instance is released at once, so the live count returns to 0 before
                    // TearDown checks it.
                    static_cast<IThing*>(object)->Release();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Both interfaces are released only after every thread has joined, so no thread calls through
    // a released class object.
    second->Release();
    first->Release();
}

} // namespace
