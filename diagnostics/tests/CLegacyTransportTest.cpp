// The legacy transport over the real COM activation path: the signed
// telemetry stand-in registered under classes of the tests' own, a tampered
// copy of it, and no registration at all; and the connector's choice among
// transports.
#include "diagnostics/CLegacyTransport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "TelemetryRegistration.h"
#include "diagnostics/CComInitializer.h"
#include "diagnostics/CNullTransport.h"
#include "diagnostics/CSDKConnector.h"

namespace {

using Brevant::Analytics::CLegacyTransport;
using Brevant::Analytics::CNullTransport;
using Brevant::Analytics::CSDKConnector;
using Brevant::Analytics::Record;
using Brevant::Analytics::TransportList;
using Brevant::Analytics::internal::ITransport;
using namespace TelemetryTesting;

// The tag is ORed into the low bits of the first field, so each tag gives its own class; for
// example, tag 3 gives 0x7A3D0003. TearDown unregisters tags 1 to 4, so any new case must use a
// tag in that range.
CLSID testClass(DWORD tag) {
    return {0x7A3D0000u | tag, 0x51C2u, 0x4E8Bu, {0x93, 0x1F, 0x6D, 0x2A, 0x80, 0x4C, 0x17, 0xE5}};
}

// A copy of the stand-in with one byte of its signed content flipped.
std::string tamperedStandIn() {
    const std::string folder = Testing::rootFolder() + "/telemetry-tampered";
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/TelemetryStandIn.dll";
    std::ifstream in(standInPath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of 4096 bytes or fewer is copied unchanged, so the tampered case depends on the
    // server file being larger. The flipped byte lies a quarter of the way in; for example, it is
    // byte 2500 of a 10000-byte file.
    if (bytes.size() > 4096) {
        bytes[bytes.size() / 4] ^= 0x01;
    }
    // The temporary stream is flushed and closed at the end of this statement, so the copy is
    // complete before its path is returned and registered.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// Each test gets its own record file, named after the test. Its path reaches the registered server
// through kRecordFileVariable, and readCalls reads back the calls the server received.
class CLegacyTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_recordFile = Testing::rootFolder() + "/telemetry-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        // Removing a file left from an earlier run keeps readCalls from counting old calls.
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
    }
    void TearDown() override {
        // Every tag the tests use is unregistered here, including classes left behind when an
        // ASSERT ended a test early, so no test class stays registered into the next test.
        for (DWORD tag = 1; tag <= 4; ++tag) {
            unregisterServer(testClass(tag));
        }
        ::unsetenv(kRecordFileVariable);
        ::unsetenv(kAnswerVariable);
    }

    std::string m_recordFile;
};

// A transport built without arguments targets CLSID_TelemetryServer, and a class given to the
// constructor replaces it. The null transport reports its own name with version 1.
TEST_F(CLegacyTransportTest, NamesItselfAndDefaultsToTheTelemetryClass) {
    const CLegacyTransport transport;
    EXPECT_EQ(transport.GetName(), L"Legacy");
    EXPECT_EQ(transport.GetVersion(), 1);
    EXPECT_TRUE(transport.clsid() == CLSID_TelemetryServer);
    EXPECT_TRUE(CLegacyTransport(testClass(1)).clsid() == testClass(1));
    const CNullTransport null;
    EXPECT_EQ(null.GetName(), L"NULL-Pattern");
    EXPECT_EQ(null.GetVersion(), 1);
}

// Tag 1 points at the signed server, tag 2 at a copy with one byte changed, tag 3 at a path with
// no file, and tag 4 is never registered. Only tag 1 opens. A failing answer from the server still
// counts as one received call, even though Send reports false.
TEST_F(CLegacyTransportTest, OpensAndSendsOnlyWhenATrustedServerTakesTheRecord) {
    ASSERT_EQ(registerServer(testClass(1), standInPath()), ERROR_SUCCESS);
    ASSERT_EQ(registerServer(testClass(2), tamperedStandIn()), ERROR_SUCCESS);
    ASSERT_EQ(registerServer(testClass(3), Testing::rootFolder() + "/no-such-server.dll"), ERROR_SUCCESS);
    struct Case {
        const char* name;
        DWORD tag;
        const char* answer; // the stand-in's HRESULT, null for S_OK
        bool opens;
        bool sends;
        // The number of calls found in the record file. This stays separate from sends because the
        // server can log a record and still answer with a failure.
        size_t received;
    };
    const Case cases[] = {
        {"signed server", 1, nullptr, true, true, 1},
        {"server answers S_FALSE: still delivered", 1, "1", true, true, 1},
        {"server answers a failure", 1, "80004005", true, false, 1},
        {"tampered server is never loaded", 2, nullptr, false, false, 0},
        {"registered file missing", 3, nullptr, false, false, 0},
        {"nothing registered", 4, nullptr, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one test, and so one record file. Removing it per case keeps the counts
        // from adding up across cases.
        std::remove(m_recordFile.c_str());
        // The case's answer reaches the server through kAnswerVariable. Clearing the variable
        // returns the server to its default answer.
        if (c.answer != nullptr) {
            ::setenv(kAnswerVariable, c.answer, 1);
        } else {
            ::unsetenv(kAnswerVariable);
        }
        CLegacyTransport transport(testClass(c.tag));
        // Send is checked even after Open has failed. The expected false, together with zero
        // received calls, shows that no call reaches any server in that case.
        EXPECT_EQ(transport.Open(), c.opens);
        EXPECT_EQ(transport.Send(Record{{L"Event.Category", L"Crash"}}), c.sends);
        const std::vector<ReceivedCall> calls = readCalls(m_recordFile);
        ASSERT_EQ(calls.size(), c.received);
        if (c.received > 0) {
            // The server receives an empty context and empty options, and the record arrives as
            // the flat JSON object that CJSONFormatter produces.
            EXPECT_EQ(calls[0].context, "");
            EXPECT_EQ(calls[0].record, "{\"Event.Category\":\"Crash\"}");
            EXPECT_EQ(calls[0].options, "");
        }
    }
}

// An empty record makes Send answer false, and the record file stays empty, so nothing reached the
// server.
TEST_F(CLegacyTransportTest, AnEmptyRecordIsNotSent) {
    ASSERT_EQ(registerServer(testClass(1), standInPath()), ERROR_SUCCESS);
    CLegacyTransport transport(testClass(1));
    EXPECT_FALSE(transport.Send(Record{}));
    EXPECT_TRUE(readCalls(m_recordFile).empty());
}

// Open succeeds while the class is registered. After unregistering, Send fails and records no
// call, so Send does not reuse a server obtained during Open.
TEST_F(CLegacyTransportTest, AServerGoneAfterOpenFailsTheSend) {
    ASSERT_EQ(registerServer(testClass(1), standInPath()), ERROR_SUCCESS);
    CLegacyTransport transport(testClass(1));
    ASSERT_TRUE(transport.Open());
    unregisterServer(testClass(1));
    EXPECT_FALSE(transport.Send(Record{{L"a", L"b"}}));
    EXPECT_TRUE(readCalls(m_recordFile).empty());
}

// Each case runs on a new thread, so the thread starts with no apartment unless the case enters
// one. After Open and Send, the thread must be in the same apartment type it was given; the
// single-threaded case name says the transport's own entry is refused there and the call still
// proceeds.
TEST_F(CLegacyTransportTest, CallsLeaveTheThreadsApartmentAsTheyFoundIt) {
    ASSERT_EQ(registerServer(testClass(1), standInPath()), ERROR_SUCCESS);
    struct Case {
        const char* name;
        std::optional<DWORD> apartment;
    };
    const Case cases[] = {
        {"no apartment", std::nullopt},
        {"single-threaded apartment: entry refused, the call goes on", COINIT_APARTMENTTHREADED},
        {"multithreaded apartment", COINIT_MULTITHREADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is captured by reference; the join below ends the thread before the loop moves
        // on, so the reference stays valid for the thread's whole run.
        std::thread([&c] {
            if (c.apartment) {
                // An ASSERT inside the lambda returns only from the lambda, so a failed
                // CoInitializeEx ends this case and the loop still goes on.
                ASSERT_EQ(CoInitializeEx(nullptr, *c.apartment), S_OK);
            }
            CLegacyTransport transport(testClass(1));
            EXPECT_TRUE(transport.Open());
            EXPECT_TRUE(transport.Send(Record{{L"a", L"b"}}));
            APTTYPE type = APTTYPE_CURRENT;
            APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
            // With no apartment on the thread, CoGetApartmentType fails. That is how the first
            // case shows the transport left no apartment behind.
            const HRESULT hr = CoGetApartmentType(&type, &qualifier);
            if (c.apartment) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(type, *c.apartment == COINIT_MULTITHREADED ? APTTYPE_MTA : APTTYPE_STA);
                // This balances the test's own CoInitializeEx, leaving the thread as it was
                // created.
                CoUninitialize();
            } else {
                EXPECT_TRUE(FAILED(hr));
            }
        }).join();
    }
    // One call per case means all three apartment settings delivered their record.
    EXPECT_EQ(readCalls(m_recordFile).size(), 3u);
}

// A transport whose Open answer the test chooses; the real transports
// cannot be made to refuse or to show that they were closed.
class ScriptedTransport : public Brevant::Analytics::internal::CBaseTransport {
public:
    // The version is fixed at 7, so the connector's "__transport.name" field reads, for example,
    // "Own v7".
    ScriptedTransport(const wchar_t* name, bool opens) : CBaseTransport(name, 7), m_opens(opens) {}
    // Each override counts its calls, which lets the connector test see which transports were
    // tried, used and released.
    bool Open() override {
        ++opened;
        return m_opens;
    }
    bool Send(const Record&) override {
        ++sent;
        return true;
    }
    void Close() override { ++closed; }

    int opened = 0;
    int sent = 0;
    int closed = 0;

private:
    const bool m_opens;
};

// The program's list is tried before the defaults, and the first transport that opens is used. A
// transport that refuses is closed at once, and the chosen one is closed by connector.Close. For
// example, in the second case "Own" refuses and is closed once, while "Fallback" is chosen and
// closed by Close. When none opens, a fresh null transport is used, so Send still answers true
// with nothing sent.
TEST_F(CLegacyTransportTest, TheConnectorTakesTheFirstTransportThatOpens) {
    struct Case {
        const char* name;
        bool programOpens;
        bool defaultOpens;
        const wchar_t* chosen;
        int programClosed;
        int defaultClosed;
    };
    const Case cases[] = {
        {"program's own list first", true, true, L"Own v7", 1, 0},
        {"refusing transports are closed", false, true, L"Fallback v7", 1, 1},
        {"none opens: a new null transport", false, false, L"NULL-Pattern v1", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = std::make_shared<ScriptedTransport>(L"Own", c.programOpens);
        auto fallback = std::make_shared<ScriptedTransport>(L"Fallback", c.defaultOpens);
        CSDKConnector connector(TransportList{own}, TransportList{fallback});
        Record record{{L"a", L"b"}};
        ASSERT_TRUE(connector.Connect());
        EXPECT_TRUE(connector.Send(record));
        connector.Close();
        // Send writes "name vversion" of the chosen transport into the caller's record, which is
        // passed by reference and changed in place.
        EXPECT_EQ(record[L"__transport.name"], c.chosen);
        EXPECT_EQ(own->closed, c.programClosed);
        EXPECT_EQ(fallback->closed, c.defaultClosed);
        EXPECT_EQ(own->sent + fallback->sent, c.programOpens || c.defaultOpens ? 1 : 0);
    }
}

// Without Connect, Send answers false, adds no field to the record (its size stays 1) and calls no
// transport.
TEST_F(CLegacyTransportTest, TheConnectorSendsNothingUnconnected) {
    auto own = std::make_shared<ScriptedTransport>(L"Own", true);
    CSDKConnector connector(TransportList{own}, TransportList{});
    Record record{{L"a", L"b"}};
    EXPECT_FALSE(connector.Send(record));
    EXPECT_EQ(record.size(), 1u);
    EXPECT_EQ(own->sent, 0);
}

// The program list starts empty, and the defaults hold Legacy and then the null transport. With no
// program transports, the connector therefore tries Legacy before falling back.
TEST_F(CLegacyTransportTest, TheProcessListsHoldLegacyThenNull) {
    EXPECT_TRUE(Brevant::Analytics::programTransports().empty());
    const TransportList& defaults = Brevant::Analytics::defaultTransports();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0]->GetName(), L"Legacy");
    EXPECT_EQ(defaults[1]->GetName(), L"NULL-Pattern");
}

} // namespace
