/*
 * Tests the process-wide logger: registering and unregistering its single handler slot, formatting
 * a message once and handing it to the handler with level, file, function and line, falling back
 * to the default handler, routing product lines through a connector, and the default handler's
 * line format and debug-output file. RecordingHandler captures every Handle call under a mutex.
 * The fixture saves whatever handler held the slot, empties the slot for each test and puts the
 * saved one back afterwards, so tests must go through it to leave the slot as they found it.
 * Expected texts and addresses are built independently of the formatter under test.
 */
#include "foundation/CLogger.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

using Halvard::CDefaultLoggingHandler;
using Halvard::CLogger;
using Halvard::ILoggingHandler;

// System texts that the logger puts in front of its own error lines about slot misuse; each
// expected line in the registration cases is one of these followed by a detail.
const std::wstring kParameterText = L"The parameter is incorrect.\r\n";
const std::wstring kStateText =
    L"The group or resource is not in the correct state to perform the requested operation.\r\n";
// File and function names the logger reports for its own messages, so the recorded entries can be
// matched in full.
const wchar_t* const kInternalFile = L"Logging\\internal_logging";
const wchar_t* const kRegister = L"Halvard::CLogger::RegisterHandler";
const wchar_t* const kUnregister = L"Halvard::CLogger::UnregisterHandler";

// One captured Handle call; the defaulted equality lets whole vectors of calls be compared in a
// single EXPECT_EQ.
struct Received {
    DWORD level;
    std::wstring file;
    std::wstring function;
    int line;
    std::wstring text;

    bool operator==(const Received&) const = default;
};

// Prints a Received in failure messages; the wide fields are converted to UTF-8 because the stream
// is narrow.
std::ostream& operator<<(std::ostream& os, const Received& r) {
    return os << "{" << r.level << ", " << Platform::toUtf8(r.file) << ", " << Platform::toUtf8(r.function)
              << ", " << r.line << ", \"" << Platform::toUtf8(r.text) << "\"}";
}

// Handle may run on whatever thread logs, so appends and reads both take the mutex; returning 0
// reports success to the logger.
class RecordingHandler final : public ILoggingHandler {
public:
    DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                 const wchar_t* text) override {
        std::lock_guard lock(m_mutex);
        m_received.push_back({level, file, function, line, text});
        return 0;
    }
    // Returns a copy, so a caller can inspect it after the lock is released while logging goes on.
    std::vector<Received> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Mutable so that the const received() can still lock it.
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
};

