// The tracing layer while no trace session exists: providers register,
// nothing is enabled, and writes are accepted and dropped. Then session files
// that the layer must pass over, and the reader of records files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/TraceFiles.h"
#include "win32/Tracing.h"

namespace {

// Provider GUID shared by every test here; the classic provider test derives its event class from
// it.
constexpr GUID kProvider = {0x6f1c2b7a, 0x41d2, 0x4e0b, {0x9a, 0x11, 0x3c, 0x5e, 0x77, 0x20, 0x8d, 0x01}};
// Laid out in EVENT_DESCRIPTOR field order: Id 2, Version 0, Channel 9, Level 4, Opcode 0, Task 3,
// and a keyword with only the top bit set.
constexpr EVENT_DESCRIPTOR kClientList = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};

// Bumped by countEnable; each test that uses it resets it first, because the value outlives a
// test.
int g_enableCalls = 0;
void CALLBACK countEnable(LPCGUID, ULONG, UCHAR, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    ++g_enableCalls;
}
// Classic control callback that answers every request with success; it exists because
// RegisterTraceGuidsW refuses a null callback, as BadArgumentsAreRefused shows.
ULONG WINAPI control(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) {
    return ERROR_SUCCESS;
}

// With no session, registration yields a nonzero handle but nothing reports enabled, all three
// write forms return success, and the enable callback is never called; after unregistering, the
// handle is refused by both unregister and write.
TEST(TracingTest, ManifestProviderRegistersButIsNeverEnabled) {
    g_enableCalls = 0;
    REGHANDLE handle = 0;
    ASSERT_EQ(EventRegister(&kProvider, countEnable, nullptr, &handle), ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(EventEnabled(handle, &kClientList));
    EXPECT_FALSE(EventProviderEnabled(handle, 0, 0));

    // Sizes include the terminator, so the two descriptors span 2 and 5 wide characters.
    const wchar_t count[] = L"2";
    EVENT_DATA_DESCRIPTOR data[2];
    EventDataDescCreate(&data[0], count, sizeof count);
    EventDataDescCreate(&data[1], L"NULL", 5 * sizeof(wchar_t));
    EXPECT_EQ(EventWrite(handle, &kClientList, 2, data), ERROR_SUCCESS);
    EXPECT_EQ(EventWriteTransfer(handle, &kClientList, &kProvider, nullptr, 2, data), ERROR_SUCCESS);
    EXPECT_EQ(EventWriteString(handle, 4, 0, L"text"), ERROR_SUCCESS);
    EXPECT_EQ(g_enableCalls, 0);

    EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(handle), ERROR_INVALID_HANDLE);
    EXPECT_EQ(EventWrite(handle, &kClientList, 2, data), ERROR_INVALID_HANDLE);
}

TEST(TracingTest, ClassicProviderRegistersAndFindsNoSession) {
    // Flipping the low bit of Data1 gives an event class GUID that differs from the control GUID.
    GUID eventClass = kProvider;
    eventClass.Data1 ^= 1;
    TRACE_GUID_REGISTRATION registration{&eventClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(control, nullptr, &kProvider, 1, &registration, nullptr, nullptr, &handle),
              ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    // The call fills RegHandle for each class registration it is given, here one.
    EXPECT_NE(registration.RegHandle, nullptr);

    WNODE_HEADER wnode{};
    // Cleared first so the check below sees the error set by GetTraceLoggerHandle itself.
    SetLastError(0);
    // A zeroed WNODE_HEADER carries no logger handle, so there is no session to return.
    EXPECT_EQ(GetTraceLoggerHandle(&wnode), INVALID_TRACE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceEnableLevel(0), 0);
    EXPECT_EQ(GetTraceEnableFlags(0), 0u);

    // The header's 48 bytes plus two 16-byte MOF_FIELDs give the 80 bytes asserted below;
    // zero-initialized, so both field pointers are null.
    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[2];
    } event{};
    static_assert(sizeof event == 80, "the logger's event is 80 bytes");
    event.header.Size = sizeof event;
    event.header.u4.s2.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    // With logger handle 0 the event is still accepted and dropped.
    EXPECT_EQ(TraceEvent(0, &event.header), ERROR_SUCCESS);

    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_HANDLE);
}

