// The call guard: concurrent calls, switching off while calls run (also from
// inside one of its own calls), thrown exceptions turned into the failure
// value with a log line and a severe audit record, and faults reported and
// left to the process's crash handling.
#include "callguard/ExportWrapper.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"

namespace {

using vek::internal::ExportWrapper;

// Tests the call guard ExportWrapper, which runs a stored callable and gives back kFailure when
// the callable throws, is empty, or the guard has been switched off. Each test builds a guard over
// a lambda with std::make_shared and calls it from test threads. Pairs of Testing::Counter hold
// calls inside until the test releases them, so the order between call and disable can be checked.
// Exception tests capture log lines with Testing::LogCapture and compare the severe audit file
// before and after the call. Fault tests load GuardProbe.dll so that the faulting address lies in
// a named module.
constexpr uint32_t kFailure = MODULE_STATUS_UNKNOWN_EXCEPTION;
using IntGuard = ExportWrapper<uint32_t, kFailure, int>;

// Returns the file's bytes unchanged. A missing file opens no stream and yields an empty string,
// so severeLinesOf still works before the audit file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string severeFile() {
    // The process-wide severe audit file under Testing::rootFolder(), in the VekLogs folder the
    // process log writes to.
    return Testing::rootFolder() + "/var/lib/Ostrel/VekLogs/ModuleVerificationSevereLog.csv";
}

// What the severe audit file gained while `action` ran.
template <typename Action> std::string severeLinesOf(Action action) {
    const std::string before = readFile(severeFile());
    action();
    const std::string after = readFile(severeFile());
    // Keeps only the bytes past the old size: for example, before 30 bytes and after 52 gives the
    // last 22. If the file got shorter, all of its new content counts as added.
    return after.substr(before.size() <= after.size() ? before.size() : 0);
}

// Switches the process's audit on (the mode is read at the process's first
// report) and makes the audit folder's parent, which the audit never creates.
void switchAuditOn(DWORD mode) {
    Halvard::CRegKey key;
    // Creates the key if it is missing. Mode 1 is On, as the mode test in the audit tests shows.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Tesrin\\ModuleVerification"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(L"ModuleVerificationMode", mode), ERROR_SUCCESS);
    // Parents come first. Errors such as an existing folder are ignored, so the loop can run in
    // every SetUp.
    for (const char* level : {"/var", "/var/lib", "/var/lib/Ostrel"}) {
        ::mkdir((Testing::rootFolder() + level).c_str(), 0755);
    }
}

class ExportWrapperTest : public ::testing::Test {
protected:
    // Runs before every test, but only the value present at the process's first report takes
    // effect.
    void SetUp() override { switchAuditOn(1); }
};

TEST_F(ExportWrapperTest, CallsFromManyThreadsRunInsideTogether) {
    constexpr int kThreads = 4;
    Testing::Counter inside;
    Testing::Counter release;
    // Each call counts itself inside and then blocks until release reaches 1, so no call can
    // return before the test lets all of them go.
    auto guard = std::make_shared<IntGuard>([&](int value) {
        inside.add();
        release.waitFor(1);
        return static_cast<uint32_t>(value * 10);
    });
    std::vector<uint32_t> results(kThreads);
    {
        // The jthreads join when this block ends, so results are complete after the brace.
        // release.add() must run inside the block or the joins never finish.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kThreads; ++i) {
            callers.emplace_back([&, i] { results[i] = guard->call(i); });
        }
        // Every call is inside at the same time: none returns before all have entered.
        EXPECT_TRUE(inside.waitFor(kThreads));
        // One add is enough: every blocked call waits for a count of 1.
        release.add();
    }
    for (int i = 0; i < kThreads; ++i) {
        // Each thread got its own argument times ten, so concurrent calls did not mix their
        // arguments or results.
        EXPECT_EQ(results[i], static_cast<uint32_t>(i * 10));
    }
}

TEST_F(ExportWrapperTest, DisableWithNothingInFlightReturnsAndLaterCallsAreRefused) {
    int runs = 0;
    auto guard = std::make_shared<IntGuard>([&](int) {
        ++runs;
        return 0u;
    });
    EXPECT_EQ(guard->call(1), 0u);
    guard->disable();
    // A second disable with nothing running returns as well.
    guard->disable();
    // The refused call returns kFailure without running the callable, which is why runs stays at
    // 1.
    EXPECT_EQ(guard->call(1), kFailure);
    EXPECT_EQ(runs, 1);
}

