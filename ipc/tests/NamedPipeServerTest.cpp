#include "ipc/NamedPipeServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "PipeTestSupport.h"
#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "ipc/PipeFactory.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"

namespace Brevant {

// Moves the id counter to the end of the fresh ids, so the rules for the
// 256th connection can be checked without 255 live connections (each one a
// socket pair and a worker thread).
class NamedPipeServerTestPeer {
public:
    static void useUpFreshIds(NamedPipeServer& server) {
        std::lock_guard<std::mutex> lock(server.m_idLock);
        server.m_idCounter = 255;
    }
    // The instances of the admitted clients, which nothing else hands out.
    static std::vector<std::shared_ptr<PipeInstance>> instances(NamedPipeServer& server) {
        std::vector<std::shared_ptr<PipeInstance>> all;
        std::lock_guard<std::mutex> lock(server.m_tableLock);
        for (const auto& [clientId, instance] : server.m_clientTable) {
            all.push_back(instance);
        }
        return all;
    }
};

} // namespace Brevant

namespace {

using Brevant::NamedPipeServer;
using Brevant::NamedPipeServerTestPeer;
using Brevant::PipeFactory;
using Brevant::PipeInstance;
using namespace PipeTesting;
using namespace std::chrono_literals;

std::wstring publishedSuffix() {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, NamedPipeServer::kRegistryKey, KEY_READ) != ERROR_SUCCESS) {
        return L"";
    }
    std::wstring value;
    return key.QueryStringValue(NamedPipeServer::kRegistryValue, value) == ERROR_SUCCESS ? value : L"";
}

std::wstring publishedPipeName() {
    return std::wstring(NamedPipeServer::kBasePipeName) + publishedSuffix();
}

// What the server reported to its router.
class RouterLog {
public:
    NamedPipeServer::MessageCallback messageCallback() {
        return [this](unsigned char clientId, Brevant::MoveVector<unsigned char> message) -> uint32_t {
            if (onMessage) {
                onMessage(clientId);
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(clientId, std::move(message));
            m_changed.notify_all();
            return 0;
        };
    }
    NamedPipeServer::ConnectCallback connectCallback() {
        return [this](unsigned char clientId, unsigned int processId) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connects.emplace_back(clientId, processId);
            m_changed.notify_all();
        };
    }
    NamedPipeServer::DisconnectCallback disconnectCallback() {
        return [this](unsigned char clientId) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disconnects.push_back(clientId);
            m_changed.notify_all();
        };
    }
    bool waitForConnects(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_connects.size() >= count; });
    }
    bool waitForDisconnects(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_disconnects.size() >= count; });
    }
    bool waitForMessages(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_messages.size() >= count; });
    }
    std::vector<std::pair<unsigned char, unsigned int>> connects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connects;
    }
    std::vector<unsigned char> disconnects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnects;
    }
    std::vector<std::pair<unsigned char, Bytes>> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    std::function<void(unsigned char)> onMessage;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<unsigned char, unsigned int>> m_connects;
    std::vector<unsigned char> m_disconnects;
    std::vector<std::pair<unsigned char, Bytes>> m_messages;
};

// Bytes far more than a socket's buffers take, so that no write of them to a
// client that does not read ever finishes; 0 when the buffer size is unknown.
size_t moreThanASocketHolds() {
    int socketBuffer = 0;
    socklen_t length = sizeof socketBuffer;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool known = fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return known ? std::max<size_t>(size_t{1} << 20, 4 * static_cast<size_t>(socketBuffer)) : 0;
}

// A client of the published pipe, as a bus engine in this process.
struct Client {
    Inbox inbox;
    std::shared_ptr<PipeInstance> instance;

    bool connect() {
        instance = PipeFactory().createClientPipe(publishedPipeName(), inbox.messageCallback(),
                                                  inbox.disconnectCallback());
        return instance != nullptr && instance->start() == MODULE_STATUS_SUCCESS;
    }
    // Stopped before the inbox goes: a worker still inside one of the inbox's
    // callbacks holds the instance, and only stop waits for it.
    ~Client() {
        if (instance) {
            (void)instance->stop();
        }
    }
};

class NamedPipeServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
    }
    void startServer(std::shared_ptr<Brevant::NamedPipeSystemAPI> api = nullptr,
                     NamedPipeServer::Limits limits = NamedPipeServer::Limits()) {
        m_server = std::make_unique<NamedPipeServer>(nullptr, std::move(api), nullptr, limits);
        ASSERT_EQ(m_server->initialize(m_router.messageCallback(), m_router.connectCallback(),
                                       m_router.disconnectCallback()),
                  MODULE_STATUS_SUCCESS);
        ASSERT_EQ(m_server->start(), MODULE_STATUS_SUCCESS);
    }

    RouterLog m_router;
    std::unique_ptr<NamedPipeServer> m_server;
};

TEST_F(NamedPipeServerTest, StartPublishesAFreshServerPipeBeforeItReturns) {
    const std::regex suffixForm("^[0-9A-F]{128}$");
    std::wstring previous;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        startServer();
        const std::wstring suffix = publishedSuffix();
        const std::string narrow(suffix.begin(), suffix.end());
        EXPECT_TRUE(std::regex_match(narrow, suffixForm)) << narrow;
        EXPECT_NE(suffix, previous);
        previous = suffix;
        // The published name is the one listening.
        Client client;
        EXPECT_TRUE(client.connect());
        EXPECT_TRUE(m_router.waitForConnects(round + 1));
        m_server->stop();
        m_server.reset();
    }
}

TEST_F(NamedPipeServerTest, ClientIdsAreFreshFirstThenTheLastGivenBack) {
    struct Step {
        const char* name;
        bool connect;       // else: the client at `client` leaves
        size_t client;      // index into the clients started so far
        unsigned char id;   // the id expected for a connect; 0: refused
        bool useUpFreshIds; // before the step
    };
    const Step steps[] = {
        {"first", true, 0, 1, false},
        {"second", true, 1, 2, false},
        {"third", true, 2, 3, false},
        {"second leaves", false, 1, 2, false},
        {"fresh before reuse", true, 3, 4, false},
        {"first leaves", false, 0, 1, false},
        {"last given back", true, 4, 1, true},
        {"then the one before", true, 5, 2, false},
        {"none left", true, 6, 0, false},
    };
    startServer();
    Testing::LogCapture capture;
    std::vector<std::unique_ptr<Client>> clients;
    size_t connects = 0;
    size_t disconnects = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.useUpFreshIds) {
            Brevant::NamedPipeServerTestPeer::useUpFreshIds(*m_server);
        }
        if (!s.connect) {
            clients[s.client]->instance.reset();
            ASSERT_TRUE(m_router.waitForDisconnects(++disconnects));
            EXPECT_EQ(m_router.disconnects().back(), s.id);
            continue;
        }
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect());
        if (s.id == 0) {
            EXPECT_TRUE(clients.back()->inbox.waitForDisconnect());
            EXPECT_TRUE(capture.contains(L"Reached maximum supported clients. Closing pipe instance."));
            EXPECT_EQ(m_router.connects().size(), connects);
            continue;
        }
        ASSERT_TRUE(m_router.waitForConnects(++connects));
        EXPECT_EQ(m_router.connects().back().first, s.id);
        EXPECT_EQ(m_router.connects().back().second, static_cast<unsigned int>(::getpid()));
    }
}

