// The system events' sink as the runtime's event threads call it: the flags
// it sets, what it publishes through the bus clients it is handed (a
// recording bus, or none: the real bus client cannot be made to fail on
// demand), its interfaces and its class in the library's object map.
#include "modules/session/QvWinSystemState.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modules/session/QvEnvironmentState.h"
#include "modules/session/tests/HethraFakes.h"
#include "testing/LogCapture.h"
#include "win32/Strings.h"

namespace {

using HethraTesting::Published;
using HethraTesting::RecordingStanlow;
using Ostrel::CQvWinSystemState;
using Sink = ATL::CComObject<CQvWinSystemState>;

// Each test gets a fresh sink and a fresh recording bus, but the flags and the module's lock count
// are process-wide, so the fixture checks and resets them around every test.
class QvWinSystemStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the sink exists, so a sink that an earlier test leaked fails here rather
        // than skewing this test's counts.
        ASSERT_EQ(Ostrel::systemStateModule().GetLockCount(), 0);
        CQvWinSystemState::setBusClientFactory([bus = m_bus] { return bus; });
        // CComObject::CreateInstance returns the object with a reference count of zero; the AddRef
        // below gives the fixture the one reference that TearDown's Release gives back.
        ASSERT_EQ(Sink::CreateInstance(&m_sink), S_OK);
        m_sink->AddRef();
    }
    void TearDown() override {
        // A result of zero shows that no QueryInterface or Invoke in the test left a reference
        // behind and that the sink is destroyed here.
        EXPECT_EQ(m_sink->Release(), 0u);
        CQvWinSystemState::setBusClientFactory(nullptr);
        // With the sink gone the count must fall back to zero, because the sink holds one module
        // lock for as long as it lives.
        EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 0);
        // The flags outlive the fixture, so they are cleared for the next test; the bus needs no
        // reset because each test builds its own.
        Ostrel::QvEnvironmentState& flags = Ostrel::environmentState();
        flags.setMetroMode(false);
        flags.setScreenSaver(false);
        flags.setSessionLocked(false);
    }

    std::shared_ptr<RecordingStanlow> m_bus = std::make_shared<RecordingStanlow>();
    Sink* m_sink = nullptr;
};

// Screen saver and launcher set their flag, then publish with publisher
// "Hethra" and no body.
TEST_F(QvWinSystemStateTest, ScreenSaverAndLauncherEventsSetTheirFlagAndPublish) {
    // Each case names the event to fire, the message and log line it should produce, and both
    // flags as they should stand afterwards.
    struct Case {
        const char* name;
        HRESULT (*event)(CQvWinSystemState&);
        const wchar_t* message;
        const wchar_t* logged;
        bool screenSaver;
        bool metroMode;
    };
    // The cases run in order on one sink and the flags carry over. For example, screenSaver is
    // still true after "launcher shows" because the first case set it, and only "screen saver
    // stops" clears it.
    const Case cases[] = {
        {"screen saver starts", [](CQvWinSystemState& s) { return s.StartScreenSaver(nullptr); },
         L"Hethra.ScreenSaver.Started", L"ScreenSaver running", true, false},
        {"launcher shows", [](CQvWinSystemState& s) { return s.LauncherVisibilityChange(TRUE); },
         L"Hethra.MetroMode.Active", L"Metro mode active", true, true},
        {"screen saver stops", [](CQvWinSystemState& s) { return s.StopScreenSaver(nullptr); },
         L"Hethra.ScreenSaver.Stopped", L"ScreenSaver stopped", false, true},
        {"launcher hides", [](CQvWinSystemState& s) { return s.LauncherVisibilityChange(FALSE); },
         L"Hethra.MetroMode.Inactive", L"Metro mode inactive", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the comparison below sees only this event's single publication.
        m_bus->clear();
        Testing::LogCapture log;
        EXPECT_EQ(c.event(*m_sink), S_OK);
        // Publisher "Hethra" and an empty body, with exactly one message per event.
        EXPECT_EQ(m_bus->published(), (std::vector<Published>{{c.message, L"Hethra", L""}}));
        EXPECT_EQ(Ostrel::environmentState().isScreenSaver(), c.screenSaver);
        EXPECT_EQ(Ostrel::environmentState().isMetroMode(), c.metroMode);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains(std::wstring(L"Publishing ") + c.message));
        EXPECT_TRUE(log.contains(std::wstring(L"Published message ") + c.message + L" successfully!"));
    }
}

