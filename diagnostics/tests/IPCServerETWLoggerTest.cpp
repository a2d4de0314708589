// The router's client-list logger over the real registry store (its switch
// and the watch of the product key) and the real tracing layer for
// registration. Trace sessions do not exist in the tracing layer yet, so a
// test plays the session: it calls the provider's enable callback as the
// layer would, and the logger's event writer records each payload before
// handing it on. Periods pass on the manual process clock.
#include "diagnostics/IPCServerETWLogger.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/PeriodicRecords.h"
#include "testing/TestSupport.h"
#include "testing/TraceSessions.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::IPCServerETWLogger;

constexpr ULONGLONG kClientListKeyword = 0x8000000000000000ull;

struct WrittenEvent {
    EVENT_DESCRIPTOR descriptor;
    std::vector<std::string> fields;
};

class ObservedLogger : public IPCServerETWLogger {
public:
    using IPCServerETWLogger::IPCServerETWLogger;
    ~ObservedLogger() override { stop(); }

    // What the tracing layer does when a session enables or disables the
    // provider.
    void sessionEnables(UCHAR level, ULONGLONG matchAny, ULONGLONG matchAll) {
        enableCallback(&kProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, matchAny, matchAll, nullptr,
                       this);
    }
    void sessionDisables() {
        enableCallback(&kProviderId, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, this);
    }

    void disable() override {
        IPCServerETWLogger::disable();
        disabled.add();
    }
    void apply(DWORD switchValue) override {
        IPCServerETWLogger::apply(switchValue);
        applied.add();
    }
    bool watch() override {
        const bool watching = IPCServerETWLogger::watch();
        watched.add(watching ? 1 : 1000);
        return watching;
    }
    bool loggingThreadRuns() const { return m_loggingThread.joinable(); }

    std::vector<WrittenEvent> events() const {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        return m_events;
    }

    Testing::Counter written;
    Testing::Counter disabled;
    Testing::Counter applied;
    Testing::Counter watched;

protected:
    void writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                    PEVENT_DATA_DESCRIPTOR data) override {
        WrittenEvent event{*descriptor, {}};
        for (ULONG i = 0; i < count; ++i) {
            event.fields.emplace_back(reinterpret_cast<const char*>(data[i].Ptr), data[i].Size);
        }
        {
            std::lock_guard<std::mutex> lock(m_eventsMutex);
            m_events.push_back(std::move(event));
        }
        IPCServerETWLogger::writeEvent(handle, descriptor, count, data);
        written.add();
    }

private:
    mutable std::mutex m_eventsMutex;
    std::vector<WrittenEvent> m_events;
};

// A field as the event carries it: UTF-16LE with its terminating zero.
std::string field(const std::wstring& text) {
    std::string bytes = Platform::toUtf16Le(text);
    bytes.append(2, '\0');
    return bytes;
}

class IPCServerETWLoggerTest : public Testing::PeriodicRecordTest {
protected:
    // The router's record: a count and a client list long enough to span many
    // pages.
    IPCServerETWLogger::ClientListSource source() {
        return countingSource({{L"clientList", m_clientList}, {L"numberOfClients", L"2"}});
    }

    // Starts with the switch on and returns once the first pass is done and
    // the logging thread waits for the next period.
    void startAndSettle(ObservedLogger& logger) {
        setSwitch(1);
        logger.start();
        ASSERT_TRUE(m_samples.waitFor(1));
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_loggingThread.load(), 10000));
    }

    const std::wstring m_clientList = L"{\"clientList\":[" + std::wstring(200000, L'x') + L"]}";
};

TEST_F(IPCServerETWLoggerTest, EventDescriptorIsFixed) {
    Testing::expectDescriptor(IPCServerETWLogger::kClientListEvent, {2, 0, 9, 4, 0, 3, kClientListKeyword});
}

