/*
 * Tests IPCClient against ScriptedRouter, a fake IPCClientMechanism that records every frame the
 * client sends. For subscription sets and checks, it replies according to its Answer mode, either
 * inside sendMessage or on its own worker thread. LocalBus stands in for the engine side: it
 * collects what the client publishes and supplies the subscription set the client reads. The
 * IPCClientTest fixture wires router, bus, log capture and client together. startClient
 * initializes the client, and the router's start runs the connect callback unless connectOnStart
 * is false. IPCClientTimeTest puts the platform clock on manual so transaction time limits pass
 * only on PlatformClockAdvance, and IPCClientKeptAnswersTest makes the router answer checks with
 * change counts.
 */
#include "bus/IPCClient.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "ipc/IPCMessage.h"
#include "ipc/Message.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"

namespace {

using Brevant::IPCClient;
using Brevant::IPCClientMechanism;
using Brevant::IPCMessage;
using Brevant::Message;
using Brevant::MessageHeader;
using Brevant::MessageSubscriptionSet;

// Upper bound for every cross-thread wait (recorded frames, futures), so a hang fails the test
// instead of blocking it; no timing under test depends on it.
constexpr std::chrono::seconds kDeadline{10};

// A scripted router behind a scripted transport. The real transport is the
// named pipe to the service; this one produces the router's failures on
// demand (no answer, a late answer, an unknown id, a short answer), which a
// real router never does when asked. Received bytes are delivered on the
// fake's own thread, as the pipe's read thread would.
class ScriptedRouter : public IPCClientMechanism {
public:
    // Read through the atomic `answer` on each send; only SUBSCRIPTIONS and CHECK_SUBSCRIPTION
    // frames are ever answered, so the mode has no effect on any other frame.
    enum class Answer {
        OnThread,  // acknowledge on the router's thread
        InSend,    // acknowledge before sendMessage returns (fast, for long runs)
        Hold,      // never acknowledge
        UnknownId, // acknowledge with an id nobody asked for
        ShortAck,  // a REQUEST_ACK without its body byte
    };
    // One recorded sendMessage call: a copy of the bytes and the priority flag the client chose.
    struct Sent {
        std::vector<uint8_t> bytes;
        bool lowPriority = false;
    };

    // The worker thread starts with the object and runs queued jobs until the jthread requests
    // stop on destruction.
    ScriptedRouter() : m_thread([this](std::stop_token stop) { run(stop); }) {}
    ~ScriptedRouter() override = default;

