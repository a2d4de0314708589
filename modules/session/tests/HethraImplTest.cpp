// The session monitor module over its fakes (HethraFakes.h): the six
// requests with their exact replies, the change handlers as the window
// thread calls them, and the desktop flags the sink sets. The flags are the
// process's own (QvEnvironmentState); each test leaves them false.
#include "modules/session/HethraImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modulebase/tests/RecordingHost.h"
#include "modules/session/QvEnvironmentState.h"
#include "modules/session/QvWinSystemState.h"
#include "modules/session/tests/HethraFakes.h"
#include "testing/LogCapture.h"
#include "win32/Desktop.h"
#include "win32/Messages.h"

namespace {

using Brevant::HethraImpl;
using HethraTesting::FakeProcess;
using HethraTesting::FakeSessionState;
using HethraTesting::FakeWindowManager;
using HethraTesting::Published;
using HethraTesting::RecordingStanlow;

// Sets all four process-wide desktop flags back to false; the flags outlive any one module, so a
// test that sets one through a handler or the sink would otherwise change what the next test's
// queries answer.
void clearFlags() {
    Ostrel::QvEnvironmentState& flags = Ostrel::environmentState();
    flags.setFullScreen(false);
    flags.setMetroMode(false);
    flags.setScreenSaver(false);
    flags.setSessionLocked(false);
}

// One module over fresh fakes and a recording bus; the fakes are shared with the module, so a test
// can change the fake desktop after start and the module's handlers and queries then read the new
// values.
struct Rig {
    std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();
    std::shared_ptr<FakeWindowManager> windows = std::make_shared<FakeWindowManager>();
    std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
    std::shared_ptr<RecordingStanlow> bus = std::make_shared<RecordingStanlow>();
    ModuleBaseTesting::Host host;
    // Declared after host and bus, so it is destroyed before them; the shim given to
    // baseInitialize holds a raw pointer to host, which must therefore outlive the module.
    std::unique_ptr<HethraImpl> module = std::make_unique<HethraImpl>(state, windows, process);

    Rig() {
        // Only the base step runs here; initialize and start are left to each test, so tests can
        // check subscription, refusal and session lookup before anything is started.
        EXPECT_EQ(module->baseInitialize(
                      L"Hethra", L"", {},
                      std::make_shared<Brevant::internal::PellrowShim>(&host, ModuleBaseTesting::hostUnload),
                      bus),
                  MODULE_STATUS_SUCCESS);
    }
    // Resets the flags even when a test fails partway, since the destructor runs either way.
    ~Rig() { clearFlags(); }

