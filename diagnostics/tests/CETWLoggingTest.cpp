// The classic-provider logger over the real registry store. Trace sessions
// are played by a stand-in of the tracing calls: the test needs two sessions
// at once, a session's level on demand and a refused registration, which the
// tracing layer cannot produce on demand; it hands the control callback the
// requests a session would and records each event whole.
#include "diagnostics/CETWLogging.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/LogBuilder.h"
#include "diagnostics/tests/EtwEventContext.h"
#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "foundation/FileHelpers.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using EtwEventContext::Context;
using EtwEventContext::decode;
using ETWLogging::CETWLogging;

struct RecordedEvent {
    EVENT_TRACE_HEADER header;
    std::vector<unsigned char> context;
    std::string text;
};

// Plays the tracing layer: sessions by handle with their level and flags.
class SessionStandIn : public ETWLogging::TraceAPI {
public:
    // When set to anything but ERROR_SUCCESS, RegisterTraceGuidsW counts the attempt and returns
    // this code without keeping the callback, so no later session request can reach the logger.
    ULONG registerResult = ERROR_SUCCESS;

    // Keeps the callback and its context for request, the control GUID, and the event class GUID
    // only when exactly one registration is passed; the handle 0x51 it returns is the one
    // ShutdownUnregistersAndDisables expects to come back through UnregisterTraceGuids.
    ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid, ULONG guidCount,
                              PTRACE_GUID_REGISTRATION registrations, LPCWSTR, LPCWSTR,
                              PTRACEHANDLE registration) override {
        std::lock_guard lock(m_mutex);
        // Counted before the result check, so a refused registration still shows up in
        // registrations_.
        ++registrations_;
        if (registerResult != ERROR_SUCCESS) {
            return registerResult;
        }
        m_callback = callback;
        m_context = context;
        controlGuid_ = *controlGuid;
        if (guidCount == 1) {
            eventGuid_ = *registrations[0].Guid;
        }
        *registration = 0x51;
        return ERROR_SUCCESS;
    }
    ULONG UnregisterTraceGuids(TRACEHANDLE registration) override {
        std::lock_guard lock(m_mutex);
        unregistered_.push_back(registration);
        // With the callback cleared, any later enable, disable or request returns
        // ERROR_INVALID_FUNCTION instead of calling into a logger that has let go.
        m_callback = nullptr;
        return ERROR_SUCCESS;
    }
    // The copy reads two MOF_FIELD entries placed right after the header, field 0 as the context
    // and field 1 as the text, and is taken before the lock; events sent to a handle never enabled
    // are dropped, so a write with a zero or unknown session leaves no record.
    ULONG TraceEvent(TRACEHANDLE session, PEVENT_TRACE_HEADER header) override {
        RecordedEvent event;
        event.header = *header;
        const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
        const auto* context = reinterpret_cast<const unsigned char*>(fields[0].DataPtr);
        event.context.assign(context, context + fields[0].Length);
        event.text.assign(reinterpret_cast<const char*>(fields[1].DataPtr), fields[1].Length);
        std::lock_guard lock(m_mutex);
        if (m_sessions.count(session) != 0) {
            m_events.push_back(std::move(event));
        }
        return ERROR_SUCCESS;
    }
    // The logger passes back the WNODE_HEADER it was handed in its callback; the session is read
    // from HistoricalContext, where request put it, and an unknown one fails with
    // ERROR_INVALID_HANDLE as the last error.
    TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) override {
        const auto* node = static_cast<const WNODE_HEADER*>(buffer);
        std::lock_guard lock(m_mutex);
        if (node == nullptr || m_sessions.count(node->u1.HistoricalContext) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_TRACE_HANDLE;
        }
        return node->u1.HistoricalContext;
    }
    ULONG GetTraceEnableFlags(TRACEHANDLE session) override {
        std::lock_guard lock(m_mutex);
        // An unknown session reports no flags rather than an error.
        return m_sessions.count(session) ? m_sessions[session].second : 0;
    }
    UCHAR GetTraceEnableLevel(TRACEHANDLE session) override {
        std::lock_guard lock(m_mutex);
        if (m_sessions.count(session) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        return m_sessions[session].first;
    }

    // A session enables or disables the provider: the request goes to the
    // registered control callback as the layer sends it.
    ULONG enable(TRACEHANDLE session, UCHAR level, ULONG flags = 0) {
        {
            std::lock_guard lock(m_mutex);
            // Stored before the callback runs, since the logger reads the level and flags from
            // inside the callback through GetTraceEnableLevel and GetTraceEnableFlags; the lock is
            // released first because those calls take the same non-recursive mutex.
            m_sessions[session] = {level, flags};
        }
        return request(WMI_ENABLE_EVENTS, session);
    }
    // The session's entry stays in m_sessions, so its level stays readable and events sent to it
    // are still recorded.
    ULONG disable(TRACEHANDLE session) { return request(WMI_DISABLE_EVENTS, session); }
    // The callback and context are copied under the lock and called outside it, for the same
    // re-entry reason as in enable; the return is whatever the callback returns, such as 87 for
    // WMI_CAPTURE_STATE in the session test.
    ULONG request(WMIDPREQUESTCODE code, TRACEHANDLE session) {
        WNODE_HEADER node{};
        node.BufferSize = sizeof node;
        node.u1.HistoricalContext = session;
        WMIDPREQUEST callback = nullptr;
        PVOID context = nullptr;
        {
            std::lock_guard lock(m_mutex);
            callback = m_callback;
            context = m_context;
        }
        ULONG size = sizeof node;
        return callback == nullptr ? ERROR_INVALID_FUNCTION : callback(code, context, &size, &node);
    }
    // Returns a copy so a test can inspect events while writer threads keep appending.
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    int registrations_ = 0;
    GUID controlGuid_{};
    GUID eventGuid_{};
    std::vector<TRACEHANDLE> unregistered_;

private:
    std::mutex m_mutex;
    WMIDPREQUEST m_callback = nullptr;
    PVOID m_context = nullptr;
    // Session handle to its enable level (first) and enable flags (second).
    std::map<TRACEHANDLE, std::pair<UCHAR, ULONG>> m_sessions;
    std::vector<RecordedEvent> m_events;
};

bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class CETWLoggingTest : public ::testing::Test {
protected:
    // Both ends clear the keys so registry values written by one test never change the behaviour
    // of the next.
    void SetUp() override { clearKeys(); }
    void TearDown() override { clearKeys(); }

    // Removes the two HKLM trees the tests write: the application keys under Ostrel.logging and
    // the provider switches and mechanism value under Ostrel\Logging.
    static void clearKeys() {
        Halvard::CRegKey software;
        if (software.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE") == ERROR_SUCCESS) {
            software.RecurseDeleteKey(L"Ostrel.logging");
            software.RecurseDeleteKey(L"Ostrel\\Logging");
        }
    }
    static void setDword(const std::wstring& path, const wchar_t* name, DWORD value) {
        Halvard::CRegKey key;
        // An ASSERT in a void helper ends only the helper, so a failed write here lets the calling
        // test continue.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), 0u);
        ASSERT_EQ(key.SetDWORDValue(name, value), 0u);
    }
    static void setString(const std::wstring& path, const wchar_t* name, const wchar_t* value) {
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path.c_str()), 0u);
        ASSERT_EQ(key.SetStringValue(name, value), 0u);
    }

    // A logger of the default application, registered, enabled by session 7.
    std::unique_ptr<CETWLogging> enabledLogger(UCHAR level = 3) {
        auto logger = std::make_unique<CETWLogging>(trace);
        // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function and this
        // one returns the logger.
        EXPECT_EQ(logger->InitializeEx(nullptr, L"TestGroup", nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(logger->EnsureRegistered(), 0u);
        EXPECT_EQ(trace->enable(7, level), 0u);
        return logger;
    }

    // A fresh instance per test, shared with every logger the fixture builds.
    std::shared_ptr<SessionStandIn> trace = std::make_shared<SessionStandIn>();
};

TEST_F(CETWLoggingTest, EventCarriesHeaderContextAndUtf8Text) {
    auto logger = enabledLogger();
    // Taken on the line just before the call so it can be compared with the line the context
    // carries.
    const int line = __LINE__;
    ASSERT_EQ(logger->LogVaEx(4, L"Src\\Widget.cpp", L"Brevant::Widget::run", line, L"caf\u00e9 %d",
                              Halvard::MakeFormatArgs(42)),
              0u);

    const std::vector<RecordedEvent> events = trace->events();
    ASSERT_EQ(events.size(), 1u);
    const RecordedEvent& event = events[0];
    // The fixed header, byte for byte where the layout is ours to keep.
    const auto* raw = reinterpret_cast<const unsigned char*>(&event.header);
    // The size is read as two little-endian bytes; 80 covers the header and the two MOF fields
    // that follow it.
    EXPECT_EQ(raw[0] | raw[1] << 8, 80);            // size
    EXPECT_EQ(event.header.u4.s2.Flags, 0x120000u); // traced GUID, MOF pointers
    EXPECT_EQ(event.header.u2.Class.Type, 1);
    EXPECT_EQ(event.header.u2.Class.Version, 2);
    EXPECT_EQ(event.header.u2.Class.Level, 4);
    EXPECT_TRUE(sameGuid(event.header.u3.Guid, ETWLogging::internal::kEventClassGuid));
    EXPECT_TRUE(sameGuid(trace->eventGuid_, ETWLogging::internal::kEventClassGuid));
    EXPECT_TRUE(sameGuid(trace->controlGuid_, ETWLogging::internal::kDefaultProviderGuid));

    bool whole = false;
    // decode sets whole only when the context bytes parse to their end.
    const Context c = decode(event.context, &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(c.processId, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(c.threadId, GetCurrentThreadId());
    std::wstring folder, program;
    ASSERT_TRUE(Halvard::SplitModulePath(nullptr, folder, true, program));
    EXPECT_EQ(c.imageName, program);
    EXPECT_EQ(c.file, L"Src\\Widget.cpp");
    EXPECT_EQ(c.function, L"Brevant::Widget::run");
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(c.moduleFolder, folder); // the logging code lives in this program
    const std::string version = TESSARIL_TEST_FILE_VERSION;
    EXPECT_EQ(c.fileVersion, std::wstring(version.begin(), version.end()));
    EXPECT_EQ(c.applicationName, L"TestGroup");
    // The wide é becomes its two UTF-8 bytes, so "café 42" is 8 bytes, and textBytes counts those
    // bytes rather than characters.
    EXPECT_EQ(event.text, "caf\xc3\xa9 42");
    EXPECT_EQ(c.textBytes, event.text.size());
}

TEST_F(CETWLoggingTest, ContextFieldsArePinnedAsLittleEndianCountedUtf16) {
    auto logger = enabledLogger();
    logger->LogVaEx(3, L"F", L"fn", -2, L"x", Halvard::FormatArgs());
    const std::vector<RecordedEvent> events = trace->events();
    ASSERT_EQ(events.size(), 1u);
    const std::vector<unsigned char>& bytes = events[0].context;
    std::wstring folder, program;
    ASSERT_TRUE(Halvard::SplitModulePath(nullptr, folder, false, program));
    // Skip pid, tid and the image name; then "F", "fn" and line -2.
    const size_t at = 8 + 2 + 2 * program.size();
    ASSERT_GE(bytes.size(), at + 14);
    // Each string is a 16-bit little-endian count followed by UTF-16LE units, and line -2 is FE FF
    // FF FF in two's complement, lowest byte first.
    const std::vector<unsigned char> expected = {1, 0, 'F', 0, 2, 0, 'f', 0, 'n', 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + at, bytes.begin() + at + 14), expected);
    // The text length closes the field: 8 bytes, 1.
    const std::vector<unsigned char> tail = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 8, bytes.end()), tail);
}