// A name refused once is replaced by a new one, published before the next
// client comes. Refused again before any instance listened, no name can be
// served (a pipe folder that cannot hold the socket refuses every name): start
// fails at once, with one line naming the pipe and the error, and publishes
// nothing.
TEST_F(NamedPipeServerTest, CreateFailurePublishesANewNameOrEndsTheStart) {
    const struct {
        const char* name;
        int refusals;
        size_t failedNames;
    } cases[] = {
        {"every name refused", 1000, 2},
        {"one name refused", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = std::make_shared<FaultyPipeAPI>();
        api->failCreateNamedPipe = c.refusals;
        Testing::LogCapture capture;
        const std::wstring before = publishedSuffix();
        m_server = std::make_unique<NamedPipeServer>(nullptr, api);
        ASSERT_EQ(m_server->initialize(m_router.messageCallback(), m_router.connectCallback(),
                                       m_router.disconnectCallback()),
                  MODULE_STATUS_SUCCESS);
        // On a thread, so that a start that never returns fails the test;
        // a stop ends such a wait.
        std::promise<uint32_t> started;
        std::future<uint32_t> result = started.get_future();
        std::thread starter([&] { started.set_value(m_server->start()); });
        const bool returned = result.wait_for(10s) == std::future_status::ready;
        if (!returned) {
            m_server->stop();
        }
        starter.join();
        ASSERT_TRUE(returned) << "start did not return";
        const uint32_t status = result.get();
        EXPECT_TRUE(capture.contains(
            L"Failed to create named pipe instance. Error code: 5. Retrying with new pipe name."));
        const auto failed = api->failedNames();
        const auto created = api->createdNames();
        ASSERT_EQ(failed.size(), c.failedNames);
        if (c.failedNames == 2) {
            EXPECT_EQ(status, static_cast<uint32_t>(MODULE_STATUS_UNSUCCESSFUL));
            EXPECT_TRUE(created.empty());
            EXPECT_NE(failed.front(), failed.back());
            const std::wstring refused = L"Failed to create the server pipe " + failed.back() +
                                         L". Error code: 5. The server does not start.";
            const std::vector<Testing::LogLine> lines = capture.lines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const Testing::LogLine& line) {
                                        return line.level == ETWLogging::Error &&
                                               line.text.find(refused) != std::wstring::npos;
                                    }),
                      1);
            EXPECT_EQ(publishedSuffix(), before);
            m_server->stop();
            m_server.reset();
            continue;
        }
        ASSERT_EQ(status, static_cast<uint32_t>(MODULE_STATUS_SUCCESS));
        ASSERT_FALSE(created.empty());
        EXPECT_NE(created.front(), failed.front());
        EXPECT_EQ(publishedPipeName(), created.front());
        Client client;
        EXPECT_TRUE(client.connect());
        EXPECT_TRUE(m_router.waitForConnects(1));
    }
}

