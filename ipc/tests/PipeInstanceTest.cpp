/*
 * Drives ClientPipeInstance over a connected pipe pair whose two ends are both held in this
 * process. An instance takes over one end. start launches a worker that hands incoming messages to
 * an Inbox's callbacks and writes what queueMessage adds, and stop drains the queue and ends the
 * worker. The fixture clears each end it hands to an instance, so TearDown closes only the ends
 * nobody took. Tests swap in counting or fault-injecting NamedPipeSystemAPI subclasses to check
 * write batching, priority order, queue limits, shared budgets, stop's bounded drain, and how each
 * failure is logged and ends the instance with one disconnect.
 */
#include "ipc/PipeInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "diagnostics/Logging.h"
#include "ipc/ClientPipeInstance.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"

namespace {

using Brevant::ClientPipeInstance;
using Brevant::NamedPipeSystemAPI;
using Brevant::PipeInstance;
using namespace PipeTesting;

// Needs both the level and the whole text to match; where only the start of a message is known,
// capture.contains is used instead.
bool hasLine(const Testing::LogCapture& capture, DWORD level, const std::wstring& text) {
    for (const Testing::LogLine& line : capture.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

class PipeInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pair = makePipePair();
        // Both ends must exist before any test body runs; on failure the system error is printed.
        ASSERT_NE(m_pair.server, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_NE(m_pair.client, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        // Ends owned by an instance are closed by it.
        if (m_pair.server != INVALID_HANDLE_VALUE) {
            CloseHandle(m_pair.server);
        }
        if (m_pair.client != INVALID_HANDLE_VALUE) {
            CloseHandle(m_pair.client);
        }
    }
    // Ownership of the end moves into the instance, and the caller's copy is set to
    // INVALID_HANDLE_VALUE so TearDown does not close it a second time.
    std::shared_ptr<PipeInstance> instanceOver(HANDLE& end, Inbox& inbox,
                                               std::shared_ptr<NamedPipeSystemAPI> api = nullptr) {
        auto instance = std::make_shared<ClientPipeInstance>(std::move(api), end, inbox.messageCallback(),
                                                             inbox.disconnectCallback());
        end = INVALID_HANDLE_VALUE;
        return instance;
    }

    PipePair m_pair;
};

TEST_F(PipeInstanceTest, MessagesOfEverySizeArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        size_t size;
    };
    // Sizes sit at and around 4096 (4096, 4097, 8192), plus an empty message, a mebibyte, and a
    // small message after the large one to show a big message leaves nothing behind that runs into
    // the next.
    const Case cases[] = {{"empty", 0},       {"one byte", 1},     {"one read", 4096},
                          {"one past", 4097}, {"two reads", 8192}, {"one mebibyte", 1024 * 1024},
                          {"small after", 17}};
    Inbox serverInbox;
    Inbox clientInbox;
    auto server = instanceOver(m_pair.server, serverInbox);
    auto client = instanceOver(m_pair.client, clientInbox);
    ASSERT_EQ(server->start(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(client->start(), MODULE_STATUS_SUCCESS);

    // The server sends seeds 1 to 7 and the client sends 101 to 107, so payloads differ by
    // direction and by case; the check loop rebuilds the same seeds in the same order.
    unsigned seed = 0;
    for (const Case& c : cases) {
        const bool lowPriority = true;
        ASSERT_EQ(server->queueMessage(pattern(c.size, ++seed), lowPriority), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(client->queueMessage(pattern(c.size, seed + 100), lowPriority), MODULE_STATUS_SUCCESS);
    }
    // Seven cases give seven messages each way, and index i on both sides must be case i, which
    // proves the order was kept.
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    ASSERT_TRUE(clientInbox.waitForMessages(count));
    ASSERT_TRUE(serverInbox.waitForMessages(count));
    const auto toClient = clientInbox.messages();
    const auto toServer = serverInbox.messages();
    ASSERT_EQ(toClient.size(), count);
    ASSERT_EQ(toServer.size(), count);
    seed = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        ++seed;
        EXPECT_TRUE(toClient[i] == pattern(cases[i].size, seed));
        EXPECT_TRUE(toServer[i] == pattern(cases[i].size, seed + 100));
    }
}

// Records how many messages each write carried.
class WriteCountingAPI : public NamedPipeSystemAPI {
public:
    // The batch size is recorded under a lock before the real write is called, because writes may
    // start on the worker or on a thread that queues.
    BOOL PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages, DWORD count,
                                   LPDWORD bytesWritten, LPOVERLAPPED overlapped) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_counts.push_back(count);
        }
        return NamedPipeSystemAPI::PlatformWritePipeMessages(pipe, messages, count, bytesWritten, overlapped);
    }
    std::vector<DWORD> counts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }

private:
    std::mutex m_mutex;
    std::vector<DWORD> m_counts;
};

