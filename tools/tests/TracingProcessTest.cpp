// Trace sessions started and stopped by tessaril-trace, run as a child
// process, and the providers of this process (and of a library it loads)
// that they enable: callbacks, filtering, records in the session's file, and
// the tool's printout of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"
#include "win32/TraceFiles.h"
#include "win32/Tracing.h"

namespace {

using Platform::Trace::parseRecords;
using Platform::Trace::Record;

// The four ids differ only in their last byte. kFirst, kSecond and kProbe are enabled as providers
// by the sessions below. kEventClass is put in classic event headers and comes back as such a
// record's provider.
constexpr GUID kFirst = {0x2b1d6c40, 0x7a55, 0x4c8e, {0x91, 0x0f, 0x52, 0x36, 0xa8, 0x11, 0xd0, 0x01}};
constexpr GUID kSecond = {0x2b1d6c40, 0x7a55, 0x4c8e, {0x91, 0x0f, 0x52, 0x36, 0xa8, 0x11, 0xd0, 0x02}};
constexpr GUID kProbe = {0x2b1d6c40, 0x7a55, 0x4c8e, {0x91, 0x0f, 0x52, 0x36, 0xa8, 0x11, 0xd0, 0x03}};
constexpr GUID kEventClass = {0x2b1d6c40, 0x7a55, 0x4c8e, {0x91, 0x0f, 0x52, 0x36, 0xa8, 0x11, 0xd0, 0x04}};
// The first test's expected printout reads these fields as id 2, version 0, channel 9, level 4,
// opcode 0, task 3, keyword with only the top bit set. The session there enables kFirst at level 4
// with exactly that bit as its any-mask, so this event passes.
constexpr EVENT_DESCRIPTOR kClientList = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};

// The tool takes this text as the first part of a provider argument, optionally followed by
// comma-separated level, any-mask and all-mask, as in guidArg(kFirst) + ",5,0x6,0x8".
std::string guidArg(const GUID& g) {
    return Platform::Trace::guidText(g);
}

// Runs the tool built beside the tests as a child process; callers read its exitCode and captured
// out.
Testing::ProgramRun tool(const std::vector<std::string>& args) {
    return Testing::runProgram(Testing::binFolder() + "/tessaril-trace", args);
}

// Where a session's records file lives under the runtime folder; the root-owner test also expects
// a sibling .session file there.
std::string recordsPath(const std::string& session) {
    return std::string(PlatformRuntimeFolder()) + "/trace/" + session + ".records";
}

// If the file cannot be opened, nothing is copied and the result is an empty string rather than an
// exception.
std::string readTraceFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

// A parse error is a non-fatal failure tagged with the session name; whatever records were parsed
// are still returned, so the caller's size check reports the rest.
std::vector<Record> recordsOf(const std::string& session) {
    const auto parsed = parseRecords(readTraceFile(recordsPath(session)));
    EXPECT_EQ(parsed.error, "") << session;
    return parsed.records;
}

// The same framing TraceProbeWrite uses: UTF-16LE plus a two-byte terminator. For example, L"2"
// becomes 32 00 00 00, which the printout shows as field 0's hex.
std::string utf16z(const std::wstring& text) {
    return Platform::toUtf16Le(text) + std::string(2, '\0');
}

// What a manifest provider's enable callback was told, in order.
struct EnableCall {
    // isEnabled is 1 on enable and 0 on disable; any and all are the keyword masks the session
    // asked for.
    ULONG isEnabled;
    UCHAR level;
    ULONGLONG any;
    ULONGLONG all;
};

// Each enable callback is stored under the mutex before count is bumped. A test that sees
// count.waitFor(n) succeed can therefore read call(n-1) and find it stored.
struct ManifestProbe {
    std::mutex mutex;
    std::vector<EnableCall> calls;
    Testing::Counter count;
    // Filled in by EventRegister through &handle; the callback reads it only when
    // unregisterOnEnable is set.
    REGHANDLE handle = 0;
    bool unregisterOnEnable = false;
    // Stays 0xFFFFFFFF until an enable callback unregisters; it is written on the callback's
    // thread, so tests read it under mutex.
    ULONG unregisterStatus = 0xFFFFFFFF;

