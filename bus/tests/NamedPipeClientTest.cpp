// The named-pipe client against the real registry store of the test root and
// a real pipe server made here with the platform's pipe entries and the pipe
// layer's instances. Fakes appear only where the system cannot produce the
// case on demand: a connect that hangs and an instance whose stop fails.
#include "bus/NamedPipeClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "bus/IPCClient.h"
#include "ipc/ClientPipeInstance.h"
#include "ipc/IPCMessage.h"
#include "ipc/Message.h"
#include "ipc/NamedPipeSystemAPI.h"
#include "ipc/PipeFactory.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Pipes.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace {

using Brevant::ClientPipeInstance;
using Brevant::MoveVector;
using Brevant::NamedPipeClient;
using Brevant::NamedPipeSystemAPI;
using Brevant::PipeFactory;
using Brevant::PipeInstance;

constexpr std::chrono::seconds kPipeClientDeadline{10};

std::wstring pipeNameFor(const std::wstring& value) {
    return std::wstring(NamedPipeClient::kServerPipeBaseName) + value;
}

// What the service does at its start: publish its pipe's suffix.
void writeServerPipe(const std::wstring& value) {
    Halvard::CRegKey key;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              key.Create(HKEY_LOCAL_MACHINE, NamedPipeClient::kServerPipeKey));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              key.SetStringValue(NamedPipeClient::kServerPipeValue, value.c_str()));
}

void deleteServerPipeKey() {
    (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, NamedPipeClient::kServerPipeKey);
}

// The service's end of the pipe: accepts every client on one name and keeps
// each connection as a pipe instance of its own.
class TestPipeServer {
public:
    // Answers a received message on the same connection (nothing when empty).
    using Responder = std::function<std::vector<unsigned char>(const std::vector<unsigned char>& message)>;

    explicit TestPipeServer(std::wstring name, Responder responder = nullptr)
        : m_name(std::move(name)), m_responder(std::move(responder)) {
        m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Listening once the first instance exists, before the thread runs.
        m_pending = createInstance();
        EXPECT_NE(INVALID_HANDLE_VALUE, m_pending) << "error " << GetLastError();
        m_thread = std::thread([this] { acceptLoop(); });
    }
    ~TestPipeServer() {
        SetEvent(m_stopEvent);
        m_thread.join();
        breakAll();
        CloseHandle(m_stopEvent);
    }

    // Drops every connection: the clients see their pipes break.
    void breakAll() {
        std::vector<std::shared_ptr<PipeInstance>> instances;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            instances.swap(m_instances);
        }
        // Stopped first: stop waits for a worker that is still inside a
        // callback of this object, which a worker holding the last reference
        // would otherwise finish after the object is gone.
        for (const auto& instance : instances) {
            (void)instance->stop();
        }
        instances.clear();
    }
    void sendToAll(const std::vector<unsigned char>& bytes) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& instance : m_instances) {
            EXPECT_EQ(MODULE_STATUS_SUCCESS, instance->queueMessage(bytes, false));
        }
    }
    std::vector<std::vector<unsigned char>> received() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    Testing::Counter accepted;
    Testing::Counter clientsGone;
    Testing::Counter messages;

