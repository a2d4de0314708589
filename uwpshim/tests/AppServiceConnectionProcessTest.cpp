// App-service connections against stand-in apps (standin_app.py) on a
// private session bus that starts them by its own activation: the shim's
// connection and its statuses, the runtime's connection calls, value sets on
// the wire, the end of an app, and apps that never answer.
#include "uwpshim/AppServiceConnection.h"

#include <unistd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ModuleStatus.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "uwpshim/ValueSetHasher.h"
#include "uwpshim/tests/AppServiceBus.h"
#include "win32/AppService.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::AppServiceConnection;
using Brevant::ValueSet;
using Testing::AppServiceBus;

using Testing::hexOf;
using Testing::kStandInFamily;
using Testing::kStandInFamilyW;
using Testing::kStandInSalt;
using Testing::kStandInService;
using Testing::kStandInServiceW;

// A trigger message as the shim sends it, hashed on the real clock.
ValueSet triggerMessage(const std::wstring& name, const std::wstring& userData) {
    ValueSet inner = ValueSet::create();
    inner.insertString(L"name", name);
    inner.insertString(L"publisher", L"Gorsey");
    inner.insertString(L"userData", userData);
    inner.insertString(L"seq_id", L"0a1b");
    const std::wstring hash = Brevant::internal::ValueSetHasher().hash(inner);
    ValueSet outer = ValueSet::create();
    outer.insertInt32(L"version", 1);
    outer.insertString(L"type", L"triggerMessage");
    // The outer set travels as version:i, type:s, message:a{sv}, hash:s in this order, which the
    // "outer=" field of the first test's records spells out.
    outer.insertSet(L"message", inner);
    outer.insertString(L"hash", hash);
    return outer;
}

// Writes both limits as DWORDs under HKLM at kSettingsPath, where AppServiceConnection reads them.
// A failed ASSERT here returns from this helper only, not from the calling test, which then goes
// on.
void setTimeouts(DWORD openMs, DWORD sendMs) {
    HKEY key = nullptr;
    // The key is created when missing. KEY_WRITE is needed for the two RegSetValueExW calls below.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, AppServiceConnection::kSettingsPath, 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // 4 is sizeof(DWORD), the data size a REG_DWORD value takes.
    ASSERT_EQ(RegSetValueExW(key, L"OpenTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&openMs), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"SendTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sendMs), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class AppServiceConnectionProcessTest : public testing::Test {
protected:
    // Skips rather than fails where dbus-daemon or the Python binding is missing, so the suite
    // still runs on machines without them.
    void SetUp() override {
        std::string why;
        if (!AppServiceBus::available(why)) {
            GTEST_SKIP() << why;
        }
        // The bus must start before RoInitialize. Starting it points DBUS_SESSION_BUS_ADDRESS at
        // this bus, and RoInitialize opens the thread's session-bus connection;
        // WithoutASessionBusNothingOpens shows it failing with no bus.
        ASSERT_EQ(m_bus.start(), "");
        ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
        // Set only after RoInitialize succeeded, so TearDown never calls RoUninitialize after a
        // skip or a failed start.
        m_initialized = true;
    }
    void TearDown() override {
        // TearDown runs before m_bus is destroyed, so the runtime is shut down while its bus still
        // exists, and only then are the apps and the daemon ended.
        if (m_initialized) {
            RoUninitialize();
        }
    }

    AppServiceBus m_bus;
    bool m_initialized = false;
};

TEST_F(AppServiceConnectionProcessTest, ATriggerMessageReachesTheActivatedAppWithItsHash) {
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    AppServiceConnection connection;
    ASSERT_EQ(connection.open(kStandInServiceW, kStandInFamilyW), 0u);
    // The userData holds U+00E9. The record shows userData as the hex of its UTF-8 bytes
    // ("\xc3\xa9"), so the string crossed the bus as UTF-8.
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{\"a\":\"\u00e9\"}")), 0u);
    // With empty user data the record has nothing between "userData=" and " outer=", which is why
    // the third expected line has no hex part.
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Power.Resume", L"")), 0u) << "an empty user data";
    connection.close();

    // A single pid proves that the second send used the running app rather than activating
    // another.
    const std::vector<pid_t> pids = m_bus.appPids();
    ASSERT_EQ(pids.size(), 1u);
    const std::string pid = std::to_string(pids[0]);
    // These two pieces surround the userData hex in each expected "message" line. The first
    // record, "open pid=…", is written when the connection opens.
    const std::string keys = " hash=ok keys=name,publisher,userData,seq_id userData=";
    const std::string shape = " outer=version:i:1,type:s:triggerMessage,message:a{sv},hash:s seq_id=0a1b";
    EXPECT_EQ(m_bus.records(), (std::vector<std::string>{
                                   "open pid=" + pid,
                                   "message pid=" + pid + keys + hexOf("{\"a\":\"\xc3\xa9\"}") + shape,
                                   "message pid=" + pid + keys + shape,
                               }));
}

TEST_F(AppServiceConnectionProcessTest, TheAppsAnswersGiveTheirStatus) {
    struct Case {
        const char* mode;
        const char* salt;
        DWORD expected;
    };
    const Case cases[] = {
        {"check", "000000000000000000000000", MODULE_STATUS_APP_SERVICE_UNAUTHORIZED}, // another salt
        {"unauthorized", kStandInSalt, MODULE_STATUS_APP_SERVICE_UNAUTHORIZED},
        {"Unauthorized", kStandInSalt, 0},
        {"fail", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"Fail", kStandInSalt, 0},
        {"nostatus", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"empty", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
        {"error", kStandInSalt, MODULE_STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Compares pointers, not text. This holds because every case that uses the built-in salt
        // stores the kStandInSalt pointer itself. Only the wrong-salt case gets ".salt", for
        // example "Pkg.check.salt", so every case has its own package and its own app.
        const std::string family = std::string("Pkg.") + c.mode + (c.salt == kStandInSalt ? "" : ".salt");
        m_bus.install(family, kStandInService, c.mode, c.salt);
        AppServiceConnection connection;
        ASSERT_EQ(connection.open(kStandInServiceW, Platform::fromUtf8(family).c_str()), 0u);
        // Sent twice to show that a refused or failed answer leaves the connection open: the
        // second send gets the same status, not the "not open" failure.
        EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), c.expected);
        EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), c.expected) << "it stays open";
    }
}