    // context is the probe passed to EventRegister. Unregistering happens inside the lock and only
    // on an enable (isEnabled == 1), so the disable of a stop never tries it.
    static void CALLBACK callback(LPCGUID, ULONG isEnabled, UCHAR level, ULONGLONG any, ULONGLONG all,
                                  PEVENT_FILTER_DESCRIPTOR, PVOID context) {
        auto* self = static_cast<ManifestProbe*>(context);
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->calls.push_back({isEnabled, level, any, all});
            if (self->unregisterOnEnable && isEnabled == 1) {
                self->unregisterStatus = EventUnregister(self->handle);
            }
        }
        self->count.add();
    }
    // An index past the calls seen returns isEnabled 99, which no check expects, so a missing call
    // fails an assertion instead of reading past the vector.
    EnableCall call(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return i < calls.size() ? calls[i] : EnableCall{99, 0, 0, 0};
    }
};

// What a classic provider's control callback was told, with what the
// session queries answered inside the callback.
struct ControlCall {
    // session is the handle taken from the callback's buffer; level and flags are what the queries
    // answered for it during the callback.
    WMIDPREQUESTCODE code;
    TRACEHANDLE session;
    UCHAR level;
    ULONG flags;
};

// The classic counterpart of ManifestProbe, with the same store-then-count order.
struct ClassicProbe {
    std::mutex mutex;
    std::vector<ControlCall> calls;
    Testing::Counter count;

    // The level and flags are queried inside the callback, because the second test expects them
    // still answered while a disable is being delivered.
    static ULONG WINAPI callback(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
        auto* self = static_cast<ClassicProbe*>(context);
        const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
        ControlCall call{code, session, GetTraceEnableLevel(session), GetTraceEnableFlags(session)};
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->calls.push_back(call);
        }
        self->count.add();
        return ERROR_SUCCESS;
    }
    // Out of range yields code WMI_GET_ALL_DATA, which no test expects, so a missing callback
    // shows as a mismatch.
    ControlCall call(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return i < calls.size() ? calls[i] : ControlCall{WMI_GET_ALL_DATA, 0, 0, 0};
    }
};

// m_started holds the sessions started and not yet stopped. TearDown stops each one whatever its
// result, so a test that fails midway leaves no session running into the next.
class TracingProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string& name : m_started) {
            tool({"stop", name});
        }
    }
    // Runs "start name provider...". The name is recorded only after the tool exits with 0, so
    // TearDown stops only sessions that did start.
    void start(const std::string& name, const std::vector<std::string>& providers) {
        std::vector<std::string> args{"start", name};
        args.insert(args.end(), providers.begin(), providers.end());
        const auto run = tool(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        m_started.push_back(name);
    }
    // The name is dropped only after a successful stop; if the stop fails, TearDown tries again.
    void stop(const std::string& name) {
        ASSERT_EQ(tool({"stop", name}).exitCode, 0);
        m_started.erase(std::find(m_started.begin(), m_started.end(), name));
    }

    // Session names this test still has to stop.
    std::vector<std::string> m_started;
};