// fn(0) stays inside until released; fn(1) returns at once, so a caller can
// tell when the guard has been switched off without blocking in it; fn(2)
// switches the guard off from inside.
struct HeldCalls {
    Testing::Counter inside;
    Testing::Counter release;
    std::atomic<bool> disabled{false};
    // Declared after the counters, so they exist before the guard is built. The lambda reaches
    // guard through this, so fn(2) can switch off the guard that is running it.
    std::shared_ptr<IntGuard> guard = std::make_shared<IntGuard>([this](int value) {
        if (value == 0) {
            inside.add();
            release.waitFor(1);
            return 100u;
        }
        if (value == 2) {
            guard->disable();
            disabled = true;
            return 7u;
        }
        return 1u;
    });
    void waitUntilSwitchedOff() {
        // Polls with fn(1), which returns 1 while the guard is on and kFailure once it is off, so
        // the wait never blocks inside the guard.
        EXPECT_TRUE(Testing::waitUntil([this] { return guard->call(1) == kFailure; }));
    }
};

TEST_F(ExportWrapperTest, DisableWaitsForTheCallsInFlight) {
    HeldCalls held;
    uint32_t first = 0;
    uint32_t second = 0;
    std::atomic<bool> disabled{false};
    std::jthread a([&] { first = held.guard->call(0); });
    std::jthread b([&] { second = held.guard->call(0); });
    // Both held calls are inside before disable starts, so disable has two calls to wait for.
    ASSERT_TRUE(held.inside.waitFor(2));
    std::jthread disabler([&] {
        held.guard->disable();
        disabled = true;
    });
    // A call that starts once the guard is off is refused while the two still run.
    held.waitUntilSwitchedOff();
    // disable is still blocked because both fn(0) calls are held, even though new calls are
    // already refused.
    EXPECT_FALSE(disabled.load());
    held.release.add();
    disabler.join();
    EXPECT_TRUE(disabled.load());
    a.join();
    b.join();
    EXPECT_EQ(first, 100u);
    // The calls that were in flight when disable started still return their own value.
    EXPECT_EQ(second, 100u);
}

