/*
 * Tests the process-wide log holder and everything that feeds it: the front end's Log, LogHere,
 * WriteHere and WriteText, the bridge for Halvard lines, the default builder's choice of logger,
 * the test log capture and a plug-in's separate copy of the front end. The fixture installs a
 * scripted builder with SetProcessLogBuilder and then calls RebuildForTesting, so the holder is
 * built afresh from that builder on first use. TearDown puts the default builder back the same
 * way. Recording loggers append each call they receive to a Journal shared with the test, which
 * reads it afterwards to see what arrived, at which level and through which entry.
 */
#include "diagnostics/LogManager.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/HalvardLogHandler.h"
#include "diagnostics/Logging.h"
#include "diagnostics/tests/LoggerFakes.h"
#include "foundation/CLogger.h"
#include "foundation/LogArguments.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

using namespace LoggerFakes;
using ETWLogging::CLogManager;

// Gives the full path of a module's file; a null module names the running program, which lets
// tests compare a builder's module with the program itself.
std::wstring moduleFileName(HMODULE module) {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(module, path, 4096);
    // length counts the characters written, so the string is the path without its terminating
    // zero.
    return std::wstring(path, length);
}

// Each test installs its own builder and rebuilds the holder; the default
// builder (which builds nothing yet) comes back afterwards.
class LogManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The builder is cleared before the rebuild, so no test's script can leak into the next
        // test's holder.
        ETWLogging::SetProcessLogBuilder(nullptr);
        ETWLogging::RebuildForTesting();
    }

    static void install(std::shared_ptr<ETWLogging::CLogBuilderIf> builder) {
        ETWLogging::SetProcessLogBuilder(std::move(builder));
        // After this rebuild no holder exists yet (ProcessLinesBuildTheLoggerAndKeepTheirLevels
        // checks that Existing() is null here); the first logging call builds one from the new
        // builder.
        ETWLogging::RebuildForTesting();
    }

    // Installs a builder that makes one recording logger into `journal`.
    template <typename Logger = RecordingLogger>
    std::shared_ptr<ScriptedBuilder> installRecorder(DWORD threshold = 1, DWORD ensureResult = 0) {
        // The script builds a fresh recorder on each build call it answers. As the tests below
        // show, the recorder counts a level as enabled when it is at or above threshold: with 5,
        // Warning (2) is off and Critical (5) is on. A nonzero ensureResult is what a write
        // returns instead of recording, as with 1168 in FailedRegistrationIsReturnedByTheWrite.
        auto builder = std::make_shared<ScriptedBuilder>(
            [journal = m_journal, threshold, ensureResult](const BuildCall&,
                                                           std::unique_ptr<ETWLogging::CLoggingIf>& logger) {
                logger = std::make_unique<Logger>(journal, threshold, ensureResult);
                return true;
            });
        install(builder);
        return builder;
    }

    // Shared by the fixture and every logger its builder makes, so what arrived stays readable
    // whichever logger the holder owns.
    std::shared_ptr<Journal> m_journal = std::make_shared<Journal>();
};

TEST_F(LogManagerTest, WithoutALoggerNothingIsWrittenAndCallsAnswer1627) {
    // A builder that builds nothing: the process has no logger.
    install(std::make_shared<ScriptedBuilder>(
        [](const BuildCall&, std::unique_ptr<ETWLogging::CLoggingIf>&) { return false; }));
    CLogManager* holder = CLogManager::GetInstance();
    ASSERT_NE(holder, nullptr);
    EXPECT_FALSE(holder->HasLogger());
    EXPECT_EQ(ETWLogging::GetLogManager(), holder);
    // With no logger, each write answers 1627, whether through Log or straight through the
    // holder's WriteText.
    EXPECT_EQ(ETWLogging::Log(ETWLogging::Error, L"LogManagerTest", L"Test::run", __LINE__, L"%d", 1), 1627u);
    EXPECT_EQ(holder->WriteText(L"f", L"g", 1, 4, L"text"), 1627u);
    // Even the highest level counts as disabled when there is nothing to write to.
    EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::Critical));
}