    // Initializes and starts the module; the handlers are the window manager's then.
    void run() {
        // An ASSERT here returns only from run, not from the calling test; the calling test goes
        // on and fails on its own expectations.
        ASSERT_EQ(module->initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(module->start(), MODULE_STATUS_SUCCESS);
        // Drops what initialize and start recorded, so each test's expected lists hold only what
        // its own steps caused.
        bus->clear();
    }
    // What the module published last, or nothing.
    Published last() {
        // Works on a copy of the records; with none, a default Published is returned, so a missing
        // reply fails the comparison instead of reading past an empty vector.
        const std::vector<Published> all = bus->published();
        return all.empty() ? Published{} : all.back();
    }
};

// Listed in subscription order; the first test compares both the subscribe and unsubscribe records
// against this exact order.
const std::vector<std::wstring> kRequests = {
    L"Hethra.Get.EnvironmentValues", L"Hethra.Get.NotificationState", L"Hethra.Get.FullScreenState",
    L"Hethra.Get.MetroMode.State",   L"Hethra.Get.UserSession.State", L"Hethra.Get.ScreenSaver.State",
};

TEST(HethraImplTest, TheSixRequestsAreSubscribedForTheSessionInOrderAndRemovedAgain) {
    Rig rig;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    std::vector<std::pair<std::wstring, bool>> expected;
    for (const std::wstring& name : kRequests) {
        expected.emplace_back(name, true);
    }
    EXPECT_EQ(rig.bus->subscribed(), expected);
    // 7 is the session id derived from the fake process; it is read during initialize, before
    // start.
    EXPECT_EQ(rig.module->sessionId(), 7u);
    EXPECT_EQ(rig.module->uninitialize(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(rig.bus->unsubscribed(), kRequests);
}

// The refusal is the third name, so initialize stops there: three attempts are recorded (the
// refused one included) and the session id is never set.
TEST(HethraImplTest, ARefusedSubscriptionEndsInitializeWithItsStatus) {
    Rig rig;
    rig.bus->refuse = L"Hethra.Get.FullScreenState";
    rig.bus->refusal = MODULE_STATUS_INVALID_STATE;
    EXPECT_EQ(rig.module->initialize(), MODULE_STATUS_INVALID_STATE);
    EXPECT_EQ(rig.bus->subscribed().size(), 3u);
    EXPECT_EQ(rig.module->sessionId(), 0u);
}

TEST(HethraImplTest, ASessionThatCannotBeFoundIsZeroWithAnErrorLine) {
    Rig rig;
    rig.process->fails = true;
    Testing::LogCapture log;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(rig.module->sessionId(), 0u);
    // 4242 is the fake process's id; on lookup failure the module logs this line and keeps session
    // 0 without failing initialize.
    EXPECT_TRUE(log.contains(L"Failed to get the session id for process 4242 - defaulting to 0"));
}

// Which members a request selects, and what each holds: the values read now,
// the caches where a query fails.
TEST(HethraImplTest, EnvironmentValuesAnswerTheMembersTheRequestSelects) {
    const std::wstring colours = HethraTesting::eightColoursText();
    // The full reply, members always in this order; every case that selects nothing usable expects
    // it.
    const std::wstring all = L"{\"dpi\":125,\"high_contrast_mode\":true,\"high_contrast_colors\":" + colours +
                             L",\"locale\":\"de-DE\"}";
    struct Case {
        const char* name;
        std::wstring request;
        bool queriesFail;
        std::wstring expected;
    };
    // Traced through: a non-JSON body or one without "get" answers everything; a single name
    // answers just it; unknown names are dropped and duplicates answered once; an empty list or
    // empty name counts as no selection, while a list of only unknown names answers {}.
    const Case cases[] = {
        {"not JSON", L"dpi please", false, all},
        {"no get member", L"{\"other\":1}", false, all},
        {"get is one name", L"{\"get\":\"dpi\"}", false, L"{\"dpi\":125}"},
        {"get is a list with a stranger", L"{\"get\":[\"locale\",\"x\",\"locale\"]}", false,
         L"{\"locale\":\"de-DE\"}"},
        {"an empty list is no list", L"{\"get\":[]}", false, all},
        {"an empty name is no list", L"{\"get\":\"\"}", false, all},
        {"a list naming none", L"{\"get\":[\"x\"]}", false, L"{}"},
        {"the order is the reply's own", L"{\"get\":[\"high_contrast_mode\",\"dpi\"]}", false,
         L"{\"dpi\":125,\"high_contrast_mode\":true}"},
        {"failed queries answer the caches", L"{\"get\":[\"dpi\",\"high_contrast_mode\"]}", true,
         L"{\"dpi\":150,\"high_contrast_mode\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Set before run so start caches dpi 150 and contrast off; the values changed after run
        // are what a successful query reads, so 150 and false can only come from the cache.
        rig.state->dpi = 150;
        rig.state->language = 0x0407;
        rig.run();
        rig.state->dpi = 125;
        rig.state->contrast = true;
        rig.state->dpiFails = c.queriesFail;
        rig.state->contrastFails = c.queriesFail;
        EXPECT_EQ(rig.bus->ask(L"Hethra.Get.EnvironmentValues", c.request), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(rig.last(),
                  (Published{L"Hethra.Get.EnvironmentValues.Reply", L"Hethra", c.expected, true}));
    }
}

// A language id with no locale name leaves the locale member out rather than failing the request;
// dpi still answers from the fake's default.
TEST(HethraImplTest, ALocaleWithoutANameIsLeftOutAndAFailedReplyFailsTheHandler) {
    Rig rig;
    rig.run();
    rig.state->language = 0x1000;
    EXPECT_EQ(rig.bus->ask(L"Hethra.Get.EnvironmentValues", L"{\"get\":[\"locale\",\"dpi\"]}"),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(rig.last().body, L"{\"dpi\":100}");
    // The reply's own publication is refused, and the request handler passes that on as
    // MODULE_STATUS_UNSUCCESSFUL even though the query itself succeeded.
    rig.bus->answerPublications({MODULE_STATUS_NO_SUBSCRIBERS});
    EXPECT_EQ(rig.bus->ask(L"Hethra.Get.EnvironmentValues"), MODULE_STATUS_UNSUCCESSFUL);
}

TEST(HethraImplTest, TheNotificationStateIsAnsweredByNameWithTheSessionId) {
    struct Case {
        const char* name;
        int32_t state;
        bool fails;
        const wchar_t* reply;
    };
    // States 1 to 3 map to named replies; any other value, or a failed query, answers Unknown. The
    // body always carries the session id.
    const Case cases[] = {
        {"accepts", 1, false, L"Hethra.NotificationState.AcceptsNotifications"},
        {"not present", 2, false, L"Hethra.NotificationState.UserNotPresent"},
        {"busy", 3, false, L"Hethra.NotificationState.FullScreenAppRunning"},
        {"unknown", 0, false, L"Hethra.NotificationState.Unknown"},
        {"the query failed", 1, true, L"Hethra.NotificationState.Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.run();
        rig.state->notification = c.state;
        rig.state->notificationFails = c.fails;
        EXPECT_EQ(rig.bus->ask(L"Hethra.Get.NotificationState"), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(rig.last(), (Published{c.reply, L"Hethra", L"{\"sessionId\":7}", true}));
    }
}

// The four flag queries answer the process's flags, false before anything
// set them; each writes its Error line.
TEST(HethraImplTest, TheFlagQueriesAnswerTheDesktopFlags) {
    using Setter = bool (Ostrel::QvEnvironmentState::*)(bool) noexcept;
    struct Case {
        const wchar_t* request;
        Setter set;
        const wchar_t* on;
        const wchar_t* off;
    };
    const Case cases[] = {
        {L"Hethra.Get.FullScreenState", &Ostrel::QvEnvironmentState::setFullScreen,
         L"Hethra.FullScreenApp.Running", L"Hethra.FullScreen.NotRunning"},
        {L"Hethra.Get.MetroMode.State", &Ostrel::QvEnvironmentState::setMetroMode,
         L"Hethra.MetroMode.Visible", L"Hethra.MetroMode.Invisible"},
        {L"Hethra.Get.UserSession.State", &Ostrel::QvEnvironmentState::setSessionLocked,
         L"Hethra.UserSession.Locked", L"Hethra.UserSession.Unlocked"},
        {L"Hethra.Get.ScreenSaver.State", &Ostrel::QvEnvironmentState::setScreenSaver,
         L"Hethra.ScreenSaver.Found", L"Hethra.ScreenSaver.NotFound"},
    };
    Rig rig;
    // The request handlers are live after initialize alone, so flag queries do not depend on
    // start.
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS); // not started: queries answer all the same
    for (const Case& c : cases) {
        // The request name is ASCII, so copying each wide char into a char gives a readable trace
        // label.
        SCOPED_TRACE(testing::Message() << std::string(c.request, c.request + std::wcslen(c.request)));
        // False, then true, then false again checks that the answer follows the flag back off, not
        // just its first change.
        for (const bool value : {false, true, false}) {
            (Ostrel::environmentState().*c.set)(value);
            Testing::LogCapture log;
            EXPECT_EQ(rig.bus->ask(c.request), MODULE_STATUS_SUCCESS);
            const wchar_t* expected = value ? c.on : c.off;
            EXPECT_EQ(rig.last(), (Published{expected, L"Hethra", L"", true}));
            // Each flag query logs the reply name it chose, whichever value it answers.
            EXPECT_TRUE(log.contains(std::wstring(L"Current Display State ") + expected));
        }
    }
}

// High contrast: while on, every notification publishes with the colours
// read again; while off, only the change does.
TEST(HethraImplTest, HighContrastPublishesWhileOnAndOnlyChangesWhileOff) {
    // The sequence: off while the cache is off publishes nothing; on twice publishes twice; off
    // once publishes once; off again nothing; then setting 42 with contrast on is ignored because
    // only SPI_SETHIGHCONTRAST is handled.
    Rig rig;
    rig.run();
    const Published on{L"Hethra.EnvironmentUpdate.HighContrast", L"Hethra",
                       L"{\"high_contrast_mode\":true,\"high_contrast_colors\":" +
                           HethraTesting::eightColoursText() + L"}",
                       false};
    const Published off{L"Hethra.EnvironmentUpdate.HighContrast", L"Hethra",
                        L"{\"high_contrast_mode\":false}", false};
    // send reports whether a handler was registered for the message; ASSERT_TRUE guards against
    // sending before start registered them.
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    EXPECT_TRUE(rig.bus->published().empty());
    rig.state->contrast = true;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    rig.state->contrast = false;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    // Other settings leave it alone.
    rig.state->contrast = true;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, 42, 0));
    EXPECT_EQ(rig.bus->published(), (std::vector<Published>{on, on, off}));
}

// A change whose publication failed is published again at the next
// notification: the cache keeps what was published.
TEST(HethraImplTest, AFailedPublicationLeavesTheCacheSoTheNextNotificationPublishes) {
    // The first DPI notification's publication is refused and the cache keeps 100, so the second
    // publishes 125 again; the bus records both attempts, which is why two identical entries are
    // expected.
    Rig rig;
    rig.run();
    rig.state->dpi = 125;
    // One answer in the list, so only the next publication is refused and later ones succeed.
    rig.bus->answerPublications({MODULE_STATUS_NO_SUBSCRIBERS});
    Testing::LogCapture log;
    ASSERT_TRUE(rig.windows->send(WM_DPICHANGED, 0, 0));
    EXPECT_TRUE(log.contains(L"Failed to publish new DPIStatus message. Error code "));
    ASSERT_TRUE(rig.windows->send(WM_DPICHANGED, 0, 0));
    ASSERT_TRUE(rig.windows->send(WM_DPICHANGED, 0, 0)); // unchanged now: nothing
    const Published dpi{L"Hethra.EnvironmentUpdate.DPI", L"Hethra", L"{\"dpi\":125}", false};
    EXPECT_EQ(rig.bus->published(), (std::vector<Published>{dpi, dpi}));

    // The failed high-contrast publication leaves the cached value at off, so the later off
    // reading matches the cache and publishes nothing.
    rig.state->contrast = true;
    rig.bus->answerPublications({MODULE_STATUS_NO_SUBSCRIBERS});
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0));
    EXPECT_TRUE(log.contains(L"Failed to publish new HighContrastStatus message. Error code "));
    rig.state->contrast = false;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0)); // off as cached: nothing
    // Two DPI attempts plus the one refused high-contrast attempt.
    EXPECT_EQ(rig.bus->published().size(), 3u);
}

// A general settings change (wParam 0) rereads the language: unchanged publishes nothing, a new
// one publishes its locale once, the same one again nothing.
TEST(HethraImplTest, ALanguageChangePublishesItsLocaleOnceAndANamelessOneNothing) {
    Rig rig;
    rig.run();
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, 0, 0)); // unchanged
    EXPECT_TRUE(rig.bus->published().empty());
    rig.state->language = 0x0407;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, 0, 0));
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, 0, 0));
    EXPECT_EQ(rig.bus->published(), (std::vector<Published>{{L"Hethra.EnvironmentUpdate.Locale", L"Hethra",
                                                             L"{\"locale\":\"de-DE\"}"}}));

    // A language without a locale name is reported as a failed publication in the log without
    // anything reaching the bus, so the count stays at one.
    rig.state->language = 0x1000;
    Testing::LogCapture log;
    ASSERT_TRUE(rig.windows->send(WM_SETTINGCHANGE, 0, 0));
    EXPECT_TRUE(log.contains(L"Failed to publish new LocaleStatus message. Error code "
                             L"MODULE_STATUS_UNSUCCESSFUL(2147483650)"));
    EXPECT_EQ(rig.bus->published().size(), 1u);
}

