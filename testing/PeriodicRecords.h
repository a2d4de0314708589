#pragma once
// What the tests of the periodic trace records (the bus statistics, the
// router's client list, the supervisor's state) share: the registry switch
// that turns the records on, and a fixture whose logging thread runs on the
// manual process clock, so that a test moves it one period on once the thread
// waits. Header only.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "diagnostics/ETWLogger.h"
#include "foundation/CRegKey.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"

namespace Testing {

// Removes the switch key, so that the records are off until a test sets it.
inline void removeTraceRecordSwitch() {
    Halvard::CRegKey product;
    ASSERT_EQ(product.Create(HKEY_LOCAL_MACHINE, Brevant::ETWLogger::kWatchedKey), 0u);
    const DWORD deleted = product.RecurseDeleteKey(L"ETWLogger");
    ASSERT_TRUE(deleted == 0 || deleted == ERROR_FILE_NOT_FOUND) << deleted;
}

inline void setTraceRecordSwitch(DWORD value) {
    Halvard::CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, Brevant::ETWLogger::kSwitchKey), 0u);
    ASSERT_EQ(key.SetDWORDValue(Brevant::ETWLogger::kSwitchValue, value), 0u);
}

// Each test starts with the switch removed and the process clock manual.
class PeriodicRecordTest : public ::testing::Test {
protected:
    static constexpr int32_t kPeriod = 5000;

    void SetUp() override {
        removeTraceRecordSwitch();
        PlatformClockSetManual(TRUE);
    }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    static void setSwitch(DWORD value) { setTraceRecordSwitch(value); }

    // A source that gives `record` at every call, counts the calls in
    // m_samples and notes the thread that makes them.
    Brevant::ETWLogger::DataSource countingSource(Brevant::ETWLogger::Record record) {
        return [this, record = std::move(record)] {
            m_loggingThread = static_cast<int>(::syscall(SYS_gettid));
            m_samples.add();
            return record;
        };
    }

    void waitUntilTheLoggerWaits() {
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_loggingThread.load(), 10000));
    }
    // Moves the clock one period on once the logging thread waits on it.
    void passOnePeriod() {
        waitUntilTheLoggerWaits();
        ASSERT_TRUE(PlatformClockAdvance(kPeriod));
    }

    std::atomic<int> m_loggingThread{0};
    Counter m_samples;
};

} // namespace Testing
