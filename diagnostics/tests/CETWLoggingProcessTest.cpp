// End to end through real trace sessions: tessaril-trace starts a session
// for the default application's provider, a program logs through its front
// end and through a library it loads with dlopen, and the session's records
// file holds their events with the logger's payloads.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/ETWAppProperties.h"
#include "diagnostics/tests/EtwEventContext.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"

namespace {

using EtwEventContext::Context;
using EtwEventContext::decode;

// One record of a session's records file (the tracing layer's documented
// layout: a 16-byte file header, then records of an 88-byte header and
// fields, each an 8-byte field header and its bytes).
struct TraceRecord {
    // Low 16 bits of the record's second word; loggerEvents keeps only kind 2.
    uint16_t kind = 0;
    uint32_t processId = 0;
    GUID provider{};
    // The 16 event bytes at offset 40; the tests read byte 0 as class type, byte 1 as class level
    // and bytes 2 and 3 as a little-endian version.
    unsigned char event[16]{};
    // Each field's bytes without its 8-byte header, in file order.
    std::vector<std::vector<unsigned char>> fields;
};

// Reads four bytes at `at` as little-endian, casting each through unsigned char first so bytes
// above 0x7F are not sign-extended; 58 00 00 00 reads as 88.
uint32_t u32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A missing records file reads as no bytes, so the result is empty.
std::vector<TraceRecord> readRecords(const std::string& session) {
    std::ifstream in(std::string(PlatformRuntimeFolder()) + "/trace/" + session + ".records",
                     std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceRecord> records;
    // Skips the file header, then walks record by record while a whole record header still fits.
    size_t at = 16;
    while (at + 88 <= bytes.size()) {
        // The first word is the record's whole size, header and fields; a size under 88 or one
        // running past the end stops the walk with a failure.
        const uint32_t size = u32(bytes, at);
        if (size < 88 || at + size > bytes.size()) {
            ADD_FAILURE() << "a record runs past the file's end";
            break;
        }
        TraceRecord r;
        r.kind = static_cast<uint16_t>(u32(bytes, at + 4) & 0xFFFF);
        // The high half of the second word counts the record's fields.
        const uint16_t count = static_cast<uint16_t>(u32(bytes, at + 4) >> 16);
        r.processId = u32(bytes, at + 16);
        std::memcpy(&r.provider, bytes.data() + at + 24, sizeof r.provider);
        std::memcpy(r.event, bytes.data() + at + 40, sizeof r.event);
        size_t field = at + 88;
        // Each field is a length word and 4 more header bytes, then its bytes, so the next field
        // starts 8 plus that length further on; the walk stops at the count or the record's end.
        for (uint16_t i = 0; i < count && field + 8 <= at + size; ++i) {
            const uint32_t length = u32(bytes, field);
            r.fields.emplace_back(bytes.begin() + static_cast<long>(field + 8),
                                  bytes.begin() + static_cast<long>(field + 8 + length));
            field += 8 + length;
        }
        records.push_back(std::move(r));
        at += size;
    }
    return records;
}

std::string tool() {
    return Testing::binFolder() + "/tessaril-trace";
}

// The classic events of this logger's event class in a session.
std::vector<TraceRecord> loggerEvents(const std::string& session) {
    std::vector<TraceRecord> out;
    for (TraceRecord& r : readRecords(session)) {
        // Only kind 2 records whose provider is the logger's event class GUID are kept; other
        // kinds and providers in the session are dropped.
        if (r.kind == 2 &&
            std::memcmp(&r.provider, &ETWLogging::internal::kEventClassGuid, sizeof(GUID)) == 0) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

class CETWLoggingProcessTest : public ::testing::Test {
protected:
    // Sessions outlive the test, so every one started is stopped here, even when the test failed
    // after starting it.
    void TearDown() override {
        for (const std::string& name : started) {
            Testing::runProgram(tool(), {"stop", name});
        }
    }
    // The provider argument is a GUID and a level joined by a comma.
    void start(const std::string& name, const std::string& provider) {
        const Testing::ProgramRun run = Testing::runProgram(tool(), {"start", name, provider});
        ASSERT_EQ(run.exitCode, 0) << run.out;
        started.push_back(name);
    }
    // The writer is given the probe library's path to load.
    static Testing::ProgramRun runWriter() {
        return Testing::runProgram(Testing::binFolder() + "/EtwLogWriter",
                                   {Testing::binFolder() + "/EtwLogProbe.dll"});
    }
    std::vector<std::string> started;
};

TEST_F(CETWLoggingProcessTest, ProgramAndLoadedLibraryLinesReachTheSession) {
    // The default application's provider, level 4: Warning stays out.
    start("t2-etw", "6f2c8a41-3b7d-4e95-a0c2-1d84f7b3e650,4");
    ASSERT_EQ(runWriter().exitCode, 0);

    const std::vector<TraceRecord> events = loggerEvents("t2-etw");
    // Of the three lines the level-0 session receives, this level-4 session keeps two; the one
    // missing is "filtered line".
    ASSERT_EQ(events.size(), 2u);
    struct Expected {
        const wchar_t* file;
        const wchar_t* function;
        int line;
        const wchar_t* application;
        const char* text;
        unsigned char classLevel;
    };
    const Expected expected[] = {
        {L"Writer\\EtwLogWriter.cpp", L"main", 27, L"EtwWriter", "program line 1", 3},
        {L"Probe\\EtwLogProbe.cpp", L"EtwLogProbeRun", 12, L"EtwProbe", "library line", 4},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const TraceRecord& r = events[i];
        EXPECT_EQ(r.event[0], 1); // class type
        EXPECT_EQ(r.event[1], expected[i].classLevel);
        EXPECT_EQ(r.event[2] | r.event[3] << 8, 2); // class version
        // The first field is the logger's context, decoded with a check that it was read whole;
        // the second is the line's text, whose byte count the context also carries.
        ASSERT_EQ(r.fields.size(), 2u);
        bool whole = false;
        const Context c = decode(r.fields[0], &whole);
        EXPECT_TRUE(whole);
        EXPECT_EQ(c.processId, r.processId);
        // The image name is the writer's for both events, while the application name tells the
        // program's line from the loaded library's.
        EXPECT_EQ(c.imageName, L"EtwLogWriter");
        EXPECT_EQ(c.file, expected[i].file);
        EXPECT_EQ(c.function, expected[i].function);
        EXPECT_EQ(c.line, expected[i].line);
        EXPECT_EQ(c.applicationName, expected[i].application);
        EXPECT_FALSE(c.moduleFolder.empty());
        EXPECT_FALSE(c.fileVersion.empty());
        EXPECT_EQ(std::string(r.fields[1].begin(), r.fields[1].end()), expected[i].text);
        EXPECT_EQ(c.textBytes, r.fields[1].size());
    }
}

TEST_F(CETWLoggingProcessTest, SessionAtLevelZeroTakesEveryLevel) {
    start("t2-every", "6f2c8a41-3b7d-4e95-a0c2-1d84f7b3e650,0");
    ASSERT_EQ(runWriter().exitCode, 0);

    std::vector<std::string> texts;
    for (const TraceRecord& r : loggerEvents("t2-every")) {
        ASSERT_EQ(r.fields.size(), 2u);
        texts.emplace_back(r.fields[1].begin(), r.fields[1].end());
    }
    // All three lines arrive, and in this order.
    EXPECT_EQ(texts, (std::vector<std::string>{"program line 1", "filtered line", "library line"}));
}

TEST_F(CETWLoggingProcessTest, WithoutASessionForTheProviderLinesAreDropped) {
    // A session for another provider only: the writer's lines go nowhere.
    start("t2-other", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9,5");
    ASSERT_EQ(runWriter().exitCode, 0);
    // The records file holds no logger event, because the only session listens to a provider other
    // than the default application's.
    EXPECT_TRUE(loggerEvents("t2-other").empty());
}

} // namespace