// Lock and unlock change only the locked flag and publish nothing, even though they arrive through
// the same logon interface as the screen-saver events.
TEST_F(QvWinSystemStateTest, LockAndUnlockOnlySetTheFlag) {
    EXPECT_EQ(m_sink->DisplayLock(nullptr), S_OK);
    EXPECT_TRUE(Ostrel::environmentState().isSessionLocked());
    EXPECT_EQ(m_sink->DisplayUnlock(nullptr), S_OK);
    EXPECT_FALSE(Ostrel::environmentState().isSessionLocked());
    EXPECT_TRUE(m_bus->published().empty());
}

TEST_F(QvWinSystemStateTest, TheOtherEventsAreNotImplemented) {
    // These entries answer E_NOTIMPL without touching the flags or the bus.
    EXPECT_EQ(m_sink->Logon(nullptr), E_NOTIMPL);
    EXPECT_EQ(m_sink->Logoff(nullptr), E_NOTIMPL);
    EXPECT_EQ(m_sink->StartShell(nullptr), E_NOTIMPL);
    EXPECT_EQ(m_sink->AppVisibilityOnMonitorChanged(nullptr, MAV_NO_APP_VISIBLE, MAV_APP_VISIBLE), E_NOTIMPL);
    EXPECT_TRUE(m_bus->published().empty());
}