// Every full-screen notification publishes and sets the flag, changed or
// not; other app-bar notifications are ignored.
TEST(HethraImplTest, EveryFullScreenNotificationPublishesAndSetsTheFlag) {
    // lParam 1 means entered and 0 exited; the flag is set from lParam on each full-screen
    // notification and each one publishes, with no comparison against the previous state.
    Rig rig;
    rig.run();
    ASSERT_TRUE(rig.windows->send(Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 1));
    EXPECT_TRUE(Ostrel::environmentState().isFullScreen());
    ASSERT_TRUE(rig.windows->send(Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 1));
    // wParam 1 is another app-bar notification: no publication and the flag stays true.
    ASSERT_TRUE(rig.windows->send(Brevant::kAppBarCallbackMessage, 1, 0));
    EXPECT_TRUE(Ostrel::environmentState().isFullScreen());
    ASSERT_TRUE(rig.windows->send(Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 0));
    EXPECT_FALSE(Ostrel::environmentState().isFullScreen());
    const Published entered{L"Hethra.FullScreen.Entered", L"Hethra", L"", false};
    const Published exited{L"Hethra.FullScreen.Exited", L"Hethra", L"", false};
    EXPECT_EQ(rig.bus->published(), (std::vector<Published>{entered, entered, exited}));
}