    // Keeps the client's three callbacks for later delivery and returns initializeStatus, so a
    // test can make the client's initialize step fail with any status.
    uint32_t initialize(MessageFunction onMessage, ConnectFunction onConnect,
                        DisconnectFunction onDisconnect) override {
        m_onMessage = std::move(onMessage);
        m_onConnect = std::move(onConnect);
        m_onDisconnect = std::move(onDisconnect);
        return initializeStatus;
    }
    // Connects synchronously: the connect callback runs on the caller's thread before start
    // returns, but only when startStatus is success and connectOnStart is set.
    uint32_t start() override {
        if (startStatus == MODULE_STATUS_SUCCESS && connectOnStart) {
            m_onConnect();
        }
        return startStatus;
    }
    // Only counts calls; callbacks and the worker stay alive, so tests can check that the client
    // calls stop exactly once.
    uint32_t stop() override {
        ++stopCalls;
        return MODULE_STATUS_SUCCESS;
    }
    // Every frame is recorded and waitForSent is woken before the frame is parsed to decide
    // whether to answer.
    uint32_t sendMessage(const std::vector<uint8_t>& bytes, bool lowPriority) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_sent.push_back({bytes, lowPriority});
        }
        m_sentChanged.notify_all();
        IPCMessage request;
        request.assign(std::vector<uint8_t>(bytes));
        // Frames such as SENDMESSAGE or KEEP_ANSWERS are only recorded and get no reply.
        if (request.type() != IPCMessage::SUBSCRIPTIONS && request.type() != IPCMessage::CHECK_SUBSCRIPTION) {
            return MODULE_STATUS_SUCCESS;
        }
        const Answer mode = answer.load();
        if (mode == Answer::Hold) {
            return MODULE_STATUS_SUCCESS;
        }
        // The reply echoes the request's transaction id so the client can match it; UnknownId
        // shifts it, e.g. request id 5 is answered as 1005, an id the client never issued.
        uint16_t id = request.transactionId();
        if (mode == Answer::UnknownId) {
            id = static_cast<uint16_t>(id + 1000);
        }
        // SUBSCRIPTIONS always get SUBSCRIBE_ACK. Checks get CHECK_ANSWER with changeCount when
        // counted is set, otherwise a REQUEST_ACK carrying checkAnswer, or a REQUEST_ACK with no
        // body in ShortAck mode.
        std::vector<uint8_t> ack = request.type() == IPCMessage::SUBSCRIPTIONS ? subscribeAck(id)
                                   : counted.load()
                                       ? countedAnswer(id, checkAnswer.load(), changeCount.load())
                                       : requestAck(id, checkAnswer.load(), mode == Answer::ShortAck);
        // InSend hands the reply to the client on the sending thread, before sendMessage returns;
        // every other mode queues it for the worker thread and ignores the returned status future.
        if (mode == Answer::InSend) {
            (void)m_onMessage(ack);
        } else {
            (void)deliver(std::move(ack));
        }
        return MODULE_STATUS_SUCCESS;
    }

    // A bare header with type and id; no body.
    static std::vector<uint8_t> subscribeAck(uint16_t id) {
        IPCMessage ack = IPCMessage::create();
        ack.setType(IPCMessage::SUBSCRIBE_ACK);
        ack.setTransactionId(id);
        return ack.takeBytes();
    }
    // withoutBody builds just the REQUEST_ACK header and leaves out the answer byte that
    // makeRequestAck and setAnswer would add.
    static std::vector<uint8_t> requestAck(uint16_t id, uint8_t answerByte, bool withoutBody = false) {
        IPCMessage ack;
        if (withoutBody) {
            ack = IPCMessage::create();
            ack.setType(IPCMessage::REQUEST_ACK);
        } else {
            ack.makeRequestAck();
            ack.setAnswer(answerByte);
        }
        ack.setTransactionId(id);
        return ack.takeBytes();
    }

    // The answer of a router that counts its changes, for a client that
    // keeps answers.
    static std::vector<uint8_t> countedAnswer(uint16_t id, uint8_t answerByte, uint64_t count) {
        // Same id and answer as a REQUEST_ACK, plus the router's change count at the time of
        // answering.
        IPCMessage ack;
        ack.makeCheckAnswer();
        ack.setAnswer(answerByte);
        ack.setChangeCount(count);
        ack.setTransactionId(id);
        return ack.takeBytes();
    }
    // An unsolicited notice with no transaction id; it carries only the router's new change count.
    static std::vector<uint8_t> answersChanged(uint64_t count) {
        IPCMessage notice;
        notice.makeAnswersChanged();
        notice.setChangeCount(count);
        return notice.takeBytes();
    }

    // Hands bytes to the client on the router's thread; the future carries
    // the client's status for them.
    std::future<uint32_t> deliver(std::vector<uint8_t> bytes) {
        // std::function needs a copyable callable and packaged_task is move-only, so the task is
        // shared through a shared_ptr to make the posted lambda copyable.
        auto task = std::make_shared<std::packaged_task<uint32_t()>>(
            [this, bytes = std::move(bytes)] { return m_onMessage(bytes); });
        std::future<uint32_t> result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }
    // The connection comes back (or is lost), reported on the caller's
    // thread as the transport's connect thread would.
    void connect() { m_onConnect(); }
    // Runs the disconnect callback synchronously on the caller's thread, like connect above.
    void disconnect() { m_onDisconnect(); }

    // Returns a copy taken under the lock, so callers can iterate while other threads keep
    // appending.
    std::vector<Sent> sent() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Filters that copy by parsed type; frames that fail to parse are skipped silently. Moving out
    // is harmless because the vector is a private copy.
    std::vector<Sent> sentOfType(uint32_t type) const {
        std::vector<Sent> out;
        for (Sent& s : sent()) {
            IPCMessage m;
            if (m.assign(std::vector<uint8_t>(s.bytes)) && m.type() == type) {
                out.push_back(std::move(s));
            }
        }
        return out;
    }
    // Returns false if fewer than count frames were recorded within kDeadline. It shares m_mutex
    // with the push in sendMessage, so no notification can be missed between check and wait.
    bool waitForSent(size_t count) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_sentChanged.wait_for(lock, kDeadline, [&] { return m_sent.size() >= count; });
    }

    // The test thread changes these while client threads read them inside sendMessage, hence
    // atomics.
    std::atomic<Answer> answer{Answer::OnThread};
    std::atomic<uint8_t> checkAnswer{1};
    // Checks are answered with CHECK_ANSWER and this count (else REQUEST_ACK).
    std::atomic<bool> counted{false};
    std::atomic<uint64_t> changeCount{0};
    // Plain fields: tests set these before initialize and start read them.
    bool connectOnStart = true;
    uint32_t initializeStatus = MODULE_STATUS_SUCCESS;
    uint32_t startStatus = MODULE_STATUS_SUCCESS;
    // Atomic because stop could be called from a thread other than the test's.
    std::atomic<int> stopCalls{0};

private:
    // Queues under the shared mutex and notifies after unlocking.
    void post(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }
    // The wait returns when a job is queued or stop is requested, and reports false only for stop
    // with an empty queue, so jobs queued before destruction still run.
    void run(std::stop_token stop) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!m_wake.wait(lock, stop, [&] { return !m_jobs.empty(); })) {
                return;
            }
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // The lock is dropped while a job runs, because the job calls into the client, which
            // may call sendMessage or post, both of which take m_mutex.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    MessageFunction m_onMessage;
    ConnectFunction m_onConnect;
    DisconnectFunction m_onDisconnect;
    // Guards both m_sent and m_jobs; mutable so the const readers can lock it.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_sentChanged;
    // condition_variable_any is needed for the wait overload that takes a stop_token.
    std::condition_variable_any m_wake;
    std::vector<Sent> m_sent;
    std::deque<std::function<void()>> m_jobs;
    std::jthread m_thread; // last: stops before the members it reads go
};

// What the local bus gets from the client, and what it subscribes to.
struct LocalBus {
    std::mutex mutex;
    // Every message the client published, in arrival order, under `mutex`.
    std::vector<std::shared_ptr<Message>> published;
    // The set the client reads through setCallback; tests change it before starting the client.
    MessageSubscriptionSet set;

    // Captures this: the bus must outlive the client. In the fixture m_bus is declared before
    // m_client, so it is destroyed after it.
    IPCClient::PublishCallback publishCallback() {
        return [this](const std::shared_ptr<Message>& message) {
            const std::lock_guard<std::mutex> lock(mutex);
            published.push_back(message);
            return MODULE_STATUS_SUCCESS;
        };
    }
    // Each call returns a fresh copy taken under the lock, so the client sees whatever the set is
    // at that moment.
    IPCClient::SubscriptionSetCallback setCallback() {
        return [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            return set;
        };
    }
};

// A frame that fails to parse records a non-fatal failure, and the default message is returned.
IPCMessage parse(const std::vector<uint8_t>& bytes) {
    IPCMessage message;
    EXPECT_TRUE(message.assign(std::vector<uint8_t>(bytes)));
    return message;
}