private:
    HANDLE createInstance() {
        // Open to every local process, as the service's pipe is.
        SECURITY_DESCRIPTOR descriptor{};
        EXPECT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        EXPECT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
        return CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    }
    void acceptLoop() {
        HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Outlives the pending connect, which closing the handle completes.
        OVERLAPPED overlapped{};
        while (m_pending != INVALID_HANDLE_VALUE) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = connected;
            const BOOL done = ConnectNamedPipe(m_pending, &overlapped);
            const DWORD error = GetLastError();
            if (!done && error == ERROR_IO_PENDING) {
                const HANDLE events[] = {connected, m_stopEvent};
                if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    break;
                }
                DWORD ignored = 0;
                if (!GetOverlappedResult(m_pending, &overlapped, &ignored, FALSE)) {
                    break;
                }
            } else if (!done && error != ERROR_PIPE_CONNECTED) {
                ADD_FAILURE() << "ConnectNamedPipe failed with " << error;
                break;
            }
            auto self = std::make_shared<std::weak_ptr<PipeInstance>>();
            auto instance = std::make_shared<ClientPipeInstance>(
                std::make_shared<NamedPipeSystemAPI>(), m_pending,
                [this, self](MoveVector<unsigned char> message) {
                    // Recorded before it is answered, so the answer's receiver
                    // finds it here.
                    const std::vector<unsigned char> answer =
                        m_responder ? m_responder(message) : std::vector<unsigned char>{};
                    {
                        const std::lock_guard<std::mutex> lock(m_mutex);
                        m_received.push_back(std::move(message));
                    }
                    messages.add();
                    const auto instance = self->lock();
                    if (!answer.empty() && instance) {
                        // A client that moved on to a restarted service's pipe may
                        // have gone, and its instance begun to stop, before its last
                        // message is answered: only then is the answer refused.
                        const MODULE_STATUS queued = instance->queueMessage(answer, false);
                        EXPECT_TRUE(queued == MODULE_STATUS_SUCCESS || queued == MODULE_STATUS_INVALID_STATE)
                            << std::hex << queued;
                    }
                },
                [this] { clientsGone.add(); });
            *self = instance;
            // The next instance first, so the name never stops listening.
            m_pending = createInstance();
            EXPECT_EQ(MODULE_STATUS_SUCCESS, instance->start());
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_instances.push_back(std::move(instance));
            }
            accepted.add();
        }
        if (m_pending != INVALID_HANDLE_VALUE) {
            CloseHandle(m_pending);
        }
        CloseHandle(connected);
    }

    std::wstring m_name;
    Responder m_responder;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_pending = INVALID_HANDLE_VALUE; // the accept thread's, once it runs
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<PipeInstance>> m_instances;
    std::vector<std::vector<unsigned char>> m_received;
    std::thread m_thread;
};

// The functions the IPC client would give, counting their calls.
struct Callbacks {
    Testing::Counter connects;
    Testing::Counter disconnects;
    Testing::Counter messages;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> received;

    void initialize(NamedPipeClient& client) {
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client.initialize(
                                             [this](const std::vector<uint8_t>& bytes) {
                                                 {
                                                     const std::lock_guard<std::mutex> lock(mutex);
                                                     received.push_back(bytes);
                                                 }
                                                 messages.add();
                                                 return MODULE_STATUS_SUCCESS;
                                             },
                                             [this] { connects.add(); }, [this] { disconnects.add(); }));
    }
};

class NamedPipeClientTest : public ::testing::Test {
protected:
    void SetUp() override { deleteServerPipeKey(); }
    void TearDown() override {
        PlatformClockSetManual(FALSE);
        deleteServerPipeKey();
    }

    // Starts a client while the key is missing, writes the key, and checks
    // that the client connects and talks.
    void connectOnceTheNameIsWritten(Callbacks& callbacks);

    Testing::LogCapture m_log;
    Callbacks m_callbacks;
};

// The manual clock never moves here: the client connects because the
// registry's change wakes it, whichever keys of the path the service makes.
TEST_F(NamedPipeClientTest, WithoutServiceStartsAndConnectsOnceTheNameIsWritten) {
    struct Case {
        const char* name;
        bool pathGone; // the service's keys above its pipe key are missing too
    } const cases[] = {{"only the pipe key missing", false}, {"three keys of its path missing", true}};
    PlatformClockSetManual(TRUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        Callbacks callbacks;
        if (c.pathGone) {
            Halvard::CRegKey parent;
            ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                      parent.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432NODE", KEY_ALL_ACCESS));
            (void)parent.RecurseDeleteKey(L"OSTREL");
        }
        connectOnceTheNameIsWritten(callbacks);
    }
    PlatformClockSetManual(FALSE);
}

void NamedPipeClientTest::connectOnceTheNameIsWritten(Callbacks& callbacks) {
    TestPipeServer server(pipeNameFor(L"0a1b2c")); // listening, but not yet published
    NamedPipeClient client;
    callbacks.initialize(client);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.start());
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage({1, 2, 3}, true));
    EXPECT_TRUE(m_log.contains(L"Failed to send message. Server pipe is invalid."));
    ASSERT_TRUE(m_log.waitFor(L"Failed to open registry key for server pipe. Waiting for server."));

    writeServerPipe(L"0a1b2c");
    ASSERT_TRUE(callbacks.connects.waitFor(1));
    ASSERT_TRUE(server.accepted.waitFor(1));

    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.sendMessage({7, 8, 9}, true));
    ASSERT_TRUE(server.messages.waitFor(1));
    EXPECT_EQ((std::vector<unsigned char>{7, 8, 9}), server.received()[0]);
    server.sendToAll({4, 5});
    ASSERT_TRUE(callbacks.messages.waitFor(1));
    {
        const std::lock_guard<std::mutex> lock(callbacks.mutex);
        EXPECT_EQ((std::vector<uint8_t>{4, 5}), callbacks.received[0]);
    }
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    // Creating the key and writing the value are two changes, which may give
    // one pass more; every connection made has ended once.
    EXPECT_EQ(callbacks.connects.value(), callbacks.disconnects.value());
}

