// Orrimel.dll loaded into this (signed) test program: its class object
// through DllGetClassObject, COrrimel and its hook made through the secure
// factory, the lock count DllCanUnloadNow answers from, dispatch before and
// after the type library is registered, the type library's names and help
// texts, and DllInstall's per-user switch and undo over the registry store of
// the test root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CodeTrust.h"
#include "scriptbridge/OrrimelInterfaces.h"
#include "testing/RegistryDump.h"
#include "win32/Atl.h"
#include "win32/Modules.h"
#include "win32/OleAuto.h"
#include "win32/Registry.h"
#include "win32/Strings.h"
#include "testing/TestSupport.h"

namespace {

using ATL::CComPtr;

// Each hive's classes live under this key: the registry dumps read from it, the presence checks
// add the class key to it, and the failure test deletes it in both hives so that each case starts
// empty.
const std::wstring kClasses = L"Software\\Classes";
// The key's presence under a hive shows which classes a registration wrote to. The hive can be the
// machine's or the user's.
const std::wstring kClassKey = L"CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}";

// {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}
constexpr CLSID kOtherClass = {
    0x0A1B2C3Du, 0x4E5Fu, 0x6071u, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// These are Orrimel.dll's exports, resolved once for the suite and shared by every test. Because
// the same module stays loaded, state kept inside the library lasts from one test to the next,
// such as the per-user switch.
struct Library {
    HMODULE module = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
    HRESULT (*getClassObject)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
    HRESULT (*install)(BOOL, LPCWSTR) = nullptr;
};

// LoadLibraryW and LoadTypeLib both use this path, so the type library test reads the same built
// file that the other tests load.
std::string libraryPath() {
    return Testing::builtFile("Orrimel.dll");
}

class OrrimelTest : public ::testing::Test {
protected:
    // A failing ASSERT here only returns from this function and leaves the remaining pointers
    // null. SetUp's check then stops each test before it calls into the library.
    static void SetUpTestSuite() {
        s_library.module = LoadLibraryW(Platform::fromUtf8(libraryPath()).c_str());
        ASSERT_NE(s_library.module, nullptr);
        s_library.canUnloadNow = Platform::procAddress<HRESULT (*)()>(s_library.module, "DllCanUnloadNow");
        s_library.getClassObject = Platform::procAddress<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(
            s_library.module, "DllGetClassObject");
        s_library.registerServer =
            Platform::procAddress<HRESULT (*)()>(s_library.module, "DllRegisterServer");
        s_library.unregisterServer =
            Platform::procAddress<HRESULT (*)()>(s_library.module, "DllUnregisterServer");
        s_library.install = Platform::procAddress<HRESULT (*)(BOOL, LPCWSTR)>(s_library.module, "DllInstall");
    }
    void SetUp() override {
        // The install pointer is resolved last. If it is null, the load or a lookup above failed.
        ASSERT_NE(s_library.install, nullptr);
        // The call must return S_OK, not S_FALSE. An earlier test on this thread that left COM
        // initialised would make this fail.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    // Balances SetUp, so the next test's CoInitializeEx can return S_OK again.
    void TearDown() override { CoUninitialize(); }

    // A COrrimel from the secure factory, called from this program's code.
    static CComPtr<IOrrimel> create() {
        // The factory is asked for IQvClassFactory because DllGetClassObject refuses IClassFactory
        // with E_NOINTERFACE (see the first test).
        CComPtr<IQvClassFactory> factory;
        // EXPECT is used rather than ASSERT because this function returns a value. On failure it
        // returns a null pointer, which callers check with ASSERT_NE.
        EXPECT_EQ(
            s_library.getClassObject(CLSID_Orrimel, IID_IQvClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        CComPtr<IOrrimel> orrimel;
        // If no factory came back, CreateInstance is skipped and the null CComPtr is returned.
        if (factory != nullptr) {
            EXPECT_EQ(factory->CreateInstance(IID_IOrrimel, reinterpret_cast<void**>(&orrimel)), S_OK);
        }
        return orrimel;
    }
    static CComPtr<IDispatch> hookOf(IOrrimel* orrimel) {
        VARIANT hook;
        // A VT_I4 left in the VARIANT would fail the VT_DISPATCH check below, so the method must
        // set vt itself.
        hook.vt = VT_I4; // not cleared first: taken as uninitialised
        EXPECT_EQ(orrimel->GetQvStanwickHook(&hook), S_OK);
        EXPECT_EQ(hook.vt, VT_DISPATCH);
        CComPtr<IDispatch> out;
        // Attach takes over the reference the VARIANT carried, so no VariantClear is needed; the
        // CComPtr releases it.
        out.Attach(hook.pdispVal);
        return out;
    }

    static Library s_library;
};

Library OrrimelTest::s_library;

TEST_F(OrrimelTest, ClassObjectIsTheCachedSecureFactoryOnly) {
    struct Case {
        const char* name;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"secure factory", &CLSID_Orrimel, &IID_IQvClassFactory, S_OK},
        {"older secure factory", &CLSID_Orrimel, &IID_IQvClassFactory_PreComponentization, S_OK},
        {"IUnknown", &CLSID_Orrimel, &IID_IUnknown, S_OK},
        {"standard class factory", &CLSID_Orrimel, &IID_IClassFactory, E_NOINTERFACE},
        {"another class", &kOtherClass, &IID_IQvClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer starts as a non-null value, so the check below shows that each failing call
        // writes null. For example, "standard class factory" must leave it null with
        // E_NOINTERFACE.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(s_library.getClassObject(*c.clsid, *c.iid, &object), c.expected);
        EXPECT_EQ(object == nullptr, c.expected != S_OK);
        if (object != nullptr) {
            // Releasing each class object leaves the lock count at zero, which the next test
            // checks first.
            static_cast<IUnknown*>(object)->Release();
        }
    }
    // A null out pointer is refused with E_POINTER before anything is written.
    EXPECT_EQ(s_library.getClassObject(CLSID_Orrimel, IID_IQvClassFactory, nullptr), E_POINTER);
    CComPtr<IUnknown> first;
    CComPtr<IUnknown> second;
    ASSERT_EQ(s_library.getClassObject(CLSID_Orrimel, IID_IUnknown, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(s_library.getClassObject(CLSID_Orrimel, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
    // Two requests return the same pointer, so the class object is cached, not made per call.
    EXPECT_EQ(first.p, second.p);
}

TEST_F(OrrimelTest, LockCountFollowsTheFactoryTheObjectAndItsHook) {
    // This holds only if the earlier tests released every factory, object and hook they took.
    EXPECT_EQ(s_library.canUnloadNow(), S_OK);
    CComPtr<IQvClassFactory> factory;
    ASSERT_EQ(
        s_library.getClassObject(CLSID_Orrimel, IID_IQvClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    EXPECT_EQ(s_library.canUnloadNow(), S_FALSE); // a factory held outside keeps the library
    CComPtr<IOrrimel> orrimel;
    ASSERT_EQ(factory->CreateInstance(IID_IOrrimel, reinterpret_cast<void**>(&orrimel)), S_OK);
    // The hook is taken before its owner is released, to show it keeps the library locked on its
    // own.
    CComPtr<IDispatch> hook = hookOf(orrimel);
    factory.Release();
    orrimel.Release();
    // The factory and the COrrimel are gone here, but the hook's reference alone keeps the count
    // above zero.
    EXPECT_EQ(s_library.canUnloadNow(), S_FALSE); // the hook still lives
    hook.Release();
    EXPECT_EQ(s_library.canUnloadNow(), S_OK);
}

TEST_F(OrrimelTest, EachObjectHasItsOwnHookAndAnswersItsInterfaces) {
    CComPtr<IOrrimel> one = create();
    CComPtr<IOrrimel> two = create();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    CComPtr<IDispatch> hook = hookOf(one);
    // Each hookOf call adds a reference that its temporary CComPtr drops at the end of the
    // expression. The pointers still compare equal, because one object gives the same hook each
    // time.
    EXPECT_EQ(hookOf(one).p, hook.p);
    EXPECT_NE(hookOf(two).p, hook.p);

    struct Case {
        const char* name;
        IUnknown* object;
        const IID* iid;
        HRESULT expected;
    };
    // COrrimel and its hook share only IUnknown and IDispatch. Neither answers the other's own
    // interface or IClassFactory.
    const Case cases[] = {
        {"COrrimel IUnknown", one, &IID_IUnknown, S_OK},
        {"COrrimel IOrrimel", one, &IID_IOrrimel, S_OK},
        {"COrrimel IDispatch", one, &IID_IDispatch, S_OK},
        {"COrrimel hook's interface", one, &IID_IQvStanwickHook, E_NOINTERFACE},
        {"COrrimel class factory", one, &IID_IClassFactory, E_NOINTERFACE},
        {"hook IUnknown", hook, &IID_IUnknown, S_OK},
        {"hook IQvStanwickHook", hook, &IID_IQvStanwickHook, S_OK},
        {"hook IDispatch", hook, &IID_IDispatch, S_OK},
        {"hook IOrrimel", hook, &IID_IOrrimel, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from null means only an interface actually handed out is released.
        void* found = nullptr;
        EXPECT_EQ(c.object->QueryInterface(*c.iid, &found), c.expected);
        if (found != nullptr) {
            static_cast<IUnknown*>(found)->Release();
        }
    }
    // The hook's methods through its own interface: a missing pRetVal is
    // refused, wrong arguments give their codes.
    CComPtr<IQvStanwickHook> methods;
    ASSERT_EQ(hook->QueryInterface(IID_IQvStanwickHook, reinterpret_cast<void**>(&methods)), S_OK);
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_EQ(methods->Publish(empty, empty, empty, empty, nullptr), E_POINTER);
    // Starting at 7 shows that S_OK writes pRetVal even though the arguments are wrong.
    ULONG result = 7;
    EXPECT_EQ(methods->Publish(empty, empty, empty, empty, &result), S_OK);
    // All four arguments are empty. The name's 105 is replaced by the data's 106, because the data
    // check comes later.
    EXPECT_EQ(result, 106u);
    EXPECT_EQ(methods->Unsubscribe(empty, empty, empty, &result), S_OK);
    // The empty id gives 105, the code for a wrong name or id.
    EXPECT_EQ(result, 105u);
    EXPECT_EQ(one->GetQvStanwickHook(nullptr), E_POINTER);
}

// Late binding as a script engine does it: names to DISPIDs, then Invoke.
HRESULT idOf(IDispatch* object, const wchar_t* name, DISPID& id) {
    // The name is copied because GetIDsOfNames takes a non-const LPOLESTR.
    std::wstring text(name);
    LPOLESTR names[] = {text.data()};
    return object->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id);
}

TEST_F(OrrimelTest, DispatchFailsUntilTheTypeLibraryIsRegistered) {
    CComPtr<IOrrimel> orrimel = create();
    ASSERT_NE(orrimel, nullptr);
    CComPtr<IDispatch> hook = hookOf(orrimel);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The same checks run against COrrimel and its hook, both through IDispatch.
    for (IDispatch* object : {static_cast<IDispatch*>(orrimel.p), hook.p}) {
        UINT count = 0;
        EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
        // The count is 1 even before registration, so a missing type library only shows up once a
        // name is looked up.
        EXPECT_EQ(count, 1u);
        // Index 1 is out of range, and a null out pointer is refused. Neither needs the type
        // library.
        EXPECT_EQ(object->GetTypeInfo(1, 0x409, nullptr), DISP_E_BADINDEX);
        EXPECT_EQ(object->GetTypeInfo(0, 0x409, nullptr), E_POINTER);
        DISPID id = 0;
        // Names and Invoke both fail with TYPE_E_LIBNOTREGISTERED until DllRegisterServer has
        // written the type library's keys.
        EXPECT_EQ(idOf(object, L"GetQvStanwickHook", id), TYPE_E_LIBNOTREGISTERED);
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(object->Invoke(1, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
                  TYPE_E_LIBNOTREGISTERED);
    }

    ASSERT_EQ(s_library.registerServer(), S_OK);
    DISPID id = 0;
    ASSERT_EQ(idOf(orrimel, L"getqvstanwickhook", id), S_OK); // names compare without regard to case
    EXPECT_EQ(id, 1);
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(orrimel->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    // Invoke hands back the same hook that hookOf got. Its VARIANT holds a reference of its own,
    // which VariantClear drops.
    EXPECT_EQ(result.pdispVal, hook.p);
    VariantClear(&result);

    // The hook's five methods by name and DISPID.
    const wchar_t* const methods[] = {L"Publish", L"Subscribe", L"Request", L"SubscribeSession",
                                      L"Unsubscribe"};
    for (DISPID expected = 1; expected <= 5; ++expected) {
        SCOPED_TRACE(expected);
        // The DISPIDs run from 1 to 5 in the order of the array, so methods[expected - 1] names
        // DISPID expected.
        EXPECT_EQ(idOf(hook, methods[expected - 1], id), S_OK);
        EXPECT_EQ(id, expected);
    }
    VARIANT args[4];
    for (VARIANT& arg : args) {
        VariantInit(&arg);
    }
    // Four VT_EMPTY arguments and no named ones make Publish's whole parameter list, with pRetVal
    // as the result.
    DISPPARAMS four{args, nullptr, 4, 0};
    VariantInit(&result);
    EXPECT_EQ(hook->Invoke(1, IID_NULL, 0x409, DISPATCH_METHOD, &four, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_UI4);
    EXPECT_EQ(result.ulVal, 106u); // Publish without data
    // Unregistering leaves the registry store as the next tests expect.
    EXPECT_EQ(s_library.unregisterServer(), S_OK);
}

TEST_F(OrrimelTest, TypeLibraryDescribesBothInterfaces) {
    CComPtr<ITypeLib> library;
    // The type library is loaded from the DLL file, so this test does not depend on registration.
    ASSERT_EQ(LoadTypeLib(Platform::fromUtf8(libraryPath()).c_str(), &library), S_OK);
    BSTR name = nullptr;
    BSTR help = nullptr;
    // An index of -1 asks for the documentation of the library itself rather than one of its
    // types.
    ASSERT_EQ(library->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"OrrimelLib");
    EXPECT_STREQ(help, L"Ostrel Orrimel, a Stanlow Wrapper for JavaScript");
    SysFreeString(name);
    SysFreeString(help);
    struct Case {
        const IID* iid;
        DISPID id;
        const wchar_t* name;
        const wchar_t* help;
    };
    const Case cases[] = {
        {&IID_IOrrimel, 1, L"GetQvStanwickHook", L"Returns QvStanwickHook Interface"},
        {&IID_IQvStanwickHook, 1, L"Publish", L"Publishes a message to Stanlow"},
        {&IID_IQvStanwickHook, 2, L"Subscribe", L"Subscribes a message to Stanlow"},
        {&IID_IQvStanwickHook, 3, L"Request", L"Publishes a message to Stanlow and wait for the Reply"},
        {&IID_IQvStanwickHook, 4, L"SubscribeSession",
         L"Subscribes a message to Stanlow except messages from other session are filtered out"},
        {&IID_IQvStanwickHook, 5, L"Unsubscribe", L"Unsubscribe a message from Stanlow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.name));
        CComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(*c.iid, &info), S_OK);
        // The case's DISPID serves as the member id within the interface's type info.
        ASSERT_EQ(info->GetDocumentation(c.id, &name, &help, nullptr, nullptr), S_OK);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(help, c.help);
        SysFreeString(name);
        SysFreeString(help);
    }
}

// DllInstall's command line: only "user", in any case and nothing more,
// switches to the user's classes, and the switch then stays for the
// process's life (so the machine-wide cases come first).
TEST_F(OrrimelTest, InstallRegistersPerUserOnlyForTheWordUser) {
    struct Case {
        const char* name;
        BOOL install;
        const wchar_t* commandLine;
        bool machine; // the class key in the machine's classes afterwards
        bool user;    // ... in the user's
    };
    // Every switch-free case installs and then uninstalls. "USER" turns the switch on, so it comes
    // after them, and the lower-case "user" uninstall then removes the user's key.
    const Case cases[] = {
        {"no command line", TRUE, nullptr, true, false},
        {"no command line, uninstall", FALSE, nullptr, false, false},
        {"users", TRUE, L"users", true, false},
        {"users, uninstall", FALSE, L"users", false, false},
        {"user and a blank", TRUE, L"user ", true, false},
        {"user and a blank, uninstall", FALSE, L"user ", false, false},
        {"empty", TRUE, L"", true, false},
        {"empty, uninstall", FALSE, L"", false, false},
        {"USER", TRUE, L"USER", false, true},
        {"user, uninstall", FALSE, L"user", false, false},
    };
    // The lambda reports whether the class key can be opened under the hive's classes, and closes
    // the key again if it was opened.
    const auto present = [](HKEY hive) {
        HKEY key = nullptr;
        const bool found =
            RegOpenKeyExW(hive, (kClasses + L"\\" + kClassKey).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (found) {
            RegCloseKey(key);
        }
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each install or uninstall here returns S_OK, including the ones whose command line does
        // not turn the switch on.
        EXPECT_EQ(s_library.install(c.install, c.commandLine), S_OK);
        EXPECT_EQ(present(HKEY_LOCAL_MACHINE), c.machine);
        EXPECT_EQ(present(HKEY_CURRENT_USER), c.user);
    }
    // The switch stays on: a plain registration writes the user's classes too.
    EXPECT_EQ(s_library.registerServer(), S_OK);
    // After the switch, a plain DllRegisterServer writes only the user's classes, so the machine's
    // stay empty.
    EXPECT_FALSE(present(HKEY_LOCAL_MACHINE));
    EXPECT_TRUE(present(HKEY_CURRENT_USER));
    EXPECT_EQ(s_library.unregisterServer(), S_OK);
    // What stays are the keys others share: CLSID (NoRemove) and the type
    // libraries' parents.
    EXPECT_EQ(Testing::dumpRegistry(HKEY_CURRENT_USER, kClasses),
              (std::vector<std::string>{"CLSID", "Interface", "TypeLib"}));
}

// Registrations that fail part way: a volatile key where a lasting subkey
// must go, which the store refuses; first in the registry script's keys,
// then in the type library's. DllInstall takes back what was written and
// returns the registration's failure. Planted in both hives: the per-user
// switch may be on in this process.
TEST_F(OrrimelTest, InstallTakesBackAFailedRegistration) {
    struct Case {
        const char* name;
        std::wstring planted;
        HRESULT expected;
    };
    // The first case plants the volatile key at the version-independent ProgID, which the script
    // writes. The second plants it at the type library's key.
    const Case cases[] = {
        {"in the registry script", L"Orrimel.COrrimel", HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE)},
        {"in the type library", L"TypeLib\\{A84E2D17-5C93-4F0B-9E6A-1B7C3D5F8E92}", TYPE_E_REGISTRYACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            // The return value is ignored because there may be no tree to delete yet.
            RegDeleteTreeW(hive, kClasses.c_str());
            HKEY planted = nullptr;
            // The planted key is volatile, so the store refuses any lasting subkey the
            // registration tries to create beneath it.
            ASSERT_EQ(RegCreateKeyExW(hive, (kClasses + L"\\" + c.planted).c_str(), 0, nullptr,
                                      REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &planted, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(planted);
        }
        // With no command line, the hive used follows the switch left by the previous test. That
        // is why the key is planted in both hives.
        EXPECT_EQ(s_library.install(TRUE, nullptr), c.expected);
        for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            HKEY key = nullptr;
            // After the failure, the class key and the versioned ProgID are gone from both hives,
            // so what the registration wrote before failing was taken back.
            EXPECT_EQ(RegOpenKeyExW(hive, (kClasses + L"\\" + kClassKey).c_str(), 0, KEY_READ, &key),
                      ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(RegOpenKeyExW(hive, (kClasses + L"\\Orrimel.COrrimel.1").c_str(), 0, KEY_READ, &key),
                      ERROR_FILE_NOT_FOUND);
        }
    }
}

} // namespace