TEST_F(IPCServerETWLoggerTest, OneEventPerPeriodWithBothTextsInOrderWhileASessionListens) {
    ObservedLogger logger(source(), kPeriod);
    startAndSettle(logger);
    EXPECT_TRUE(logger.loggingThreadRuns());
    EXPECT_EQ(logger.written.value(), 0) << "nobody listened at the first pass";

    logger.sessionEnables(4, kClientListKeyword, 0);
    ASSERT_TRUE(logger.isEnabled());
    for (int period = 1; period <= 3; ++period) {
        SCOPED_TRACE(period);
        passOnePeriod();
        ASSERT_TRUE(logger.written.waitFor(period));
        ASSERT_TRUE(m_samples.waitFor(period + 1));
    }
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(m_loggingThread.load(), 10000));
    const auto events = logger.events();
    ASSERT_EQ(events.size(), 3u) << "one event per period";
    for (const WrittenEvent& event : events) {
        EXPECT_EQ(
            std::memcmp(&event.descriptor, &IPCServerETWLogger::kClientListEvent, sizeof(EVENT_DESCRIPTOR)),
            0);
        ASSERT_EQ(event.fields.size(), 2u);
        EXPECT_EQ(event.fields[0], field(L"2"));
        EXPECT_TRUE(event.fields[1] == field(m_clientList)) << "the long list is written whole";
    }

    // The session goes away: the thread goes on sampling but writes nothing.
    logger.sessionDisables();
    passOnePeriod();
    ASSERT_TRUE(m_samples.waitFor(5));
    EXPECT_EQ(logger.events().size(), 3u);
}

TEST_F(IPCServerETWLoggerTest, EnableBitFollowsTheSessionsLevelAndKeywords) {
    struct Case {
        const char* name;
        UCHAR level;
        ULONGLONG matchAny;
        ULONGLONG matchAll;
        bool enabled;
    };
    const Case cases[] = {
        {"any level", 0, kClientListKeyword, 0, true},
        {"level below the event's", 3, kClientListKeyword, 0, false},
        {"the event's level", 4, kClientListKeyword, 0, true},
        {"verbose", 5, kClientListKeyword, 0, true},
        {"other keywords only", 5, 0x1, 0, false},
        {"every keyword (an any-mask of 0)", 5, 0, 0, true},
        {"all-mask the event carries", 5, ~0ull, kClientListKeyword, true},
        {"all-mask the event lacks", 5, ~0ull, kClientListKeyword | 0x1, false},
    };
    ObservedLogger logger(source(), kPeriod);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger.sessionEnables(c.level, c.matchAny, c.matchAll);
        EXPECT_EQ(logger.isEnabled(), c.enabled);
        logger.sessionDisables();
        EXPECT_FALSE(logger.isEnabled());
    }
}

TEST_F(IPCServerETWLoggerTest, MissingFieldIsWrittenAsNULL) {
    ObservedLogger logger(source(), kPeriod);
    startAndSettle(logger);
    logger.sessionEnables(0, kClientListKeyword, 0);
    logger.logClientList({{L"numberOfClients", L"0"}});
    logger.logClientList({});
    const auto events = logger.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].fields, (std::vector<std::string>{field(L"0"), field(L"NULL")}));
    EXPECT_EQ(events[1].fields, (std::vector<std::string>{field(L"NULL"), field(L"NULL")}));
}

TEST_F(IPCServerETWLoggerTest, SwitchSetToZeroWhileASessionListensStopsTheThread) {
    ObservedLogger logger(source(), kPeriod);
    startAndSettle(logger);
    ASSERT_TRUE(logger.watched.waitFor(1));
    ASSERT_EQ(logger.watched.value(), 1) << "the watch is set up";
    logger.sessionEnables(4, kClientListKeyword, 0);

    // The manual clock never moves here: the stop request ends the wait.
    setSwitch(0);
    ASSERT_TRUE(logger.disabled.waitFor(1)) << "the monitor applied the 0";
    ASSERT_TRUE(logger.applied.waitFor(2)) << "and its apply returned";
    EXPECT_FALSE(logger.loggingThreadRuns());
    EXPECT_FALSE(logger.isSwitchedOn());
    EXPECT_FALSE(logger.isEnabled()) << "the provider is unregistered";
    logger.logClientList({{L"numberOfClients", L"1"}});
    EXPECT_TRUE(logger.events().empty());
}

} // namespace