// The flag is set before the publication, which is not tried again.
TEST_F(QvWinSystemStateTest, AFailedPublicationStillSetsTheFlag) {
    // The recording bus answers the next publication with this status, and the sink hands that
    // status back unchanged.
    m_bus->answerPublications({MODULE_STATUS_NO_SUBSCRIBERS});
    Testing::LogCapture log;
    EXPECT_EQ(m_sink->sendScreenSaverEntry(), MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_TRUE(Ostrel::environmentState().isScreenSaver());
    EXPECT_TRUE(log.contains(L"Failed to publish Hethra.ScreenSaver.Started message,  error code:"));

    // A factory that yields an empty client makes the sink give up before publishing and report
    // MODULE_STATUS_UNSUCCESSFUL, while still setting the flag.
    CQvWinSystemState::setBusClientFactory([] { return std::shared_ptr<Brevant::Stanlow>(); });
    EXPECT_EQ(m_sink->sendMetroModeEntry(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Ostrel::environmentState().isMetroMode());
    EXPECT_TRUE(log.contains(L"Creating stanlow client failed."));
    // The single recorded publication is the failed screen-saver attempt; it was not retried, and
    // the metro-mode message never reached a bus.
    EXPECT_EQ(m_bus->published().size(), 1u);
}

TEST_F(QvWinSystemStateTest, TheSinkAnswersItsInterfacesAndHoldsTheLibraryWhileItLives) {
    // The fixture's sink alone accounts for the one lock.
    EXPECT_EQ(Ostrel::systemStateModule().GetLockCount(), 1);
    struct Case {
        const char* name;
        const IID* iid;
        void* part;
    };
    // Expected pointers are built with static_cast so the multiple-inheritance adjustment matches
    // QueryInterface's. IDispatch resolves to the ISensLogon base, and a null part means
    // E_NOINTERFACE with the out pointer cleared.
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, static_cast<Ostrel::IQvWinSystemState*>(m_sink)},
        {"its own", &Ostrel::IID_IQvWinSystemState, static_cast<Ostrel::IQvWinSystemState*>(m_sink)},
        {"IDispatch is the logon events'", &IID_IDispatch,
         static_cast<IDispatch*>(static_cast<ISensLogon*>(m_sink))},
        {"ISensLogon", &IID_ISensLogon, static_cast<ISensLogon*>(m_sink)},
        {"IAppVisibilityEvents", &IID_IAppVisibilityEvents, static_cast<IAppVisibilityEvents*>(m_sink)},
        {"not a factory", &IID_IClassFactory, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* found = nullptr;
        EXPECT_EQ(m_sink->QueryInterface(*c.iid, &found), c.part != nullptr ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(found, c.part);
        if (found != nullptr) {
            // Gives back the reference QueryInterface added, so TearDown's Release can still reach
            // zero.
            static_cast<IUnknown*>(found)->Release();
        }
    }
    // The identity IUnknown is the sink's own interface, the same pointer that the IUnknown query
    // returned above.
    EXPECT_EQ(m_sink->GetUnknown(), static_cast<IUnknown*>(static_cast<Ostrel::IQvWinSystemState*>(m_sink)));
    // Started at 7 so the check shows the call actually wrote 1, meaning one type info.
    UINT count = 7;
    EXPECT_EQ(static_cast<ISensLogon*>(m_sink)->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

// Late-bound calls reach the logon events through the logon events' type
// library: each name has its dispid, and an Invoke with its argument runs
// the method.
TEST_F(QvWinSystemStateTest, TheLogonEventsAreReachedLateBoundByName) {
    ATL::CComPtr<IDispatch> dispatch;
    ASSERT_EQ(m_sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    // Dispids follow the logon interface's declaration order, from 1 for Logon through 7 for
    // StopScreenSaver.
    const struct {
        const wchar_t* name;
        DISPID id;
    } methods[] = {
        {L"Logon", 1},         {L"Logoff", 2},           {L"StartShell", 3},      {L"DisplayLock", 4},
        {L"DisplayUnlock", 5}, {L"StartScreenSaver", 6}, {L"StopScreenSaver", 7},
    };
    for (const auto& method : methods) {
        SCOPED_TRACE(Platform::toUtf8(method.name));
        std::wstring name = method.name;
        LPOLESTR names[] = {name.data()};
        DISPID id = 0;
        // 0x409 is the US English locale id, used for every name and Invoke lookup here.
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), S_OK);
        EXPECT_EQ(id, method.id);
    }
    std::wstring unknown = L"Unlock";
    LPOLESTR unknownNames[] = {unknown.data()};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknownNames, 1, 0x409, &id), DISP_E_UNKNOWNNAME);

    // The BSTR is owned here and freed by SysFreeString when the test ends; Invoke only borrows it
    // through the VARIANT.
    const std::unique_ptr<OLECHAR, decltype(&SysFreeString)> user(SysAllocString(L"someone"), SysFreeString);
    // Invokes with one positional string argument, asking for no result, exception info or
    // argument error index.
    auto invoke = [&](DISPID member) {
        VARIANT argument{};
        argument.vt = VT_BSTR;
        argument.bstrVal = user.get();
        DISPPARAMS params{};
        params.rgvarg = &argument;
        params.cArgs = 1;
        return dispatch->Invoke(member, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(invoke(4), S_OK);
    EXPECT_TRUE(Ostrel::environmentState().isSessionLocked());
    EXPECT_EQ(invoke(6), S_OK);
    EXPECT_TRUE(Ostrel::environmentState().isScreenSaver());
    // DisplayLock published nothing, so the screen-saver start is the only message.
    ASSERT_EQ(m_bus->published().size(), 1u);
    EXPECT_EQ(m_bus->published()[0].name, L"Hethra.ScreenSaver.Started");
    EXPECT_EQ(invoke(1), DISP_E_EXCEPTION); // Logon's E_NOTIMPL
}

// The type information the IDispatch hands out is the logon events'; the
// sink's own interface has no type library to load.
TEST_F(QvWinSystemStateTest, TheTypeInformationNamesTheLogonEvents) {
    ATL::CComPtr<ITypeInfo> info;
    ASSERT_EQ(static_cast<ISensLogon*>(m_sink)->GetTypeInfo(0, 0x409, &info), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"ISensLogon");
    SysFreeString(name);
    const wchar_t* const methods[] = {L"Logon",          L"Logoff",        L"StartShell",
                                      L"DisplayLock",    L"DisplayUnlock", L"StartScreenSaver",
                                      L"StopScreenSaver"};
    // Each member id yields two names: the method's own, then its single parameter's.
    for (MEMBERID member = 1; member <= 7; ++member) {
        SCOPED_TRACE(member);
        BSTR names[2] = {};
        UINT count = 0;
        ASSERT_EQ(info->GetNames(member, names, 2, &count), S_OK);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(names[0], methods[member - 1]);
        EXPECT_STREQ(names[1], L"bstrUserName");
        SysFreeString(names[0]);
        SysFreeString(names[1]);
    }
    // The logon events expose a single type info, so index 1 is out of range.
    EXPECT_EQ(static_cast<ISensLogon*>(m_sink)->GetTypeInfo(1, 0x409, &info), DISP_E_BADINDEX);

    // The sink's own interface fails with TYPE_E_LIBNOTREGISTERED and leaves the out pointer null.
    ITypeInfo* own = nullptr;
    EXPECT_EQ(static_cast<Ostrel::IQvWinSystemState*>(m_sink)->GetTypeInfo(0, 0x409, &own),
              TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(own, nullptr);
}

TEST_F(QvWinSystemStateTest, TheModuleGivesItsRegistryScriptsTheAppId) {
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"APPID", L"{71C0E5A9-3B64-4F2E-9D87-5A1B0C6E8F23}"}};
    // The module supplies exactly one replacement, the APPID, to its registry scripts.
    EXPECT_EQ(Ostrel::systemStateModule().commonReplacements(), expected);
}

// The library's object map hands the sink's class object out only as the
// secure class factory; this program is signed, so it may create.
TEST_F(QvWinSystemStateTest, TheObjectMapOffersTheSinkThroughTheSecureFactoryOnly) {
    Ostrel::CQvWinSystemStateModule& module = Ostrel::systemStateModule();
    void* object = nullptr;
    // The plain class factory interface is refused, so the class object is reachable only through
    // IQvClassFactory.
    EXPECT_EQ(module.GetClassObject(Ostrel::CLSID_QvWinSystemState, IID_IClassFactory, &object),
              E_NOINTERFACE);
    ASSERT_EQ(module.GetClassObject(Ostrel::CLSID_QvWinSystemState, IID_IQvClassFactory, &object), S_OK);
    auto* factory = static_cast<IQvClassFactory*>(object);
    void* sink = nullptr;
    ASSERT_EQ(factory->CreateInstance(IID_ISensLogon, &sink), S_OK);
    EXPECT_EQ(static_cast<ISensLogon*>(sink)->Logon(nullptr), E_NOTIMPL);
    EXPECT_EQ(module.GetLockCount(), 3); // the factory held outside, the new sink, the test's sink
    static_cast<ISensLogon*>(sink)->Release();
    factory->Release();
    // Releasing the new sink and the factory drops the count back to the fixture's sink alone.
    EXPECT_EQ(module.GetLockCount(), 1);
    module.Term();
}

// Events from two threads at once: each flag ends as its last event left it
// and every screen-saver event was published.
TEST_F(QvWinSystemStateTest, EventsFromTwoThreadsAtOnceLeaveEachFlagAsItsLastEvent) {
    // Each saver round ends with Stop and each locker round ends with Lock, so the final flags are
    // fixed whatever the interleaving. Only the saver publishes, twice per round, giving 400
    // messages.
    constexpr int kRounds = 200;
    // Both threads wait on the latch so their loops start together and actually overlap.
    std::latch start(2);
    std::thread saver([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            m_sink->StartScreenSaver(nullptr);
            m_sink->StopScreenSaver(nullptr);
        }
    });
    std::thread locker([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            m_sink->DisplayUnlock(nullptr);
            m_sink->DisplayLock(nullptr);
        }
    });
    saver.join();
    locker.join();
    EXPECT_FALSE(Ostrel::environmentState().isScreenSaver());
    EXPECT_TRUE(Ostrel::environmentState().isSessionLocked());
    EXPECT_EQ(m_bus->published().size(), 2u * kRounds);
}

} // namespace