TEST_F(NamedPipeServerTest, SendAndBroadcastAnswerByState) {
    startServer();
    const Bytes message = pattern(12, 1);
    EXPECT_EQ(m_server->broadcastMessage(message), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(m_server->sendMessage(7, message, true), MODULE_STATUS_NOT_FOUND);
    EXPECT_TRUE(m_server->getClientIds().empty());
    m_server->stop();
    EXPECT_EQ(m_server->broadcastMessage(message), MODULE_STATUS_INVALID_STATE);
    EXPECT_EQ(m_server->sendMessage(1, message, false), MODULE_STATUS_INVALID_STATE);
}

TEST_F(NamedPipeServerTest, MessagesFlowBothWays) {
    startServer();
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    const unsigned char id = m_router.connects()[0].first;
    // The router hears of the client just before it joins the table.
    EXPECT_TRUE(
        Testing::waitUntil([&] { return m_server->getClientIds() == std::vector<unsigned char>{id}; }));

    const bool low = true;
    ASSERT_EQ(client.instance->queueMessage(pattern(9000, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(m_router.waitForMessages(1));
    EXPECT_EQ(m_router.messages()[0].first, id);
    EXPECT_TRUE(m_router.messages()[0].second == pattern(9000, 1));

    ASSERT_EQ(m_server->sendMessage(id, pattern(20, 2), false), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_server->broadcastMessage(pattern(30, 3)), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(client.inbox.waitForMessages(2));
    EXPECT_TRUE(client.inbox.messages()[0] == pattern(20, 2));
    EXPECT_TRUE(client.inbox.messages()[1] == pattern(30, 3));
}

TEST_F(NamedPipeServerTest, BrokenClientIsReapedWithoutANewConnection) {
    startServer();
    Testing::LogCapture capture;
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    client.instance.reset();
    ASSERT_TRUE(m_router.waitForDisconnects(1));
    EXPECT_EQ(m_router.disconnects()[0], 1);
    EXPECT_TRUE(m_server->getClientIds().empty());
    EXPECT_TRUE(capture.waitFor(L"Client disconnected. Client Id: 1."));
    EXPECT_EQ(m_server->sendMessage(1, pattern(3, 1), true), MODULE_STATUS_NOT_FOUND);
}

TEST_F(NamedPipeServerTest, StopDoesNotDeadlockWithAWorkerAskingForClientIds) {
    startServer();
    std::promise<void> inCallback;
    std::shared_future<void> stopStarted;
    std::promise<void> stopStartedPromise;
    stopStarted = stopStartedPromise.get_future().share();
    std::atomic<bool> entered{false};
    m_router.onMessage = [&](unsigned char) {
        if (entered.exchange(true)) {
            return;
        }
        inCallback.set_value();
        stopStarted.wait();
        // The router asks for the clients while the server is stopping.
        m_server->getClientIds();
    };
    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    const bool low = true;
    ASSERT_EQ(client.instance->queueMessage(pattern(5, 1), low), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(inCallback.get_future().wait_for(10s), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] {
        stopStartedPromise.set_value();
        return m_server->stop();
    });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(m_router.disconnects().empty()); // no disconnect report for clients dropped at stop
}

// Clients that do not read hold the stop for one drain limit in all, not
// one each: every client's drain starts before the first is waited for. The
// limit runs on the process clock, which the test moves once every drain
// has begun (a drained instance takes no more messages).
TEST_F(NamedPipeServerTest, ClientsThatDoNotReadHoldTheStopForOneDrainLimitInAll) {
    startServer();
    const size_t size = moreThanASocketHolds();
    ASSERT_NE(size, 0u);
    std::vector<HANDLE> clients;
    struct Close {
        std::vector<HANDLE>& clients;
        ~Close() {
            for (HANDLE client : clients) {
                CloseHandle(client);
            }
        }
    } close{clients};
    for (size_t i = 0; i < 3; ++i) {
        clients.push_back(CreateFileW(publishedPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(m_router.waitForConnects(i + 1));
    }
    // One write stays pending and one message queued behind it, for each.
    const bool low = true;
    for (const auto& [clientId, processId] : m_router.connects()) {
        ASSERT_EQ(m_server->sendMessage(clientId, pattern(size, 1), low), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(m_server->sendMessage(clientId, pattern(size, 2), low), MODULE_STATUS_SUCCESS);
    }
    std::vector<std::shared_ptr<PipeInstance>> instances = NamedPipeServerTestPeer::instances(*m_server);
    ASSERT_EQ(instances.size(), 3u);

    PlatformClockSetManual(TRUE);
    auto stopped = std::async(std::launch::async, [&] { return m_server->stop(); });
    const Bytes probe = pattern(1, 3);
    const bool everyDrainBegun = Testing::waitUntil([&] {
        return std::all_of(instances.begin(), instances.end(), [&](const std::shared_ptr<PipeInstance>& i) {
            return i->queueMessage(probe, low) == MODULE_STATUS_INVALID_STATE;
        });
    });
    PlatformClockAdvance(PipeInstance::kStopDrainTimeoutMs);
    bool ended = stopped.wait_for(10s) == std::future_status::ready;
    // Without the fix the later drains begin one after the other: move the
    // clock on so the stop still ends.
    for (int i = 0; i < 5 && !ended; ++i) {
        PlatformClockAdvance(PipeInstance::kStopDrainTimeoutMs);
        ended = stopped.wait_for(1s) == std::future_status::ready;
    }
    PlatformClockSetManual(FALSE);
    EXPECT_TRUE(everyDrainBegun);
    ASSERT_TRUE(ended);
    EXPECT_EQ(stopped.get(), MODULE_STATUS_SUCCESS);
    instances.clear();
}

TEST_F(NamedPipeServerTest, UntrustedClientIsClosedWithoutAConnectCallback) {
    auto api = std::make_shared<FaultyPipeAPI>();
    api->trustVerdict = ERROR_ACCESS_DENIED;
    Testing::LogCapture capture;
    startServer(api);
    Client client;
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.inbox.waitForDisconnect());
    EXPECT_TRUE(capture.waitFor(L"Failed to start pipe instance thread. Retrying."));
    EXPECT_TRUE(m_router.connects().empty());
    // The refused client's id went back to the free ids, which are used only
    // once the fresh ones run out.
    api->trustVerdict = 0xFFFFFFFFu;
    Client second;
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    EXPECT_EQ(m_router.connects()[0].first, 2);
}

// A slow check holds up nobody: the next client is admitted meanwhile, and
// the slow one's connection is closed once its time limit passes (on the
// process clock, which the test moves).
TEST_F(NamedPipeServerTest, SlowCheckDelaysNoOtherClientAndEndsAtItsTimeLimit) {
    auto api = std::make_shared<FaultyPipeAPI>();
    api->holdChecks(1);
    Testing::LogCapture capture;
    PlatformClockSetManual(TRUE);
    struct Restore {
        std::shared_ptr<FaultyPipeAPI> api;
        ~Restore() {
            api->releaseHeldChecks();
            PlatformClockSetManual(FALSE);
        }
    } restore{api};
    NamedPipeServer::Limits limits;
    limits.checkTimeLimitMs = 1000;
    startServer(api, limits);

    Client slow;
    ASSERT_TRUE(slow.connect());
    ASSERT_TRUE(api->waitForHeldChecks(1));
    Client quick;
    ASSERT_TRUE(quick.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    EXPECT_EQ(m_router.connects()[0].first, 2);
    const std::string ping = "ping";
    ASSERT_EQ(quick.instance->queueMessage(Bytes(ping.begin(), ping.end()), true), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(m_router.waitForMessages(1));

    // The accept loop waits for the time left until the deadline, read from
    // the clock before the wait begins: an advance that falls between the two
    // is not seen by that wait, so the clock moves on until the check ends.
    bool disconnected = false;
    for (int advance = 0; advance < 10 && !disconnected; ++advance) {
        PlatformClockAdvance(1000);
        disconnected = slow.inbox.waitForDisconnect(std::chrono::seconds(advance < 9 ? 1 : 10));
    }
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(capture.waitFor(L" took longer than 1000 ms. Closing pipe instance. Client Id: 1."));
    api->releaseHeldChecks();
    EXPECT_EQ(m_router.connects().size(), 1u);
    EXPECT_EQ(quick.inbox.disconnects(), 0);
}

// One user may have only so many clients being checked at once, fewer than
// the server checks in all: a user hammering the server with connections
// whose checks hang cannot keep another user's client from being checked.
TEST_F(NamedPipeServerTest, OneUserCannotHoldEveryCheck) {
    auto api = std::make_shared<FaultyPipeAPI>();
    api->holdChecks(2);
    Testing::LogCapture capture;
    struct Restore {
        std::shared_ptr<FaultyPipeAPI> api;
        ~Restore() { api->releaseHeldChecks(); }
    } restore{api};
    NamedPipeServer::Limits limits;
    limits.checksPerUser = 2;
    limits.checksInProgress = 3;
    api->nextClientUsers({4242, 4242, 4242, 4343});
    startServer(api, limits);

    Client first;
    Client second;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(api->waitForHeldChecks(2));
    Client third;
    ASSERT_TRUE(third.connect());
    EXPECT_TRUE(third.inbox.waitForDisconnect());
    EXPECT_TRUE(capture.waitFor(L"User 4242 has 2 clients being checked, the most one user may. Closing pipe "
                                L"instance of process " +
                                std::to_wstring(::getpid()) + L"."));
    // Another user's client is checked and admitted while the first user's checks hang.
    Client other;
    ASSERT_TRUE(other.connect());
    ASSERT_TRUE(m_router.waitForConnects(1));
    EXPECT_EQ(other.inbox.disconnects(), 0);
    api->releaseHeldChecks();
    ASSERT_TRUE(m_router.waitForConnects(3));
}

// One user may hold only so many connections: one more is closed at once
// (its client sees the pipe end, not a hang), and a connection that ends
// gives its place back.
TEST_F(NamedPipeServerTest, ConnectionsOfOneUserAreBoundedAndGivenBack) {
    Testing::LogCapture capture;
    NamedPipeServer::Limits limits;
    limits.connectionsPerUser = 2;
    startServer(nullptr, limits);
    Client first;
    Client second;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(m_router.waitForConnects(2));

    Client third;
    ASSERT_TRUE(third.connect());
    EXPECT_TRUE(third.inbox.waitForDisconnect());
    EXPECT_TRUE(
        capture.waitFor(L"User " + std::to_wstring(::geteuid()) +
                        L" holds 2 connections, the most one user may. Closing pipe instance of process " +
                        std::to_wstring(::getpid()) + L"."));
    EXPECT_EQ(m_router.connects().size(), 2u);

    ASSERT_EQ(first.instance->stop(), MODULE_STATUS_SUCCESS);
    first.instance.reset();
    ASSERT_TRUE(m_router.waitForDisconnects(1));
    Client fourth;
    ASSERT_TRUE(fourth.connect());
    ASSERT_TRUE(m_router.waitForConnects(3));
}

// What the clients of one user that do not read may hold of the server is
// bounded over all their connections: past the bound, the connection being
// queued to is dropped and what it held given back, while the user's other
// connections keep all theirs. Another user's client is not held to the
// first user's total (taken as another user through the seam: this process
// has only its own).
TEST_F(NamedPipeServerTest, QueuedBytesOfOneUserAreBoundedOverItsConnections) {
    Testing::LogCapture capture;
    // Every byte sent to a client that does not read stays held.
    const size_t size = moreThanASocketHolds();
    ASSERT_NE(size, 0u);
    auto api = std::make_shared<FaultyPipeAPI>();
    const DWORD user = ::geteuid();
    const DWORD otherUser = user + 4242;
    api->nextClientUsers({user, user, user, otherUser});
    NamedPipeServer::Limits limits;
    limits.queuedBytesPerUser = 5 * size;
    startServer(api, limits);
    // Four clients that never read: three of this user, one of another.
    std::vector<HANDLE> clients;
    for (size_t i = 0; i < 4; ++i) {
        clients.push_back(CreateFileW(publishedPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_NE(clients.back(), INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(m_router.waitForConnects(i + 1));
    }
    std::vector<unsigned char> ids;
    for (const auto& [clientId, processId] : m_router.connects()) {
        ids.push_back(clientId);
    }
    const Bytes message = pattern(size, 1);
    const bool low = true;
    const auto send = [&](size_t client) { return m_server->sendMessage(ids[client], message, low); };

    for (size_t client : {0, 0, 1, 1, 2}) {
        ASSERT_EQ(send(client), MODULE_STATUS_SUCCESS); // up to the bound, five messages
    }
    // Another user's client takes as much again.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(3), MODULE_STATUS_SUCCESS);
    }
    EXPECT_EQ(send(2), MODULE_STATUS_NO_MEMORY);
    EXPECT_TRUE(capture.waitFor(L"More than " + std::to_wstring(5 * size) +
                                L" bytes queued for the connections of user " + std::to_wstring(user) +
                                L". Dropping the connection."));
    ASSERT_TRUE(m_router.waitForDisconnects(1));
    EXPECT_EQ(m_router.disconnects()[0], ids[2]);
    // What the dropped one held is given back: another connection of the
    // user has that room now, and no more.
    EXPECT_EQ(send(0), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(send(1), MODULE_STATUS_NO_MEMORY);
    ASSERT_TRUE(m_router.waitForDisconnects(2));
    EXPECT_EQ(m_router.disconnects()[1], ids[1]);

    // The first client kept every message sent to it.
    for (int i = 0; i < 3; ++i) {
        Bytes received;
        ASSERT_TRUE(readMessage(clients[0], received)) << i;
        EXPECT_TRUE(received == message) << i;
    }
    for (HANDLE client : clients) {
        CloseHandle(client);
    }
    EXPECT_TRUE(m_router.waitForDisconnects(4));
}

} // namespace