TEST_F(LogManagerTest, LongTextsAreClippedForALoggerWithoutTheExtendedInterface) {
    installRecorder();
    struct Case {
        size_t length;
        size_t arrives;
    };
    // Texts of up to 4160 characters arrive whole; anything longer is cut to 2080. So 4161 and
    // 9000 both arrive as 2080 characters, while 2081 passes unchanged.
    const Case cases[] = {{2080, 2080}, {2081, 2081}, {4160, 4160}, {4161, 2080}, {9000, 2080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Made long by its format: a single string argument is cut far shorter.
        const std::wstring format(c.length, L'x');
        ASSERT_EQ(ETWLogging::Log(ETWLogging::Warning, L"F", L"G", 1, format.c_str()), 0u);
        const std::vector<Received> got = m_journal->all();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().text.size(), c.arrives);
        // The text came in through the plain LogText entry rather than an extended one.
        EXPECT_EQ(got.back().slot, L"LogText");
    }
}

TEST_F(LogManagerTest, LogPassesEveryFieldAndMakesNoLevelTest) {
    // Threshold 5 leaves Warning disabled, yet the Warning line below is still written: Log hands
    // it on without a level test when the logger lacks the extended interface.
    installRecorder(/*threshold*/ 5);
    const std::wstring name = L"Pellrow.dll";
    // %ls is filled from a std::wstring and %lu from a uint32_t, giving "Pellrow.dll loaded (7)".
    EXPECT_EQ(ETWLogging::Log(ETWLogging::Warning, L"IPCServer", L"Brevant::IPCServer::start", 321,
                              L"%ls loaded (%lu)", name, uint32_t{7}),
              0u);
    ASSERT_EQ(m_journal->all().size(), 1u);
    const Received r = m_journal->all()[0];
    EXPECT_EQ(r.level, 2u);
    EXPECT_EQ(r.file, L"IPCServer");
    EXPECT_EQ(r.function, L"Brevant::IPCServer::start");
    EXPECT_EQ(r.line, 321);
    EXPECT_EQ(r.text, L"Pellrow.dll loaded (7)");
    // IsLogLevelEnabled still answers from the logger's threshold, so the same Warning reads as
    // disabled.
    EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::Warning));
    EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(ETWLogging::Critical));
}

TEST_F(LogManagerTest, ExtendedLoggerGetsTheArgumentListOnlyForEnabledLevels) {
    // With the extended interface, Log does test the level: under threshold 3, the level 2 line is
    // dropped and the level 4 one goes through.
    installRecorder<RecordingLoggerEx>(/*threshold*/ 3);
    const std::wstring longFormat(5000, L'y');
    EXPECT_EQ(ETWLogging::Log(2, L"F", L"G", 1, L"dropped"), 0u);
    // A 5000-character format would be clipped to 2080 for a plain logger; the extended one
    // receives it whole through LogVaEx.
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 2, longFormat.c_str()), 0u);
    EXPECT_EQ(CLogManager::GetInstance()->WriteText(L"F", L"G", 3, 1, L"finished text"), 0u);
    const std::vector<Received> got = m_journal->all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].slot, L"LogVaEx");
    EXPECT_EQ(got[0].text.size(), 5000u) << "the extended logger limits texts itself";
    EXPECT_EQ(got[1].slot, L"LogTextEx");
    EXPECT_EQ(got[1].level, 1u) << "WriteText makes no level test";
}

TEST_F(LogManagerTest, ExtendedLoggerGetsStringArgumentsEscapedAndCut) {
    installRecorder<RecordingLoggerEx>(/*threshold*/ 3);
    // The argument is 2003 characters long: a, a newline, b and 2000 c's.
    const std::wstring name = L"a\nb" + std::wstring(2000, L'c');
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 2, L"Module %ls stopped (%lu).", name, 5u), 0u);
    const std::vector<Received> got = m_journal->all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slot, L"LogVaEx");
    // The newline becomes a backslash and an n, so the kept prefix is four characters and
    // kMaxLoggedChars - 4 c's fill the rest of the bound. The marker then reports the argument's
    // original length of 2003 characters.
    EXPECT_EQ(got[0].text, L"Module a\\nb" + std::wstring(Halvard::LogArguments::kMaxLoggedChars - 4, L'c') +
                               L"...(2003 characters) stopped (5).");
}