// A subscriber that asks for a desktop flag as soon as it hears the flag's
// change already gets the new state: the flag is set before the change is
// published. The recording bus hands each publication to the subscriber
// before the publisher's call returns, the case that a real bus only makes
// by chance; the subscriber asks the module's own request handler.
TEST(HethraImplTest, ASubscriberAskingOnHearingAChangeAlreadySeesTheNewFlag) {
    using Event = void (*)(FakeWindowManager&, Ostrel::CQvWinSystemState&);
    // Each case starts one change, either through the window manager or through the sink's COM
    // methods, and names the publication it causes and the query a subscriber then asks.
    struct Case {
        const char* name;
        Event event;
        const wchar_t* published;
        const wchar_t* request;
        const wchar_t* answer;
    };
    const Case cases[] = {
        {"a full-screen app opens",
         [](FakeWindowManager& w, Ostrel::CQvWinSystemState&) {
             ASSERT_TRUE(w.send(Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 1));
         },
         L"Hethra.FullScreen.Entered", L"Hethra.Get.FullScreenState", L"Hethra.FullScreenApp.Running"},
        {"the full-screen app closes",
         [](FakeWindowManager& w, Ostrel::CQvWinSystemState&) {
             ASSERT_TRUE(w.send(Brevant::kAppBarCallbackMessage, ABN_FULLSCREENAPP, 0));
         },
         L"Hethra.FullScreen.Exited", L"Hethra.Get.FullScreenState", L"Hethra.FullScreen.NotRunning"},
        {"the screen saver starts",
         [](FakeWindowManager&, Ostrel::CQvWinSystemState& s) {
             EXPECT_EQ(s.StartScreenSaver(nullptr), S_OK);
         },
         L"Hethra.ScreenSaver.Started", L"Hethra.Get.ScreenSaver.State", L"Hethra.ScreenSaver.Found"},
        {"the screen saver stops",
         [](FakeWindowManager&, Ostrel::CQvWinSystemState& s) {
             EXPECT_EQ(s.StopScreenSaver(nullptr), S_OK);
         },
         L"Hethra.ScreenSaver.Stopped", L"Hethra.Get.ScreenSaver.State", L"Hethra.ScreenSaver.NotFound"},
        {"the launcher shows",
         [](FakeWindowManager&, Ostrel::CQvWinSystemState& s) {
             EXPECT_EQ(s.LauncherVisibilityChange(TRUE), S_OK);
         },
         L"Hethra.MetroMode.Active", L"Hethra.Get.MetroMode.State", L"Hethra.MetroMode.Visible"},
        {"the launcher hides",
         [](FakeWindowManager&, Ostrel::CQvWinSystemState& s) {
             EXPECT_EQ(s.LauncherVisibilityChange(FALSE), S_OK);
         },
         L"Hethra.MetroMode.Inactive", L"Hethra.Get.MetroMode.State", L"Hethra.MetroMode.Invisible"},
    };
    Rig rig;
    rig.run();
    // The sink publishes through bus clients of its own: here the module's bus.
    Ostrel::CQvWinSystemState::setBusClientFactory([bus = rig.bus] { return bus; });
    ATL::CComObject<Ostrel::CQvWinSystemState>* sink = nullptr;
    // CComObject::CreateInstance returns the object with a reference count of zero; the AddRef
    // makes the test its owner, and the final Release expecting 0 shows the sink kept no other
    // reference.
    ASSERT_EQ(ATL::CComObject<Ostrel::CQvWinSystemState>::CreateInstance(&sink), S_OK);
    sink->AddRef();
    const wchar_t* asking = nullptr;
    // The recording bus calls this synchronously inside each publish, so the request runs before
    // the publisher's call returns; its reply is recorded right after the change.
    rig.bus->subscriber = [&](const Published& heard) {
        // Replies are skipped, so the answer this handler triggers does not trigger another
        // request and recurse.
        if (!heard.reply && asking != nullptr) {
            EXPECT_EQ(rig.bus->ask(asking), MODULE_STATUS_SUCCESS);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.bus->clear();
        asking = c.request;
        // The expected list has two entries: the change, then an answer that already shows the new
        // flag, which holds only if the flag is set before publishing.
        c.event(*rig.windows, *sink);
        EXPECT_EQ(rig.bus->published(), (std::vector<Published>{{c.published, L"Hethra", L"", false},
                                                                {c.answer, L"Hethra", L"", true}}));
    }
    // The subscriber captures locals by reference, so it is cleared before they go out of scope.
    rig.bus->subscriber = nullptr;
    EXPECT_EQ(sink->Release(), 0u);
    // Clears the static factory so later tests do not publish into this rig's bus after it is
    // gone.
    Ostrel::CQvWinSystemState::setBusClientFactory(nullptr);
}

// A refused start still leaves the three message handlers registered, as the loop below shows.
TEST(HethraImplTest, StartAndStopReportTheWindowManagersRefusal) {
    Rig rig;
    ASSERT_EQ(rig.module->initialize(), MODULE_STATUS_SUCCESS);
    rig.windows->startAnswer = false;
    EXPECT_EQ(rig.module->start(), MODULE_STATUS_UNSUCCESSFUL);
    std::vector<UINT> messages;
    for (const auto& [message, handler] : rig.windows->handlers) {
        messages.push_back(message);
    }
    EXPECT_EQ(messages,
              (std::vector<UINT>{WM_SETTINGCHANGE, WM_DPICHANGED, Brevant::kAppBarCallbackMessage}));
    // A refused stop reports UNSUCCESSFUL and can be retried; the second call succeeds once the
    // fake accepts.
    rig.windows->stopAnswer = false;
    EXPECT_EQ(rig.module->stop(), MODULE_STATUS_UNSUCCESSFUL);
    rig.windows->stopAnswer = true;
    EXPECT_EQ(rig.module->stop(), MODULE_STATUS_SUCCESS);
}

} // namespace
