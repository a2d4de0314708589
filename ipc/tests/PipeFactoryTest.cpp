/*
 * Tests the pipe factory's two ways of making an instance: opening a named pipe as a client, and
 * wrapping a connected server handle once the peer process passes a check. It also tests that peer
 * check on its own. Before each test a telemetry server is registered and the variable
 * kRecordFileVariable is pointed at a record file for that test, so a test can count the analytics
 * calls a refusal sends. Failures are forced by handing the factory a FaultyPipeAPI. Each case is
 * judged by whether an instance comes back and by the exact error lines a LogCapture catches.
 */
#include "ipc/PipeFactory.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "PipeTestSupport.h"
#include "diagnostics/Logging.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

using Brevant::PipeFactory;
using Brevant::PipeInstance;
using namespace PipeTesting;

// readlink does not add a terminator, so the string is built from the length it returns; on
// failure it returns -1, which gives an empty path. One byte of the buffer stays unused.
std::wstring selfPath() {
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return Platform::fromUtf8(std::string(path, length > 0 ? static_cast<size_t>(length) : 0));
}

// Only an Error-level line whose whole text equals the given text counts; a warning with the same
// words or a longer message does not.
bool hasError(const Testing::LogCapture& capture, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == ETWLogging::Error && line.text == text) {
            return true;
        }
    }
    return false;
}

class PipeFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record file is named after the running test so tests never share one, and any copy
        // left from an earlier run is removed so its calls are not read back.
        m_recordFile = Testing::rootFolder() + "/telemetry-pipefactory-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
        // ASSERT in SetUp stops the test, so no test body runs without a registered server to
        // record its analytics.
        ASSERT_EQ(TelemetryTesting::registerServer(CLSID_TelemetryServer, TelemetryTesting::standInPath()),
                  ERROR_SUCCESS);
    }
    // Undoes both SetUp steps so the next test starts without the registration or the variable.
    void TearDown() override {
        TelemetryTesting::unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
    }

    std::string m_recordFile;
};

