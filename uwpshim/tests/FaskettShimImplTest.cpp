// The shim instance's sequence ids, which come from the random provider:
// the real provider gives neither chosen bytes nor failures, so a provider
// seam that does stands in for it, and a recording connection for the app
// (the process test drives the real one). Overlapping sends need one send
// held between its open and its message, which real apps cannot produce on
// demand: a connection that holds it stands in there.
#include "uwpshim/FaskettShimImpl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ModuleStatus.h"

namespace {

using Brevant::ValueSet;

// Gives the chosen bytes, or fails the generation with a chosen status.
class ChosenRandom : public QvCryptoLib::CngAPI {
public:
    ChosenRandom(std::vector<UCHAR> bytes, NTSTATUS status) : m_bytes(std::move(bytes)), m_status(status) {}
    NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE, UCHAR* buffer, ULONG size, ULONG) override {
        if (m_status != 0) {
            return m_status;
        }
        if (size != m_bytes.size()) {
            return static_cast<NTSTATUS>(0xC000000Du); // STATUS_INVALID_PARAMETER: not the expected count
        }
        std::memcpy(buffer, m_bytes.data(), size);
        return 0;
    }

private:
    std::vector<UCHAR> m_bytes;
    NTSTATUS m_status;
};

// Opens without an app and answers every send with 0, recording the
// sequence id of each message and the calls in order.
class RecordingConnection : public Brevant::AppServiceConnection {
public:
    DWORD open(const wchar_t*, const wchar_t*) override {
        calls.push_back("open");
        return 0;
    }
    DWORD send(const ValueSet& message) override {
        calls.push_back("send");
        Brevant::ValueSetValue inner;
        EXPECT_TRUE(message.lookup(L"message", inner));
        Brevant::ValueSetValue sequenceId;
        EXPECT_TRUE(inner.takeSet().lookup(L"seq_id", sequenceId));
        sequenceIds.push_back(sequenceId.get().string);
        return 0;
    }
    void close() override { calls.push_back("close"); }

    std::vector<std::string> calls;
    std::vector<std::wstring> sequenceIds;
};

// One open connection at a time, which an open replaces, as the real one
// keeps it: records "<app>:<message name>" for each message an app got. The
// first message waits for a second open before it goes; when sends take
// turns none comes, and the wait ends at its short deadline.
class OneAppAtATimeConnection : public Brevant::AppServiceConnection {
public:
    DWORD open(const wchar_t* appServiceName, const wchar_t*) override {
        {
            std::lock_guard lock(m_mutex);
            m_current = appServiceName;
            ++m_opens;
        }
        m_changed.notify_all();
        return 0;
    }
    DWORD send(const ValueSet& message) override {
        Brevant::ValueSetValue inner;
        EXPECT_TRUE(message.lookup(L"message", inner));
        Brevant::ValueSetValue name;
        EXPECT_TRUE(inner.takeSet().lookup(L"name", name));
        std::unique_lock lock(m_mutex);
        if (m_sends++ == 0) {
            m_changed.wait_for(lock, std::chrono::milliseconds(150), [&] { return m_opens > 1; });
        }
        if (m_current.empty()) {
            return MODULE_STATUS_UNSUCCESSFUL; // no connection
        }
        m_delivered.push_back(m_current + L":" + name.get().string);
        return 0;
    }
    void close() override {
        std::lock_guard lock(m_mutex);
        m_current.clear();
    }

    void waitForOpens(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_opens >= count; });
    }
    std::vector<std::wstring> delivered() {
        std::lock_guard lock(m_mutex);
        std::vector<std::wstring> sorted = m_delivered;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::wstring m_current;
    size_t m_opens = 0;
    size_t m_sends = 0;
    std::vector<std::wstring> m_delivered;
};

TEST(FaskettShimImplTest, OverlappingSendsEachReachTheirOwnApp) {
    auto connection = std::make_shared<OneAppAtATimeConnection>();
    Brevant::FaskettShimImpl shim(connection, nullptr,
                                  std::make_shared<ChosenRandom>(std::vector<UCHAR>{0x01, 0x02}, 0));
    DWORD first = MODULE_STATUS_UNSUCCESSFUL;
    std::thread sender([&] { first = shim.send(L"svcA", L"pkg", L"Message.A", L"Gorsey", L"{}"); });
    connection->waitForOpens(1);
    const DWORD second = shim.send(L"svcB", L"pkg", L"Message.B", L"Gorsey", L"{}");
    sender.join();
    EXPECT_EQ(first, MODULE_STATUS_SUCCESS);
    EXPECT_EQ(second, MODULE_STATUS_SUCCESS);
    EXPECT_EQ(connection->delivered(), (std::vector<std::wstring>{L"svcA:Message.A", L"svcB:Message.B"}));
}

TEST(FaskettShimImplTest, TheSequenceIdIsTheTwoRandomBytesInHexFirstByteFirst) {
    struct Case {
        std::vector<UCHAR> bytes;
        const wchar_t* expected;
    };
    const Case cases[] = {{{0x0a, 0x1b}, L"0a1b"}, {{0xff, 0x00}, L"ff00"}, {{0x00, 0xc5}, L"00c5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.expected));
        auto connection = std::make_shared<RecordingConnection>();
        Brevant::FaskettShimImpl shim(connection, nullptr, std::make_shared<ChosenRandom>(c.bytes, 0));
        EXPECT_EQ(shim.send(L"svc", L"pkg", L"Gorsey.Test", L"Gorsey", L""), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(connection->sequenceIds, std::vector<std::wstring>{c.expected});
        EXPECT_EQ(connection->calls, (std::vector<std::string>{"open", "send", "close"}));
    }
}

TEST(FaskettShimImplTest, WithoutRandomBytesNothingIsSent) {
    auto connection = std::make_shared<RecordingConnection>();
    Brevant::FaskettShimImpl shim(
        connection, nullptr,
        std::make_shared<ChosenRandom>(std::vector<UCHAR>{}, static_cast<NTSTATUS>(0xC0000001u)));
    EXPECT_EQ(shim.send(L"svc", L"pkg", L"Gorsey.Test", L"Gorsey", L"{}"), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(connection->calls, std::vector<std::string>{"open"}) << "left open for the next send";
}

} // namespace