// Builds a SENDMESSAGE frame as the router would forward it; the version argument lets a test send
// the older version 2 form.
std::vector<uint8_t> sendMessageFrame(uint16_t version, const MessageHeader& header, const std::wstring& name,
                                      const std::wstring& publisher, const std::wstring& userData) {
    IPCMessage frame;
    frame.makeSendMessage();
    frame.setVersion(version);
    EXPECT_TRUE(frame.setMessageName(name));
    EXPECT_TRUE(frame.setPublisher(publisher));
    EXPECT_TRUE(frame.setUserData(userData));
    EXPECT_TRUE(frame.setHeader(header));
    EXPECT_TRUE(frame.isValid());
    return frame.takeBytes();
}

// If the future is not ready within kDeadline a failure is recorded, and get() then blocks until
// it is.
uint32_t statusOf(std::future<uint32_t> status) {
    EXPECT_EQ(std::future_status::ready, status.wait_for(kDeadline));
    return status.get();
}

class IPCClientTest : public ::testing::Test {
protected:
    // Every fixture test starts with two names and one pattern. m_log is a unique_ptr so a test
    // can drop capture by resetting it.
    void SetUp() override {
        m_bus.set.names = {L"Alpha", L"Beta"};
        m_bus.set.patterns = {L"Gam.*"};
        m_log = std::make_unique<Testing::LogCapture>();
    }
    // A client over the router, initialized and connected.
    void startClient() {
        // A failed ASSERT here only leaves this helper; the calling test carries on.
        ASSERT_EQ(MODULE_STATUS_SUCCESS, m_client.initialize(m_bus.publishCallback(), m_bus.setCallback()));
    }

    // Shared with the client; AfterStopNothingReachesTheMechanism checks the client lets go of its
    // copy.
    std::shared_ptr<ScriptedRouter> m_router = std::make_shared<ScriptedRouter>();
    LocalBus m_bus;
    std::unique_ptr<Testing::LogCapture> m_log;
    // Declared last so it is destroyed first, before the bus and router its callbacks point into.
    IPCClient m_client{m_router};
};

// Over the transport that never links (the engine's own default) the client
// answers at once: the engine runs alone and never waits for a router.
TEST(IPCClientUnlinkedTest, EverythingAnswersAtOnce) {
    // UnlinkedMechanism never connects, so every call fails or answers no without waiting.
    IPCClient client(std::make_shared<Brevant::UnlinkedMechanism>());
    // Null callbacks are rejected even with this mechanism.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client.initialize(nullptr, nullptr));
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.initialize([](const std::shared_ptr<Message>&) { return 0u; },
                                                       [] { return Brevant::MessageSubscriptionSet{}; }));
    const auto message = Message::create(L"Out", L"p", L"");
    const Brevant::MessageHeader before = *message->getHeader();
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage(message));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendReply(message));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.updateSubscriptions());
    EXPECT_FALSE(client.checkSubscriptionStatus(L"Out"));
    // Nothing left the process, so the message is as it was.
    EXPECT_EQ(0, std::memcmp(&before, message->getHeader(), sizeof(before)));
    // stop succeeds, and sending afterwards still fails with INVALID_STATE.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage(message));
}

TEST_F(IPCClientTest, InitializeReportsEachFailingStep) {
    struct Case {
        const char* name;
        bool withCallbacks;
        bool withMechanism;
        uint32_t initializeStatus;
        uint32_t startStatus;
        uint32_t expected;
        const wchar_t* text;
    };
    // Each row makes exactly one initialization step fail and names the status and log line the
    // client must give for it.
    const Case cases[] = {
        {"empty callbacks", false, true, 0, 0, MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid callbacks passed to initialize. Aborting."},
        {"no mechanism", true, false, 0, 0, MODULE_STATUS_INVALID_STATE,
         L"Invalid IPC Mechanism object. Aborting."},
        {"mechanism initialize fails", true, true, MODULE_STATUS_NO_MEMORY, 0, MODULE_STATUS_NO_MEMORY,
         L"IPC Mechanism failed to initialize. Error code: MODULE_STATUS_NO_MEMORY(2147483657)."},
        {"mechanism start fails", true, true, 0, MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_UNSUCCESSFUL,
         L"IPC Mechanism failed to start. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto router = std::make_shared<ScriptedRouter>();
        router->initializeStatus = c.initializeStatus;
        router->startStatus = c.startStatus;
        // The router exists even when the client gets nullptr, so its empty record below still
        // shows that nothing was sent.
        IPCClient client(c.withMechanism ? router : nullptr);
        m_log->clear();
        // The empty-callbacks case passes null only for the set callback.
        const uint32_t status = c.withCallbacks
                                    ? client.initialize(m_bus.publishCallback(), m_bus.setCallback())
                                    : client.initialize(m_bus.publishCallback(), nullptr);
        EXPECT_EQ(c.expected, status);
        EXPECT_TRUE(m_log->contains(c.text));
        // Whichever step fails, no frame reaches the router.
        EXPECT_TRUE(router->sent().empty());
    }
}

// The set goes out once on the first connection and once more from
// initialize, then again on every reconnection; names, then expressions;
// always ahead of published messages (lowPriority false).
TEST_F(IPCClientTest, SubscriptionSetIsSentOnInitializeAndOnEveryConnect) {
    startClient();
    auto sets = m_router->sentOfType(IPCMessage::SUBSCRIPTIONS);
    // Two frames: one from the connect callback inside start, one from initialize itself.
    ASSERT_EQ(2u, sets.size());
    // A reconnection sends the set a third time.
    m_router->connect();
    sets = m_router->sentOfType(IPCMessage::SUBSCRIPTIONS);
    ASSERT_EQ(3u, sets.size());
    for (const auto& sent : sets) {
        EXPECT_FALSE(sent.lowPriority);
        const IPCMessage message = parse(sent.bytes);
        // Each set frame is version 3 and carries a non-zero transaction id, since it waits for
        // SUBSCRIBE_ACK.
        EXPECT_EQ(3, message.version());
        EXPECT_NE(0, message.transactionId());
        std::set<std::wstring> names;
        std::set<std::wstring> patterns;
        ASSERT_TRUE(message.getNames(names));
        ASSERT_TRUE(message.getRegexes(patterns));
        EXPECT_EQ(m_bus.set.names, names);
        EXPECT_EQ(m_bus.set.patterns, patterns);
    }
    EXPECT_FALSE(m_log->contains(L"Unable to synchronize"));
}

// The router replaces the process's subscriptions with every set it gets: an
// update that read the set before another one changed it must not send it
// after that other update's newer set.
TEST_F(IPCClientTest, AnOlderSetNeverReachesTheRouterAfterANewerOne) {
    std::mutex setMutex;
    MessageSubscriptionSet current;
    current.names = {L"Alpha"};
    // exchange clears the flag, so only the first read after it is set is held.
    std::atomic<bool> holdNextRead{false};
    Testing::Counter heldRead;
    Testing::Counter otherDone;
    IPCClient client(m_router);
    // The set callback copies `current` under setMutex, so the test can change it while a read is
    // held.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.initialize(m_bus.publishCallback(), [&] {
        MessageSubscriptionSet set;
        {
            const std::lock_guard<std::mutex> lock(setMutex);
            set = current;
        }
        if (holdNextRead.exchange(false)) {
            heldRead.add();
            // Room for the other update to go by, which it may only
            // while this one is not under way.
            (void)otherDone.waitFor(1, std::chrono::milliseconds(300));
        }
        return set;
    }));
    holdNextRead = true;
    std::thread older([&] { EXPECT_EQ(MODULE_STATUS_SUCCESS, client.updateSubscriptions()); });
    // Here the older update is inside its read and holds the set {Alpha}.
    ASSERT_TRUE(heldRead.waitFor(1));
    {
        const std::lock_guard<std::mutex> lock(setMutex);
        current.names = {L"Alpha", L"Beta"};
    }
    // The held read waits at most 300 ms for this update. The test therefore ends whether the
    // client lets the updates overlap or runs them one after another; either way the last set
    // recorded must be the newer one.
    std::thread newer([&] {
        EXPECT_EQ(MODULE_STATUS_SUCCESS, client.updateSubscriptions());
        otherDone.add();
    });
    older.join();
    newer.join();
    const auto sets = m_router->sentOfType(IPCMessage::SUBSCRIPTIONS);
    ASSERT_FALSE(sets.empty());
    std::set<std::wstring> names;
    // The last SUBSCRIPTIONS frame in recording order is what the router keeps.
    ASSERT_TRUE(parse(sets.back().bytes).getNames(names));
    EXPECT_EQ((std::set<std::wstring>{L"Alpha", L"Beta"}), names);
}