TEST_F(CETWLoggingTest, ThresholdAndClassLevelFollowTheLevelRules) {
    struct Case {
        DWORD level;
        bool written;
        UCHAR classLevel;
    };
    // Threshold 5: Information always passes; 6 goes out as Information.
    const Case cases[] = {{1, false, 0}, {2, false, 0}, {3, true, 3}, {4, false, 0},
                          {5, true, 5},  {6, true, 3},  {9, true, 3}};
    // Session 7 enables at level 5, the threshold the table is written against.
    auto logger = enabledLogger(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // Measuring before each call lets each case check that it added exactly zero or one event.
        const size_t before = trace->events().size();
        logger->LogVaEx(c.level, L"f", L"g", 1, L"t", Halvard::FormatArgs());
        const std::vector<RecordedEvent> events = trace->events();
        ASSERT_EQ(events.size(), before + (c.written ? 1 : 0));
        if (c.written) {
            EXPECT_EQ(events.back().header.u2.Class.Level, c.classLevel);
        }
    }
}

TEST_F(CETWLoggingTest, TextsAreCutAtTheBufferWithTheirTerminator) {
    struct Case {
        const char* name;
        size_t length;
        size_t expectedBytes;
    };
    // The text buffer holds 2080 bytes: 2079 characters pass unchanged, while 2080 or more are cut
    // to 2080 bytes whose last byte is the terminator, so even the exact case loses its final
    // character.
    const Case cases[] = {{"empty", 0, 0}, {"fits", 2079, 2079}, {"cut", 3000, 2080}, {"exact", 2080, 2080}};
    auto logger = enabledLogger();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring text(c.length, L'a');
        logger->LogVaEx(3, L"f", L"g", 1, L"%s", Halvard::MakeFormatArgs(text.c_str()));
        // Even the empty text produces an event, so back() always has one to read.
        const RecordedEvent event = trace->events().back();
        ASSERT_EQ(event.text.size(), c.expectedBytes);
        EXPECT_EQ(decode(event.context).textBytes, c.expectedBytes);
        if (c.length >= 2080) {
            EXPECT_EQ(event.text.back(), '\0');
            // The terminator is the first NUL in the text and sits at its last index.
            EXPECT_EQ(event.text.find('\0'), 2079u);
        }
    }
}

