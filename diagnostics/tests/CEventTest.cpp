// Analytics events end to end: the fields senders set, the names they may
// not use, and the complete record the telemetry stand-in server receives
// through the process's own transport lists.
#include "diagnostics/CEvent.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TelemetryRegistration.h"
#include "diagnostics/CSDKConnector.h"
#include "diagnostics/TelemetryServer.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"

namespace {

using Brevant::Analytics::Record;
using Brevant::Analytics::v2::CEvent;
using namespace TelemetryTesting;

std::string programPath() {
    char path[PATH_MAX] = {};
    // readlink does not add a terminator, so the returned length bounds the string, one byte of
    // the buffer stays free, and a failure gives an empty path.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The fixed-width "YYYY-MM-DD HH:MM:SSZ" form sorts as text in time order, which lets the test
// bound the creation time by plain string comparison.
std::string utcText(time_t seconds) {
    struct tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%d %TZ", &utc);
    return text;
}

// The record's JSON writes each '/' as "\/", so the expected program path has to be escaped the
// same way.
std::string escapedSlashes(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    return out;
}

class CEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One record file per test, named after it, so calls from one test never appear in
        // another's; it is removed first so readCalls sees only this run.
        m_recordFile = Testing::rootFolder() + "/telemetry-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
    }
    void TearDown() override {
        // Unregistered in every test, including those that never registered the server.
        unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
    }

    std::string m_recordFile;
};

TEST_F(CEventTest, SendDeliversTheSendersFieldsAndTheLibraryFieldsToTheServer) {
    ASSERT_EQ(registerServer(CLSID_TelemetryServer, standInPath()), ERROR_SUCCESS);
    const time_t before = ::time(nullptr);
    // The chain runs on a temporary, and Send delivers its record before the temporary is
    // destroyed.
    CEvent().Category(L"Crash").Action(L"Start").Label(L"Stanlow.dll").Send();
    const time_t after = ::time(nullptr);

    const std::vector<ReceivedCall> calls = readCalls(m_recordFile);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, "");
    EXPECT_EQ(calls[0].options, "");
    rapidjson::Document json;
    json.Parse(calls[0].record.c_str());
    ASSERT_FALSE(json.HasParseError()) << calls[0].record;
    ASSERT_TRUE(json.IsObject());
    // The two creation fields vary from run to run, so they are checked and read first and then
    // spliced into the expected text.
    ASSERT_TRUE(json.HasMember("__record.created") && json["__record.created"].IsString());
    ASSERT_TRUE(json.HasMember("__record.created.seconds") && json["__record.created.seconds"].IsString());
    const std::string created = json["__record.created"].GetString();
    const std::string seconds = json["__record.created.seconds"].GetString();
    EXPECT_GE(created, utcText(before));
    EXPECT_LE(created, utcText(after));
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;

    // The keys appear in sorted order: the sender's Event fields, then Tracker.Type, then the
    // library's double-underscore fields, with Legacy v1 as the transport.
    const std::string expected = "{\"Event.Action\":\"Start\",\"Event.Category\":\"Crash\",\"Event.Label\":"
                                 "\"Stanlow.dll\",\"Tracker.Type\":\"event\",\"__caller.name\":\"" +
                                 escapedSlashes(programPath()) + "\",\"__record.created\":\"" + created +
                                 "\",\"__record.created.seconds\":\"" + seconds +
                                 "\",\"__track.api.version\":\"1.2.0\",\"__transport.name\":\"Legacy v1\"}";
    EXPECT_EQ(calls[0].record, expected);
}

TEST_F(CEventTest, WithoutAServerTheRecordGoesToTheNullTransport) {
    Record record{{L"Event.Category", L"Crash"}};
    Brevant::Analytics::CSDKConnector connector;
    // With no server registered, Connect still succeeds and Send goes to the NULL-Pattern
    // transport, which stamps its name into the record it was given.
    ASSERT_TRUE(connector.Connect());
    EXPECT_TRUE(connector.Send(record));
    connector.Close();
    EXPECT_EQ(record[L"__transport.name"], L"NULL-Pattern v1");

    CEvent event;
    event.Category(L"Crash").Send();
    EXPECT_EQ(event.record().at(L"__transport.name"), L"NULL-Pattern v1");
    // Nothing reaches the record file, as no server was registered.
    EXPECT_TRUE(readCalls(m_recordFile).empty());
}