// Each status is computed while the array is initialized, so every call runs once, in order,
// before the loop; the loop only compares and labels any failure with the case name.
TEST(TracingTest, BadArgumentsAreRefused) {
    REGHANDLE reg = 0;
    TRACEHANDLE trace = 0;
    TRACE_GUID_REGISTRATION noGuid{nullptr, nullptr};
    EVENT_TRACE_HEADER shortHeader{};
    // Size 8 is below the header's own size, which TraceEvent must refuse.
    shortHeader.Size = 8;
    struct Case {
        const char* name;
        ULONG status;
        ULONG expected;
    };
    const Case cases[] = {
        {"EventRegister without GUID", EventRegister(nullptr, nullptr, nullptr, &reg),
         ERROR_INVALID_PARAMETER},
        {"EventRegister without out handle", EventRegister(&kProvider, nullptr, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"EventUnregister of an unknown handle", EventUnregister(0xDEADBEEF), ERROR_INVALID_HANDLE},
        {"RegisterTraceGuidsW without callback",
         RegisterTraceGuidsW(nullptr, nullptr, &kProvider, 0, nullptr, nullptr, nullptr, &trace),
         ERROR_INVALID_PARAMETER},
        {"RegisterTraceGuidsW with a null class GUID",
         RegisterTraceGuidsW(control, nullptr, &kProvider, 1, &noGuid, nullptr, nullptr, &trace),
         ERROR_INVALID_PARAMETER},
        {"TraceEvent without header", TraceEvent(0, nullptr), ERROR_INVALID_PARAMETER},
        {"TraceEvent with a short header", TraceEvent(0, &shortHeader), ERROR_INVALID_PARAMETER},
        {"UnregisterTraceGuids of an unknown handle", UnregisterTraceGuids(0xDEADBEEF), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expected);
    }
}

// Pins field offsets to the byte formats that other readers of these records use; a padding or
// type change shows up here first.
TEST(TracingTest, RecordLayoutsMatchTheirByteFormats) {
    EXPECT_EQ(offsetof(EVENT_DESCRIPTOR, Task), 6u);
    EXPECT_EQ(offsetof(EVENT_DESCRIPTOR, Keyword), 8u);
    EXPECT_EQ(offsetof(EVENT_DATA_DESCRIPTOR, Size), 8u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, ThreadId), 8u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, TimeStamp), 16u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, u3), 24u);
    EXPECT_EQ(offsetof(EVENT_TRACE_HEADER, u4), 40u);
    EXPECT_EQ(offsetof(WNODE_HEADER, u1), 8u);
    EXPECT_EQ(offsetof(WNODE_HEADER, Guid), 24u);
    EXPECT_EQ(offsetof(WNODE_HEADER, Flags), 44u);
    // Flags of the logger's events, as trace readers expect them.
    EXPECT_EQ(WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR, 0x120000u);
}