// Every failed open, whatever its cause, must leave the connection closed and unsent-to, and the
// same object must still open afterwards.
TEST_F(AppServiceConnectionProcessTest, FailedOpensLeaveNothingOpen) {
    // Pkg.Other serves "com.ostrel.other", not kStandInService, so opening kStandInService there
    // gives APP_SERVICE_UNAVAILABLE rather than NOT_INSTALLED.
    m_bus.install("Pkg.Other", "com.ostrel.other", "check", kStandInSalt);
    m_bus.installBroken("Pkg.Broken");
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    struct Case {
        const char* name;
        std::wstring family;
        DWORD expected;
    };
    const Case cases[] = {
        {"no such package", L"Pkg.Missing", MODULE_STATUS_UWP_APP_NOT_INSTALLED},
        {"a package without that service", L"Pkg.Other", MODULE_STATUS_APP_SERVICE_UNAVAILABLE},
        {"a package that does not start", L"Pkg.Broken", MODULE_STATUS_UNSUCCESSFUL},
        {"a name longer than a bus name", std::wstring(300, L'x'), MODULE_STATUS_UWP_APP_NOT_INSTALLED},
    };
    AppServiceConnection connection;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connection.open(kStandInServiceW, c.family.c_str()), c.expected);
        // A send after each failed open fails with UNSUCCESSFUL, the status a connection that is
        // not open gives (compare ASendWithoutAnOpenConnectionFailsAtOnce).
        EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), MODULE_STATUS_UNSUCCESSFUL)
            << "closed";
    }
    ASSERT_EQ(connection.open(kStandInServiceW, kStandInFamilyW), 0u) << "a later open works";
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), 0u);
    // rfind(prefix, 0) == 0 is a starts-with test. Only the last send may have produced a
    // "message" record.
    size_t messages = 0;
    for (const std::string& line : m_bus.records()) {
        messages += line.rfind("message ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(messages, 1u) << "no message went anywhere before";
}

// The call ends because its limit passed: not before it (an early failure
// would give the same status), and long before the default limit (the
// setting was read).
TEST_F(AppServiceConnectionProcessTest, AnAppThatNeverAnswersIsWaitedForWithinTheLimit) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // Long enough for a stand-in to start on a busy machine, short for a test.
    constexpr DWORD kOpenMs = 8000;
    // 1500 ms is far below kDefaultSendTimeoutMs, so a send ending under that default proves the
    // registry value was used.
    constexpr DWORD kSendMs = 1500;
    // The limits are written before any connection opens, so the opens below read them.
    setTimeouts(kOpenMs, kSendMs);
    m_bus.install("Pkg.Hang", kStandInService, "hang", kStandInSalt);
    m_bus.install("Pkg.HangOpen", kStandInService, "hang-open", kStandInSalt);
    AppServiceConnection connection;
    // Pkg.Hang ("hang") accepts the open and then never answers a message, so the send waits out
    // its whole limit.
    ASSERT_EQ(connection.open(kStandInServiceW, L"Pkg.Hang"), 0u);
    Clock::time_point began = Clock::now();
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), MODULE_STATUS_UNSUCCESSFUL);
    const milliseconds send = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    EXPECT_GE(send, milliseconds(kSendMs));
    EXPECT_LT(send, milliseconds(AppServiceConnection::kDefaultSendTimeoutMs));
    began = Clock::now();
    // The same object now opens Pkg.HangOpen, whose app never answers the open itself. The open is
    // timed against kOpenMs the same way the send was timed.
    EXPECT_EQ(connection.open(kStandInServiceW, L"Pkg.HangOpen"), MODULE_STATUS_UNSUCCESSFUL);
    const milliseconds open = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    EXPECT_GE(open, milliseconds(kOpenMs));
    EXPECT_LT(open, milliseconds(AppServiceConnection::kDefaultOpenTimeoutMs));
    // Both apps appear in the records, so each timed call really reached a running app rather than
    // failing before activation.
    EXPECT_EQ(m_bus.appPids().size(), 2u) << "both apps were reached";
}

// An "exit-after" app answers one message and then ends. The open connection must notice this, and
// a new open must activate a new process.
TEST_F(AppServiceConnectionProcessTest, AnAppThatEndsAfterAnsweringIsStartedAfreshByTheNextOpen) {
    m_bus.install(kStandInFamily, kStandInService, "exit-after", kStandInSalt);
    AppServiceConnection connection;
    ASSERT_EQ(connection.open(kStandInServiceW, kStandInFamilyW), 0u);
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), 0u);
    ASSERT_EQ(m_bus.appPids().size(), 1u);
    // waitForAppEnd is needed because the app is the bus's child, not this process's. The next
    // send runs only once the app is surely gone.
    ASSERT_TRUE(AppServiceBus::waitForAppEnd(m_bus.appPids()[0]));
    // The app's end alone turns the connection's next send into UNSUCCESSFUL, without any close
    // from this side.
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), MODULE_STATUS_UNSUCCESSFUL);
    ASSERT_EQ(connection.open(kStandInServiceW, kStandInFamilyW), 0u);
    EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), 0u);
    const std::vector<pid_t> pids = m_bus.appPids();
    ASSERT_EQ(pids.size(), 2u);
    // Different pids show that the reopen started a fresh process rather than finding the old one.
    EXPECT_NE(pids[0], pids[1]);
}

// The runtime's calls beneath the shim.