// Covers enabling for a provider registered before the session and one registered during it, typed
// and string events, a provider written from a dlopen'ed library, the printout, and silence after
// stop.
TEST_F(TracingProcessTest, SessionEnablesProvidersRegisteredBeforeAndAfterIt) {
    ManifestProbe before;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &before, &before.handle), ERROR_SUCCESS);
    EXPECT_FALSE(EventEnabled(before.handle, &kClientList));

    // kFirst gets level 4 with the top keyword bit as its any-mask, kSecond gets level 5 alone,
    // and kProbe gets neither.
    start("clients", {guidArg(kFirst) + ",4,0x8000000000000000", guidArg(kSecond) + ",5", guidArg(kProbe)});
    // A provider already registered hears of the start on another thread, so the test waits for
    // the count before reading the call.
    ASSERT_TRUE(before.count.waitFor(1));
    const EnableCall enabled = before.call(0);
    EXPECT_EQ(enabled.isEnabled, 1u);
    EXPECT_EQ(enabled.level, 4);
    EXPECT_EQ(enabled.any, 0x8000000000000000ull);
    EXPECT_EQ(enabled.all, 0u);
    EXPECT_TRUE(EventEnabled(before.handle, &kClientList));

    // A provider that registers while the session listens learns of it
    // before EventRegister returns.
    ManifestProbe after;
    ASSERT_EQ(EventRegister(&kSecond, ManifestProbe::callback, &after, &after.handle), ERROR_SUCCESS);
    // No wait is needed here: the count is already 1 when EventRegister returns.
    EXPECT_EQ(after.count.value(), 1);
    EXPECT_EQ(after.call(0).isEnabled, 1u);
    EXPECT_EQ(after.call(0).level, 5);

    // Only field 1 is typed as text, so the printout shows field 0 as hex bytes and field 1
    // decoded to UTF-8.
    const std::string count = utf16z(L"2");
    const std::string list = utf16z(L"[{\"name\":\"m\u00fcnster\"}]");
    EVENT_DATA_DESCRIPTOR data[2];
    EventDataDescCreate(&data[0], count.data(), static_cast<ULONG>(count.size()));
    EventDataDescCreate(&data[1], list.data(), static_cast<ULONG>(list.size()));
    data[1].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    // Record 1 is this typed event; record 2 is the level-3 string written right after.
    ASSERT_EQ(EventWrite(before.handle, &kClientList, 2, data), ERROR_SUCCESS);
    ASSERT_EQ(EventWriteString(after.handle, 3, 0, L"line one\nline two"), ERROR_SUCCESS);

    // RTLD_LOCAL keeps the library's symbols out of the global scope, so each entry point is
    // fetched with dlsym.
    void* library = ::dlopen((Testing::binFolder() + "/TraceProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto probeRegister = reinterpret_cast<ULONG (*)(const GUID*)>(::dlsym(library, "TraceProbeRegister"));
    auto probeWrite = reinterpret_cast<ULONG (*)(const wchar_t*)>(::dlsym(library, "TraceProbeWrite"));
    auto probeUnregister = reinterpret_cast<ULONG (*)()>(::dlsym(library, "TraceProbeUnregister"));
    ASSERT_TRUE(probeRegister && probeWrite && probeUnregister);
    ASSERT_EQ(probeRegister(&kProbe), ERROR_SUCCESS);
    for (const wchar_t* text : {L"from the library 1", L"from the library 2"}) {
        ASSERT_EQ(probeWrite(text), ERROR_SUCCESS);
    }

    // Four records in write order: kFirst's event, kSecond's string, then the library's two writes
    // as records 3 and 4.
    const std::vector<Record> records = recordsOf("clients");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, Platform::Trace::kManifestEvent);
    EXPECT_EQ(std::memcmp(&records[0].provider, &kFirst, sizeof(GUID)), 0);
    // A record's event holds the raw descriptor bytes, compared whole against kClientList.
    EXPECT_EQ(std::memcmp(records[0].event, &kClientList, sizeof kClientList), 0);
    EXPECT_EQ(records[0].processId, static_cast<uint32_t>(::getpid()));
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].bytes, count);
    EXPECT_EQ(records[0].fields[1].bytes, list);
    EXPECT_EQ(records[1].kind, Platform::Trace::kStringEvent);
    ASSERT_EQ(records[1].fields.size(), 1u);
    EXPECT_EQ(records[1].fields[0].bytes, utf16z(L"line one\nline two"));
    EXPECT_EQ(records[3].fields[0].bytes, utf16z(L"from the library 2"));

    // Each fragment is matched as a substring. The process id varies, so the fragments end at or
    // start after "pid=". "\xc3\xbc" is ü in UTF-8, and "\\n" is the newline as printed, escaped.
    const auto printed = tool({"print", "clients"});
    EXPECT_EQ(printed.exitCode, 0);
    const char* expected[] = {
        "record 1 kind=manifest pid=",
        "provider={2b1d6c40-7a55-4c8e-910f-5236a811d001} id=2 version=0 channel=9 level=4 opcode=0 task=3 "
        "keyword=0x8000000000000000\n  field 0 hex: 32 00 00 00\n"
        "  field 1 text: [{\"name\":\"m\xc3\xbcnster\"}]\n",
        " kind=string pid=",
        "level=3 opcode=0 task=0 keyword=0x0\n  field 0 text: line one\\nline two\n",
        "id=7 version=1 channel=0 level=4 opcode=0 task=0 keyword=0x0\n  field 0 text: from the library 1\n",
        "record 4 kind=manifest",
    };
    for (const char* text : expected) {
        EXPECT_NE(printed.out.find(text), std::string::npos) << text << "\n" << printed.out;
    }

    // Stopping disables both, and nothing more reaches the file.
    stop("clients");
    // The stop disables both providers; each callback's second call must say isEnabled 0.
    ASSERT_TRUE(before.count.waitFor(2));
    ASSERT_TRUE(after.count.waitFor(2));
    EXPECT_EQ(before.call(1).isEnabled, 0u);
    EXPECT_EQ(after.call(1).isEnabled, 0u);
    EXPECT_FALSE(EventEnabled(before.handle, &kClientList));
    // Writes after the stop still return ERROR_SUCCESS, so only an unchanged file size shows that
    // they were dropped.
    const size_t size = readTraceFile(recordsPath("clients")).size();
    EXPECT_EQ(EventWrite(before.handle, &kClientList, 2, data), ERROR_SUCCESS);
    EXPECT_EQ(EventWriteString(after.handle, 3, 0, L"late"), ERROR_SUCCESS);
    EXPECT_EQ(readTraceFile(recordsPath("clients")).size(), size);

    // TraceProbeUnregister uses the g_handle kept inside the library, so it has to run before
    // dlclose unloads it.
    EXPECT_EQ(probeUnregister(), ERROR_SUCCESS);
    ::dlclose(library);
    EXPECT_EQ(EventUnregister(before.handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(after.handle), ERROR_SUCCESS);
}