TEST_F(LogManagerTest, FailedRegistrationIsReturnedByTheWrite) {
    // An ensureResult of 1168 makes the recorder refuse: both Log and WriteText return that value
    // and the journal stays empty.
    installRecorder(1, /*ensureResult*/ 1168);
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 1, L"text"), 1168u);
    EXPECT_EQ(CLogManager::GetInstance()->WriteText(L"F", L"G", 1, 4, L"text"), 1168u);
    EXPECT_TRUE(m_journal->all().empty());
}

TEST_F(LogManagerTest, HalvardLinesReachTheProcessLoggerWithMappedLevels) {
    installRecorder(/*threshold*/ 6);
    ASSERT_NE(CLogManager::GetInstance(), nullptr);
    // Building the holder leaves the front end's Halvard handler registered, which is how Halvard
    // lines reach the process logger.
    ASSERT_EQ(Halvard::CLogger::RegisteredHandler(), &ETWLogging::CHalvardLogHandler::Instance());
    struct Case {
        DWORD halvard;
        DWORD arrives;
    };
    // Halvard levels 0 and 1 arrive as 1, level 2 as 4, and level 3 as 2, as does an unlisted
    // value such as 77. Threshold 6 drops none of them, because the plain recorder gets no level
    // test.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 4}, {3, 2}, {77, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.halvard);
        EXPECT_EQ(Halvard::CLogger::Log(c.halvard, L"AsyncJob", L"Halvard::AsyncJob::run", 9, L"level %lu",
                                        c.halvard),
                  0u);
        const std::vector<Received> got = m_journal->all();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().level, c.arrives);
        EXPECT_EQ(got.back().text, L"level " + std::to_wstring(c.halvard));
        EXPECT_EQ(got.back().function, L"Halvard::AsyncJob::run");
    }
}

namespace Probe {

// Lines from a named function, a lambda in it, and under a given name; each
// returns the line it logs from.
struct Caller {
    int plain() const {
        // __LINE__ + 1 is the line of the LogHere call below, so these two lines must stay
        // adjacent or the expected line number drifts.
        const int line = __LINE__ + 1;
        ETWLogging::LogHere(ETWLogging::Error, L"Probe", L"%ls (%lu)", L"plain", uint32_t{4});
        return line;
    }
    int fromLambda() const {
        // The case for fromLambda expects this lambda's LogHere to report the enclosing member,
        // Probe::Caller::fromLambda, as its function.
        return [] {
            const int line = __LINE__ + 1;
            ETWLogging::LogHere(ETWLogging::Error, L"Probe", L"lambda");
            return line;
        }();
    }
    int named() const {
        const int line = __LINE__ + 1;
        // LoggedAs replaces the function name the line reports; the file name and line are still
        // the caller's.
        ETWLogging::LogHere(ETWLogging::Error, L"Probe", ETWLogging::LoggedAs{L"PellrowRelease"}, L"named");
        return line;
    }
    int written() const {
        const int line = __LINE__ + 1;
        // WriteHere reports function and line the way LogHere does;
        // LogHereTestsTheLevelAndWriteHereLeavesItToTheLogger shows where the two differ.
        ETWLogging::WriteHere(ETWLogging::Error, L"Probe", L"written");
        return line;
    }
};

} // namespace Probe