struct ClosedCount {
    // Counts the close-callback calls; the tests wait on it with waitFor and read it with value().
    Testing::Counter calls;
    // The handle the most recent callback was given, checked against the handle the test created.
    HAPPSERVICECONNECTION seen = nullptr;
};

// Passed to AppServiceConnectionCreate with a ClosedCount as its context. That ClosedCount must
// outlive the handle, so each test closes the handle before its ClosedCount leaves scope.
void CALLBACK countClosed(HAPPSERVICECONNECTION connection, void* context) {
    auto* count = static_cast<ClosedCount*>(context);
    count->seen = connection;
    count->calls.add();
}

// Opens a connection to the stand-in app installed with "exit-after", whose
// closing `count` hears, and sends it one trigger, which the app answers
// before it ends.
void openAndTriggerAnAppThatEnds(ClosedCount& count, HAPPSERVICECONNECTION& connection) {
    // A failed ASSERT only leaves this helper, so each caller checks HasFatalFailure() before
    // going on.
    ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, kStandInFamilyW, countClosed, &count, &connection),
              S_OK);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    ASSERT_EQ(AppServiceConnectionOpen(connection, 10000, &status), S_OK);
    ASSERT_EQ(status, AppServiceConnectionStatus_Success);
    ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    // After this answer the "exit-after" app ends, which is what fires countClosed.
    ASSERT_EQ(AppServiceConnectionSendMessage(connection, message.get(), 10000, &response, &answer), S_OK);
    EXPECT_EQ(response, AppServiceResponseStatus_Success);
    ValueSet kept(answer);
}

// The end of every app is heard on one thread, and a connection's closing
// (by request or by its app's end) takes the connection's lock there. An app
// that keeps its caller waiting in an open or a send holds neither: while it
// waits, the connection closes at once and another app's end is heard. (The
// app's own end cannot stand in for the closing here: the bus fails the call
// in flight at once when its app leaves.)
TEST_F(AppServiceConnectionProcessTest, AnAppThatKeepsItsCallerWaitingHoldsBackNoClosing) {
    // Far longer than the deadline below, so a closing held by the call fails it.
    setTimeouts(20000, 20000);
    // Three apps: two that hold their caller in a send or in an open, and one "exit-after" app
    // whose end must still be heard while the held call waits.
    m_bus.install("Pkg.Hang", kStandInService, "hang", kStandInSalt);
    m_bus.install("Pkg.HangOpen", kStandInService, "hang-open", kStandInSalt);
    m_bus.install(kStandInFamily, kStandInService, "exit-after", kStandInSalt);
    struct Case {
        const char* name;
        const wchar_t* family;
        bool send; // else the open waits
    } cases[] = {
        {"a send that waits", L"Pkg.Hang", true},
        {"an open that waits", L"Pkg.HangOpen", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The records grow by 2 for a held send (its open and its message) and by 1 for a held
        // open. Counting from `before` keeps earlier cases out of it.
        const size_t before = m_bus.records().size();
        AppServiceConnection slow;
        // For the send case the open happens here, so only the send is in flight on the caller
        // thread. For the open case the caller thread does the open itself.
        if (c.send) {
            ASSERT_EQ(slow.open(kStandInServiceW, c.family), 0u);
        }
        std::promise<DWORD> done;
        std::future<DWORD> waiting = done.get_future();
        // The runtime is set up per thread, so the caller thread calls RoInitialize itself. 1u is
        // put in the promise when that fails, so the future always gets a value and the test never
        // waits on it forever.
        std::thread caller([&] {
            const bool initialized = RoInitialize(RO_INIT_MULTITHREADED) == S_OK;
            done.set_value(!initialized ? 1u
                           : c.send     ? slow.send(triggerMessage(L"Gorsey.Test", L"{}"))
                                        : slow.open(kStandInServiceW, c.family));
            if (initialized) {
                RoUninitialize();
            }
        });
        // Waits until the app has logged the call, so the call is known to be in flight before
        // anything else happens.
        ASSERT_TRUE(Testing::pollUntil([&] { return m_bus.records().size() == before + (c.send ? 2 : 1); }))
            << "the call reached the app";
        // The slow app activated last, so its pid is the last one the records name.
        const pid_t slowApp = m_bus.appPids().back();

        // Another app's end is heard while the call waits.
        ClosedCount count;
        // Opens the "exit-after" app through the runtime's calls. Its end must reach countClosed
        // while the slow call still waits, which shows the waiting call holds back no other app's
        // closing.
        HAPPSERVICECONNECTION other = nullptr;
        ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, kStandInFamilyW, countClosed, &count, &other),
                  S_OK);
        AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
        ASSERT_EQ(AppServiceConnectionOpen(other, 10000, &status), S_OK);
        ASSERT_EQ(status, AppServiceConnectionStatus_Success);
        AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
        HVALUESET answer = nullptr;
        ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
        ASSERT_EQ(AppServiceConnectionSendMessage(other, message.get(), 10000, &response, &answer), S_OK);
        const ValueSet kept(answer);
        EXPECT_TRUE(count.calls.waitFor(1)) << "the other app's end was heard";
        // Closed before `count` leaves scope, so no callback can reach a destroyed ClosedCount.
        EXPECT_TRUE(CloseHandle(other));

        // The slow connection closes while its call still waits.
        std::promise<void> closed;
        std::future<void> closing = closed.get_future();
        // close runs on its own thread so that, if it blocked behind the waiting call, the wait
        // below would report it instead of hanging the test.
        std::thread closer([&] {
            slow.close();
            closed.set_value();
        });
        EXPECT_EQ(closing.wait_for(Testing::kDefaultTimeout), std::future_status::ready)
            << "close waited for the call";
        // wait_for(0) only polls. "timeout" means the call is still waiting, so close finished
        // without waiting for it and without ending it.
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the call was still waiting";

        // Ending the app ends its call at once.
        ASSERT_EQ(::kill(slowApp, SIGKILL), 0);
        ASSERT_TRUE(AppServiceBus::waitForAppEnd(slowApp));
        // Both threads are joined before this iteration's locals (slow, done, closed) go out of
        // scope, since the lambdas capture them by reference.
        caller.join();
        closer.join();
        EXPECT_EQ(waiting.get(), MODULE_STATUS_UNSUCCESSFUL);
    }
}