// Session files are written here the way tessaril-trace writes them (the
// test is the root's owner), so that each malformed variant can be made.
class TracingSessionFilesTest : public ::testing::Test {
protected:
    // mkdir is not recursive, so the parent of the runtime folder, the runtime folder and the
    // trace folder are made in that order; a folder that already exists just makes mkdir fail,
    // which is ignored.
    void SetUp() override {
        const std::string runtime = PlatformRuntimeFolder();
        for (const std::string& folder : {runtime.substr(0, runtime.find_last_of('/')), runtime, m_trace}) {
            ::mkdir(folder.c_str(), 0755);
        }
    }
    // Removes only what put created; a file the test already unlinked makes unlink fail
    // harmlessly.
    void TearDown() override {
        for (const std::string& file : m_files) {
            ::unlink(file.c_str());
        }
    }
    // Written under a temporary name and renamed into place within the same folder, so a watcher
    // never sees a partial file. fchmod sets the exact mode, which open alone would leave reduced
    // by the umask. A failed ASSERT returns from put only, not from the test.
    void put(const std::string& file, const std::string& text, mode_t mode) {
        const std::string path = m_trace + "/" + file;
        const std::string temporary = m_trace + "/.put";
        const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ASSERT_EQ(::rename(temporary.c_str(), path.c_str()), 0);
        m_files.push_back(path);
    }
    void putRecords(const std::string& name, uint64_t handle) {
        // The first 8 bytes of kRecordsMagic, then zero padding to 16 bytes, with the handle as a
        // u64 at offset 8.
        std::string header(Platform::Trace::kRecordsMagic, 8);
        header.resize(16);
        Platform::Trace::putU64(header, 8, handle);
        put(name + ".records", header, 0600);
    }

    const std::string m_trace = std::string(PlatformRuntimeFolder()) + "/trace";
    std::vector<std::string> m_files;
};

// Records each enable callback's (isEnabled, level) under the mutex; count is bumped after the
// lock is released, so a waiter that sees the count can already read the matching entry.
struct TraceCalls {
    std::mutex mutex;
    std::vector<std::pair<ULONG, UCHAR>> seen;
    Testing::Counter count;
    static void CALLBACK record(LPCGUID, ULONG isEnabled, UCHAR level, ULONGLONG, ULONGLONG,
                                PEVENT_FILTER_DESCRIPTOR, PVOID context) {
        auto* self = static_cast<TraceCalls*>(context);
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->seen.emplace_back(isEnabled, level);
        }
        self->count.add();
    }
};

TEST_F(TracingSessionFilesTest, MalformedOrForeignSessionsEnableNothing) {
    const std::string guid = Platform::Trace::guidText(kProvider);
    const std::string provider = "provider " + guid + " 0 0x0 0x0\n";
    struct Case {
        const char* name;
        std::string descriptor;
        mode_t mode;
        bool records;
    };
    // Each case has one defect and otherwise asks for level 0; "no records file" has a sound
    // descriptor but no records file written.
    const Case cases[] = {
        {"wrong first line", "TessarilTraceSession 2\nhandle 11\n" + provider, 0644, true},
        {"no handle", "TessarilTraceSession 1\n" + provider, 0644, true},
        {"handle 0", "TessarilTraceSession 1\nhandle 0\n" + provider, 0644, true},
        {"level above 255", "TessarilTraceSession 1\nhandle 13\nprovider " + guid + " 256 0x0 0x0\n", 0644,
         true},
        {"bad GUID", "TessarilTraceSession 1\nhandle 14\nprovider {" + guid + " 0 0x0 0x0\n", 0644, true},
        {"cut last line", "TessarilTraceSession 1\nhandle 15\nprovider " + guid + " 0 0x0", 0644, true},
        {"unknown line", "TessarilTraceSession 1\nhandle 16\n" + provider + "buffer 4\n", 0644, true},
        {"writable by others", "TessarilTraceSession 1\nhandle 17\n" + provider, 0666, true},
        {"no records file", "TessarilTraceSession 1\nhandle 18\n" + provider, 0644, false},
    };
    // The first batch is in the folder before registration, so the initial read must skip it; the
    // "late" batch arrives afterwards and must be skipped by the watch.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "bad" + std::to_string(i);
        if (cases[i].records) {
            putRecords(name, 11 + i);
        }
        put(name + ".session", cases[i].descriptor, cases[i].mode);
    }
    // Registered after half of them and before the rest: both the first read
    // and the watch must pass them over.
    TraceCalls calls;
    REGHANDLE handle = 0;
    ASSERT_EQ(EventRegister(&kProvider, TraceCalls::record, &calls, &handle), ERROR_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string name = "late" + std::to_string(i);
        if (cases[i].records) {
            putRecords(name, 101 + i);
        }
        std::string descriptor = cases[i].descriptor;
        put(name + ".session", descriptor, cases[i].mode);
    }
    // No bad session has produced a callback by this point.
    EXPECT_EQ(calls.count.value(), 0);

    // A sound session last: its enable shows the folder was read after the
    // others, and its level (7, where every bad one asked for 0) that none of
    // them counted.
    putRecords("good", 99);
    // Level 7 differs from the 0 that every bad case requested, so the callback's level shows
    // which session enabled it.
    put("good.session", "TessarilTraceSession 1\nhandle 99\nprovider " + guid + " 7 0x0 0x0\n", 0644);
    ASSERT_TRUE(calls.count.waitFor(1));
    {
        std::lock_guard<std::mutex> guard(calls.mutex);
        ASSERT_EQ(calls.seen.size(), 1u);
        // Exactly one callback, reporting enabled with level 7.
        EXPECT_EQ(calls.seen[0], std::make_pair(ULONG{1}, UCHAR{7}));
    }
    ::unlink((m_trace + "/good.session").c_str());
    // Removing the sound session must bring a second callback before the provider unregisters.
    ASSERT_TRUE(calls.count.waitFor(2));
    EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
}