TEST_F(LogManagerTest, LogHereShowsTheCallingFunctionAndLine) {
    installRecorder();
    const Probe::Caller caller;
    struct Case {
        int (Probe::Caller::*log)() const;
        const wchar_t* function;
        const wchar_t* text;
    };
    const Case cases[] = {
        {&Probe::Caller::plain, L"Probe::Caller::plain", L"plain (4)"},
        {&Probe::Caller::fromLambda, L"Probe::Caller::fromLambda", L"lambda"},
        {&Probe::Caller::named, L"PellrowRelease", L"named"},
        {&Probe::Caller::written, L"Probe::Caller::written", L"written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.text));
        // Calls the case's member on caller and gets back the line it logged from.
        const int line = (caller.*c.log)();
        ASSERT_FALSE(m_journal->all().empty());
        const Received r = m_journal->all().back();
        // ETWLogging::Error arrives as level 4.
        EXPECT_EQ(r.level, 4u);
        EXPECT_EQ(r.file, L"Probe");
        EXPECT_EQ(r.function, c.function);
        EXPECT_EQ(r.line, line);
        EXPECT_EQ(r.text, c.text);
    }
}

TEST_F(LogManagerTest, LogHereTestsTheLevelAndWriteHereLeavesItToTheLogger) {
    // With threshold 3, LogHere tests the level itself and drops the Warning. WriteHere hands the
    // same Warning to the logger, which as a plain recorder writes it, so two lines arrive in call
    // order.
    installRecorder(/*threshold*/ 3);
    ETWLogging::LogHere(ETWLogging::Warning, L"F", L"dropped");
    EXPECT_EQ(ETWLogging::WriteHere(ETWLogging::Warning, L"F", L"handed on"), 0u);
    ETWLogging::LogHere(ETWLogging::Error, L"F", L"accepted");
    const std::vector<Received> got = m_journal->all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, L"handed on") << "a logger without the extended interface makes no level test";
    EXPECT_EQ(got[1].text, L"accepted");
}

// Foundation's product lines go through the Halvard slot unmapped, and the
// first one builds the process logger as a front-end line does.
TEST_F(LogManagerTest, ProcessLinesBuildTheLoggerAndKeepTheirLevels) {
    installRecorder(/*threshold*/ 3);
    // No holder exists yet; the first ProcessLogHere call below must build it.
    ASSERT_EQ(CLogManager::Existing(), nullptr);
    struct Case {
        DWORD level;
        bool written;
    };
    // Process levels are kept unmapped and tested against threshold 3: levels 1 and 2 are dropped,
    // while 3 to 5 are written with their own numbers.
    const Case cases[] = {{1, false}, {2, false}, {3, true}, {4, true}, {5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const size_t before = m_journal->all().size();
        Halvard::CLogger::ProcessLogHere(c.level, L"SharedLibrary",
                                         Halvard::LoggedAs{L"Brevant::SharedLibrary::loadLibrary"},
                                         L"level %lu", c.level);
        const std::vector<Received> got = m_journal->all();
        ASSERT_EQ(got.size(), before + (c.written ? 1 : 0));
        if (c.written) {
            EXPECT_EQ(got.back().level, c.level);
            EXPECT_EQ(got.back().file, L"SharedLibrary");
            EXPECT_EQ(got.back().function, L"Brevant::SharedLibrary::loadLibrary");
            EXPECT_EQ(got.back().text, L"level " + std::to_wstring(c.level));
        }
    }
    EXPECT_NE(CLogManager::Existing(), nullptr);
}

TEST_F(LogManagerTest, ThrowingBuildIsCaughtAndTheNextCallTriesAgain) {
    std::atomic<int> builds{0};
    auto journal = m_journal;
    install(std::make_shared<ScriptedBuilder>(
        [&builds, journal](const BuildCall&, std::unique_ptr<ETWLogging::CLoggingIf>& logger) {
            // Only the first build throws; builds counts every attempt, so the second Log causes a
            // second build.
            if (builds++ == 0) {
                throw std::runtime_error("logger set-up failed");
            }
            logger = std::make_unique<RecordingLogger>(journal);
            return true;
        }));
    // The throw does not escape Log: the call answers 1627 as if there were no logger, and the
    // failure is not remembered, so the next call builds again.
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 1, L"first"), 1627u);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 2, L"second"), 0u);
    EXPECT_EQ(builds.load(), 2);
    ASSERT_EQ(m_journal->all().size(), 1u);
    // Only the line logged after a successful build is in the journal.
    EXPECT_EQ(m_journal->all()[0].text, L"second");
}

TEST_F(LogManagerTest, BuilderFallsBackFromBuildExToBuild) {
    auto builder = installRecorder(); // BuildEx fails, Build succeeds
    ASSERT_TRUE(CLogManager::GetInstance()->HasLogger());
    // The builder records each attempt in order: the extended BuildEx first, then the plain Build
    // it falls back to.
    const std::vector<BuildCall> calls = builder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].extended);
    EXPECT_FALSE(calls[1].extended);
}