TEST_F(ExportWrapperTest, DisableFromInsideItsOwnCallReturns) {
    struct Case {
        const char* name;
        int depth; // calls through the guard the disabling thread is inside
    };
    const Case cases[] = {{"one call", 1}, {"three nested calls", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the lambda is built so that the lambda can capture the shared_ptr by
        // reference and call back into the same guard.
        std::shared_ptr<IntGuard> guard;
        guard = std::make_shared<IntGuard>([&guard](int depth) -> uint32_t {
            if (depth > 1) {
                // Depth 3 traces as call(3), then call(2), then call(1), which disables and
                // returns 5. The 5 passes back out through both outer calls. disable therefore
                // must not wait for the calls its own thread is inside, or it would never return.
                return guard->call(depth - 1);
            }
            guard->disable();
            return 5u;
        });
        EXPECT_EQ(guard->call(c.depth), 5u);
        EXPECT_EQ(guard->call(1), kFailure);
    }
}

TEST_F(ExportWrapperTest, DisableFromInsideWaitsForOtherThreadsCalls) {
    HeldCalls held;
    // The other thread stays in fn(0) until released, so it is a call the disabling thread is not
    // inside.
    std::jthread other([&] { EXPECT_EQ(held.guard->call(0), 100u); });
    ASSERT_TRUE(held.inside.waitFor(1));
    uint32_t result = 0;
    std::jthread disabler([&] { result = held.guard->call(2); });
    held.waitUntilSwitchedOff();
    // fn(2) has switched the guard off but is still waiting in disable for the other thread's held
    // call.
    EXPECT_FALSE(held.disabled.load());
    held.release.add();
    disabler.join();
    EXPECT_TRUE(held.disabled.load());
    // Once the other call ends, disable returns, and fn(2) gives its own value 7 through the
    // guard.
    EXPECT_EQ(result, 7u);
}

TEST_F(ExportWrapperTest, ThrownExceptionsEndWithTheFailureValueALineAndASevereRecord) {
    struct Case {
        const char* name;
        std::function<uint32_t(int)> fn;
        const wchar_t* logText; // null: the standard library's own text
        const char* auditLine;  // null: any single line
    };
    // The third case throws a byte that is not valid UTF-8. The audit line shows it replaced by
    // U+FFFD, encoded as EF BF BD. The empty callable still gives the failure value, one critical
    // line and one audit line.
    const Case cases[] = {
        {"standard exception", [](int) -> uint32_t { throw std::runtime_error("module went wrong"); },
         L"[CRASH] ExportWrapper has caught an unhandled C++ exception (module went wrong)",
         "module went wrong,,,,,,,,,\n"},
        {"other thrown object", [](int) -> uint32_t { throw 42; },
         L"[CRASH] ExportWrapper has caught an unhandled C++ exception (UNKNOWN EXCEPTION)",
         "UNKNOWN EXCEPTION,,,,,,,,,\n"},
        {"text that is not UTF-8", [](int) -> uint32_t { throw std::runtime_error("bad \xff text"); },
         nullptr, "bad \xEF\xBF\xBD text,,,,,,,,,\n"},
        {"empty callable", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        auto fn = c.fn;
        // Wraps the case's callable to count how often the guard really runs it. The empty case
        // hands the guard an empty std::function, so there is nothing to run.
        auto guard = std::make_shared<IntGuard>(fn ? std::function<uint32_t(int)>([&runs, fn](int value) {
            ++runs;
            return fn(value);
        })
                                                   : std::function<uint32_t(int)>());
        Testing::LogCapture capture;
        uint32_t result = 0;
        // The capture is made before the call, so the critical line logged during the call is
        // recorded.
        const std::string added = severeLinesOf([&] { result = guard->call(1); });
        EXPECT_EQ(result, kFailure);
        std::vector<Testing::LogLine> critical;
        for (const Testing::LogLine& line : capture.lines()) {
            if (line.level == ETWLogging::Critical) {
                critical.push_back(line);
            }
        }
        // Exactly one critical line is expected, whatever other levels are logged.
        ASSERT_EQ(critical.size(), 1u);
        EXPECT_EQ(critical[0].file, L"ExportWrapper");
        if (c.logText != nullptr) {
            EXPECT_EQ(critical[0].text, c.logText);
        } else {
            EXPECT_EQ(
                critical[0].text.rfind(L"[CRASH] ExportWrapper has caught an unhandled C++ exception (", 0),
                0u);
        }
        if (c.auditLine != nullptr) {
            EXPECT_EQ(added, c.auditLine);
        } else {
            EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
        }
        // The guard survives: the next call runs again.
        EXPECT_EQ(guard->call(1), kFailure);
        // Both calls reached the throwing callable, so an exception does not switch the guard off.
        // The empty callable never ran.
        EXPECT_EQ(runs, fn ? 2 : 0);
    }
}

TEST_F(ExportWrapperTest, LinesNameTheMemberWithTheInstancesTemplateArguments) {
    // MessageExportWrapper is the instantiation taking a const shared_ptr of Brevant::Message, as
    // the expected function name below shows.
    auto guard = std::make_shared<vek::internal::MessageExportWrapper>(
        [](const std::shared_ptr<Brevant::Message>) -> uint32_t { throw std::logic_error("x"); });
    Testing::LogCapture capture;
    // The null message is passed on to the lambda, which throws, so the one logged line comes from
    // the exception path.
    EXPECT_EQ(guard->call(nullptr), kFailure);
    ASSERT_EQ(capture.lines().size(), 1u);
    // The logged function name carries the instance's template arguments, with kFailure printed in
    // decimal.
    EXPECT_EQ(
        capture.lines()[0].function,
        L"vek::internal::ExportWrapper<unsigned int, 2147483663, const std::shared_ptr<Brevant::Message>>::"
        L"logCppException");
}

TEST_F(ExportWrapperTest, ReplyGuardHandsItsArgumentsOn) {
    int context = 0;
    const auto reply = std::make_shared<Brevant::Message>(L"Vek.Reply", L"Publisher", L"{}");
    auto guard = std::make_shared<vek::internal::ReplyExportWrapper>(
        [&](void* ctx, const uint64_t key, const std::shared_ptr<Brevant::Message>& message,
            const uint32_t status) {
            EXPECT_EQ(ctx, &context);
            EXPECT_EQ(key, 0x1122334455667788ull);
            EXPECT_EQ(message.get(), reply.get());
            return status + 1;
        });
    // All four arguments reach the callable unchanged, and its result comes back: status 41 gives
    // 42.
    EXPECT_EQ(guard->call(&context, 0x1122334455667788ull, reply, 41u), 42u);
}

// The fault filter called with a record as the dispatcher makes one: the real
// path ends the process, which the death test below covers.
TEST_F(ExportWrapperTest, FaultRecordIsLoggedAndLeftToTheOuterHandlers) {
    // Loading the probe gives an address inside a module with a known file name.
    void* probe = ::dlopen((Testing::binFolder() + "/GuardProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << ::dlerror();
    void* site = ::dlsym(probe, "GuardProbeFault");
    ASSERT_NE(site, nullptr);
    // The record starts zero-initialized, so every field not set below is zero.
    PLATFORM_FAULT_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = site;
    record.ThreadId = 4242;
    record.Signal = SIGSEGV;
    record.FrameCount = 3;
    record.Frames[0] = site;
    record.Frames[1] = site;
    // The third frame lies in the test executable. The expected stack list names GuardProbe.dll
    // only once for its two frames, and then the test binary.
    record.Frames[2] = reinterpret_cast<void*>(&readFile);
    {
        Testing::LogCapture capture;
        // Continue search leaves the fault to the handlers further out, which is how the process's
        // crash handling still sees it.
        EXPECT_EQ(IntGuard::exceptionHandler(&record), EXCEPTION_CONTINUE_SEARCH);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, static_cast<DWORD>(ETWLogging::Critical));
        EXPECT_EQ(
            capture.lines()[0].text,
            L"[CRASH] ExportWrapper has caught an unhandled SEH exception (EXCEPTION_ACCESS_VIOLATION) from "
            L"module GuardProbe.dll, Thread id 4242, Stack Modules: "
            L"GuardProbe.dll,tessaril_callguard_tests.");
    }
    {
        Testing::LogCapture capture;
        // A null record is not passed on: the filter returns execute handler and logs one line at
        // Error level instead of Critical.
        EXPECT_EQ(IntGuard::exceptionHandler(nullptr), EXCEPTION_EXECUTE_HANDLER);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, static_cast<DWORD>(ETWLogging::Error));
        EXPECT_EQ(capture.lines()[0].text, L"EXPORT WRAPPER exceptionPointers is null");
    }
    ::dlclose(probe);
}

TEST_F(ExportWrapperTest, CrashEventCarriesTheModuleStackAndName) {
    // Builds the crash event from the module name, the stack module list and the exception name.
    const auto event = vek::internal::exportwrapper::crashEvent(L"GuardProbe.dll", L"GuardProbe.dll,Host",
                                                                L"EXCEPTION_ACCESS_VIOLATION");
    const std::map<std::wstring, std::wstring> expected = {
        {L"UniqueIdentifier", L"Vek.Module.Crash"},
        {L"Event.Category", L"Vek"},
        {L"Event.Action", L"Module Crashed"},
        {L"Event.Label", L"GuardProbe.dll"},
        {L"Interactive", L"false"},
        {L"UserInitiated", L"false"},
        {L"Sub.Category", L"Module"},
        {L"Tertiary.Category", L"Error"},
        {L"Hit.Label.1", L"GuardProbe.dll,Host"},
        {L"Hit.Result", L"EXCEPTION_ACCESS_VIOLATION"},
    };
    // The size check alongside the per-name loop means the record has exactly these ten fields and
    // no others.
    EXPECT_EQ(event.record().size(), expected.size());
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(Platform::toUtf8(name));
        ASSERT_EQ(event.record().count(name), 1u);
        EXPECT_EQ(event.record().at(name), value);
    }
}

// A real access violation inside a module called through the guard: the
// line, then the process's crash handling, and the process dies of the fault.
TEST(ExportWrapperDeathTest, FaultInsideACallIsReportedAndEndsTheProcess) {
    auto body = [] {
        // Everything in body runs in the death test's child process.
        Testing::LogCapture capture(true);
        void* probe = ::dlopen((Testing::binFolder() + "/GuardProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (probe == nullptr) {
            // Exit code 3 makes a missing probe fail the test as a wrong exit instead of passing
            // for the wrong reason.
            std::exit(3);
        }
        auto fault = reinterpret_cast<int (*)()>(::dlsym(probe, "GuardProbeFault"));
        auto guard = std::make_shared<IntGuard>([fault](int) { return static_cast<uint32_t>(fault()); });
        // The guard does not turn the fault into kFailure. The process dies, so the exit below is
        // never reached.
        guard->call(0);
        std::exit(4); // not reached: the fault does not come back
    };
    // The child must die of SIGSEGV, and its stderr must contain the crash line with
    // GuardProbe.dll first in the stack modules.
    EXPECT_EXIT(
        body(), testing::KilledBySignal(SIGSEGV),
        "\\[CRASH\\] ExportWrapper has caught an unhandled SEH exception \\(EXCEPTION_ACCESS_VIOLATION\\) "
        "from module GuardProbe\\.dll, Thread id [0-9]+, Stack Modules: GuardProbe\\.dll,");
}

} // namespace