// A classic provider enabled by two sessions at once gets a separate session handle for each, and
// the level and flags queries answer per handle.
TEST_F(TracingProcessTest, ClassicProviderGetsOneSessionHandleWithLevelAndFlagsPerSession) {
    ClassicProbe probe;
    GUID eventClass = kEventClass;
    TRACE_GUID_REGISTRATION registration{&eventClass, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(ClassicProbe::callback, &probe, &kFirst, 1, &registration, nullptr, nullptr,
                                  &handle),
              ERROR_SUCCESS);

    // Level 4 with 0x3 comes back as the level and flags queried inside the first callback.
    start("classic-a", {guidArg(kFirst) + ",4,0x3"});
    ASSERT_TRUE(probe.count.waitFor(1));
    const ControlCall first = probe.call(0);
    EXPECT_EQ(first.code, WMI_ENABLE_EVENTS);
    ASSERT_NE(first.session, INVALID_TRACE_HANDLE);
    EXPECT_EQ(first.level, 4);
    EXPECT_EQ(first.flags, 3u);
    EXPECT_EQ(GetTraceEnableLevel(first.session), 4);

    // The same provider is enabled again by a second session at level 2 with flags 0x10, under a
    // different handle.
    start("classic-b", {guidArg(kFirst) + ",2,0x10"});
    ASSERT_TRUE(probe.count.waitFor(2));
    const ControlCall second = probe.call(1);
    EXPECT_EQ(second.code, WMI_ENABLE_EVENTS);
    EXPECT_NE(second.session, first.session);
    EXPECT_EQ(second.level, 2);
    EXPECT_EQ(second.flags, 0x10u);

    // The logger's event: an 80-byte header with two MOF fields.
    const std::string context = "\x01\x02\x03\x04";
    const std::string text = "hello";
    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[2];
    } event{};
    // Size covers the header plus both MOF_FIELD entries. WNODE_FLAG_USE_MOF_PTR makes the entries
    // pointers to the field bytes rather than inline data.
    event.header.Size = sizeof event;
    event.header.u4.s2.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    event.header.u3.Guid = kEventClass;
    // Type 1, Level 3 and Version 2 come back as event bytes 0, 1 and 2 of the record.
    event.header.u2.Class.Type = 1;
    event.header.u2.Class.Level = 3;
    event.header.u2.Class.Version = 2;
    event.fields[0] = {reinterpret_cast<ULONG64>(context.data()), static_cast<ULONG>(context.size()), 0};
    event.fields[1] = {reinterpret_cast<ULONG64>(text.data()), static_cast<ULONG>(text.size()), 0};
    // Written through the first session's handle only, so classic-b's file stays empty.
    ASSERT_EQ(TraceEvent(first.session, &event.header), ERROR_SUCCESS);

    std::vector<Record> records = recordsOf("classic-a");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, Platform::Trace::kClassicEvent);
    EXPECT_EQ(std::memcmp(&records[0].provider, &kEventClass, sizeof(GUID)), 0);
    EXPECT_EQ(records[0].event[0], 1);
    EXPECT_EQ(records[0].event[1], 3);
    EXPECT_EQ(records[0].event[2], 2);
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].bytes, context);
    EXPECT_EQ(records[0].fields[1].bytes, text);
    EXPECT_TRUE(recordsOf("classic-b").empty());

    // Stopping the first session disables it under its own handle, and
    // writes to it are lost from then on.
    stop("classic-a");
    ASSERT_TRUE(probe.count.waitFor(3));
    const ControlCall off = probe.call(2);
    EXPECT_EQ(off.code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(off.session, first.session);
    EXPECT_EQ(off.level, 4); // still answered inside the disable callback
    // After the disable, TraceEvent on that handle still returns success, but the record count
    // stays 1.
    EXPECT_EQ(TraceEvent(first.session, &event.header), ERROR_SUCCESS);
    EXPECT_EQ(recordsOf("classic-a").size(), 1u);

    // Callbacks come one after the other, so once the second session's
    // disable arrives the first one's has returned, and its handle is
    // forgotten.
    stop("classic-b");
    ASSERT_TRUE(probe.count.waitFor(4));
    EXPECT_EQ(probe.call(3).session, second.session);
    // Cleared first so that ERROR_INVALID_HANDLE afterwards can only come from the
    // GetTraceEnableLevel call.
    SetLastError(0);
    EXPECT_EQ(GetTraceEnableLevel(first.session), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
}

// An event is taken when its level is at most the session's (level 0 takes all), and its keyword
// is 0 or shares a bit with the any-mask and holds every bit of the all-mask. For example, with
// any 0x6 and all 0x8, keyword 0xA is taken, 0x2 lacks 0x8, and 0x8 has no any-bit.
TEST_F(TracingProcessTest, LevelAndKeywordsSelectTheEventsASessionTakes) {
    struct Event {
        UCHAR level;
        ULONGLONG keyword;
        bool taken;
    };
    struct Case {
        const char* name;
        std::string provider;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"level 3, every keyword",
         guidArg(kFirst) + ",3",
         {{1, 0, true}, {3, 0x4, true}, {4, 0, false}, {5, 0x1, false}}},
        {"level 0 takes every level", guidArg(kFirst) + ",0", {{1, 0, true}, {200, 0x8, true}}},
        {"any-mask",
         guidArg(kFirst) + ",5,0x6",
         {{4, 0x2, true}, {4, 0x9, false}, {4, 0, true}, {4, 0x8000000000000004ull, true}}},
        {"any- and all-mask",
         guidArg(kFirst) + ",5,0x6,0x8",
         {{4, 0xA, true}, {4, 0x2, false}, {4, 0x8, false}, {4, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestProbe probe;
        ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &probe, &probe.handle), ERROR_SUCCESS);
        start("filter", {c.provider});
        ASSERT_TRUE(probe.count.waitFor(1));
        // written serves as both the descriptor id and the only payload, starting at 1, so the ids
        // read back show which events passed.
        ULONGLONG written = 0;
        for (const Event& e : c.events) {
            const EVENT_DESCRIPTOR descriptor = {
                static_cast<USHORT>(++written), 0, 0, e.level, 0, 0, e.keyword};
            // EventEnabled with the descriptor and EventProviderEnabled with its level and keyword
            // must both match the case.
            EXPECT_EQ(EventEnabled(probe.handle, &descriptor) != FALSE, e.taken) << written;
            EXPECT_EQ(EventProviderEnabled(probe.handle, e.level, e.keyword) != FALSE, e.taken) << written;
            EVENT_DATA_DESCRIPTOR data;
            EventDataDescCreate(&data, &written, sizeof written);
            // EventWrite succeeds for filtered-out events too; only the records file shows the
            // filtering.
            EXPECT_EQ(EventWrite(probe.handle, &descriptor, 1, &data), ERROR_SUCCESS);
        }
        std::vector<USHORT> expected;
        for (size_t i = 0; i < c.events.size(); ++i) {
            if (c.events[i].taken) {
                expected.push_back(static_cast<USHORT>(i + 1));
            }
        }
        std::vector<USHORT> got;
        for (const Record& r : recordsOf("filter")) {
            got.push_back(Platform::Trace::getU16(r.event));
        }
        EXPECT_EQ(got, expected);
        // Each case ends with the session stopped, its disable seen and the provider unregistered.
        // The next case then starts from no session, under the same name and GUID.
        stop("filter");
        ASSERT_TRUE(probe.count.waitFor(2));
        EXPECT_EQ(EventUnregister(probe.handle), ERROR_SUCCESS);
    }
}

// Two registrations share kFirst. leaving unregisters itself from its enable callback while
// holding its own mutex, and staying must still be enabled and disabled normally.
TEST_F(TracingProcessTest, CallbackMayUnregisterItsOwnProvider) {
    ManifestProbe leaving;
    leaving.unregisterOnEnable = true;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &leaving, &leaving.handle), ERROR_SUCCESS);
    ManifestProbe staying;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &staying, &staying.handle), ERROR_SUCCESS);

    start("leave", {guidArg(kFirst)});
    ASSERT_TRUE(leaving.count.waitFor(1));
    ASSERT_TRUE(staying.count.waitFor(1));
    {
        std::lock_guard<std::mutex> guard(leaving.mutex);
        EXPECT_EQ(leaving.unregisterStatus, ERROR_SUCCESS);
    }
    // A handle unregistered inside the callback rejects writes with ERROR_INVALID_HANDLE, so only
    // "here" reaches the file.
    EXPECT_EQ(EventWriteString(leaving.handle, 4, 0, L"gone"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(EventWriteString(staying.handle, 4, 0, L"here"), ERROR_SUCCESS);

    // The stop reaches the remaining provider; the one that left hears nothing.
    stop("leave");
    ASSERT_TRUE(staying.count.waitFor(2));
    // The count stays 1: the unregistered provider got no disable for the stop.
    EXPECT_EQ(leaving.count.value(), 1);
    ASSERT_EQ(recordsOf("leave").size(), 1u);
    EXPECT_EQ(EventUnregister(staying.handle), ERROR_SUCCESS);
}

TEST_F(TracingProcessTest, RecordsOfManyThreadsArriveWholeAndInOrder) {
    ManifestProbe probe;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &probe, &probe.handle), ERROR_SUCCESS);
    start("threads", {guidArg(kFirst)});
    ASSERT_TRUE(probe.count.waitFor(1));

    // 4 threads × 200 writes gives 800 records.
    constexpr int kThreads = 4;
    constexpr uint32_t kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&probe, t] {
            // Sizes vary so that a torn record would show as a bad length.
            const std::string filler(static_cast<size_t>(100 + 37 * t), static_cast<char>('a' + t));
            for (uint32_t i = 0; i < kEach; ++i) {
                // The descriptor id is the thread index, which routes each record back to its
                // writer.
                const EVENT_DESCRIPTOR descriptor = {static_cast<USHORT>(t), 0, 0, 4, 0, 0, 0};
                EVENT_DATA_DESCRIPTOR data[2];
                EventDataDescCreate(&data[0], &i, sizeof i);
                EventDataDescCreate(&data[1], filler.data(), static_cast<ULONG>(filler.size()));
                EventWrite(probe.handle, &descriptor, 2, data);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Records of different threads may interleave, but each thread's counters must appear as 0, 1,
    // 2, … with none missing.
    std::vector<uint32_t> next(kThreads, 0);
    const std::vector<Record> records = recordsOf("threads");
    ASSERT_EQ(records.size(), kThreads * kEach);
    for (const Record& r : records) {
        const USHORT t = Platform::Trace::getU16(r.event);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(r.fields.size(), 2u);
        uint32_t sequence = 0;
        // Field 0 is the writer's 4-byte loop counter i.
        std::memcpy(&sequence, r.fields[0].bytes.data(), sizeof sequence);
        EXPECT_EQ(sequence, next[t]++);
        EXPECT_EQ(r.fields[1].bytes,
                  std::string(static_cast<size_t>(100 + 37 * t), static_cast<char>('a' + t)));
    }
    stop("threads");
    ASSERT_TRUE(probe.count.waitFor(2));
    EXPECT_EQ(EventUnregister(probe.handle), ERROR_SUCCESS);
}

// A single field as large as a whole record is refused with ERROR_ARITHMETIC_OVERFLOW and leaves
// no record; a half-size field is the only record afterwards.
TEST_F(TracingProcessTest, EventsLargerThanARecordAreRefused) {
    ManifestProbe probe;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &probe, &probe.handle), ERROR_SUCCESS);
    start("large", {guidArg(kFirst)});
    ASSERT_TRUE(probe.count.waitFor(1));
    const std::string big(Platform::Trace::kMaxRecordBytes, 'x');
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, big.data(), static_cast<ULONG>(big.size()));
    EXPECT_EQ(EventWrite(probe.handle, &kClientList, 1, &data), ERROR_ARITHMETIC_OVERFLOW);
    // A long field that fits is written whole.
    const std::string fits(Platform::Trace::kMaxRecordBytes / 2, 'y');
    EventDataDescCreate(&data, fits.data(), static_cast<ULONG>(fits.size()));
    EXPECT_EQ(EventWrite(probe.handle, &kClientList, 1, &data), ERROR_SUCCESS);
    const std::vector<Record> records = recordsOf("large");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields[0].bytes, fits);
    stop("large");
    ASSERT_TRUE(probe.count.waitFor(2));
    EXPECT_EQ(EventUnregister(probe.handle), ERROR_SUCCESS);
}