TEST(TracingRecordsTest, ReaderStopsAtTheFirstMalformedRecord) {
    std::string file(Platform::Trace::kRecordsMagic, 8);
    file.resize(16);
    // Header, then 8 bytes of field prefix whose first u32 is the length 3, then the 3 field
    // bytes; the record's own size goes at offset 0, the event kind at 4 and the field count 1 at
    // 6.
    std::string record(Platform::Trace::kRecordHeaderBytes + 8 + 3, '\0');
    Platform::Trace::putU32(record, 0, static_cast<uint32_t>(record.size()));
    Platform::Trace::putU16(record, 4, Platform::Trace::kManifestEvent);
    Platform::Trace::putU16(record, 6, 1);
    Platform::Trace::putU32(record, Platform::Trace::kRecordHeaderBytes, 3);
    record.replace(record.size() - 3, 3, "abc");
    struct Case {
        const char* name;
        std::string data;
        size_t records;
        bool error;
    };
    std::string fieldTooLong = record;
    // A field length of 4 runs past the 3 bytes the record holds.
    Platform::Trace::putU32(fieldTooLong, Platform::Trace::kRecordHeaderBytes, 4);
    std::string sizeTooSmall = record;
    // A size of 8 is below the header, so parsing stops at once and the whole record after it is
    // never read.
    Platform::Trace::putU32(sizeTooSmall, 0, 8);
    std::string fieldsShort = record;
    // A field count of 0 leaves the 11 bytes after the header unaccounted for.
    Platform::Trace::putU16(fieldsShort, 6, 0);
    const Case cases[] = {
        {"two whole records", file + record + record, 2, false},
        {"a cut record", file + record + record.substr(0, 40), 1, true},
        {"a field longer than its record", file + record + fieldTooLong, 1, true},
        {"a size below the header", file + sizeTooSmall + record, 0, true},
        {"fields that leave bytes over", file + fieldsShort, 0, true},
        {"not a records file", "TSRLTRC2" + record, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = Platform::Trace::parseRecords(c.data);
        EXPECT_EQ(parsed.records.size(), c.records);
        // The error text is non-empty exactly when parsing stopped early; it is printed when this
        // check fails.
        EXPECT_EQ(!parsed.error.empty(), c.error) << parsed.error;
        if (!parsed.records.empty()) {
            // Records read before the fault are still returned whole, with their field bytes
            // intact.
            EXPECT_EQ(parsed.records[0].fields.at(0).bytes, "abc");
        }
    }
}

} // namespace