// The handler's address as the log lines show it: "0x%08X" reads 32 bits, so
// only the low 8 hex digits of a (64-bit) address appear. Built with the C
// library so the expectation does not come from the formatter under test.
std::wstring hex(const void* handler) {
    // Sixteen wide characters hold "0x", eight digits and the terminator. Example: address
    // 0x00007ffd12345678 is masked to 0x12345678 and printed as "0x12345678".
    wchar_t text[16] = {};
    std::swprintf(text, std::size(text), L"0x%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handler) & 0xFFFFFFFFu));
    return text;
}

// CLogger's slot is process-wide: each test starts with no handler and puts
// back whatever was registered before (the process logger's handler, when a
// capture of another test built one).
class CLoggerTest : public ::testing::Test {
protected:
    // The handler must be saved before the slot is cleared; in the other order it would be lost.
    void SetUp() override {
        m_saved = CLogger::RegisteredHandler();
        clearSlot();
    }
    // The slot is emptied before the saved handler is registered again, since a different handler
    // is refused while the slot is occupied.
    void TearDown() override {
        clearSlot();
        if (m_saved != nullptr) {
            CLogger::RegisterHandler(m_saved);
        }
    }
    static void clearSlot() {
        // Unregistering needs the exact pointer that is registered, so the current one is read
        // first.
        if (ILoggingHandler* current = CLogger::RegisteredHandler()) {
            CLogger::UnregisterHandler(current);
        }
    }

    // Two recorders let each case tell which handler a message reached.
    RecordingHandler m_a;
    RecordingHandler m_b;

private:
    ILoggingHandler* m_saved = nullptr;
};

// Each case sets up the slot, performs one register or unregister, then checks the result code,
// what is left in the slot, and only the lines each recorder received during that case.
TEST_F(CLoggerTest, RegistrationFollowsTheSlotRules) {
    enum class Start { None, Default, A };
    enum class Op { Register, Unregister };
    enum class Who { Null, A, B };
    struct Case {
        const char* name;
        Start start;
        Op op;
        Who given;
        DWORD expected;
        Start after;
        // Lines each recorder must have received, by (line, text) after the system text.
        std::vector<std::pair<int, std::wstring>> toA;
        std::vector<std::pair<int, std::wstring>> toB;
        const wchar_t* function;
    };
    RecordingHandler* const a = &m_a;
    RecordingHandler* const b = &m_b;
    // The same detail text is expected by both recorders: unregistering B while A is registered
    // delivers an entry to each, with different line values.
    const std::wstring mismatch = L": Failed to Unregister Logging handler (requested handler " + hex(b) +
                                  L" != registered handler " + hex(a) + L")";
    // Registering the same handler again or replacing the default one succeeds; null or a
    // different handler is refused and A stays. A failure reaches the registered handler, or the
    // requesting one when the slot is empty.
    const Case cases[] = {
        {"register into an empty slot", Start::None, Op::Register, Who::A, 0, Start::A, {}, {}, kRegister},
        {"register the same handler again", Start::A, Op::Register, Who::A, 0, Start::A, {}, {}, kRegister},
        {"replace the default handler", Start::Default, Op::Register, Who::A, 0, Start::A, {}, {}, kRegister},
        {"register null",
         Start::A,
         Op::Register,
         Who::Null,
         87,
         Start::A,
         {{62, kParameterText + L": Cannot Register (NULL) handler"}},
         {},
         kRegister},
        {"register a second, different handler",
         Start::A,
         Op::Register,
         Who::B,
         5023,
         Start::A,
         {{72,
           kStateText + L": Registered Logging Handler " + hex(a) + L" cannot be replaced with " + hex(b)}},
         {},
         kRegister},
        {"unregister the registered handler",
         Start::A,
         Op::Unregister,
         Who::A,
         0,
         Start::None,
         {},
         {},
         kUnregister},
        {"unregister null",
         Start::A,
         Op::Unregister,
         Who::Null,
         87,
         Start::A,
         {{97, kParameterText + L": Cannot Unregister (NULL) handler"}},
         {},
         kUnregister},
        {"unregister with none registered",
         Start::None,
         Op::Unregister,
         Who::B,
         5023,
         Start::None,
         {},
         {{107,
           kStateText + L": Request to Unregister Logging handler " + hex(b) + L", but none are registered"}},
         kUnregister},
        {"unregister a handler that is not the registered one",
         Start::A,
         Op::Unregister,
         Who::B,
         5023,
         Start::A,
         {{115, kStateText + mismatch}},
         {{120, kStateText + mismatch}},
         kUnregister},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler* handlerA = a;
        RecordingHandler* handlerB = b;
        // The recorders outlive the loop, so counts taken now exclude earlier cases' messages.
        const size_t beforeA = handlerA->received().size();
        const size_t beforeB = handlerB->received().size();

        // Each case starts from an empty slot, whatever the previous case left in it.
        clearSlot();
        if (c.start == Start::Default) {
            ASSERT_EQ(CLogger::RegisterHandler(&CDefaultLoggingHandler::Instance()), 0u);
        } else if (c.start == Start::A) {
            ASSERT_EQ(CLogger::RegisterHandler(handlerA), 0u);
        }
        ILoggingHandler* given = c.given == Who::Null ? nullptr : c.given == Who::A ? handlerA : handlerB;
        const DWORD result =
            c.op == Op::Register ? CLogger::RegisterHandler(given) : CLogger::UnregisterHandler(given);
        EXPECT_EQ(result, c.expected);

        // No case ends with the default handler in the slot, so anything other than A means empty.
        ILoggingHandler* expectedAfter = c.after == Start::A ? handlerA : nullptr;
        EXPECT_EQ(CLogger::RegisteredHandler(), expectedAfter);

        const auto check = [&](const RecordingHandler* handler, size_t before,
                               const std::vector<std::pair<int, std::wstring>>& expected) {
            const std::vector<Received> all = handler->received();
            // Only the entries appended after the count taken at the start of the case.
            const std::vector<Received> got(all.begin() + static_cast<ptrdiff_t>(before), all.end());
            std::vector<Received> want;
            for (const auto& [line, text] : expected) {
                want.push_back({2, kInternalFile, c.function, line, text});
            }
            EXPECT_EQ(got, want);
        };
        check(handlerA, beforeA, c.toA);
        check(handlerB, beforeB, c.toB);
    }
}

// Log takes typed arguments for a printf-style format (%ls from a std::wstring, %lu from a
// uint32_t) and hands the handler the finished text in one call.
TEST_F(CLoggerTest, LogFormatsOnceAndHandsTheLineToTheHandler) {
    ASSERT_EQ(CLogger::RegisterHandler(&m_a), 0u);
    const std::wstring job = L"job-7";
    EXPECT_EQ(
        CLogger::Log(2, L"AsyncJob", L"Halvard::AsyncJob::run", 41, L"%ls failed (%lu)", job, uint32_t{5}),
        0u);
    const std::vector<Received> expected = {
        {2, L"AsyncJob", L"Halvard::AsyncJob::run", 41, L"job-7 failed (5)"}};
    EXPECT_EQ(m_a.received(), expected);
}

// With an empty slot, Log registers the default handler's singleton rather than dropping the line;
// at level 0 that handler writes nothing.
TEST_F(CLoggerTest, LogWithoutHandlerRegistersTheDefaultHandler) {
    EXPECT_EQ(CLogger::Log(0, L"f", L"g", 1, L"quiet"), 0u);
    EXPECT_EQ(CLogger::RegisteredHandler(), &CDefaultLoggingHandler::Instance());
}

// Each line number is taken just before the call it belongs to; LogHere supplies the caller's
// function name (here gtest's generated TestBody), unless a LoggedAs overrides it.
TEST_F(CLoggerTest, LogHereHandsTheCallingFunctionAndLineToTheHandler) {
    ASSERT_EQ(CLogger::RegisterHandler(&m_a), 0u);
    const std::wstring job = L"job-7";
    const int first = __LINE__ + 1;
    EXPECT_EQ(CLogger::LogHere(2, L"AsyncJob", L"%ls failed (%lu)", job, uint32_t{5}), 0u);
    const int second = __LINE__ + 1;
    EXPECT_EQ(CLogger::LogHere(1, L"AsyncJob", Halvard::LoggedAs{L"Halvard::AsyncJob::run"}, L"done"), 0u);
    const std::vector<Received> expected = {
        {2, L"AsyncJob", L"CLoggerTest_LogHereHandsTheCallingFunctionAndLineToTheHandler_Test::TestBody",
         first, L"job-7 failed (5)"},
        {1, L"AsyncJob", L"Halvard::AsyncJob::run", second, L"done"}};
    EXPECT_EQ(m_a.received(), expected);
}

// Takes product lines from the given level up, as the process logger's handler does.
class ProcessHandler final : public ILoggingHandler {
public:
    explicit ProcessHandler(DWORD threshold) : m_threshold(threshold) {}

    DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                 const wchar_t* text) override {
        m_halvard.push_back({level, file, function, line, text});
        return 0;
    }
    // Product lines arrive unformatted, as a format and arguments, and this handler formats them
    // itself.
    bool IsProcessLevelEnabled(DWORD level) override { return level >= m_threshold; }
    DWORD LogProcessLine(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                         const wchar_t* format, const Halvard::FormatArgs& args) override {
        m_process.push_back({level, file, function, line, Halvard::FormatStringV(format, args)});
        return 0;
    }

    std::vector<Received> m_halvard;
    std::vector<Received> m_process;

private:
    DWORD m_threshold;
};