TEST_F(IPCClientTest, FreshMessageLeavesMarkedAsForwarded) {
    startClient();
    struct Case {
        const char* name;
        uint32_t hopsBefore;
    };
    // One case with an empty route and one with hops 0 and 1 taken, so the client's hop must land
    // at index hopsBefore.
    for (const Case& c : {Case{"fresh", 0}, Case{"two hops", 2}}) {
        SCOPED_TRACE(c.name);
        const auto message = Message::create(L"Out.Name", L"Publisher", L"{\"a\":1}");
        for (uint32_t hop = 0; hop < c.hopsBefore; ++hop) {
            // Fills earlier hops with distinct values, e.g. hop 0 gets {2,3} and hop 1 gets {3,4}.
            message->getHeader()->route[hop] = {static_cast<uint8_t>(hop + 2), static_cast<uint8_t>(hop + 3)};
        }
        const size_t before = m_router->sentOfType(IPCMessage::SENDMESSAGE).size();
        ASSERT_EQ(MODULE_STATUS_SUCCESS, m_client.sendMessage(message));

        // The local object shows the changes.
        const MessageHeader& local = *message->getHeader();
        // The client writes its hop {0,1} at the first free slot and sets the forwarded flag on
        // the caller's own object.
        EXPECT_EQ(0, local.route[c.hopsBefore].from);
        EXPECT_EQ(1, local.route[c.hopsBefore].to);
        EXPECT_TRUE(local.testFlag(Brevant::kForwardedFlag));

        const auto sent = m_router->sentOfType(IPCMessage::SENDMESSAGE);
        ASSERT_EQ(before + 1, sent.size());
        // Published messages go low priority, unlike subscription and check frames.
        EXPECT_TRUE(sent.back().lowPriority);
        const IPCMessage frame = parse(sent.back().bytes);
        EXPECT_EQ(3, frame.version());
        MessageHeader wire{};
        std::wstring name;
        std::wstring publisher;
        std::wstring userData;
        ASSERT_TRUE(frame.getHeader(wire));
        ASSERT_TRUE(frame.getMessageName(name));
        ASSERT_TRUE(frame.getPublisher(publisher));
        ASSERT_TRUE(frame.getUserData(userData));
        // The wire header equals the local one byte for byte, so the changes were made before
        // serialization.
        EXPECT_EQ(0, std::memcmp(&wire, &local, sizeof(wire)));
        EXPECT_EQ(L"Out.Name", name);
        EXPECT_EQ(L"Publisher", publisher);
        EXPECT_EQ(L"{\"a\":1}", userData);
        // The 108-byte header is on the wire: u16 headerLength right after the 8-byte header.
        EXPECT_EQ(108, frame.bytes()[8] | (frame.bytes()[9] << 8));
    }
}

TEST_F(IPCClientTest, MessageThatMadeItsLastHopIsNotSent) {
    startClient();
    const auto message = Message::create(L"Far.Away", L"p", L"");
    // Every route slot is taken, so there is no room for the client's hop.
    for (uint32_t hop = 0; hop < Brevant::kMaxRouteHops; ++hop) {
        message->getHeader()->route[hop] = {1, 2};
    }
    // The client refuses with UNSUCCESSFUL, sends nothing and logs the drop with the name.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, m_client.sendMessage(message));
    EXPECT_TRUE(m_router->sentOfType(IPCMessage::SENDMESSAGE).empty());
    EXPECT_TRUE(m_log->contains(L"Reached max hop count. Message dropped. Message name: Far.Away Id "));
}