TEST_F(LogManagerTest, LoggingWhileTheLoggerIsBeingBuiltDoesNotWaitOnItself) {
    DWORD during = 0;
    auto journal = m_journal;
    install(std::make_shared<ScriptedBuilder>(
        [&during, journal](const BuildCall&, std::unique_ptr<ETWLogging::CLoggingIf>& logger) {
            // Logs from inside the build, on the building thread. The call returns at once with
            // 1627, as with no logger, instead of waiting for the build it is part of.
            during = ETWLogging::Log(4, L"F", L"G", 1, L"set-up trouble");
            logger = std::make_unique<RecordingLogger>(journal);
            return true;
        }));
    EXPECT_EQ(ETWLogging::Log(4, L"F", L"G", 2, L"after"), 0u);
    EXPECT_EQ(during, 1627u);
}

TEST_F(LogManagerTest, ConcurrentFirstCallersShareOneBuild) {
    auto builder = installRecorder();
    constexpr int kThreads = 8;
    // Each thread spins until all eight have started, so their first Log calls race for the one
    // build.
    std::atomic<int> ready{0};
    std::vector<CLogManager*> seen(kThreads, nullptr);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                ETWLogging::Log(3, L"F", L"G", i, L"thread %d", i);
                seen[i] = CLogManager::GetInstance();
            });
        }
    }
    for (CLogManager* holder : seen) {
        EXPECT_EQ(holder, seen[0]);
    }
    // Two build calls in total means the eight threads shared one build rather than building one
    // each.
    EXPECT_EQ(builder->calls().size(), 2u) << "one BuildEx and one Build";
    // Each of the eight lines arrives, one per thread.
    EXPECT_EQ(m_journal->all().size(), static_cast<size_t>(kThreads));
}

TEST_F(LogManagerTest, DefaultContextNamesThisProgram) {
    auto builder = installRecorder();
    ASSERT_NE(CLogManager::GetInstance(), nullptr);
    // The first call is the BuildEx attempt, which carries the default context.
    const BuildCall call = builder->calls().at(0);
    EXPECT_FALSE(call.hasEtwApplicationName);
    EXPECT_EQ(call.group, L"_no_group");
    EXPECT_EQ(call.host, L"_no_host");
    EXPECT_EQ(call.mechanismOverride, 0u);
    ASSERT_NE(call.module, nullptr);
    // The module handed to the builder is the program's own file.
    EXPECT_EQ(moduleFileName(call.module), moduleFileName(nullptr));
}

