/*
 * Drives the tessaril-trace tool in the bin/ folder to start and stop named sessions, and parses a
 * session's records file, kept under the platform runtime folder's trace/ folder, into TraceRecord
 * values. readTraceRecords walks the file one record at a time, reading little-endian integers at
 * fixed offsets through little(). It fails the current test when a record or field claims more
 * bytes than remain. The provider filter, utf16Field, guidText and descriptorOf turn those records
 * into values tests compare.
 */
#include "testing/TraceSessions.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Paths.h"

namespace Testing {

namespace {

std::string tool() {
    return binFolder() + "/tessaril-trace";
}

// Reads `width` bytes starting at `at` as an unsigned little-endian integer: bytes 0x34 0x12 with
// width 2 give 0x1234. Every call here passes a width of at most 8 and keeps at + width inside the
// string.
uint64_t little(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

} // namespace

bool startTraceSession(const std::string& name, const std::vector<std::string>& providers,
                       std::string* output) {
    std::vector<std::string> args{"start", name};
    args.insert(args.end(), providers.begin(), providers.end());
    const ProgramRun run = runProgram(tool(), args);
    // The output is handed back whether or not the start succeeded, and it holds stdout only,
    // since runProgram sends stderr to /dev/null.
    if (output != nullptr) {
        *output = run.out;
    }
    return run.exitCode == 0;
}

bool stopTraceSession(const std::string& name) {
    return runProgram(tool(), {"stop", name}).exitCode == 0;
}

std::vector<TraceRecord> readTraceRecords(const std::string& name) {
    // A missing or unreadable file gives empty bytes and so an empty result.
    std::ifstream in(std::string(PlatformRuntimeFolder()) + "/trace/" + name + ".records", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceRecord> records;
    constexpr size_t kFileHeader = 16;
    constexpr size_t kRecordHeader = 88;
    // The file's first 16 bytes are skipped unread. Each record opens with its total size in its
    // first 4 bytes, covering the 88-byte header and its fields.
    size_t at = kFileHeader;
    while (at + kRecordHeader <= bytes.size()) {
        const size_t size = little(bytes, at, 4);
        // A size below the header's could not step past the header, and one past the end would
        // read beyond the bytes. Either ends the walk and keeps the records already read.
        if (size < kRecordHeader || at + size > bytes.size()) {
            ADD_FAILURE() << "a record of session " << name << " runs past the file's end";
            break;
        }
        TraceRecord r;
        // Header bytes 8 to 15 and 56 to 87 are not read.
        r.kind = static_cast<uint16_t>(little(bytes, at + 4, 2));
        const size_t count = little(bytes, at + 6, 2);
        r.processId = static_cast<uint32_t>(little(bytes, at + 16, 4));
        r.threadId = static_cast<uint32_t>(little(bytes, at + 20, 4));
        std::memcpy(&r.provider, bytes.data() + at + 24, sizeof r.provider);
        r.id = static_cast<uint16_t>(little(bytes, at + 40, 2));
        r.version = static_cast<uint8_t>(bytes[at + 42]);
        r.channel = static_cast<uint8_t>(bytes[at + 43]);
        r.level = static_cast<uint8_t>(bytes[at + 44]);
        r.opcode = static_cast<uint8_t>(bytes[at + 45]);
        r.task = static_cast<uint16_t>(little(bytes, at + 46, 2));
        r.keyword = little(bytes, at + 48, 8);
        size_t field = at + kRecordHeader;
        // Each field has an 8-byte header whose first 4 bytes give the length of the data after
        // it. The walk stops at the record's field count, or when less than a field header is
        // left, so a record holding fewer fields than its count keeps those it has.
        for (size_t i = 0; i < count && field + 8 <= at + size; ++i) {
            const size_t length = little(bytes, field, 4);
            if (field + 8 + length > at + size) {
                ADD_FAILURE() << "a field of session " << name << " runs past its record";
                break;
            }
            r.fields.emplace_back(bytes.begin() + static_cast<long>(field + 8),
                                  bytes.begin() + static_cast<long>(field + 8 + length));
            field += 8 + length;
        }
        records.push_back(std::move(r));
        at += size;
    }
    return records;
}

std::vector<TraceRecord> readTraceRecords(const std::string& name, const GUID& provider) {
    std::vector<TraceRecord> out;
    for (TraceRecord& r : readTraceRecords(name)) {
        if (std::memcmp(&r.provider, &provider, sizeof provider) == 0) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::wstring utf16Field(const std::vector<unsigned char>& bytes) {
    std::u16string units;
    // Units are assembled low byte first, and an odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    // Only one trailing zero unit is removed.
    if (!units.empty() && units.back() == u'\0') {
        units.pop_back();
    }
    std::wstring text;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        // A high surrogate followed by a low one becomes one character: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is kept as its own unit.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

std::string guidText(const GUID& g) {
    char text[40];
    // Lowercase hex without braces, 36 characters, which fits the 40-byte buffer with its
    // terminator.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

EVENT_DESCRIPTOR descriptorOf(const TraceRecord& record) {
    // The values follow EVENT_DESCRIPTOR's member order: Id, Version, Channel, Level, Opcode,
    // Task, Keyword.
    return {record.id,     record.version, record.channel, record.level,
            record.opcode, record.task,    record.keyword};
}

void expectDescriptor(const EVENT_DESCRIPTOR& actual, const EVENT_DESCRIPTOR& expected) {
    // EXPECT rather than ASSERT, so every differing part is reported in a single run.
    EXPECT_EQ(actual.Id, expected.Id) << "id";
    EXPECT_EQ(actual.Version, expected.Version) << "version";
    EXPECT_EQ(actual.Channel, expected.Channel) << "channel";
    EXPECT_EQ(actual.Level, expected.Level) << "level";
    EXPECT_EQ(actual.Opcode, expected.Opcode) << "opcode";
    EXPECT_EQ(actual.Task, expected.Task) << "task";
    EXPECT_EQ(actual.Keyword, expected.Keyword) << "keyword";
}

} // namespace Testing