// The close callback fires exactly once for an app's end: not again for a later send, nor for
// CloseHandle.
TEST_F(AppServiceConnectionProcessTest, TheEndOfTheAppIsHeardOnce) {
    m_bus.install(kStandInFamily, kStandInService, "exit-after", kStandInSalt);
    ClosedCount count;
    HAPPSERVICECONNECTION connection = nullptr;
    openAndTriggerAnAppThatEnds(count, connection);
    // Needed because ASSERTs inside openAndTriggerAnAppThatEnds only leave that helper.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(count.calls.waitFor(1)) << "the app's end was heard";
    EXPECT_EQ(count.seen, connection);
    ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    // The call itself returns S_OK. The app being gone shows up only in the response status and in
    // the null answer.
    ASSERT_EQ(AppServiceConnectionSendMessage(connection, message.get(), 10000, &response, &answer), S_OK);
    EXPECT_EQ(response, AppServiceResponseStatus_Failure) << "the app is gone";
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(CloseHandle(connection));
    // Still 1 after CloseHandle, so closing a connection whose app already ended does not call the
    // callback again.
    EXPECT_EQ(count.calls.value(), 1);
}

// The session bus restarts while a connection waits for its app's end: the
// app watcher says so in one log line, listens on the bus that returns, and
// hears the end of an app met there.
TEST_F(AppServiceConnectionProcessTest, TheEndOfAnAppIsHeardOnTheBusThatReturns) {
    m_bus.install(kStandInFamily, kStandInService, "exit-after", kStandInSalt);
    // The variable's old value is saved so it can be restored at the end of the test.
    const char* debug = std::getenv("TESSARIL_DEBUG_OUTPUT");
    const std::string savedDebug = debug != nullptr ? debug : "";
    const std::string debugFile = Testing::rootFolder() + "/appservice-watcher.log";
    ::unlink(debugFile.c_str());
    // Reads the whole log as text. It gives an empty string while the file does not exist.
    const auto said = [&] {
        std::ifstream in(debugFile);
        std::string text;
        for (std::string line; std::getline(in, line);) {
            text += line + "\n";
        }
        return text;
    };
    // Set while no watcher runs: the watcher thread reads it for each line.
    ::setenv("TESSARIL_DEBUG_OUTPUT", debugFile.c_str(), 1);
    ClosedCount before;
    HAPPSERVICECONNECTION waiting = nullptr;
    ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, kStandInFamilyW, countClosed, &before, &waiting),
              S_OK);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    ASSERT_EQ(AppServiceConnectionOpen(waiting, 10000, &status), S_OK);
    ASSERT_EQ(status, AppServiceConnectionStatus_Success);

    // Restarting at the same address drops every connection, the watcher's included. The watcher
    // must log this once and connect again.
    ASSERT_EQ(m_bus.restart(), "");
    const std::string lost = "Tessaril app services: app watcher lost the session bus: ";
    EXPECT_TRUE(Testing::pollUntil([&] { return said().find(lost) != std::string::npos; })) << said();
    // The watcher is back once its connection is on the new bus (its match
    // follows at once, long before an app started there could end).
    sd_bus* peer = nullptr;
    // sd_bus_open_user connects to the bus DBUS_SESSION_BUS_ADDRESS names, which is the restarted
    // private bus.
    ASSERT_GE(sd_bus_open_user(&peer), 0);
    // Polls until processConnections finds a connection of this process on the new bus, which the
    // comment above takes as the watcher's return.
    EXPECT_TRUE(Testing::pollUntil([&] { return !Testing::processConnections(peer).empty(); }));
    sd_bus_flush_close_unref(peer);

    ClosedCount after;
    HAPPSERVICECONNECTION connection = nullptr;
    // This app is met only on the returned bus, so hearing its end proves the watcher listens
    // there.
    openAndTriggerAnAppThatEnds(after, connection);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(after.calls.waitFor(1)) << "the end of the app met on the returned bus was heard";
    EXPECT_EQ(after.seen, connection);
    EXPECT_TRUE(CloseHandle(connection));
    EXPECT_TRUE(CloseHandle(waiting));
    const std::string text = said();
    // Counts every occurrence of "app watcher lost". Exactly one shows the restart was reported
    // once rather than on every retry.
    size_t lines = 0;
    for (size_t at = text.find("app watcher lost"); at != std::string::npos;
         at = text.find("app watcher lost", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;
    if (debug != nullptr) {
        ::setenv("TESSARIL_DEBUG_OUTPUT", savedDebug.c_str(), 1);
    } else {
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }
}

// A peer addresses NameOwnerChanged, the bus's word that an app's unique
// name left, straight to the process's connections, which the watcher's
// match on the bus as sender does not keep out: the app's connection stays
// open. Another app's real end, which the bus announces after it, is heard.
TEST_F(AppServiceConnectionProcessTest, AnAppsEndAnnouncedByAnotherPeerIsNotHeard) {
    // Both packages serve kStandInService. "check" keeps its app running, and "exit-after"
    // supplies a real end after the forged one.
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    m_bus.install("Pkg.Ends", kStandInService, "exit-after", kStandInSalt);
    AppServiceConnection staying;
    ASSERT_EQ(staying.open(kStandInServiceW, kStandInFamilyW), 0u);

    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    // The deleter closes the peer on every exit from the test, those of failed ASSERTs included.
    const std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> peer(raw, &sd_bus_flush_close_unref);
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    // GetNameOwner turns the app's well-known bus name into its unique connection name, the name a
    // NameOwnerChanged signal reports as leaving.
    ASSERT_GE(sd_bus_call_method(peer.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s",
                                 AppServiceBus::busName(kStandInFamily).c_str()),
              0);
    // owner points into `reply`, so it is copied into `app` before the unref. The ASSERT comes
    // after the unref so the message is freed on failure too.
    const bool read = sd_bus_message_read(reply, "s", &owner) >= 0;
    const std::string app = read ? owner : "";
    sd_bus_message_unref(reply);
    ASSERT_TRUE(read);
    const std::vector<std::string> connections = Testing::processConnections(peer.get());
    ASSERT_FALSE(connections.empty());
    for (const std::string& connection : connections) {
        // The arguments (name, old owner, new owner) = (app, app, "") are the form the bus uses
        // when a unique name leaves. Each of this process's connections gets one.
        ASSERT_TRUE(Testing::sendAddressedSignal(peer.get(), connection, "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                                                 app.c_str(), app.c_str(), ""))
            << connection;
    }

    ClosedCount count;
    HAPPSERVICECONNECTION ending = nullptr;
    ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, L"Pkg.Ends", countClosed, &count, &ending), S_OK);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    ASSERT_EQ(AppServiceConnectionOpen(ending, 10000, &status), S_OK);
    ASSERT_EQ(status, AppServiceConnectionStatus_Success);
    ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    ASSERT_EQ(AppServiceConnectionSendMessage(ending, message.get(), 10000, &response, &answer), S_OK);
    const ValueSet kept(answer);
    EXPECT_TRUE(count.calls.waitFor(1)) << "the other app's end was heard";
    EXPECT_EQ(count.seen, ending);
    EXPECT_TRUE(CloseHandle(ending));

    // A successful send shows the forged signal closed nothing.
    EXPECT_EQ(staying.send(triggerMessage(L"Gorsey.Test", L"{}")), 0u) << "the connection is still open";
}

// Each value type crosses the bus and comes back in the same order. Some come back widened to the
// nearest type D-Bus has: D-Bus has no signed byte, no 16-bit char and no single-precision float.
TEST_F(AppServiceConnectionProcessTest, ValueSetsCrossTheBusInTheirOrder) {
    m_bus.install(kStandInFamily, kStandInService, "echo", kStandInSalt);
    ValueSet inner = ValueSet::create();
    inner.insertString(L"z", L"");
    inner.insertString(L"a", L"\U0001F600");
    ValueSet message = ValueSet::create();
    // Zero-fills the value, sets its type, lets `assign` fill the matching union member, and
    // appends it under `key`, so the keys stay in the order of these calls.
    auto add = [&](const wchar_t* key, VALUESET_TYPE type, auto assign) {
        VALUESET_VALUE v{};
        v.type = type;
        assign(v);
        message.insert(key, v);
    };
    add(L"bool", VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 1; });
    add(L"char", VALUESET_CHAR16, [](VALUESET_VALUE& v) { v.charVal = L'x'; });
    add(L"i8", VALUESET_INT8, [](VALUESET_VALUE& v) { v.int8Val = -5; });
    add(L"u8", VALUESET_UINT8, [](VALUESET_VALUE& v) { v.uint8Val = 250; });
    add(L"i16", VALUESET_INT16, [](VALUESET_VALUE& v) { v.int16Val = -300; });
    add(L"u16", VALUESET_UINT16, [](VALUESET_VALUE& v) { v.uint16Val = 60000; });
    add(L"i32", VALUESET_INT32, [](VALUESET_VALUE& v) { v.int32Val = -70000; });
    add(L"u32", VALUESET_UINT32, [](VALUESET_VALUE& v) { v.uint32Val = 4000000000u; });
    add(L"i64", VALUESET_INT64, [](VALUESET_VALUE& v) { v.int64Val = -5000000000LL; });
    add(L"u64", VALUESET_UINT64, [](VALUESET_VALUE& v) { v.uint64Val = 10000000000ULL; });
    add(L"single", VALUESET_SINGLE, [](VALUESET_VALUE& v) { v.singleVal = 0.5f; });
    add(L"double", VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 0.25; });
    // 13 entries go in. The echo answer adds "status", hence 14 below.
    message.insertSet(L"set", inner);

    HAPPSERVICECONNECTION connection = nullptr;
    ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, kStandInFamilyW, nullptr, nullptr, &connection),
              S_OK);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    ASSERT_EQ(AppServiceConnectionOpen(connection, 10000, &status), S_OK);
    ASSERT_EQ(status, AppServiceConnectionStatus_Success);
    AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    ASSERT_EQ(AppServiceConnectionSendMessage(connection, message.get(), 10000, &response, &answer), S_OK);
    ASSERT_EQ(response, AppServiceResponseStatus_Success);
    const ValueSet echoed(answer);
    CloseHandle(connection);

    struct Expected {
        const wchar_t* key;
        VALUESET_TYPE type;
        uint64_t bits; // the value's bytes as far as its type goes
    };
    const Expected expected[] = {
        {L"bool", VALUESET_BOOLEAN, 1},
        {L"char", VALUESET_UINT16, L'x'},
        {L"i8", VALUESET_INT16, static_cast<uint16_t>(-5)},
        {L"u8", VALUESET_UINT8, 250},
        {L"i16", VALUESET_INT16, static_cast<uint16_t>(-300)},
        {L"u16", VALUESET_UINT16, 60000},
        {L"i32", VALUESET_INT32, static_cast<uint32_t>(-70000)},
        {L"u32", VALUESET_UINT32, 4000000000u},
        {L"i64", VALUESET_INT64, static_cast<uint64_t>(-5000000000LL)},
        {L"u64", VALUESET_UINT64, 10000000000ULL},
    };
    ASSERT_EQ(echoed.size(), 14u);
    // Compared by position, not by key, so this checks the order as well as the values.
    for (UINT i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto [key, value] = echoed.at(i);
        EXPECT_EQ(key, expected[i].key);
        EXPECT_EQ(value.type(), expected[i].type);
        uint64_t bits = 0;
        const VALUESET_VALUE& v = value.get();
        // Reads the unsigned member as wide as the type. A signed value is then compared by its
        // bits; for example i16 -300 reads as uint16Val 65236. Only the i64 and u64 entries reach
        // the default.
        switch (v.type) {
        case VALUESET_BOOLEAN:
            bits = v.boolVal;
            break;
        case VALUESET_UINT8:
            bits = v.uint8Val;
            break;
        case VALUESET_INT16:
        case VALUESET_UINT16:
            bits = v.uint16Val;
            break;
        case VALUESET_INT32:
        case VALUESET_UINT32:
            bits = v.uint32Val;
            break;
        default:
            bits = v.uint64Val;
            break;
        }
        EXPECT_EQ(bits, expected[i].bits);
    }
    auto [singleKey, single] = echoed.at(10);
    // SINGLE came back as DOUBLE. 0.5 is exact in both, so the equality holds without rounding.
    EXPECT_EQ(single.type(), VALUESET_DOUBLE);
    EXPECT_EQ(single.get().doubleVal, 0.5);
    auto [doubleKey, dbl] = echoed.at(11);
    EXPECT_EQ(dbl.get().doubleVal, 0.25);
    auto [setKey, set] = echoed.at(12);
    ASSERT_EQ(set.type(), VALUESET_SET);
    std::wstring text;
    // "za😀" keeps z before a and the empty value, so the inner set kept its insertion order, and
    // the character outside the 16-bit range survived.
    EXPECT_TRUE(Brevant::internal::ValueSetSerializer().serialize(set.takeSet(), text));
    EXPECT_EQ(text, L"za\U0001F600");
    Brevant::ValueSetValue statusValue;
    ASSERT_TRUE(echoed.lookup(L"status", statusValue));
    EXPECT_EQ(std::wstring(statusValue.get().string), L"ok");
}