TEST_F(NamedPipeClientTest, NameChangeMovesTheConnectionToTheNewPipe) {
    TestPipeServer first(pipeNameFor(L"11"));
    TestPipeServer second(pipeNameFor(L"22"));
    writeServerPipe(L"11");
    NamedPipeClient client;
    m_callbacks.initialize(client);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
    ASSERT_EQ(1, m_callbacks.connects.value()); // connected on start's thread
    ASSERT_TRUE(first.accepted.waitFor(1));

    writeServerPipe(L"22");
    ASSERT_TRUE(m_callbacks.connects.waitFor(2));
    ASSERT_TRUE(second.accepted.waitFor(1));
    ASSERT_TRUE(first.clientsGone.waitFor(1));
    EXPECT_GE(m_callbacks.disconnects.value(), 1);

    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.sendMessage({42}, false));
    ASSERT_TRUE(second.messages.waitFor(1));
    EXPECT_TRUE(first.received().empty());
}

TEST_F(NamedPipeClientTest, PipeBreakLeadsToOneReconnection) {
    TestPipeServer server(pipeNameFor(L"abcdef"));
    writeServerPipe(L"abcdef");
    NamedPipeClient client;
    m_callbacks.initialize(client);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
    ASSERT_TRUE(server.accepted.waitFor(1));

    server.breakAll();
    ASSERT_TRUE(m_callbacks.connects.waitFor(2));
    ASSERT_TRUE(server.accepted.waitFor(2));
    // A message through the new connection settles the client: had it made
    // a second pass, it would have reconnected before this arrived.
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.sendMessage({1}, true));
    ASSERT_TRUE(server.messages.waitFor(1));
    EXPECT_EQ(2, server.accepted.value());
    EXPECT_EQ(2, m_callbacks.connects.value());
    EXPECT_EQ(1, m_callbacks.disconnects.value());
}

TEST_F(NamedPipeClientTest, StopEndsTheThreadAndReleasesTheConnection) {
    TestPipeServer server(pipeNameFor(L"5e"));
    writeServerPipe(L"5e");
    NamedPipeClient client;
    m_callbacks.initialize(client);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
    ASSERT_TRUE(server.accepted.waitFor(1));

    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.start()); // once only

    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    EXPECT_EQ(1, m_callbacks.disconnects.value());
    ASSERT_TRUE(server.clientsGone.waitFor(1));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.sendMessage({1}, true));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, client.start());
    // A change after stop reaches nobody.
    writeServerPipe(L"6f");
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    EXPECT_EQ(1, m_callbacks.connects.value());
    EXPECT_EQ(1, m_callbacks.disconnects.value());
}

// The wait for the key has no end of its own (and under the manual clock not
// even the retry after a failed watch would end), so stop returning at all
// shows that it cut the wait short.
TEST_F(NamedPipeClientTest, StopCutsTheWaitForTheKeyShort) {
    PlatformClockSetManual(TRUE);
    {
        NamedPipeClient client;
        m_callbacks.initialize(client);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
        ASSERT_TRUE(m_log.waitFor(L"Failed to open registry key for server pipe. Waiting for server."));
        std::future<uint32_t> stopped = std::async(std::launch::async, [&] { return client.stop(); });
        ASSERT_EQ(std::future_status::ready, stopped.wait_for(kPipeClientDeadline));
        EXPECT_EQ(MODULE_STATUS_SUCCESS, stopped.get());
    }
    PlatformClockSetManual(FALSE);
    EXPECT_EQ(0, m_callbacks.disconnects.value());
    // No service is an expected state: nothing at error level.
    for (const auto& line : m_log.lines()) {
        EXPECT_NE(static_cast<DWORD>(ETWLogging::Error), line.level) << line.text;
    }
}