// A forked child inherits the registration handles but not the tracing thread. Only registrations
// made in the child follow the sessions there.
TEST_F(TracingProcessTest, ForkedChildTracesOnlyThroughItsOwnRegistrations) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses any new thread after a multi-threaded fork, so the child's "
                    "tracing thread cannot start under it";
#endif
    ManifestProbe probe;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &probe, &probe.handle), ERROR_SUCCESS);
    start("forked", {guidArg(kFirst)});
    ASSERT_TRUE(probe.count.waitFor(1));

    // In the child, each failed check ends with its own exit code (10, 11 or 12), and _exit keeps
    // the test framework's exit handlers from running in it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No tracing thread came along, so the child could not notice a
        // session stop: the inherited registration is void there.
        if (EventProviderEnabled(probe.handle, 4, 0) ||
            EventWriteString(probe.handle, 4, 0, L"lost") != ERROR_INVALID_HANDLE) {
            ::_exit(10);
        }
        // A registration of its own follows the sessions again.
        REGHANDLE own = 0;
        // The child's own handle must differ from the inherited one and be enabled at once by the
        // session already running.
        if (EventRegister(&kFirst, nullptr, nullptr, &own) != ERROR_SUCCESS || own == probe.handle ||
            !EventProviderEnabled(own, 4, 0)) {
            ::_exit(11);
        }
        ::_exit(EventWriteString(own, 4, 0, L"from the child") == ERROR_SUCCESS ? 0 : 12);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(child, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<Record> records = recordsOf("forked");
    ASSERT_EQ(records.size(), 1u);
    // The only record comes from the child's own registration and carries the child's pid.
    EXPECT_EQ(records[0].processId, static_cast<uint32_t>(child));
    EXPECT_EQ(records[0].fields.at(0).bytes, utf16z(L"from the child"));
    // The parent still follows the session.
    EXPECT_TRUE(EventProviderEnabled(probe.handle, 4, 0));
    stop("forked");
    ASSERT_TRUE(probe.count.waitFor(2));
    EXPECT_EQ(EventUnregister(probe.handle), ERROR_SUCCESS);
}