// A message from the router reaches the local bus marked as arrived; when
// the local bus publishes it again, it is not sent back.
TEST_F(IPCClientTest, ArrivedMessageIsNotSentBack) {
    startClient();
    MessageHeader header = MessageHeader::makeTemplate();
    // The router-side hop and a message id, so the arrived copy can be traced.
    header.route[0] = {3, 1};
    header.messageId[0] = 0xAB;
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              statusOf(m_router->deliver(sendMessageFrame(3, header, L"In", L"pub", L"{}"))));
    std::shared_ptr<Message> arrived;
    {
        const std::lock_guard<std::mutex> lock(m_bus.mutex);
        ASSERT_EQ(1u, m_bus.published.size());
        arrived = m_bus.published[0];
    }
    // The client appended hop {1,0} at route[1], the reverse of the {0,1} it writes on messages it
    // sends out.
    EXPECT_EQ(1, arrived->getHeader()->route[1].from);
    EXPECT_EQ(0, arrived->getHeader()->route[1].to);
    EXPECT_EQ(L"In", arrived->getMessageName());
    EXPECT_EQ(L"pub", arrived->getPublisher());

    // Publishing an arrived message again succeeds without sending a frame and leaves its header
    // untouched.
    const MessageHeader before = *arrived->getHeader();
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.sendMessage(arrived));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.sendReply(arrived));
    EXPECT_TRUE(m_router->sentOfType(IPCMessage::SENDMESSAGE).empty());
    EXPECT_EQ(0, std::memcmp(&before, arrived->getHeader(), sizeof(before)));
}

// Version 2 carries the 100-byte header: it is raised to the full form (no
// session), never read as 108 bytes (with empty strings that would run past
// the frame, which AddressSanitizer reports).
TEST_F(IPCClientTest, VersionTwoSendMessageIsRaisedToTheFullHeader) {
    startClient();
    MessageHeader header = MessageHeader::makeTemplate();
    // A header in version 2 shape: no extension, and a size for which getSize reports 100.
    header.extensionType = Brevant::kNoExtensionType;
    header.size = 100 + 6;
    header.route[0] = {4, 1};
    header.flags = 1u << Brevant::kPublishedFlag;
    ASSERT_EQ(100u, header.getSize());
    // Empty strings keep the frame as short as possible.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, statusOf(m_router->deliver(sendMessageFrame(2, header, L"", L"", L""))));
    std::shared_ptr<Message> arrived;
    {
        const std::lock_guard<std::mutex> lock(m_bus.mutex);
        ASSERT_EQ(1u, m_bus.published.size());
        arrived = m_bus.published[0];
    }
    const MessageHeader& raised = *arrived->getHeader();
    // Unary plus makes each field a plain number that EXPECT_EQ can bind and print even if it is a
    // bit-field or a char type.
    EXPECT_EQ(Brevant::kSessionExtensionType, +raised.extensionType);
    EXPECT_EQ(108u + 6u, +raised.size);
    EXPECT_EQ(0u, +raised.sessionId);
    EXPECT_EQ(8, +raised.length);
    EXPECT_EQ(Brevant::kNoExtensionType, +raised.nextType);
    // The raised header keeps the sender's flags and first hop, and the client's hop is added at
    // route[1].
    EXPECT_TRUE(raised.testFlag(Brevant::kPublishedFlag));
    EXPECT_EQ(4, raised.route[0].from);
    EXPECT_EQ(1, raised.route[1].from);
}