// The debug output of the runtime goes to a file of the test's while it lives.
class DebugOutputFile {
public:
    // The old file is removed before the variable points at it, so lines() holds only what the
    // runtime writes while this object lives.
    explicit DebugOutputFile(const std::string& name) : m_path(Testing::rootFolder() + "/" + name) {
        const char* debug = std::getenv("TESSARIL_DEBUG_OUTPUT");
        m_had = debug != nullptr;
        m_saved = m_had ? debug : "";
        ::unlink(m_path.c_str());
        ::setenv("TESSARIL_DEBUG_OUTPUT", m_path.c_str(), 1);
    }
    // Puts the variable back as it was, or removes it if it was unset before.
    ~DebugOutputFile() {
        if (m_had) {
            ::setenv("TESSARIL_DEBUG_OUTPUT", m_saved.c_str(), 1);
        } else {
            ::unsetenv("TESSARIL_DEBUG_OUTPUT");
        }
    }
    // Gives an empty list while the file does not exist, because the stream fails and the loop
    // never runs.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_path);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // Deletes the file, so a case that logs nothing reads back an empty list.
    void clear() const { ::unlink(m_path.c_str()); }

private:
    std::string m_path;
    bool m_had = false;
    std::string m_saved;
};

// Opens a connection to `family`'s stand-in through the runtime's calls.
HAPPSERVICECONNECTION openRuntimeConnection(const std::string& family) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from functions that
    // return void.
    HAPPSERVICECONNECTION connection = nullptr;
    EXPECT_EQ(AppServiceConnectionCreate(kStandInServiceW, Platform::fromUtf8(family).c_str(), nullptr,
                                         nullptr, &connection),
              S_OK);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    EXPECT_EQ(AppServiceConnectionOpen(connection, 10000, &status), S_OK);
    EXPECT_EQ(status, AppServiceConnectionStatus_Success);
    return connection;
}