// Product lines keep their level, reach only a handler that takes them, and
// first ask the connector to build the process logger; they never put the
// default handler in the slot.
class CLoggerProcessLineTest : public CLoggerTest {
protected:
    void SetUp() override {
        CLoggerTest::SetUp();
        s_connects = 0;
        s_toRegister = nullptr;
        // The connector is a captureless lambda, so it reaches the test's state only through
        // static members; it registers s_toRegister only into an empty slot.
        m_savedConnector = CLogger::SetProcessConnector([] {
            ++s_connects;
            if (s_toRegister != nullptr && CLogger::RegisteredHandler() == nullptr) {
                CLogger::RegisterHandler(s_toRegister);
            }
        });
    }
    // The connector is restored before the base class restores the handler.
    void TearDown() override {
        CLogger::SetProcessConnector(m_savedConnector);
        CLoggerTest::TearDown();
    }

    static inline int s_connects = 0;
    static inline ILoggingHandler* s_toRegister = nullptr;

private:
    CLogger::ProcessConnector m_savedConnector = nullptr;
};

// Each product-line call runs the connector once, so two calls count 2; since the connector
// registers nothing, the slot stays empty and no default handler is put in.
TEST_F(CLoggerProcessLineTest, WithoutAHandlerNothingIsWrittenAndTheSlotStaysEmpty) {
    CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, L"DllLoader", L"lost");
    CLogger::ProcessWriteHere(Halvard::ProcessLevel::Error, L"DllLoader", L"lost");
    EXPECT_EQ(CLogger::RegisteredHandler(), nullptr);
    EXPECT_EQ(s_connects, 2);
}