TEST_F(IPCClientTest, MalformedFramesAreAbandoned) {
    startClient();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t expected;
        const wchar_t* text;
    };
    // A frame that is only the header, with any type value.
    auto headerOnly = [](uint32_t type) {
        IPCMessage message = IPCMessage::create();
        message.setType(type);
        return message.takeBytes();
    };
    // Dropping the last byte leaves the declared lengths longer than the frame.
    std::vector<uint8_t> badLengths = sendMessageFrame(3, MessageHeader::makeTemplate(), L"N", L"P", L"D");
    badLengths.pop_back();
    // Bytes that cannot be parsed, the connection types and an unknown type give
    // INVALID_PARAMETER; a parsed SENDMESSAGE whose lengths do not fit gives UNSUCCESSFUL.
    const Case cases[] = {
        {"too short",
         {3, 0, 2, 0, 0},
         MODULE_STATUS_INVALID_PARAMETER,
         L"Failed to parse IPC message. Message Abandoned."},
        {"CONNECT", headerOnly(IPCMessage::CONNECT), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid message type 3. Message Abandoned."},
        {"DISCONNECT", headerOnly(IPCMessage::DISCONNECT), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid message type 4. Message Abandoned."},
        {"unknown type", headerOnly(99), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid message type 99. Message Abandoned."},
        {"send-message lengths off", badLengths, MODULE_STATUS_UNSUCCESSFUL,
         L"Invalid PUBLISH message. Message Abandoned."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        EXPECT_EQ(c.expected, statusOf(m_router->deliver(c.bytes)));
        EXPECT_TRUE(m_log->contains(c.text));
    }
    // No case got through to the local bus.
    const std::lock_guard<std::mutex> lock(m_bus.mutex);
    EXPECT_TRUE(m_bus.published.empty());
}

TEST_F(IPCClientTest, AcknowledgementWithUnknownIdIsAbandoned) {
    startClient();
    struct Case {
        const char* name;
        std::vector<uint8_t> ack;
        const wchar_t* text;
    };
    // Id 777 was never issued, so both acknowledgement kinds find no pending transaction and
    // return NOT_FOUND with both log lines.
    const Case cases[] = {
        {"SUBSCRIBE_ACK", ScriptedRouter::subscribeAck(777), L"Failed to process SUBSCRIBE_ACK messsage."},
        {"REQUEST_ACK", ScriptedRouter::requestAck(777, 1), L"Failed to process REQUEST_ACK messsage."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        EXPECT_EQ(MODULE_STATUS_NOT_FOUND, statusOf(m_router->deliver(c.ack)));
        EXPECT_TRUE(m_log->contains(L"Transaction id 777 not found. Acknowledgement message abandoned."));
        EXPECT_TRUE(m_log->contains(c.text));
    }
}

TEST_F(IPCClientTest, CheckSubscriptionFollowsTheAcknowledgement) {
    startClient();
    struct Case {
        const char* name;
        ScriptedRouter::Answer answer;
        uint8_t answerByte;
        bool expected;
    };
    // Answer byte 0 means no and any non-zero byte means yes; an acknowledgement without the byte
    // also means no and logs an invalid ack.
    const Case cases[] = {
        {"answer 0", ScriptedRouter::Answer::OnThread, 0, false},
        {"answer 1", ScriptedRouter::Answer::OnThread, 1, true},
        {"answer 2", ScriptedRouter::Answer::OnThread, 2, true},
        {"no body byte", ScriptedRouter::Answer::ShortAck, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before each check; the router reads them inside sendMessage.
        m_router->answer = c.answer;
        m_router->checkAnswer = c.answerByte;
        EXPECT_EQ(c.expected, m_client.checkSubscriptionStatus(L"Some.Name"));
        const auto checks = m_router->sentOfType(IPCMessage::CHECK_SUBSCRIPTION);
        ASSERT_FALSE(checks.empty());
        // Checks go out at normal priority, ahead of published messages.
        EXPECT_FALSE(checks.back().lowPriority);
        std::wstring name;
        ASSERT_TRUE(parse(checks.back().bytes).getName(name));
        EXPECT_EQ(L"Some.Name", name);
    }
    EXPECT_TRUE(m_log->contains(L"Invalid check subscription ack message received."));
}

// Time runs on the manual clock: the transaction's one-second limit passes by
// an advance, and the acknowledgement comes after it.
class IPCClientTimeTest : public IPCClientTest {
protected:
    void SetUp() override {
        IPCClientTest::SetUp();
        // With the clock on manual, a transaction's time limit expires only on an explicit
        // advance; TearDown puts it back.
        PlatformClockSetManual(TRUE);
    }
    void TearDown() override { PlatformClockSetManual(FALSE); }

    // Runs checkSubscriptionStatus on a thread that has entered its timed
    // wait for the acknowledgement when this returns.
    std::future<bool> checkOnThread(const std::wstring& name, size_t sentBefore) {
        std::promise<int> threadId;
        std::future<int> idReady = threadId.get_future();
        std::future<bool> answer =
            std::async(std::launch::async, [&, name, threadId = std::move(threadId)]() mutable {
                threadId.set_value(static_cast<int>(::syscall(SYS_gettid)));
                return m_client.checkSubscriptionStatus(name);
            });
        const int tid = idReady.get();
        EXPECT_TRUE(m_router->waitForSent(sentBefore + 1));
        EXPECT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(tid, 10000));
        return answer;
    }
};

TEST_F(IPCClientTimeTest, LateAcknowledgementTimesOutAndIsAbandoned) {
    startClient();
    m_router->answer = ScriptedRouter::Answer::Hold;
    std::future<bool> answer = checkOnThread(L"Slow.Name", m_router->sent().size());
    // The id of the unanswered check, delivered again after the timeout.
    const uint16_t id =
        parse(m_router->sentOfType(IPCMessage::CHECK_SUBSCRIPTION).back().bytes).transactionId();

    // 1500 ms passes the one-second limit.
    ASSERT_TRUE(PlatformClockAdvance(1500));
    ASSERT_EQ(std::future_status::ready, answer.wait_for(kDeadline));
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(
        m_log->contains(L"Failed to complete transaction. Timeout waiting for transaction acknowledgement."));
    EXPECT_TRUE(m_log->contains(L"Failed to send check subscription message Slow.Name to server. Error code: "
                                L"MODULE_STATUS_TIMEOUT(2147483661)."));

    // Once timed out, the transaction is gone, so its late acknowledgement is NOT_FOUND.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, statusOf(m_router->deliver(ScriptedRouter::requestAck(id, 1))));
}

TEST_F(IPCClientTimeTest, StopReleasesAWaitingTransaction) {
    startClient();
    m_router->answer = ScriptedRouter::Answer::Hold;
    std::future<bool> answer = checkOnThread(L"Any.Name", m_router->sent().size());
    // stop succeeds while the check is still blocked.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.stop());
    // No clock advance: stop alone ends the wait.
    ASSERT_EQ(std::future_status::ready, answer.wait_for(kDeadline));
    EXPECT_FALSE(answer.get());
}

TEST_F(IPCClientTimeTest, ALostLinkReleasesAWaitingTransaction) {
    startClient();
    m_router->answer = ScriptedRouter::Answer::Hold;
    std::future<bool> answer = checkOnThread(L"Any.Name", m_router->sent().size());
    // Losing the link ends the wait without a timeout, as the missing log line below confirms.
    m_router->disconnect();
    // No clock advance: the lost link alone ends the wait.
    ASSERT_EQ(std::future_status::ready, answer.wait_for(kDeadline));
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(
        m_log->contains(L"Failed to complete transaction. Timeout waiting for transaction acknowledgement."));
}

// Ids run 1 .. 65535 and wrap to 1; an id still pending is skipped.
TEST_F(IPCClientTimeTest, TransactionIdsWrapAndSkipPendingOnes) {
    m_log.reset(); // 65536 round trips: their log lines are of no interest here
    // An empty set keeps each of the 65536 frames small.
    m_bus.set = {};
    // The set sent by initialize fails quietly without a link, so the connect below takes id 1.
    m_router->connectOnStart = false;
    startClient();
    m_router->connect(); // first id: 1
    m_router->answer = ScriptedRouter::Answer::Hold;
    std::future<bool> held = checkOnThread(L"Held", m_router->sent().size()); // id 2 stays pending
    // InSend answers each update before it returns, so every id is free again by the next update.
    m_router->answer = ScriptedRouter::Answer::InSend;
    std::vector<uint16_t> ids;
    // 65536 updates: ids 3..65535 fill indexes 2..65534, then 1 (index 65535), 3 (index 65536) and
    // 4 (index 65537), with 0 and the pending 2 skipped.
    for (uint32_t i = 3; i <= 65535 + 3; ++i) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, m_client.updateSubscriptions());
    }
    for (const auto& sent : m_router->sent()) {
        const IPCMessage message = parse(sent.bytes);
        if (message.type() == IPCMessage::SUBSCRIPTIONS || message.type() == IPCMessage::CHECK_SUBSCRIPTION) {
            ids.push_back(message.transactionId());
        }
    }
    ASSERT_EQ(2u + 65536u, ids.size());
    EXPECT_EQ(1, ids[0]);
    EXPECT_EQ(2, ids[1]);
    EXPECT_EQ(3, ids[2]);
    EXPECT_EQ(65535, ids[65534]);
    EXPECT_EQ(1, ids[65535]); // wrapped past 0
    EXPECT_EQ(3, ids[65536]); // 2 is still pending
    EXPECT_EQ(4, ids[65537]);
    // Times out the held check so its future is ready before the fixture is torn down.
    ASSERT_TRUE(PlatformClockAdvance(1500));
    ASSERT_EQ(std::future_status::ready, held.wait_for(kDeadline));
    EXPECT_FALSE(held.get());
}

TEST_F(IPCClientTest, WithoutConnectionSendsAnswerAtOnceAndQuietly) {
    m_router->connectOnStart = false;
    startClient();
    const auto message = Message::create(L"Out", L"p", L"");
    const MessageHeader before = *message->getHeader();
    // Without a link, sends and updates fail with INVALID_STATE and checks answer no, without
    // touching the message or the router.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, m_client.sendMessage(message));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, m_client.updateSubscriptions());
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Out"));
    EXPECT_EQ(0, std::memcmp(&before, message->getHeader(), sizeof(before)));
    EXPECT_TRUE(m_router->sent().empty());
    // Every captured line is below Warning level.
    for (const auto& line : m_log->lines()) {
        EXPECT_LT(line.level, static_cast<DWORD>(ETWLogging::Warning)) << line.text;
    }

    m_router->connect();
    // The connect sends the set once; the earlier set from initialize was never recorded.
    EXPECT_EQ(1u, m_router->sentOfType(IPCMessage::SUBSCRIPTIONS).size());
    // The same unmodified message can now go out.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.sendMessage(message));
    m_router->disconnect();
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, m_client.sendMessage(Message::create(L"Out", L"p", L"")));
    // After the disconnect, only the one frame sent while linked was recorded.
    EXPECT_EQ(1u, m_router->sentOfType(IPCMessage::SENDMESSAGE).size());
}

TEST_F(IPCClientTest, AfterStopNothingReachesTheMechanism) {
    startClient();
    const size_t sentBefore = m_router->sent().size();
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.stop());
    // The router's stop ran once, and the use count shows the client released its shared_ptr.
    EXPECT_EQ(1, m_router->stopCalls.load());
    EXPECT_EQ(1, m_router.use_count()); // released
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, m_client.sendMessage(Message::create(L"Out", L"p", L"")));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, m_client.updateSubscriptions());
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Out"));
    EXPECT_EQ(sentBefore, m_router->sent().size());
    // A second stop succeeds without calling the router's stop again.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, m_client.stop());
    EXPECT_EQ(1, m_router->stopCalls.load());
}