// An app's answer is read within bounds that no real answer meets: a long
// one or a deep one is refused as past the resource limits, with one log
// line, and the reader does not wait on the app's numbers.
TEST_F(AppServiceConnectionProcessTest, AnswersPastTheReadersBoundsAreRefused) {
    const DebugOutputFile debug("appservice-bounds.log");
    const std::string tooMany =
        "Tessaril app services: an app's answer refused: it holds more than 10000 values";
    const std::string tooDeep =
        "Tessaril app services: an app's answer refused: its sets nest deeper than 16 levels";
    struct Case {
        const char* mode;
        AppServiceResponseStatus expected;
        UINT size;           // of an answer read whole
        const char* logLine; // null: none
    };
    // Each limit is tested at its edge and one past it. 10000 values pass, counting the "status"
    // entry the lookup finds; 10001 and 60000 are refused. Nesting depth 16 passes and 17 is
    // refused.
    const Case cases[] = {
        {"values-10000", AppServiceResponseStatus_Success, 10000, nullptr},
        {"values-10001", AppServiceResponseStatus_ResourceLimitsExceeded, 0, "many"},
        {"values-60000", AppServiceResponseStatus_ResourceLimitsExceeded, 0, "many"},
        {"depth-16", AppServiceResponseStatus_Success, 2, nullptr},
        {"depth-17", AppServiceResponseStatus_ResourceLimitsExceeded, 0, "deep"},
    };
    const ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Clearing the log before each case ties each expected line to its own case.
        debug.clear();
        const std::string family = std::string("Pkg.") + c.mode;
        m_bus.install(family, kStandInService, c.mode, kStandInSalt);
        HAPPSERVICECONNECTION connection = openRuntimeConnection(family);
        AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
        HVALUESET answer = nullptr;
        EXPECT_EQ(AppServiceConnectionSendMessage(connection, message.get(), 20000, &response, &answer),
                  S_OK);
        EXPECT_EQ(response, c.expected);
        const ValueSet read(answer);
        if (c.expected == AppServiceResponseStatus_Success) {
            EXPECT_EQ(read.size(), c.size);
            Brevant::ValueSetValue status;
            ASSERT_TRUE(read.lookup(L"status", status));
            EXPECT_EQ(std::wstring(status.get().string), L"ok");
        } else {
            // A refused answer gives no value set, only the ResourceLimitsExceeded status.
            EXPECT_EQ(answer, nullptr);
        }
        std::vector<std::string> expectedLines;
        if (c.logLine != nullptr) {
            expectedLines.push_back(std::string(c.logLine) == "many" ? tooMany : tooDeep);
        }
        // The full list must match, so a refused answer logs exactly its one line and an accepted
        // one logs none.
        EXPECT_EQ(debug.lines(), expectedLines);
        CloseHandle(connection);
    }
}