TEST_F(CETWLoggingTest, WithoutASessionNothingIsWritten) {
    auto logger = std::make_unique<CETWLogging>(trace);
    ASSERT_EQ(logger->InitializeEx(nullptr, L"G", nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(logger->EnsureRegistered(), 0u);
    // Registered and enabled, but no session holds the provider.
    EXPECT_EQ(logger->LogVaEx(5, L"f", L"g", 1, L"%s", Halvard::MakeFormatArgs(L"lost")), 0u);
    EXPECT_TRUE(trace->events().empty());
    // A null format is refused with 87 (ERROR_INVALID_PARAMETER) even with no session.
    EXPECT_EQ(logger->LogVaEx(5, L"f", L"g", 1, nullptr, Halvard::FormatArgs()), 87u);
}

TEST_F(CETWLoggingTest, SecondSessionIsIgnoredWhileTheFirstHoldsTheProvider) {
    auto logger = enabledLogger(3);
    // Session 8 asks for level 1 while session 7 holds the provider at level 3.
    EXPECT_EQ(trace->enable(8, 1), 0u);
    EXPECT_EQ(logger->GetSeverity(), 3u); // session 8's level did not apply
    EXPECT_TRUE(logger->IsSameSession(7));
    logger->LogVaEx(3, L"f", L"g", 1, L"to seven", Halvard::FormatArgs());
    ASSERT_EQ(trace->events().size(), 1u);

    // Session 8 stops: session 7 still holds the provider and gets the lines.
    EXPECT_EQ(trace->disable(8), 0u);
    EXPECT_TRUE(logger->IsEnabled());
    EXPECT_TRUE(logger->IsSameSession(7));
    logger->LogVaEx(3, L"f", L"g", 1, L"still to seven", Halvard::FormatArgs());
    ASSERT_EQ(trace->events().size(), 2u);
    EXPECT_EQ(trace->events()[1].text, "still to seven");
    // Session 8 enables again while 7 still holds, so it is ignored once more.
    EXPECT_EQ(trace->enable(8, 1), 0u);

    // Session 7 lets go: disabled, and session 8 may take over.
    EXPECT_EQ(trace->disable(7), 0u);
    EXPECT_FALSE(logger->IsEnabled());
    // Once the holder stops, the logger keeps no session, so session 8's next enable is accepted.
    EXPECT_TRUE(logger->IsSameSession(0));
    EXPECT_EQ(trace->enable(8, 2), 0u);
    EXPECT_TRUE(logger->IsEnabled());
    EXPECT_EQ(logger->GetSeverity(), 2u);
    // Requests other than enable and disable are refused with 87.
    EXPECT_EQ(trace->request(WMI_CAPTURE_STATE, 8), 87u);

    // A session at level 0 after the stop of another takes every level.
    EXPECT_EQ(trace->disable(8), 0u);
    EXPECT_FALSE(logger->IsEnabled());
    EXPECT_EQ(trace->enable(9, 0), 0u);
    EXPECT_TRUE(logger->IsEnabled());
    // Level 0 is raised to 1, the same lower bound SeverityIsKeptBetweenOneAndSix checks.
    EXPECT_EQ(logger->GetSeverity(), 1u);
}

TEST_F(CETWLoggingTest, RegistryHasTheLastWordOverASession) {
    struct Case {
        const char* name;
        const wchar_t* key; // below the provider key; "" for the key itself
        DWORD enable;
        bool sessionEnables;
        bool expectedEnabled;
    };
    // An Enable value at the provider key, the application key or the key below it overrides what
    // the session asks, in both directions: 0 keeps a session-enabled logger off and 1 keeps a
    // disabled one on.
    const Case cases[] = {
        {"off for the provider", L"", 0, true, false},
        {"on for the provider", L"", 1, false, true},
        {"off for the application", L"\\TestGroup", 0, true, false},
        {"off for the log path", L"\\TestGroup\\tessaril_diagnostics_tests", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        setDword(std::wstring(L"SOFTWARE\\Ostrel\\Logging\\Provider") + c.key, L"Enable", c.enable);
        // Each case builds its own SessionStandIn and logger, so no registration or session
        // carries over.
        auto local = std::make_shared<SessionStandIn>();
        CETWLogging logger(local);
        ASSERT_EQ(logger.InitializeEx(nullptr, L"TestGroup", nullptr, nullptr, nullptr), 0u);
        ASSERT_EQ(logger.EnsureRegistered(), 0u);
        ASSERT_EQ(local->enable(7, 4), 0u);
        if (!c.sessionEnables) {
            ASSERT_EQ(local->disable(7), 0u);
        }
        EXPECT_EQ(logger.IsEnabled(), c.expectedEnabled);
    }
    clearKeys();
    // Severity 9 in the application key against a session asking for level 2.
    setDword(L"SOFTWARE\\Ostrel\\Logging\\Provider\\TestGroup", L"Severity", 9);
    auto local = std::make_shared<SessionStandIn>();
    CETWLogging logger(local);
    ASSERT_EQ(logger.InitializeEx(nullptr, L"TestGroup", nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(logger.EnsureRegistered(), 0u);
    ASSERT_EQ(local->enable(7, 2), 0u);
    EXPECT_EQ(logger.GetSeverity(), 6u); // the registry's 9, kept to 6
}

TEST_F(CETWLoggingTest, ApplicationPropertiesComeFromTheApplicationKey) {
    // The application key with its Controller, Session and Provider subkeys; InitializeEx reads
    // the application's properties from these.
    const std::wstring app = L"SOFTWARE\\Ostrel.logging\\Widgets";
    struct Case {
        const char* name;
        const wchar_t* application;
        bool writeKey;
        const wchar_t* missingValue; // left out of a written key
        DWORD expected;
    };
    const Case cases[] = {
        {"complete key", L"Widgets", true, nullptr, 0},
        {"no provider GUID", L"Widgets", true, L"Provider Guid", 87},
        {"no controller path", L"Widgets", true, L"Controller Path", 87},
        {"other application without key", L"Gadgets", false, nullptr, 87},
        {"default application in any case", L"mARRICK", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        if (c.writeKey) {
            // The left-out value is replaced by an unrelated one, so its subkey still exists and
            // only the named value is absent.
            auto put = [&](const wchar_t* sub, const wchar_t* name, const wchar_t* value) {
                if (c.missingValue == nullptr || std::wcscmp(c.missingValue, name) != 0) {
                    setString(app + sub, name, value);
                } else {
                    setString(app + sub, L"Other", L"x");
                }
            };
            put(L"\\Controller", L"Controller Path", L"/opt/ctl/Quillet.dll");
            put(L"\\Controller", L"Owner Mutex Name", L"Global\\W");
            put(L"\\Session", L"Session ID Guid", L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
            put(L"\\Session", L"Session Name", L"Widgets session");
            put(L"\\Provider", L"Provider Guid", L"{11223344-5566-7788-99AA-BBCCDDEEFF00}");
        }
        auto local = std::make_shared<SessionStandIn>();
        CETWLogging logger(local);
        ASSERT_EQ(logger.InitializeEx(c.application, L"G", nullptr, nullptr, nullptr), c.expected);
        if (c.expected == 0 && c.writeKey) {
            ASSERT_EQ(logger.EnsureRegistered(), 0u);
            // The same GUID as the Provider Guid string written below, now expected as the control
            // GUID at registration.
            const GUID expected = {
                0x11223344u, 0x5566u, 0x7788u, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
            EXPECT_TRUE(sameGuid(local->controlGuid_, expected));
        }
    }
}

TEST_F(CETWLoggingTest, OnlyTheFirstWriteLearnsOfAFailedRegistration) {
    trace->registerResult = ERROR_ACCESS_DENIED;
    CETWLogging logger(trace);
    ASSERT_EQ(logger.InitializeEx(nullptr, L"G", nullptr, nullptr, nullptr), 0u);
    // The refusal code, 5 (ERROR_ACCESS_DENIED), is reported once; the second call returns 0
    // without trying again, as registrations_ stays at 1.
    EXPECT_EQ(logger.EnsureRegistered(), 5u);
    EXPECT_EQ(logger.EnsureRegistered(), 0u);
    EXPECT_EQ(trace->registrations_, 1);
    // A second InitializeEx on the same logger is refused with 20001.
    EXPECT_EQ(logger.InitializeEx(nullptr, L"G", nullptr, nullptr, nullptr), 20001u);
}

TEST_F(CETWLoggingTest, SeverityIsKeptBetweenOneAndSix) {
    struct Case {
        DWORD given;
        DWORD kept;
    };
    // Values below 1 are raised to 1 and values above 6 lowered to 6.
    const Case cases[] = {{0, 1}, {1, 1}, {6, 6}, {7, 6}, {100, 6}};
    CETWLogging logger(trace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        logger.SetSeverity(c.given);
        EXPECT_EQ(logger.GetSeverity(), c.kept);
    }
}

TEST_F(CETWLoggingTest, ShutdownUnregistersAndDisables) {
    auto logger = enabledLogger();
    EXPECT_EQ(logger->Uninitialize(), 0u);
    EXPECT_FALSE(logger->IsEnabled());
    ASSERT_EQ(trace->unregistered_.size(), 1u);
    EXPECT_EQ(trace->unregistered_[0], 0x51u);
    logger.reset();
    // The destructor does not unregister a second time after Uninitialize.
    EXPECT_EQ(trace->unregistered_.size(), 1u); // nothing left to unregister
}

TEST_F(CETWLoggingTest, WritersAndSessionChangesRunTogether) {
    auto logger = enabledLogger();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                logger->LogVaEx(3, L"f", L"g", 1, L"line", Halvard::FormatArgs());
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        trace->disable(7);
        // The level cycles through 1 to 6, so the writers' level-3 lines go out in some rounds and
        // are dropped in others while the holder keeps changing.
        trace->enable(7, static_cast<UCHAR>(1 + i % 6));
    }
    EXPECT_TRUE(Testing::waitUntil([&] { return trace->events().size() > 10; }));
    stop.store(true);
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Every recorded text must be the complete "line"; an event torn by a session change would
    // show up here.
    for (const RecordedEvent& event : trace->events()) {
        ASSERT_EQ(event.text, "line");
    }
}

// The front end makes this logger unless the machine's logging key asks for
// the file logger.
TEST_F(CETWLoggingTest, FrontEndBuildsTheTraceLoggerByDefault) {
    struct Case {
        const char* name;
        bool setValue;
        DWORD mechanism;
        bool expectTrace;
    };
    // Only mechanism 1 selects the other logger; no value, 0 and 2 all give the trace logger.
    const Case cases[] = {{"no key", false, 0, true},
                          {"value 0", true, 0, true},
                          {"value 2", true, 2, true},
                          {"value 1", true, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeys();
        if (c.setValue) {
            // The front end reads this value scrambled only.
            Halvard::CObfuscatedRegKey key;
            ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging"), 0u);
            ASSERT_EQ(key.SetDWORDValue(L"Logging Mechanism", c.mechanism), 0u);
        }
        ETWLogging::CDefaultLogBuilder builder;
        std::unique_ptr<ETWLogging::CLoggingIf> logger;
        ASSERT_TRUE(builder.BuildEx(nullptr, L"G", nullptr, nullptr, 0, logger, nullptr));
        EXPECT_EQ(dynamic_cast<CETWLogging*>(logger.get()) != nullptr, c.expectTrace);
    }
}

} // namespace