TEST_F(LogManagerTest, LevelNames) {
    struct Case {
        DWORD level;
        const wchar_t* name;
    };
    // Levels 1 to 5 have their own names, and 6 reads as Information too; 0 and 7 give an empty
    // name.
    const Case cases[] = {{1, L"Normal"}, {2, L"Warning"},  {3, L"Information"},
                          {4, L"Error"},  {5, L"Critical"}, {6, L"Information"},
                          {0, L""},       {7, L""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(ETWLogging::LogLevelName(c.level), c.name);
    }
}

TEST(DefaultLogBuilderTest, ChoosesTheLoggerAndRefusesEmptyNames) {
    struct Case {
        const char* name;
        DWORD mechanismOverride;
        bool keyPresent;
        DWORD value;
        const wchar_t* group;
        const wchar_t* host;
        bool etwInitExFails;
        bool etwInitFails;
        bool expected;
        const wchar_t* kind; // which logger was built
        bool registryRead;
    };
    // Override 1 picks the file logger without reading the registry. Overrides 0 and 2 read it,
    // and only a present value of 1 picks the file logger; anything else picks ETW. An empty group
    // or host is refused before the registry is read, while a null host is allowed. ETW tries
    // InitializeEx, then Initialize, and fails only when both do.
    const Case cases[] = {
        {"missing key selects ETW", 0, false, 0, L"g", L"h", false, false, true, L"etw", true},
        {"missing value selects ETW", 0, true, 0, L"g", L"h", false, false, true, L"etw", true},
        {"value 1 selects the file logger", 0, true, 1, L"g", L"h", false, false, true, L"file", true},
        {"value 2 selects ETW", 0, true, 2, L"g", L"h", false, false, true, L"etw", true},
        {"override 1 never reads the registry", 1, true, 0, L"g", L"h", false, false, true, L"file", false},
        {"override 2 lets the registry decide", 2, true, 1, L"g", L"h", false, false, true, L"file", true},
        {"no host given is fine", 0, false, 0, L"g", nullptr, false, false, true, L"etw", true},
        {"empty group refused", 0, false, 0, L"", L"h", false, false, false, L"", false},
        {"empty host refused", 1, false, 0, L"g", L"", false, false, false, L"", false},
        {"ETW falls back to Initialize", 0, false, 0, L"g", L"h", true, false, true, L"etw", true},
        {"ETW fails when both initialisations do", 0, false, 0, L"g", L"h", true, true, false, L"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry store and both real loggers come with later pieces of
        // the library: the builder's seams stand in for them.
        auto journal = std::make_shared<Journal>();
        std::wstring built;
        bool read = false;
        struct InitFailingEtw final : RecordingLoggerEx {
            InitFailingEtw(std::shared_ptr<Journal> j, bool exFails, bool plainFails)
                : RecordingLoggerEx(std::move(j)), m_exFails(exFails), m_plainFails(plainFails) {}
            DWORD InitializeEx(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*,
                               ETWLogging::LoggingConfigListenerIf*) override {
                return m_exFails ? 87 : 0;
            }
            DWORD Initialize(const wchar_t*, HMODULE, const wchar_t*,
                             ETWLogging::LoggingConfigListenerIf*) override {
                return m_plainFails ? 87 : 0;
            }
            bool m_exFails;
            bool m_plainFails;
        };
        // The three seams, in order: the file logger's factory, the ETW logger's factory and the
        // reader of the logging value. Each marks what it did so the case can check it.
        ETWLogging::CDefaultLogBuilder builder(
            [&] {
                built = L"file";
                return std::make_unique<RecordingLogger>(journal);
            },
            [&] {
                built = L"etw";
                return std::make_unique<InitFailingEtw>(journal, c.etwInitExFails, c.etwInitFails);
            },
            [&](HKEY, DWORD& value) {
                read = true;
                value = c.value;
                return c.keyPresent;
            });
        std::unique_ptr<ETWLogging::CLoggingIf> logger;
        EXPECT_EQ(builder.BuildEx(nullptr, c.group, nullptr, c.host, c.mechanismOverride, logger, nullptr),
                  c.expected);
        EXPECT_EQ(logger != nullptr, c.expected);
        if (c.expected) {
            EXPECT_EQ(built, c.kind);
            // A fresh logger's next AddRef returning 2 shows the builder already took the first
            // reference.
            EXPECT_EQ(logger->AddRef(), 2u) << "the builder takes the first reference";
        }
        EXPECT_EQ(read, c.registryRead);
    }
}

TEST(DefaultLogBuilderTest, RefusesAnOutLoggerThatIsAlreadySet) {
    ETWLogging::CDefaultLogBuilder builder(
        [] { return std::make_unique<RecordingLogger>(std::make_shared<Journal>()); });
    std::unique_ptr<ETWLogging::CLoggingIf> logger =
        std::make_unique<RecordingLogger>(std::make_shared<Journal>());
    ETWLogging::CLoggingIf* before = logger.get();
    // Build refuses when the out logger already holds one, and leaves that logger in place instead
    // of replacing it.
    EXPECT_FALSE(builder.Build(L"g", nullptr, nullptr, 1, logger, nullptr));
    EXPECT_EQ(logger.get(), before);
}

TEST(LogCaptureTest, CapturesFrontEndAndHalvardLines) {
    Testing::LogCapture capture;
    ETWLogging::Log(ETWLogging::Information, L"LogManagerTest", L"Test::capture", 17, L"started %ls", L"bus");
    Halvard::CLogger::Log(2, L"AsyncJob", L"Halvard::AsyncJob::run", 5, L"job failed");
    // The Halvard line is the later of the two, so once it is seen both are in the capture.
    EXPECT_TRUE(capture.waitFor(L"job failed"));
    const std::vector<Testing::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3u);
    EXPECT_EQ(lines[0].file, L"LogManagerTest");
    EXPECT_EQ(lines[0].function, L"Test::capture");
    EXPECT_EQ(lines[0].line, 17);
    EXPECT_EQ(lines[0].text, L"started bus");
    // Halvard level 2 arrives as 4, the same mapping
    // HalvardLinesReachTheProcessLoggerWithMappedLevels checks.
    EXPECT_EQ(lines[1].level, 4u);
    EXPECT_TRUE(capture.contains(L"started"));
    capture.clear();
    EXPECT_FALSE(capture.contains(L"started"));
}

// A name from outside (a module's, a message's from a peer) cannot start a
// line of its own or fill the log: every way a line is written escapes and
// cuts string arguments, and leaves the rest of the text as it is.
TEST(LogCaptureTest, StringArgumentsStayOnTheirLineAndAreCut) {
    // kMaxLoggedChars is the most characters kept from one string argument before the length
    // marker.
    const size_t bound = Halvard::LogArguments::kMaxLoggedChars;
    struct Case {
        const char* name;
        std::wstring argument;
        std::wstring logged;
    };
    // The forged line's carriage return and newline come out as the two-character escapes \r and
    // \n, so it stays inside one log line. The 100000-character name keeps bound characters,
    // followed by the marker with the full length.
    const Case cases[] = {
        {"plain name", L"Settings", L"Settings"},
        {"forged line", L"Settings\r\n01/01/2026 09:00:00 AM$ -- (Critical)$  forged",
         L"Settings\\r\\n01/01/2026 09:00:00 AM$ -- (Critical)$  forged"},
        {"long name", std::wstring(100000, L'n'), std::wstring(bound, L'n') + L"...(100000 characters)"},
    };
    using Write = void (*)(const std::wstring& name);
    struct Way {
        const char* name;
        Write write;
    };
    // Five write paths: Log, LogHere, a narrow %hs argument given as UTF-8, a Halvard line and a
    // foundation product line. Each must turn the same argument into the same text.
    const Way ways[] = {
        {"Log",
         [](const std::wstring& n) {
             ETWLogging::Log(4, L"F", L"G", 1, L"Module %ls stopped (%lu).", n, 5u);
         }},
        {"LogHere",
         [](const std::wstring& n) {
             ETWLogging::LogHere(ETWLogging::Error, L"F", L"Module %ls stopped (%lu).", n, 5u);
         }},
        {"narrow argument",
         [](const std::wstring& n) {
             ETWLogging::Log(4, L"F", L"G", 1, L"Module %hs stopped (%lu).", Platform::toUtf8(n), 5u);
         }},
        {"Halvard line",
         [](const std::wstring& n) {
             Halvard::CLogger::Log(2, L"F", L"G", 1, L"Module %ls stopped (%lu).", n, 5u);
         }},
        {"foundation product line",
         [](const std::wstring& n) {
             Halvard::CLogger::ProcessLogHere(Halvard::ProcessLevel::Error, L"F",
                                              L"Module %ls stopped (%lu).", n, 5u);
         }},
    };
    Testing::LogCapture capture;
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            // Clearing first means the single line checked is the one this write produced.
            capture.clear();
            way.write(c.argument);
            const std::vector<Testing::LogLine> lines = capture.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, L"Module " + c.logged + L" stopped (5).");
        }
    }
}