TEST_F(PipeFactoryTest, ClientPipeConnectsToAServerAndCarriesMessages) {
    const std::wstring name = uniquePipeName();
    HANDLE server = createServerInstance(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    auto factory = std::make_shared<PipeFactory>();
    Inbox clientInbox;
    auto client =
        factory->createClientPipe(name, clientInbox.messageCallback(), clientInbox.disconnectCallback());
    ASSERT_NE(client, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    // The client opened before ConnectNamedPipe, so the overlapped connect may finish at once or
    // report ERROR_IO_PENDING; the blocking GetOverlappedResult is needed only in the pending
    // case.
    if (!ConnectNamedPipe(server, &overlapped) && GetLastError() == ERROR_IO_PENDING) {
        DWORD transferred = 0;
        ASSERT_TRUE(GetOverlappedResult(server, &overlapped, &transferred, TRUE));
    }
    CloseHandle(event);

    // This program is signed, so the server side admits it.
    Inbox serverInbox;
    auto serverInstance =
        factory->createPipeInstance(server, serverInbox.messageCallback(), serverInbox.disconnectCallback());
    ASSERT_NE(serverInstance, nullptr);
    ASSERT_EQ(client->start(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(serverInstance->start(), MODULE_STATUS_SUCCESS);
    const bool low = true;
    // A 5000-byte message one way and a 7-byte one the other way, with different seeds, show that
    // each direction carries its own payload whole.
    ASSERT_EQ(client->queueMessage(pattern(5000, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(serverInstance->queueMessage(pattern(7, 2), low), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(serverInbox.waitForMessages(1));
    ASSERT_TRUE(clientInbox.waitForMessages(1));
    EXPECT_TRUE(serverInbox.messages()[0] == pattern(5000, 1));
    EXPECT_TRUE(clientInbox.messages()[0] == pattern(7, 2));
    // With false, the check is run on a server handle and looks at the client process, which is
    // this test process. A passing check sends no analytics, as the next line expects.
    EXPECT_TRUE(factory->validatePipe(server, false)); // still owned by serverInstance
    EXPECT_TRUE(TelemetryTesting::readCalls(m_recordFile).empty());
}

TEST_F(PipeFactoryTest, OpenFailuresGiveNoInstance) {
    struct Case {
        const char* name;
        int busyOpens;
        bool failWait;
        bool failMode;
        bool serverExists;
        std::wstring text; // empty: the open succeeds
    };
    const std::wstring missing = uniquePipeName();
    // With no server, the open fails and logs its code. Each busy open leads to one WaitNamedPipe
    // call with a 5000 ms timeout. For "mode refused" the text is left empty, but the branch below
    // still expects no instance.
    const Case cases[] = {
        {"no server", 0, false, false, false,
         L"Failed get handle to named pipe: " + missing + L". Error code: 2."},
        {"busy, wait fails", 1, true, false, true,
         L"Timeout waiting for named pipe server. Unable to instantiate new pipe instance."},
        {"busy twice, waits succeed", 2, false, false, true, L""},
        {"mode refused", 0, false, true, true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = c.serverExists ? uniquePipeName() : missing;
        HANDLE server = c.serverExists ? createServerInstance(name) : INVALID_HANDLE_VALUE;
        auto api = std::make_shared<FaultyPipeAPI>();
        api->busyOpens = c.busyOpens;
        api->failWaitNamedPipe = c.failWait;
        api->failSetHandleState = c.failMode;
        Testing::LogCapture capture;
        Inbox inbox;
        PipeFactory factory(api);
        auto instance = factory.createClientPipe(name, inbox.messageCallback(), inbox.disconnectCallback());
        EXPECT_EQ(api->waitNamedPipeCalls.load(), c.busyOpens);
        if (c.busyOpens > 0) {
            EXPECT_EQ(api->lastWaitTimeout(), 5000u);
        }
        // The mode-refusal message ends with a handle value that changes from run to run, so only
        // its start is matched.
        if (c.failMode) {
            EXPECT_EQ(instance, nullptr);
            bool found = false;
            for (const Testing::LogLine& line : capture.lines()) {
                found = found ||
                        line.text.find(L"Failed to set pipe to message read mode. Unable to instantiate new "
                                       L"pipe instance. Handle: ") == 0;
            }
            EXPECT_TRUE(found);
        } else if (c.text.empty()) {
            EXPECT_NE(instance, nullptr);
        } else {
            EXPECT_EQ(instance, nullptr);
            EXPECT_TRUE(hasError(capture, c.text));
        }
        instance.reset();
        if (server != INVALID_HANDLE_VALUE) {
            CloseHandle(server);
        }
    }
}

TEST_F(PipeFactoryTest, UntrustedPeerGetsNoInstanceAndOneAnalyticsEvent) {
    PipePair pair = makePipePair();
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
    // This program is signed: the refusal is injected at the trust check.
    auto api = std::make_shared<FaultyPipeAPI>();
    // The trust check's verdict is forced to ERROR_ACCESS_DENIED, so the check fails even for this
    // program's own image.
    api->trustVerdict = ERROR_ACCESS_DENIED;
    Testing::LogCapture capture;
    Inbox inbox;
    PipeFactory factory(api);
    auto instance =
        factory.createPipeInstance(pair.server, inbox.messageCallback(), inbox.disconnectCallback());
    EXPECT_EQ(instance, nullptr);
    // Two errors are expected: one naming the refused image, which is this program's path, and one
    // for the pipe as a whole.
    EXPECT_TRUE(hasError(capture, L"Failed to validate file " + selfPath() + L"."));
    EXPECT_TRUE(hasError(capture, L"Failed to validate Client Pipe."));

    const auto calls = TelemetryTesting::readCalls(m_recordFile);
    // One refusal gives exactly one telemetry record: a JSON object whose label carries the
    // refused image path and whose result says validation failed.
    ASSERT_EQ(calls.size(), 1u);
    rapidjson::Document json;
    json.Parse(calls[0].record.c_str());
    ASSERT_TRUE(json.IsObject()) << calls[0].record;
    EXPECT_STREQ(json["UniqueIdentifier"].GetString(), "Vek.TessarilService.Rejected.Connection");
    EXPECT_EQ(Platform::fromUtf8(json["Event.Label"].GetString()), selfPath());
    EXPECT_STREQ(json["Hit.Result"].GetString(), "Validation Failed");

    // The handle stayed with the caller: still open and connected.
    ULONG processId = 0;
    // The call still succeeding shows the refused handle was neither closed nor disconnected; the
    // expected peer is this process, which holds both ends.
    EXPECT_TRUE(GetNamedPipeClientProcessId(pair.server, &processId));
    EXPECT_EQ(processId, static_cast<ULONG>(::getpid()));
    EXPECT_TRUE(CloseHandle(pair.server));
    CloseHandle(pair.client);
}

TEST_F(PipeFactoryTest, ValidationRefusesWhenThePeerCannotBeIdentified) {
    struct Case {
        const char* name;
        bool badHandle;
        bool failOpen;
        bool failPath;
        std::wstring textStart;
    };
    // Each case breaks one step of finding the peer: the process id (read through a closed
    // handle), opening the process, and reading its image path. Each step logs its own Error line,
    // matched only by its start because the rest carries ids or codes.
    const Case cases[] = {
        {"no process id", true, false, false, L"Failed to get named pipe client process id. Error: "},
        {"process not opened", false, true, false, L"Failed to get handle for process with process ID: "},
        {"no image path", false, false, true, L"Failed to get the fully qualified path for processId: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair = makePipePair();
        ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
        auto api = std::make_shared<FaultyPipeAPI>();
        api->failOpenProcess = c.failOpen;
        api->failImagePath = c.failPath;
        Testing::LogCapture capture;
        PipeFactory factory(api);
        if (c.badHandle) {
            CloseHandle(pair.server); // a stale handle: the pipe's peer cannot be read
        }
        EXPECT_FALSE(factory.validatePipe(pair.server, false));
        bool found = false;
        for (const Testing::LogLine& line : capture.lines()) {
            found = found || (line.level == ETWLogging::Error && line.text.rfind(c.textStart, 0) == 0);
        }
        EXPECT_TRUE(found);
        // In the stale-handle case the server end is already closed, so it is closed here only in
        // the other cases.
        if (!c.badHandle) {
            CloseHandle(pair.server);
        }
        CloseHandle(pair.client);
    }
    // Failing to identify the peer sends no analytics, unlike the failed trust check above.
    EXPECT_TRUE(TelemetryTesting::readCalls(m_recordFile).empty());
}

TEST_F(PipeFactoryTest, ClientSideValidatesTheServerProcess) {
    PipePair pair = makePipePair();
    ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
    PipeFactory factory;
    // With true, the check runs on the client end and looks at the server process. Both ends
    // belong to this test process, so it passes with the real system API.
    EXPECT_TRUE(factory.validatePipe(pair.client, true));
    CloseHandle(pair.server);
    CloseHandle(pair.client);
}

} // namespace