// RecordingHandler overrides only Handle, and even a Critical product line is expected not to
// reach it.
TEST_F(CLoggerProcessLineTest, AHandlerWithoutProcessLinesGetsNone) {
    ASSERT_EQ(CLogger::RegisterHandler(&m_a), 0u);
    CLogger::ProcessLogHere(Halvard::ProcessLevel::Critical, L"DllLoader", L"not for Halvard");
    EXPECT_TRUE(m_a.received().empty());
}

// With a threshold of 3, Information is kept at level 3 and Warning is dropped. ProcessWriteHere
// is written at level 1 regardless of the threshold. Critical arrives at level 5 under the
// LoggedAs name.
TEST_F(CLoggerProcessLineTest, TheFirstLineConnectsTheLoggerAndKeepsItsLevel) {
    ProcessHandler handler(/*threshold*/ 3);
    // The connector registers this handler when the first line arrives.
    s_toRegister = &handler;
    const int first = __LINE__ + 1;
    CLogger::ProcessLogHere(Halvard::ProcessLevel::Information, L"SharedLibrary", L"Loaded %ls.", L"A.dll");
    CLogger::ProcessLogHere(Halvard::ProcessLevel::Warning, L"SharedLibrary", L"below the threshold");
    const int second = __LINE__ + 1;
    CLogger::ProcessWriteHere(Halvard::ProcessLevel::Normal, L"PathSearch", L"written whatever the level");
    const int third = __LINE__ + 1;
    CLogger::ProcessLogHere(Halvard::ProcessLevel::Critical, L"DllAPI",
                            Halvard::LoggedAs{L"Brevant::DllAPI::loadLibrary"}, L"%lu", uint32_t{126});
    const std::wstring test =
        L"CLoggerProcessLineTest_TheFirstLineConnectsTheLoggerAndKeepsItsLevel_Test::TestBody";
    const std::vector<Received> expected = {{3, L"SharedLibrary", test, first, L"Loaded A.dll."},
                                            {1, L"PathSearch", test, second, L"written whatever the level"},
                                            {5, L"DllAPI", L"Brevant::DllAPI::loadLibrary", third, L"126"}};
    EXPECT_EQ(handler.m_process, expected);
    EXPECT_TRUE(handler.m_halvard.empty());
}

// Level 1 is INFO, 2 is ERROR, any other nonzero level is UNKNOWN, and 0 gives an empty string.
// The layout is "file(line): [LEVEL]: [function]: text" plus a newline.
TEST(CDefaultLoggingHandlerTest, FormatsOneLinePerLevel) {
    struct Case {
        DWORD level;
        std::wstring expected;
    };
    const Case cases[] = {
        {0, L""},
        {1, L"Monitor(12): [INFO]: [Halvard::RegKeyMonitor::run]: started\n"},
        {2, L"Monitor(12): [ERROR]: [Halvard::RegKeyMonitor::run]: started\n"},
        {3, L"Monitor(12): [UNKNOWN]: [Halvard::RegKeyMonitor::run]: started\n"},
        {77, L"Monitor(12): [UNKNOWN]: [Halvard::RegKeyMonitor::run]: started\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(CDefaultLoggingHandler::FormatLine(c.level, L"Monitor", L"Halvard::RegKeyMonitor::run", 12,
                                                     L"started"),
                  c.expected);
    }
}

// The debug output is sent to a file under the test root through an environment variable. The
// level-0 call writes nothing, so the file holds only the level-2 line, with é converted to UTF-8.
TEST(CDefaultLoggingHandlerTest, WritesToTheDebugOutput) {
    const std::string path = Testing::rootFolder() + "/clogger-debug-output.txt";
    // The last argument, 1, replaces any earlier value of the variable.
    ASSERT_EQ(::setenv("TESSARIL_DEBUG_OUTPUT", path.c_str(), 1), 0);
    CDefaultLoggingHandler::Instance().Handle(0, L"Job", L"Halvard::AsyncJob::run", 3, L"silent");
    CDefaultLoggingHandler::Instance().Handle(2, L"Job", L"Halvard::AsyncJob::run", 3, L"failed \u00E9");
    ::unsetenv("TESSARIL_DEBUG_OUTPUT");

    // Binary mode, so the newline and the UTF-8 bytes are compared exactly as written.
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "Job(3): [ERROR]: [Halvard::AsyncJob::run]: failed \xC3\xA9\n");
}

} // namespace