TEST(LogCaptureTest, WaitsForALineFromAnotherThread) {
    Testing::LogCapture capture;
    // The jthread joins at the end of the test, after waitFor has seen the line.
    std::jthread writer([] { ETWLogging::Log(ETWLogging::Error, L"F", L"G", 1, L"from the worker"); });
    EXPECT_TRUE(capture.waitFor(L"from the worker"));
}

using ProbeRun = DWORD (*)(const wchar_t* applicationName, const wchar_t* text, wchar_t* report, DWORD size);

// The plug-in carries its own copy of the front end: its own holder, built
// with its own module and context, and its lines never reach the program's.
// Each load starts the plug-in's copy afresh.
// Reads exactly `size` bytes (a pipe hands a large write over in pieces).
bool readWhole(int fd, void* buffer, size_t size) {
    // Keeps reading after a short read until size bytes are in; a read of 0 (the writer closed) or
    // an error ends it with false.
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

TEST_F(LogManagerTest, AProgramAndATestSharedObjectLogUnderTheirOwnIdentities) {
    auto builder = installRecorder();
    ASSERT_EQ(ETWLogging::Log(3, L"F", L"G", 1, L"from the program"), 0u);

    const std::string path = Testing::binFolder() + "/LogProbe.dll";
    const std::wstring programPath = moduleFileName(nullptr);
    // Takes the text after the last '/', or the whole path when there is none, since npos + 1
    // wraps to 0.
    const std::wstring programName = programPath.substr(programPath.find_last_of(L'/') + 1);
    struct Case {
        const char* name;
        const wchar_t* applicationName;
        std::wstring group;
    };
    const Case cases[] = {
        {"the application name sets the group", L"LogProbe", L"LogProbe"},
        {"no application name: the program's own file name", nullptr, programName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh copy of the probe's statics, so the probe is
        // loaded and unloaded once per case, in a child process: after an
        // unload, the leak checker at this program's exit can trip over the
        // thread-local block the unloaded library left behind.
        int channel[2];
        // The child writes its result and report into the pipe; the parent reads them, then reaps
        // the child.
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            // All-ones stays as the result when the probe fails to load or lacks LogProbeRun, so
            // the parent's check for 0 fails.
            DWORD childResult = 0xFFFFFFFFu;
            wchar_t childReport[8192] = {};
            if (void* probe = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                if (auto run = reinterpret_cast<ProbeRun>(::dlsym(probe, "LogProbeRun"))) {
                    childResult = run(c.applicationName, L"from the probe", childReport, 8192);
                }
                ::dlclose(probe);
            }
            // The result goes first, then the whole report buffer, matching the order in which the
            // parent reads them.
            const bool sent = ::write(channel[1], &childResult, sizeof childResult) == sizeof childResult &&
                              ::write(channel[1], childReport, sizeof childReport) == sizeof childReport;
            ::_exit(sent ? 0 : 1);
        }
        ::close(channel[1]);
        DWORD result = 0xFFFFFFFFu;
        wchar_t report[8192] = {};
        ASSERT_TRUE(Testing::waitForInput(channel[0]));
        const bool received = ::read(channel[0], &result, sizeof result) == sizeof result &&
                              Testing::waitForInput(channel[0]) &&
                              readWhole(channel[0], report, sizeof report);
        ::close(channel[0]);
        int status = 0;
        // The child is reaped before the received assertion, so it is waited for even when reading
        // failed and the test returns early.
        ASSERT_TRUE(Testing::waitForExit(child, status));
        ASSERT_TRUE(received) << "the probe's child process did not report";
        ASSERT_EQ(result, 0u) << Platform::toUtf8(report);

        // The report: group, module file, then each received text, one per line.
        std::vector<std::wstring> fields;
        // Each field ends at a newline; any text after the last newline is dropped.
        std::wstring rest = report;
        for (size_t eol; (eol = rest.find(L'\n')) != std::wstring::npos; rest.erase(0, eol + 1)) {
            fields.push_back(rest.substr(0, eol));
        }
        ASSERT_GE(fields.size(), 2u) << Platform::toUtf8(report);
        EXPECT_EQ(fields[0], c.group);
        EXPECT_EQ(fields[1], Platform::fromUtf8(path));
        const std::vector<std::wstring> probeTexts(fields.begin() + 2, fields.end());
        // The probe's logger got its front-end line and its Halvard line, and nothing from the
        // program.
        const std::vector<std::wstring> expectedProbeTexts = {L"from the probe", L"halvard from the probe"};
        EXPECT_EQ(probeTexts, expectedProbeTexts);
    }

    const BuildCall programCall = builder->calls().at(0);
    // The program's holder was built with the default group and the program's own module, not the
    // probe's.
    EXPECT_EQ(programCall.group, L"_no_group");
    EXPECT_EQ(moduleFileName(programCall.module), programPath);
    std::vector<std::wstring> programTexts;
    for (const Received& r : m_journal->all()) {
        programTexts.push_back(r.text);
    }
    // The program's journal holds only its own line: nothing the probe logged reached it.
    EXPECT_EQ(programTexts, std::vector<std::wstring>{L"from the program"});
}

} // namespace
