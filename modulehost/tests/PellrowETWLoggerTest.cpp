// The supervisor's state logger over the real registry store (its switch) and
// real trace sessions: tessaril-trace starts a session for the logger's
// provider and the session's records file is read back. Periods pass on the
// manual process clock.
#include "modulehost/PellrowETWLogger.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CRegKey.h"
#include "testing/PeriodicRecords.h"
#include "testing/TestSupport.h"
#include "testing/TraceSessions.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::PellrowETWLogger;

// The records of the logger's provider in a session.
std::vector<Testing::TraceRecord> providerRecords(const std::string& session) {
    return Testing::readTraceRecords(session, PellrowETWLogger::kProviderId);
}

// A field as the event carries it: UTF-16LE with its terminating zero.
std::vector<unsigned char> field(const std::wstring& text) {
    std::string bytes = Platform::toUtf16Le(text);
    bytes.append(2, '\0');
    return {bytes.begin(), bytes.end()};
}

class PellrowETWLoggerTest : public Testing::PeriodicRecordTest {
protected:
    void TearDown() override {
        for (const std::string& name : m_sessions) {
            Testing::stopTraceSession(name);
        }
        PeriodicRecordTest::TearDown();
    }

    // Starts a session of its own name that takes the state event.
    std::string startSession() {
        static std::atomic<unsigned> counter{0};
        const std::string name =
            "pellrow-state-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        std::string output;
        EXPECT_TRUE(Testing::startTraceSession(
            name, {Testing::guidText(PellrowETWLogger::kProviderId) + ",4"}, &output))
            << output;
        m_sessions.push_back(name);
        return name;
    }

    // The supervisor's state, as its getter makes it; counts its calls and
    // notes the logging thread.
    PellrowETWLogger::StateSource source() {
        return countingSource(
            {{L"moduleList", m_moduleList}, {L"triggerMessageList", L"{A;B}"}, {L"loadedModuleCount", L"2"}});
    }

    const std::wstring m_moduleList =
        L"{\"moduleList\":[{\"moduleName\":\"M\",\"isLoaded\":\"1\",\"isOnDemandLoaded\":\"0\","
        L"\"configFileName\":\"\",\"binaryFileName\":\"M.dll\",\"moduleStartType\":\"delayed\"}]}";
    std::vector<std::string> m_sessions;
};

TEST_F(PellrowETWLoggerTest, EventDescriptorIsFixed) {
    Testing::expectDescriptor(PellrowETWLogger::kStateEvent, {1, 0, 9, 4, 0, 2, 0x8000000000000000ull});
}

TEST_F(PellrowETWLoggerTest, StateReachesTheSessionOncePerPeriodWithItsThreeTextsInOrder) {
    const std::string session = startSession();
    setSwitch(1);
    PellrowETWLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(m_samples.waitFor(1));
    waitUntilTheLoggerWaits();
    ASSERT_TRUE(logger.isEnabled()) << "the session takes the event";
    EXPECT_EQ(providerRecords(session).size(), 1u) << "written at once";

    ASSERT_TRUE(PlatformClockAdvance(kPeriod));
    ASSERT_TRUE(m_samples.waitFor(2));
    waitUntilTheLoggerWaits();
    // A record missing its texts writes each as "NULL".
    logger.logState({});
    logger.stop();

    const std::vector<Testing::TraceRecord> records = providerRecords(session);
    ASSERT_EQ(records.size(), 3u);
    const EVENT_DESCRIPTOR& d = PellrowETWLogger::kStateEvent;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const Testing::TraceRecord& r = records[i];
        EXPECT_EQ(r.kind, 1);
        Testing::expectDescriptor(Testing::descriptorOf(r), d);
    }
    const std::vector<std::vector<unsigned char>> state = {field(L"2"), field(L"{A;B}"), field(m_moduleList)};
    EXPECT_EQ(records[0].fields, state);
    EXPECT_EQ(records[1].fields, state);
    EXPECT_EQ(records[2].fields, (std::vector<std::vector<unsigned char>>(3, field(L"NULL"))));
    EXPECT_EQ(records[2].fields[0].size(), 10u);
}

TEST_F(PellrowETWLoggerTest, NothingIsWrittenWithTheSwitchOff) {
    const std::string session = startSession();
    setSwitch(0);
    PellrowETWLogger logger(source(), kPeriod);
    logger.start();
    EXPECT_FALSE(logger.isSwitchedOn());
    EXPECT_FALSE(logger.isEnabled()) << "the provider is not even registered";
    logger.logState({{L"loadedModuleCount", L"1"}});
    logger.stop();
    EXPECT_EQ(m_samples.value(), 0);
    EXPECT_TRUE(providerRecords(session).empty());
}

TEST_F(PellrowETWLoggerTest, StopDuringThePeriodReturnsWithoutWaitingForIt) {
    setSwitch(1);
    PellrowETWLogger logger(source(), kPeriod);
    logger.start();
    ASSERT_TRUE(m_samples.waitFor(1));
    waitUntilTheLoggerWaits();
    // The manual clock never moves here: only the stop request ends the wait.
    logger.stop();
    EXPECT_EQ(m_samples.value(), 1);
}

} // namespace