TEST_F(TracingProcessTest, PrintEscapesControlsSeparatorsAndDirectionMarks) {
    ManifestProbe probe;
    ASSERT_EQ(EventRegister(&kFirst, ManifestProbe::callback, &probe, &probe.handle), ERROR_SUCCESS);
    start("escapes", {guidArg(kFirst)});
    ASSERT_TRUE(probe.count.waitFor(1));
    // CSI and NEL in C1, ESC in C0, a line separator, then the embeddings,
    // overrides, isolates and marks that reorder text on a terminal.
    ASSERT_EQ(EventWriteString(probe.handle, 3, 0,
                               L"<\u009b31m><\u0085><\u001b><\u2028><\u202a><\u202e><\u2066><\u2069>"
                               L"<\u200e><\u200f><\u00e9>"),
              ERROR_SUCCESS);
    // The provider is stopped and unregistered first, so the printout covers a finished file.
    stop("escapes");
    EXPECT_EQ(EventUnregister(probe.handle), ERROR_SUCCESS);
    const auto printed = tool({"print", "escapes"});
    EXPECT_EQ(printed.exitCode, 0);
    EXPECT_NE(printed.out.find("  field 0 text: <\\x9b31m><\\x85><\\x1b><\\u2028><\\u202a><\\u202e><\\u2066>"
                               "<\\u2069><\\u200e><\\u200f><\xc3\xa9>\n"),
              std::string::npos)
        << printed.out;
}