// What queues up behind a write in progress leaves in one gathered write,
// priority messages first, each still a message of its own to the reader.
TEST_F(PipeInstanceTest, PriorityMessageGoesRightAfterTheWriteInProgress) {
    Inbox inbox;
    auto api = std::make_shared<WriteCountingAPI>();
    auto instance = instanceOver(m_pair.server, inbox, api);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    const bool low = true;
    const bool high = false;
    // The first message is far larger than the socket buffers, so it stays in
    // progress while the peer does not read; its first chunk proves it started.
    const Bytes first = pattern(4 * 1024 * 1024, 1);
    ASSERT_EQ(instance->queueMessage(first, low), MODULE_STATUS_SUCCESS);
    Bytes chunk;
    // Reading only 4096 bytes proves the first write has begun, and leaves it pending so the next
    // four messages queue up behind it.
    ASSERT_TRUE(readChunk(m_pair.client, chunk, 4096));
    ASSERT_EQ(chunk, Bytes(first.begin(), first.begin() + 4096));

    ASSERT_EQ(instance->queueMessage(pattern(100, 2), low), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(instance->queueMessage(pattern(200, 3), low), MODULE_STATUS_SUCCESS);
    // The priority flag's parameter means "low", so passing high (false) makes these two priority
    // messages, and they go ahead of the two low ones.
    ASSERT_EQ(instance->queueMessage(pattern(300, 4), high), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(instance->queueMessage(pattern(400, 5), high), MODULE_STATUS_SUCCESS);

    Bytes rest;
    ASSERT_TRUE(readMessage(m_pair.client, rest));
    EXPECT_TRUE(rest == Bytes(first.begin() + 4096, first.end()));
    // Expected order: the two priority messages in the order they were queued, then the two low
    // ones in theirs.
    const Bytes expected[] = {pattern(300, 4), pattern(400, 5), pattern(100, 2), pattern(200, 3)};
    for (const Bytes& want : expected) {
        Bytes got;
        ASSERT_TRUE(readMessage(m_pair.client, got));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    // The first write carried one message; the second gathered all four queued ones, giving {1,
    // 4}.
    EXPECT_EQ(api->counts(), (std::vector<DWORD>{1, 4}));
}

TEST_F(PipeInstanceTest, QueueAfterStopIsRefusedAndWritesNothing) {
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
    const bool low = true;
    // After stop, queueMessage is refused with INVALID_STATE and a warning. Releasing the instance
    // then closes its end, so the client's read fails with ERROR_BROKEN_PIPE and no bytes, which
    // proves nothing was written after stop.
    EXPECT_EQ(instance->queueMessage(pattern(10, 1), low), MODULE_STATUS_INVALID_STATE);
    EXPECT_TRUE(hasLine(capture, ETWLogging::Warning, L"Tried to queue message after stop."));
    instance.reset(); // closes the server end
    Bytes got;
    EXPECT_FALSE(readMessage(m_pair.client, got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(got.empty());
}

TEST_F(PipeInstanceTest, StopReturnsAfterEveryQueuedMessageWasStarted) {
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    constexpr unsigned kMessages = 50;
    for (unsigned i = 0; i < kMessages; ++i) {
        // Every third message (i = 0, 3, 6 and so on) is a priority one, so both queues fill.
        const bool low = (i % 3) != 0;
        ASSERT_EQ(instance->queueMessage(pattern(64, i), low), MODULE_STATUS_SUCCESS);
    }
    ASSERT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
    instance.reset();
    unsigned received = 0;
    Bytes got;
    // Reads until the closed end makes readMessage fail; all 50 must have arrived even though stop
    // came right after queueing, and the worker's end gives exactly one disconnect.
    while (readMessage(m_pair.client, got)) {
        ++received;
    }
    EXPECT_EQ(received, kMessages);
    EXPECT_EQ(inbox.disconnects(), 1);
}

TEST_F(PipeInstanceTest, StopIsBoundedWhenThePeerNeverReads) {
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    const bool low = true;
    for (unsigned i = 0; i < 3; ++i) {
        // Three 2 MiB messages to a peer that never reads cannot all be written, so stop can only
        // end by reaching its drain limit.
        ASSERT_EQ(instance->queueMessage(pattern(2 * 1024 * 1024, i), low), MODULE_STATUS_SUCCESS);
    }
    // The drain limit runs on the process clock: the manual clock lets the
    // test pass it without waiting for it.
    PlatformClockSetManual(TRUE);
    std::atomic<bool> stopped{false};
    // stop runs on its own thread because it blocks until the queue drains or the limit passes.
    std::thread stopper([&] {
        instance->stop();
        stopped = true;
    });
    const bool ended = Testing::waitUntil([&] {
        // Each poll moves the manual clock 1000 ms ahead, so the 5000 ms limit named in the log
        // line is passed within about six polls, without real waiting.
        PlatformClockAdvance(1000);
        return stopped.load();
    });
    PlatformClockSetManual(FALSE);
    if (!ended) {
        CloseHandle(m_pair.client); // lets the worker fail so the stopper can be joined
        m_pair.client = INVALID_HANDLE_VALUE;
    }
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(capture.contains(L"Queued messages not written within 5000 ms after stop. Dropping them."));
    EXPECT_EQ(inbox.disconnects(), 1);
}

TEST_F(PipeInstanceTest, PeerClosingEndsTheLoopWithOneDisconnect) {
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    // Closing the peer makes the worker's read fail. That ends the loop, logs at Normal level, and
    // calls disconnect once; the later stop still succeeds and adds no second call.
    CloseHandle(m_pair.client);
    m_pair.client = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(inbox.waitForDisconnect());
    EXPECT_TRUE(hasLine(capture, ETWLogging::Normal, L"Client disconnected. Error code: 109."));
    EXPECT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
    instance.reset();
    EXPECT_EQ(inbox.disconnects(), 1);
}

TEST(PipeInstanceHandleTest, InvalidHandleIsRefusedWithoutAThread) {
    struct Case {
        const char* name;
        HANDLE handle;
    };
    // Both INVALID_HANDLE_VALUE and null are refused by start before any worker exists, and stop
    // on the never-started instance still returns success.
    const Case cases[] = {{"invalid", INVALID_HANDLE_VALUE}, {"null", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        Inbox inbox;
        auto instance = std::make_shared<ClientPipeInstance>(nullptr, c.handle, inbox.messageCallback(),
                                                             inbox.disconnectCallback());
        EXPECT_EQ(instance->start(), MODULE_STATUS_INVALID_STATE);
        EXPECT_TRUE(capture.contains(L"Failed to start pipe instance. Invalid pipe handle. Handle: "));
        EXPECT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
        instance.reset();
        // A worker, had there been one, would have reported its end.
        EXPECT_EQ(inbox.disconnects(), 0);
    }
}

TEST_F(PipeInstanceTest, OwnerMayLetGoInsideEitherCallback) {
    struct Case {
        const char* name;
        bool inMessageCallback;
    };
    const Case cases[] = {{"message callback", true}, {"disconnect callback", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair = makePipePair();
        ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
        std::mutex mutex;
        std::shared_ptr<PipeInstance> holder;
        std::atomic<int> disconnects{0};
        // Each callback resets the only shared_ptr, so the instance's last reference is dropped on
        // its own worker. The mutex keeps that reset from racing start and the final check.
        holder = std::make_shared<ClientPipeInstance>(
            nullptr, pair.server,
            [&](Brevant::MoveVector<unsigned char>) {
                if (c.inMessageCallback) {
                    std::lock_guard<std::mutex> lock(mutex);
                    holder.reset();
                }
            },
            [&] {
                ++disconnects;
                if (!c.inMessageCallback) {
                    std::lock_guard<std::mutex> lock(mutex);
                    holder.reset();
                }
            });
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(holder->start(), MODULE_STATUS_SUCCESS);
        }
        // A message from the peer drives the message-callback case; closing the peer's end drives
        // the disconnect case.
        if (c.inMessageCallback) {
            ASSERT_TRUE(writeMessage(pair.client, pattern(10, 1)));
        } else {
            CloseHandle(pair.client);
            pair.client = INVALID_HANDLE_VALUE;
        }
        // The instance, released on its worker, closes its end of the pipe.
        if (pair.client != INVALID_HANDLE_VALUE) {
            Bytes got;
            EXPECT_FALSE(readMessage(pair.client, got));
            CloseHandle(pair.client);
        }
        // The test expects the holder cleared and exactly one disconnect in both cases, the
        // message case included.
        EXPECT_TRUE(Testing::waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return holder == nullptr && disconnects.load() == 1;
        }));
    }
}

TEST_F(PipeInstanceTest, FailuresToMakeAnEventAreReported) {
    struct Case {
        const char* name;
        int failingCall; // 1 queue event, 2 stop event, 3 read event, 4 write event
        MODULE_STATUS startStatus;
        const wchar_t* text;
        int disconnects;
    };
    // Field 1 of each case picks which event creation fails. The queue and stop events are made in
    // start, which returns UNSUCCESSFUL with no worker and so no disconnect. The read and write
    // events fail after start has succeeded, and the logged error is followed by one disconnect.
    const Case cases[] = {
        {"queue event", 1, MODULE_STATUS_UNSUCCESSFUL, L"Failed to create write queue event. Error code: 8.",
         0},
        {"stop event", 2, MODULE_STATUS_UNSUCCESSFUL, L"Failed to create stop event. Error code: 8.", 0},
        {"read event", 3, MODULE_STATUS_SUCCESS,
         L"Failed to create event for ReadFile. Disconnecting pipe instance. Error code: 8.", 1},
        {"write event", 4, MODULE_STATUS_SUCCESS,
         L"Failed to create event for WriteFile. Disconnecting pipe instance. Error code: 8.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair = makePipePair();
        ASSERT_NE(pair.server, INVALID_HANDLE_VALUE);
        auto api = std::make_shared<FaultyPipeAPI>();
        api->failCreateEventCall = c.failingCall;
        Testing::LogCapture capture;
        Inbox inbox;
        auto instance = std::make_shared<ClientPipeInstance>(api, pair.server, inbox.messageCallback(),
                                                             inbox.disconnectCallback());
        EXPECT_EQ(instance->start(), c.startStatus);
        if (c.disconnects > 0) {
            EXPECT_TRUE(inbox.waitForDisconnect());
        }
        EXPECT_TRUE(hasLine(capture, ETWLogging::Error, c.text));
        // Joined before the last reference goes, so the instance ends on this
        // thread and no worker outlives the test.
        instance->stop();
        instance.reset();
        EXPECT_EQ(inbox.disconnects(), c.disconnects);
        CloseHandle(pair.client);
    }
}

TEST_F(PipeInstanceTest, FailedWaitEndsTheLoop) {
    auto api = std::make_shared<FaultyPipeAPI>();
    // With every wait failing, the worker's loop ends at its first wait: it logs the error and
    // disconnects once.
    api->failWaits = true;
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox, api);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(inbox.waitForDisconnect());
    EXPECT_TRUE(hasLine(capture, ETWLogging::Error,
                        L"Error waiting for I/O operation. Disconnecting. Error code: 6."));
    instance->stop(); // joined first: the instance ends on this thread
    instance.reset();
    EXPECT_EQ(inbox.disconnects(), 1);
}

TEST_F(PipeInstanceTest, MessagesQueuedBeforeStartAreWrittenOnceStarted) {
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    const bool low = true;
    // A message queued before start is held, and the worker writes it once it runs.
    ASSERT_EQ(instance->queueMessage(pattern(33, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    Bytes got;
    ASSERT_TRUE(readMessage(m_pair.client, got));
    EXPECT_TRUE(got == pattern(33, 1));
}

} // namespace

namespace {

// Once a message has come in, the worker's loop runs and sits in its wait:
// from then on a queued message is written on the queueing thread.
void waitForRunningLoop(HANDLE peer, Inbox& inbox) {
    // ASSERT inside a void helper only returns from the helper, so a failure here does not stop
    // the calling test.
    ASSERT_TRUE(writeMessage(peer, pattern(10, 99)));
    ASSERT_TRUE(inbox.waitForMessages(1));
}

TEST_F(PipeInstanceTest, WriteLeftPendingByTheCallerIsFinishedByTheWorker) {
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    waitForRunningLoop(m_pair.client, inbox);
    // Far larger than the socket buffers: the caller's write stays pending,
    // and only the worker's wait can move the rest once the peer reads.
    const bool low = true;
    const Bytes large = pattern(4 * 1024 * 1024, 1);
    ASSERT_EQ(instance->queueMessage(large, low), MODULE_STATUS_SUCCESS);
    // The 17-byte message queues behind the pending large write and must come out second and
    // whole.
    ASSERT_EQ(instance->queueMessage(pattern(17, 2), low), MODULE_STATUS_SUCCESS);

    std::atomic<bool> done{false};
    Bytes first;
    Bytes second;
    HANDLE peer = m_pair.client;
    // readMessage blocks, so the reader runs on its own thread while the instance has to keep
    // moving the large write's remaining bytes as the peer reads.
    std::thread reader([&] {
        if (readMessage(peer, first)) {
            readMessage(peer, second);
        }
        done = true;
    });
    const bool arrived = Testing::waitUntil([&] { return done.load(); });
    if (!arrived) {
        instance.reset(); // breaks the pipe so the reader can be joined
    }
    reader.join();
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(first == large);
    EXPECT_TRUE(second == pattern(17, 2));
}

TEST_F(PipeInstanceTest, WriteThatFailsToStartOnTheCallersThreadEndsTheInstance) {
    auto api = std::make_shared<FaultyPipeAPI>();
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox, api);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    waitForRunningLoop(m_pair.client, inbox);
    // Writes fail only from here on, after the loop is running, so the failing write is the one
    // started on the queueing thread and no setup step is hit.
    api->failWrites = true;
    const bool low = true;
    // Queued it is: the failure belongs to the instance, which ends on it.
    EXPECT_EQ(instance->queueMessage(pattern(20, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(inbox.waitForDisconnect());
    // Two errors are expected: the system-level write failure, then the instance's own line
    // carrying MODULE_STATUS_UNSUCCESSFUL as its code.
    EXPECT_TRUE(hasLine(capture, ETWLogging::Error,
                        L"Failed to start asynchronous WriteFile operation. Error code: 232."));
    EXPECT_TRUE(hasLine(capture, ETWLogging::Error,
                        L"Error starting write operation. Disconnecting. Error code: " +
                            std::to_wstring(MODULE_STATUS_UNSUCCESSFUL) + L"."));
    instance->stop(); // joined first: the instance ends on this thread
    instance.reset();
    EXPECT_EQ(inbox.disconnects(), 1);
}

} // namespace

namespace {

TEST_F(PipeInstanceTest, PeerThatNeverReadsIsDroppedPastTheQueueLimit) {
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    const size_t limit = 1024 * 1024;
    // The limit is set before start; 1024 * 1024 is the 1048576 named in the warning below.
    instance->setQueueLimit(limit);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    // The peer never reads: once the socket's buffers are full, messages stay
    // queued until the limit is reached.
    const bool low = true;
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    size_t queued = 0;
    // Queues 64 KiB messages until one is refused, for at most 4096 tries; queued also counts the
    // refused message.
    for (unsigned i = 0; status == MODULE_STATUS_SUCCESS && i < 4096; ++i) {
        status = instance->queueMessage(pattern(64 * 1024, i), low);
        queued += 64 * 1024;
    }
    EXPECT_EQ(status, MODULE_STATUS_NO_MEMORY);
    // 64 * limit is 64 MiB, far past the point where refusal is expected.
    EXPECT_LT(queued, 64 * limit); // refused long before the loop's end
    EXPECT_TRUE(inbox.waitForDisconnect());
    EXPECT_TRUE(hasLine(capture, ETWLogging::Warning,
                        L"More than 1048576 bytes queued for the peer. Dropping the connection."));
    EXPECT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(inbox.disconnects(), 1);
}

// A connection holds a message until it is written: one being written to
// a peer that does not read counts against the bound as much as one still
// queued.
TEST_F(PipeInstanceTest, MessageBeingWrittenCountsAgainstTheQueueLimit) {
    Testing::LogCapture capture;
    Inbox inbox;
    auto instance = instanceOver(m_pair.server, inbox);
    const size_t size = 4 * 1024 * 1024; // far more than the socket's buffers take
    // The limit is 6 MiB (4 MiB + 2 MiB), the 6291456 in the warning. One 4 MiB message fits; a
    // second would make 8 MiB and is refused, even though the first is no longer queued but being
    // written.
    instance->setQueueLimit(size + size / 2);
    ASSERT_EQ(instance->start(), MODULE_STATUS_SUCCESS);
    waitForRunningLoop(m_pair.client, inbox);
    const bool low = true;
    // Its write starts at once and stays pending.
    ASSERT_EQ(instance->queueMessage(pattern(size, 1), low), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(instance->queueMessage(pattern(size, 2), low), MODULE_STATUS_NO_MEMORY);
    EXPECT_TRUE(inbox.waitForDisconnect());
    EXPECT_TRUE(hasLine(capture, ETWLogging::Warning,
                        L"More than 6291456 bytes queued for the peer. Dropping the connection."));
    // Once dropped, the instance refuses even a 1-byte message.
    EXPECT_EQ(instance->queueMessage(pattern(1, 3), low), MODULE_STATUS_NO_MEMORY)
        << "dropped, it takes no more";
    EXPECT_EQ(instance->stop(), MODULE_STATUS_SUCCESS);
}

// The connections of one user share one budget: a message counts from its
// queueing until it is written, whichever connection holds it. Past the
// budget the connection being queued to is dropped and gives back what it
// held; the other keeps what it has.
TEST_F(PipeInstanceTest, ConnectionsSharingAUserBudgetAreBoundedTogether) {
    Testing::LogCapture capture;
    PipePair other = makePipePair();
    ASSERT_NE(other.server, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(other.client, INVALID_HANDLE_VALUE) << GetLastError();
    const size_t size = 4 * 1024 * 1024; // far more than the socket's buffers take
    // The budget for user 4242 is 8 MiB (2 * 4 MiB), the 8388608 in the warning. Each connection's
    // own limit is SIZE_MAX, so the shared budget is the only bound.
    auto budget = std::make_shared<Brevant::PipeQueueBudget>(4242, 2 * size);
    Inbox firstInbox;
    Inbox secondInbox;
    auto first = instanceOver(m_pair.server, firstInbox);
    auto second = instanceOver(other.server, secondInbox);
    first->setQueueLimit(SIZE_MAX, budget);
    second->setQueueLimit(SIZE_MAX, budget);
    ASSERT_EQ(first->start(), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(second->start(), MODULE_STATUS_SUCCESS);
    waitForRunningLoop(m_pair.client, firstInbox);
    waitForRunningLoop(other.client, secondInbox);
    const bool low = true;
    ASSERT_EQ(first->queueMessage(pattern(size, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(second->queueMessage(pattern(size, 2), low), MODULE_STATUS_SUCCESS);
    // Both 4 MiB writes are pending, so together they hold the whole budget.
    EXPECT_EQ(budget->held(), 2 * size);

    // Written to a peer that reads, a message is given back.
    Bytes received;
    ASSERT_TRUE(readMessage(m_pair.client, received));
    EXPECT_TRUE(received == pattern(size, 1));
    // Polled because the budget is given back once the write completes, not when readMessage
    // returns.
    EXPECT_TRUE(Testing::pollUntil([&] { return budget->held() == size; }));
    ASSERT_EQ(first->queueMessage(pattern(size, 3), low), MODULE_STATUS_SUCCESS);

    // Each connection now holds 4 MiB, so even 1 more byte on the second goes past 8 MiB. The
    // second is dropped and gives back its 4 MiB, while the first keeps its own.
    EXPECT_EQ(second->queueMessage(pattern(1, 4), low), MODULE_STATUS_NO_MEMORY);
    EXPECT_TRUE(secondInbox.waitForDisconnect());
    EXPECT_TRUE(hasLine(capture, ETWLogging::Warning,
                        L"More than 8388608 bytes queued for the connections of user 4242. Dropping the "
                        L"connection."));
    EXPECT_EQ(budget->held(), size) << "the dropped connection gave back its write in progress";
    ASSERT_TRUE(readMessage(m_pair.client, received));
    EXPECT_TRUE(received == pattern(size, 3));
    // Once the first connection's message is read, the budget falls to zero, and the first
    // connection never saw a disconnect.
    EXPECT_TRUE(Testing::pollUntil([&] { return budget->held() == 0; }));
    EXPECT_EQ(firstInbox.disconnects(), 0);
    EXPECT_EQ(first->stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(second->stop(), MODULE_STATUS_SUCCESS);
    // other.server went to the second instance, so only its client end is closed here; TearDown
    // handles m_pair.
    CloseHandle(other.client);
}

} // namespace