// Many threads sharing one transport object through their own connectors.
// The transport records under a lock: concurrent activations of the real
// server are left out here because ThreadSanitizer cannot see the dynamic
// loader's own lock around the link map the platform's loader walks.
class RecordingTransport : public Brevant::Analytics::internal::CBaseTransport {
public:
    // Name and version combine into the "Recording v2" each record is stamped with.
    RecordingTransport() : CBaseTransport(L"Recording", 2) {}
    bool Open() override { return true; }
    bool Send(const Record& record) override {
        const std::lock_guard lock(m_mutex);
        m_records.push_back(record);
        return true;
    }
    void Close() override {}
    std::vector<Record> records() const {
        const std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    // mutable so the const records() can still lock.
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

TEST_F(CEventTest, ConcurrentSendersShareOneTransport) {
    constexpr int kThreads = 4;
    constexpr int kEventsEach = 25;
    const auto shared = std::make_shared<RecordingTransport>();
    {
        // The jthreads join when this block ends, so every send is finished before the records are
        // read.
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([t, shared] {
                for (int i = 0; i < kEventsEach; ++i) {
                    CEvent event;
                    event.AddNumber("Sender", t).AddNumber("Index", i);
                    Record record = event.record();
                    // The shared transport is the connector's only one; the second list is empty.
                    Brevant::Analytics::CSDKConnector connector({shared}, {});
                    connector.Connect();
                    connector.Send(record);
                    connector.Close();
                }
            });
        }
    }
    std::set<std::wstring> seen;
    for (const Record& record : shared->records()) {
        EXPECT_EQ(record.at(L"__transport.name"), L"Recording v2");
        // Each Sender/Index pair is unique, so 100 distinct pairs show that no event was lost or
        // merged.
        seen.insert(record.at(L"Sender") + L"/" + record.at(L"Index"));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEventsEach));
}

TEST_F(CEventTest, SettersStoreTheirFields) {
    struct Case {
        const char* name;
        CEvent event;
        const wchar_t* field;
        const wchar_t* value;
    };
    // Each event is built with one setter, and a size of 1 shows the setter added only its own
    // field; 4294967295 is the largest 32-bit unsigned value.
    Case cases[] = {
        {"largest value keeps ten digits", CEvent().Value(4294967295u), L"Event.Value", L"4294967295"},
        {"zero value", CEvent().Value(0), L"Event.Value", L"0"},
        {"narrow category", CEvent().Category("Pipe"), L"Event.Category", L"Pipe"},
        {"narrow action", CEvent().Action("Reject"), L"Event.Action", L"Reject"},
        {"narrow label", CEvent().Label("client"), L"Event.Label", L"client"},
        {"setting twice replaces", CEvent().Label(L"first").Label(L"second"), L"Event.Label", L"second"},
        {"null narrow value is empty", CEvent().Add("Reason", nullptr), L"Reason", L""},
        {"null wide value is empty", CEvent().Add(L"Reason", static_cast<const wchar_t*>(nullptr)), L"Reason",
         L""},
        {"identifier", CEvent(L"id-17"), L"UniqueIdentifier", L"id-17"},
        {"narrow identifier", CEvent("id-18"), L"UniqueIdentifier", L"id-18"},
        {"negative number", CEvent().AddNumber(L"Delta", -12), L"Delta", L"-12"},
        {"64-bit number", CEvent().AddNumber("Bytes", 18446744073709551615ull), L"Bytes",
         L"18446744073709551615"},
        {"hit label", CEvent().AddHitLabel1(L"slow"), L"Hit.Label.1", L"slow"},
        {"one underscore is no private name", CEvent().Add(L"_x", L"1"), L"_x", L"1"},
        {"non-ASCII narrow text", CEvent().Add("Name", "caf\xc3\xa9"), L"Name", L"caf\u00e9"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.event.record().count(c.field), 1u);
        EXPECT_EQ(c.event.record().at(c.field), c.value);
        EXPECT_EQ(c.event.record().size(), 1u);
    }
}

TEST_F(CEventTest, RefusedNamesChangeNothingAndLogWarnings) {
    struct Case {
        const char* name;
        void (*add)(CEvent&);
        const wchar_t* text; // null: refused without a log line
        int line;
    };
    // Names starting with two underscores, even the bare prefix, log the private-dimension warning
    // and null names log the null-name one, each at level 2 from the tracker's Add; an empty name
    // is dropped without a log line.
    const Case cases[] = {
        {"private wide name", [](CEvent& e) { e.Add(L"__track.api.version", L"9"); },
         L"Illegal request to add private dimension ('__track.api.version ='9') - Ignored", 224},
        {"private narrow name", [](CEvent& e) { e.Add("__x", "v"); },
         L"Illegal request to add private dimension ('__x ='v') - Ignored", 224},
        {"just the prefix", [](CEvent& e) { e.Add(L"__", L""); },
         L"Illegal request to add private dimension ('__ ='') - Ignored", 224},
        {"private number", [](CEvent& e) { e.AddNumber(L"__n", 3); },
         L"Illegal request to add private dimension ('__n ='3') - Ignored", 224},
        {"null narrow name", [](CEvent& e) { e.Add(static_cast<const char*>(nullptr), "v"); },
         L"Adding dimension with a [null] name - ignored.", 131},
        {"null wide name", [](CEvent& e) { e.Add(static_cast<const wchar_t*>(nullptr), L"v"); },
         L"Adding dimension with a [null] name - ignored.", 131},
        {"empty name", [](CEvent& e) { e.Add(L"", L"v"); }, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so lines logged by earlier cases are not counted.
        Testing::LogCapture capture;
        CEvent event;
        event.Category(L"Crash");
        const Record before = event.record();
        c.add(event);
        // Refused names leave the record just as it was before the call.
        EXPECT_EQ(event.record(), before);
        const std::vector<Testing::LogLine> lines = capture.lines();
        if (c.text == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 2u);
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].line, c.line);
        EXPECT_EQ(lines[0].function,
                  L"Brevant::Analytics::internal::CFluentTracker<class Brevant::Analytics::v2::CEvent,class "
                  L"Brevant::Analytics::internal::CTracker>::Add");
    }
}

} // namespace