// A stopped session whose records remain is listed as stopped, with no handle shown.
TEST_F(TracingProcessTest, ListShowsStoppedSessionsWhoseRecordsRemain) {
    start("kept", {guidArg(kFirst)});
    EXPECT_NE(tool({"list"}).out.find("kept handle="), std::string::npos);
    stop("kept");
    const auto listed = tool({"list"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.out.find("kept (stopped, records kept)\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("kept handle="), std::string::npos) << listed.out;
}

// The session is started as root. Then start, stop and print are each tried as another user, and
// each must exit with 3.
TEST_F(TracingProcessTest, OnlyTheRootOwnerStartsAndStopsSessions) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    start("owned", {guidArg(kFirst)});
    const std::string trace = std::string(PlatformRuntimeFolder()) + "/trace/";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"start", {"start", "intruder", guidArg(kFirst)}},
        {"stop", {"stop", "owned"}},
        {"print", {"print", "owned"}},
    };
    // The tool is run from a copy that the other user can execute.
    const std::string program = Testing::copyForAnyUser({"tessaril-trace"}) + "/tessaril-trace";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first, because after setresuid the process could no longer
            // change its group ids.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(20);
            }
            // The refused run's output goes to /dev/null, so only the exit status is judged.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // argv[0] is the program path, followed by the case's arguments and a null terminator,
            // as execv needs.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : c.args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(21);
        }
        int status = 0;
        ASSERT_TRUE(Testing::waitForExit(child, status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3); // refused
    }
    struct stat st {};
    // lstat checks the entries themselves: no file for the refused session, owned.session readable
    // by all (0644), and owned.records by its owner only (0600).
    EXPECT_NE(::lstat((trace + "intruder.session").c_str(), &st), 0);
    EXPECT_EQ(::lstat((trace + "owned.session").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::lstat((trace + "owned.records").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