TEST_F(NamedPipeClientTest, ServerPipeValueMustBeOneTo128HexDigits) {
    struct Case {
        const char* name;
        std::wstring value;
        bool connects;
    };
    const Case cases[] = {
        {"128 digits, read whole", std::wstring(127, L'c') + L"D", true},
        {"one digit", L"7", true},
        {"129 digits", std::wstring(129, L'a'), false},
        {"empty", L"", false},
        {"path characters", L"../../x", false},
        {"not hex", L"12g4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        Callbacks callbacks;
        std::unique_ptr<TestPipeServer> server;
        if (c.connects) {
            server = std::make_unique<TestPipeServer>(pipeNameFor(c.value));
        }
        writeServerPipe(c.value);
        NamedPipeClient client;
        callbacks.initialize(client);
        ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
        if (c.connects) {
            EXPECT_EQ(1, callbacks.connects.value());
            EXPECT_TRUE(server->accepted.waitFor(1));
        } else {
            EXPECT_EQ(0, callbacks.connects.value());
            EXPECT_TRUE(m_log.contains(L"Failed to query registry value for server pipe."));
            EXPECT_TRUE(
                m_log.contains(L"Failed to retrieve server pipe name from registry. Error code: 2147483650"));
            EXPECT_TRUE(m_log.contains(L"Failed to connect to server pipe. Error code: 2147483650"));
        }
        EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
    }
}

// Holds createClientPipe on a latch while armed: a connect that hangs (a
// busy server) is not something the pipe can be made to do on demand.
class LatchedFactory : public PipeFactory {
public:
    std::shared_ptr<PipeInstance>
    createClientPipe(const std::wstring& pipeName, PipeInstance::MessageCallback messageCallback,
                     PipeInstance::DisconnectCallback disconnectCallback) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_armed) {
                m_inside = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return !m_armed; });
            }
        }
        return PipeFactory::createClientPipe(pipeName, std::move(messageCallback),
                                             std::move(disconnectCallback));
    }
    void arm() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    bool waitInside() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPipeClientDeadline, [&] { return m_inside; });
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = false;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_inside = false;
};

TEST_F(NamedPipeClientTest, SendDoesNotWaitForASlowConnect) {
    auto factory = std::make_shared<LatchedFactory>();
    TestPipeServer first(pipeNameFor(L"aa"));
    TestPipeServer second(pipeNameFor(L"bb"));
    writeServerPipe(L"aa");
    NamedPipeClient client(factory);
    m_callbacks.initialize(client);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
    ASSERT_EQ(1, m_callbacks.connects.value());

    factory->arm();
    // Released on every way out, so that stop never waits on the latch.
    const struct Releaser {
        LatchedFactory& factory;
        ~Releaser() { factory.release(); }
    } releaser{*factory};
    writeServerPipe(L"bb");
    ASSERT_TRUE(factory->waitInside());
    std::future<uint32_t> sent =
        std::async(std::launch::async, [&] { return client.sendMessage({1}, true); });
    const std::future_status status = sent.wait_for(kPipeClientDeadline);
    factory->release();
    ASSERT_EQ(std::future_status::ready, status);
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, sent.get()); // between connections
    ASSERT_TRUE(m_callbacks.connects.waitFor(2));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.sendMessage({2}, true));
    ASSERT_TRUE(second.messages.waitFor(1));
}

// An instance whose stop fails once: the pipe layer's stop does not fail on
// demand.
class StopFailsInstance : public ClientPipeInstance {
public:
    using ClientPipeInstance::ClientPipeInstance;
    MODULE_STATUS stop() override {
        (void)ClientPipeInstance::stop();
        return m_failed.exchange(true) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_UNSUCCESSFUL;
    }

private:
    std::atomic<bool> m_failed{false};
};

class StopFailsFactory : public PipeFactory {
public:
    std::shared_ptr<PipeInstance>
    createClientPipe(const std::wstring& pipeName, PipeInstance::MessageCallback messageCallback,
                     PipeInstance::DisconnectCallback disconnectCallback) override {
        HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        return std::make_shared<StopFailsInstance>(std::make_shared<NamedPipeSystemAPI>(), pipe,
                                                   std::move(messageCallback), std::move(disconnectCallback));
    }
};