// Kept answers, against a router that counts its changes: what each check
// sends, in the order the router's messages arrive on the read thread.
class IPCClientKeptAnswersTest : public IPCClientTest {
protected:
    void SetUp() override {
        IPCClientTest::SetUp();
        // counted is set before startClient, so checks are answered with CHECK_ANSWER from the
        // first connection on.
        m_router->counted = true;
        startClient();
    }
    // Counts the check frames recorded so far: each one is a question the client actually asked.
    size_t checks() const { return m_router->sentOfType(IPCMessage::CHECK_SUBSCRIPTION).size(); }
    // Delivers bytes on the router's thread and waits until the client has taken them.
    void deliver(std::vector<uint8_t> bytes) {
        // Also requires the client to accept the bytes with success.
        EXPECT_EQ(MODULE_STATUS_SUCCESS, statusOf(m_router->deliver(std::move(bytes))));
    }
};

TEST_F(IPCClientKeptAnswersTest, EveryConnectionAnnouncesKeepingBeforeAnythingElse) {
    // A second connection on top of the one made in startClient.
    m_router->connect();
    const auto sent = m_router->sent();
    ASSERT_FALSE(sent.empty());
    // The first frame of a connection is KEEP_ANSWERS at normal priority; the exact bytes fix its
    // encoding.
    EXPECT_EQ(IPCMessage::KEEP_ANSWERS, parse(sent.front().bytes).type());
    EXPECT_FALSE(sent.front().lowPriority);
    EXPECT_EQ(sent.front().bytes, std::vector<uint8_t>({3, 0, 16, 0, 0, 0, 0, 0}));
    // One per connection: startClient's and this one.
    EXPECT_EQ(2u, m_router->sentOfType(IPCMessage::KEEP_ANSWERS).size());
}