// An answer whose reading ends past the caller's limit counts as late as one
// that never came. The manual clock passes the limit while the app holds
// its answer back, so the answer arrives in real time well within it.
TEST_F(AppServiceConnectionProcessTest, AnAnswerReadPastTheLimitIsLate) {
    m_bus.install("Pkg.Held", kStandInService, "held", kStandInSalt);
    HAPPSERVICECONNECTION connection = openRuntimeConnection("Pkg.Held");
    // Calls a method of the held app through dbus-send. An exit code of 0 means the app replied.
    // WaitHeld replies once the app holds the message; Release lets it answer.
    const auto callApp = [](const char* method) {
        return Testing::runProgram("/usr/bin/dbus-send",
                                   {"--session", "--print-reply", "--reply-timeout=10000",
                                    "--dest=" + AppServiceBus::busName("Pkg.Held"),
                                    AppServiceBus::objectPath(kStandInService),
                                    std::string("com.ostrel.Tessaril.AppService1.") + method})
            .exitCode;
    };
    // The manual clock is switched on before the send starts, so its 8000 ms deadline is counted
    // on the clock the test moves.
    PlatformClockSetManual(TRUE);
    const ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    AppServiceResponseStatus response = AppServiceResponseStatus_Success;
    HVALUESET answer = nullptr;
    // The send blocks until the app answers, so it runs on another thread with its own
    // RoInitialize while this thread drives the app.
    std::future<HRESULT> sent = std::async(std::launch::async, [&] {
        if (RoInitialize(RO_INIT_MULTITHREADED) != S_OK) {
            return E_FAIL;
        }
        const HRESULT result =
            AppServiceConnectionSendMessage(connection, message.get(), 8000, &response, &answer);
        RoUninitialize();
        return result;
    });
    EXPECT_EQ(callApp("WaitHeld"), 0) << "the app holds the message";
    // 9000 passes the send's 8000 ms limit while the answer is still held, so the answer arrives
    // only after the limit.
    EXPECT_TRUE(PlatformClockAdvance(9000));
    EXPECT_EQ(callApp("Release"), 0);
    EXPECT_EQ(sent.get(), S_OK);
    PlatformClockSetManual(FALSE);
    // The call returns S_OK, yet the late answer is dropped: the response stays Unknown and no
    // value set is given, as for an answer that never came.
    EXPECT_EQ(response, AppServiceResponseStatus_Unknown);
    EXPECT_EQ(answer, nullptr);
    CloseHandle(connection);
}

TEST_F(AppServiceConnectionProcessTest, CallsAreRefusedOutOfTurn) {
    m_bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
    // SetUp already initialized this thread, so a second call gives S_FALSE. The RoUninitialize
    // balances it.
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_FALSE) << "the thread's bus is open";
    RoUninitialize();
    HAPPSERVICECONNECTION connection = nullptr;
    ASSERT_EQ(AppServiceConnectionCreate(kStandInServiceW, kStandInFamilyW, nullptr, nullptr, &connection),
              S_OK);
    ValueSet message = triggerMessage(L"Gorsey.Test", L"{}");
    ValueSet withNull = ValueSet::create();
    // An all-zero value with no type set. Sending a set that holds it is refused with
    // E_INVALIDARG.
    VALUESET_VALUE null{};
    withNull.insert(L"none", null);
    AppServiceConnectionStatus status = AppServiceConnectionStatus_Unknown;
    AppServiceResponseStatus response = AppServiceResponseStatus_Unknown;
    HVALUESET answer = nullptr;
    HRESULT otherThread = S_OK;
    // A thread that never called RoInitialize is refused with CO_E_NOTINITIALIZED before anything
    // is sent.
    std::thread([&] { otherThread = AppServiceConnectionOpen(connection, 10000, &status); }).join();
    EXPECT_EQ(otherThread, CO_E_NOTINITIALIZED) << "a thread without its bus";
    EXPECT_EQ(AppServiceConnectionSendMessage(connection, message.get(), 10000, &response, &answer),
              E_ILLEGAL_METHOD_CALL)
        << "not open";
    // Neither 0 nor INFINITE is accepted as an open timeout.
    EXPECT_EQ(AppServiceConnectionOpen(connection, 0, &status), E_INVALIDARG);
    EXPECT_EQ(AppServiceConnectionOpen(connection, INFINITE, &status), E_INVALIDARG);
    ASSERT_EQ(AppServiceConnectionOpen(connection, 10000, &status), S_OK);
    EXPECT_EQ(status, AppServiceConnectionStatus_Success);
    EXPECT_EQ(AppServiceConnectionOpen(connection, 10000, &status), E_ILLEGAL_METHOD_CALL) << "opened once";
    EXPECT_EQ(AppServiceConnectionSendMessage(connection, withNull.get(), 10000, &response, &answer),
              E_INVALIDARG);
    // A connection handle in place of the value set gives E_INVALIDARG. A value set in place of
    // the connection gives E_HANDLE.
    EXPECT_EQ(AppServiceConnectionSendMessage(connection, connection, 10000, &response, &answer),
              E_INVALIDARG)
        << "not a value set";
    EXPECT_EQ(AppServiceConnectionSendMessage(message.get(), message.get(), 10000, &response, &answer),
              E_HANDLE);
    // Every refused send left the answer null.
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(CloseHandle(connection));
    // After CloseHandle the handle is no longer a connection, so the call gives E_HANDLE.
    EXPECT_EQ(AppServiceConnectionOpen(connection, 10000, &status), E_HANDLE) << "closed";
    // No record may start with "message ", so none of the refused calls reached the app.
    for (const std::string& line : m_bus.records()) {
        EXPECT_EQ(line.rfind("message ", 0), std::string::npos) << "nothing was sent: " << line;
    }
}