TEST_F(NamedPipeClientTest, FailedDisconnectDoesNotEndReconnection) {
    TestPipeServer first(pipeNameFor(L"c1"));
    TestPipeServer second(pipeNameFor(L"c2"));
    TestPipeServer third(pipeNameFor(L"c3"));
    writeServerPipe(L"c1");
    NamedPipeClient client(std::make_shared<StopFailsFactory>());
    m_callbacks.initialize(client);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, client.start());
    ASSERT_EQ(1, m_callbacks.connects.value());

    writeServerPipe(L"c2");
    ASSERT_TRUE(m_callbacks.connects.waitFor(2));
    EXPECT_TRUE(m_log.contains(L"Failed to stop pipe instance. Error code: 2147483650"));
    EXPECT_TRUE(m_log.contains(L"Failed to disconnect from server pipe. Error code: 2147483650"));
    ASSERT_TRUE(first.clientsGone.waitFor(1)); // dropped all the same

    writeServerPipe(L"c3");
    ASSERT_TRUE(m_callbacks.connects.waitFor(3));
    ASSERT_TRUE(third.accepted.waitFor(1));
}

// The whole link: the IPC client over the named-pipe client over a real
// pipe, with the router's side scripted here (acknowledge every transaction,
// answer every check with 1).
std::vector<unsigned char> routerAnswer(const std::vector<unsigned char>& bytes) {
    Brevant::IPCMessage request;
    if (!request.assign(std::vector<unsigned char>(bytes))) {
        return {};
    }
    Brevant::IPCMessage answer;
    if (request.type() == Brevant::IPCMessage::SUBSCRIPTIONS) {
        answer = Brevant::IPCMessage::create();
        answer.setType(Brevant::IPCMessage::SUBSCRIBE_ACK);
    } else if (request.type() == Brevant::IPCMessage::CHECK_SUBSCRIPTION) {
        answer.makeRequestAck();
        answer.setAnswer(1);
    } else {
        return {};
    }
    answer.setTransactionId(request.transactionId());
    return answer.takeBytes();
}

size_t countOfType(const std::vector<std::vector<unsigned char>>& messages, uint32_t type) {
    size_t count = 0;
    for (const auto& bytes : messages) {
        Brevant::IPCMessage message;
        count += message.assign(std::vector<unsigned char>(bytes)) && message.type() == type ? 1 : 0;
    }
    return count;
}

TEST_F(NamedPipeClientTest, IPCClientTalksToTheRouterAndFollowsARestartedService) {
    TestPipeServer first(pipeNameFor(L"d1"), routerAnswer);
    TestPipeServer second(pipeNameFor(L"d2"), routerAnswer);
    writeServerPipe(L"d1");
    Testing::Counter published;
    Brevant::IPCClient client(std::make_shared<NamedPipeClient>());
    ASSERT_EQ(MODULE_STATUS_SUCCESS,
              client.initialize(
                  [&](const std::shared_ptr<Brevant::Message>& message) {
                      EXPECT_EQ(L"From.Router", message->getMessageName());
                      published.add();
                      return MODULE_STATUS_SUCCESS;
                  },
                  [] {
                      return Brevant::MessageSubscriptionSet{{L"Local.Name"}, {L"Local\\..*"}};
                  }));
    // Once on connecting, once from initialize; both acknowledged in time.
    EXPECT_EQ(2u, countOfType(first.received(), Brevant::IPCMessage::SUBSCRIPTIONS));
    EXPECT_FALSE(m_log.contains(L"Timeout waiting for transaction acknowledgement."));
    EXPECT_TRUE(client.checkSubscriptionStatus(L"Elsewhere"));

    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.sendMessage(Brevant::Message::create(L"To.Router", L"p", L"{}")));
    // The announcement that the client keeps answers, two sets, the check, the message.
    ASSERT_TRUE(first.messages.waitFor(5));
    EXPECT_EQ(1u, countOfType(first.received(), Brevant::IPCMessage::SENDMESSAGE));

    Brevant::IPCMessage incoming;
    incoming.makeSendMessage();
    ASSERT_TRUE(incoming.setMessageName(L"From.Router"));
    ASSERT_TRUE(incoming.setHeader(Brevant::MessageHeader::makeTemplate()));
    first.sendToAll(incoming.takeBytes());
    ASSERT_TRUE(published.waitFor(1));

    // The service restarts under a new name: the set goes to it again.
    writeServerPipe(L"d2");
    ASSERT_TRUE(second.messages.waitFor(2)); // the announcement, then the set
    EXPECT_GE(countOfType(second.received(), Brevant::IPCMessage::SUBSCRIPTIONS), 1u);
    EXPECT_EQ(MODULE_STATUS_SUCCESS, client.stop());
}

} // namespace