TEST_F(IPCClientKeptAnswersTest, AKeptAnswerAnswersTheNextChecksWithoutAsking) {
    struct Case {
        const char* name;
        uint8_t answerByte;
        bool expected;
    };
    const Case cases[] = {{"a kept yes", 1, true}, {"a kept no", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = std::wstring(L"Kept.") + (c.expected ? L"Yes" : L"No");
        m_router->checkAnswer = c.answerByte;
        const size_t before = checks();
        // The first check asks the router and adds one frame.
        EXPECT_EQ(c.expected, m_client.checkSubscriptionStatus(name));
        EXPECT_EQ(before + 1, checks());
        // The router is flipped, yet the next two checks keep the earlier result and send nothing.
        m_router->checkAnswer = c.answerByte == 0 ? 1 : 0; // a router asked again would say otherwise
        EXPECT_EQ(c.expected, m_client.checkSubscriptionStatus(name));
        EXPECT_EQ(c.expected, m_client.checkSubscriptionStatus(name));
        EXPECT_EQ(before + 1, checks());
    }
}

TEST_F(IPCClientKeptAnswersTest, AChangeDropsEveryKeptAnswer) {
    m_router->changeCount = 4;
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"First"));
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Second"));
    ASSERT_EQ(2u, checks());
    // A change notice with count 5 drops both answers kept at count 4, so each name is asked
    // again.
    deliver(ScriptedRouter::answersChanged(5));
    m_router->checkAnswer = 0;
    m_router->changeCount = 5;
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"First"));
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Second"));
    // Two first checks and two repeats after the change make four frames.
    EXPECT_EQ(4u, checks());
    // Asked after the change: kept again.
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"First"));
    EXPECT_EQ(4u, checks());
}

// The router computed the answer before a change and sent it after telling
// of the change: the answer serves its own check and is not kept.
TEST_F(IPCClientKeptAnswersTest, AnAnswerOlderThanTheLastChangeIsUsedOnceAndNotKept) {
    m_router->changeCount = 7;
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Warm"));
    deliver(ScriptedRouter::answersChanged(8));
    struct Case {
        const char* name;
        uint64_t count;
        bool kept;
    };
    // The last change is 8. An answer counted 7 was computed before it and serves only its own
    // check; one counted 8 is kept.
    const Case cases[] = {{"computed before the change", 7, false}, {"computed after it", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_router->checkAnswer = 0;
        m_router->changeCount = c.count;
        const size_t before = checks();
        EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Crossed"));
        m_router->checkAnswer = 1;
        m_router->changeCount = 8;
        // If not kept, the repeat asks again and gets the router's new yes; if kept, it gets the
        // kept no without a frame.
        EXPECT_EQ(c.kept ? false : true, m_client.checkSubscriptionStatus(L"Crossed"));
        EXPECT_EQ(before + (c.kept ? 1 : 2), checks());
        // A notice with the same count 8 must still be taken with success.
        deliver(ScriptedRouter::answersChanged(8));
    }
}

TEST_F(IPCClientKeptAnswersTest, ALostLinkAndANewConnectionDropKeptAnswers) {
    m_router->changeCount = 30;
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Name"));
    ASSERT_EQ(1u, checks());
    m_router->disconnect();
    // With no link, no frame is sent and the answer is no, even though a yes was kept.
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Name")); // no link: no answer, kept or not
    m_router->connect();
    // A restarted router counts from the start again: its low counts are kept.
    m_router->checkAnswer = 0;
    // Count 1 is far below the 30 seen before the link was lost, yet the new connection keeps the
    // answer, so the two checks cost one frame.
    m_router->changeCount = 1;
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Name"));
    EXPECT_FALSE(m_client.checkSubscriptionStatus(L"Name"));
    EXPECT_EQ(2u, checks());
    // Another connection drops that kept answer, so the next check asks again.
    m_router->connect();
    m_router->checkAnswer = 1;
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Name"));
    EXPECT_EQ(3u, checks());
}

TEST_F(IPCClientKeptAnswersTest, APlainAcknowledgementIsNeverKept) {
    // A plain REQUEST_ACK carries no change count, so each check asks the router.
    m_router->counted = false;
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Plain"));
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Plain"));
    EXPECT_EQ(2u, checks());
}

TEST_F(IPCClientKeptAnswersTest, AnswersBeyondTheLimitAreUsedAndNotKept) {
    // Fills the store with kMaxKeptAnswers distinct names.
    for (size_t i = 0; i < IPCClient::kMaxKeptAnswers; ++i) {
        ASSERT_TRUE(m_client.checkSubscriptionStatus(L"Name." + std::to_wstring(i)));
    }
    const size_t before = checks();
    // A name inside the limit is answered from the store, with no frame.
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"Name.0"));
    EXPECT_EQ(before, checks());
    // A name past the limit is asked each time: two checks, two frames.
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"One.More"));
    EXPECT_TRUE(m_client.checkSubscriptionStatus(L"One.More"));
    EXPECT_EQ(before + 2, checks());
}

TEST_F(IPCClientKeptAnswersTest, MalformedCountedMessagesAreAbandoned) {
    // Id 900 was never issued; the truncated answer is rejected as malformed with
    // INVALID_PARAMETER, not NOT_FOUND.
    std::vector<uint8_t> shortAnswer = ScriptedRouter::countedAnswer(900, 1, 1);
    shortAnswer.resize(shortAnswer.size() - 1);
    std::vector<uint8_t> shortChange = ScriptedRouter::answersChanged(1);
    shortChange.resize(shortChange.size() - 1);
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, statusOf(m_router->deliver(shortAnswer)));
    EXPECT_TRUE(m_log->contains(L"Failed to process CHECK_ANSWER messsage."));
    // A truncated change notice is rejected the same way, with its own log line.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, statusOf(m_router->deliver(shortChange)));
    EXPECT_TRUE(m_log->contains(L"Failed to process ANSWERS_CHANGED messsage."));
}

} // namespace