// The thread's connection to the session bus outlives the bus's limit on
// unfinished handshakes however long it waits for its first call, and one
// the bus has closed is replaced at the next call. The bus's limit is set
// short so the test does not wait the usual 30 s.
TEST(AppServiceConnectionBusProcessTest, TheThreadsConnectionServesAfterALongIdleAndAfterTheBusRestarts) {
    // No fixture here: each case needs its own bus started with a 1000 ms authentication limit.
    std::string why;
    if (!AppServiceBus::available(why)) {
        GTEST_SKIP() << why;
    }
    struct Case {
        const char* name;
        // Runs after RoInitialize and before the first open, while the thread's bus connection
        // sits idle.
        std::string (*meanwhile)(AppServiceBus& bus);
        size_t reconnections;
    };
    const Case cases[] = {
        {"idle past the handshake limit",
         [](AppServiceBus& bus) {
             // The idle connection must survive the bus dropping a client that never
             // authenticates, and nothing must be reconnected (0 log lines).
             return bus.waitForAuthTimeout() ? std::string() : std::string("the bus dropped no idle client");
         },
         0},
        {"the bus restarted", [](AppServiceBus& bus) { return bus.restart(); }, 1},
    };
    const char* debug = std::getenv("TESSARIL_DEBUG_OUTPUT");
    const std::string savedDebug = debug != nullptr ? debug : "";
    const std::string debugFile = Testing::rootFolder() + "/appservice-bus.log";
    ::setenv("TESSARIL_DEBUG_OUTPUT", debugFile.c_str(), 1);
    const auto messages = [](const AppServiceBus& bus) {
        size_t count = 0;
        for (const std::string& line : bus.records()) {
            count += line.rfind("message ", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    const std::string reconnected =
        "Tessaril app services: the session bus closed this thread's connection: connected again";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(debugFile.c_str());
        // A new bus for each case. It ends, with its apps, at the end of the iteration.
        AppServiceBus bus;
        // A 1000 ms authentication limit instead of the default, so the first case waits only
        // about a second.
        ASSERT_EQ(bus.start(false, 1000), "");
        bus.install(kStandInFamily, kStandInService, "check", kStandInSalt);
        // The records file is shared across cases, so the trigger is checked as one more than this
        // count.
        const size_t before = messages(bus); // the cases share the test's root
        // RoInitialize comes after the bus starts, so the thread's connection goes to this case's
        // bus and sits idle through `meanwhile`.
        ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
        EXPECT_EQ(c.meanwhile(bus), "");
        AppServiceConnection connection;
        EXPECT_EQ(connection.open(kStandInServiceW, kStandInFamilyW), 0u);
        EXPECT_EQ(connection.send(triggerMessage(L"Gorsey.Test", L"{}")), 0u);
        // Close and RoUninitialize end this case's use of the thread's connection before the bus
        // is destroyed.
        connection.close();
        RoUninitialize();
        EXPECT_EQ(messages(bus), before + 1) << "the trigger arrived";
        // Counts the exact reconnect line: 0 after the idle wait, 1 after the restart.
        size_t lines = 0;
        std::ifstream log(debugFile);
        for (std::string line; std::getline(log, line);) {
            lines += line == reconnected ? 1 : 0;
        }
        EXPECT_EQ(lines, c.reconnections);
    }
    if (debug != nullptr) {
        ::setenv("TESSARIL_DEBUG_OUTPUT", savedDebug.c_str(), 1);
    } else {
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }
}

// With no address and XDG_RUNTIME_DIR pointing at a folder that does not exist, neither the
// address variable nor the default per-user bus path can give a session bus.
TEST(AppServiceConnectionTest, WithoutASessionBusNothingOpens) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedAddress = address != nullptr ? address : "";
    const std::string savedRuntime = runtime != nullptr ? runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (Testing::rootFolder() + "/nowhere").c_str(), 1);
    HRESULT result = S_OK;
    // Runs on a fresh thread, so this thread's runtime state is left untouched.
    std::thread([&] { result = RoInitialize(RO_INIT_MULTITHREADED); }).join();
    // The variables are restored before the checks below, so a failed check cannot leave them
    // changed for later tests.
    if (address != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress.c_str(), 1);
    }
    if (runtime != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // With no session bus to reach, RoInitialize fails with E_FAIL.
    EXPECT_EQ(result, E_FAIL);
    // An init type the call does not accept is refused with E_INVALIDARG.
    EXPECT_EQ(RoInitialize(static_cast<RO_INIT_TYPE>(5)), E_INVALIDARG);
}

TEST(AppServiceConnectionTest, ASendWithoutAnOpenConnectionFailsAtOnce) {
    AppServiceConnection connection;
    // A new connection was never opened, so the send fails at once with UNSUCCESSFUL.
    EXPECT_EQ(connection.send(ValueSet::create()), MODULE_STATUS_UNSUCCESSFUL) << "new";
    connection.close();
    // A second close of a closed connection is allowed, and a send after it fails the same way.
    connection.close();
    EXPECT_EQ(connection.send(ValueSet::create()), MODULE_STATUS_UNSUCCESSFUL) << "closed";
}

} // namespace
