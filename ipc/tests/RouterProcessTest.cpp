// The router end to end: a named-pipe server under the router runs in this
// process, and every client is a separate, signed IPCPeer process that opens
// the pipe the server publishes and is told, line by line, which raw bytes to
// send; it prints every message it receives. Each peer speaks the protocol
// version of the bytes it is given.
//
// "Nothing else arrived" is shown without waiting: the router handles one
// client's messages in order and writes the messages it forwards to a client
// in the order it queued them, so a marker message sent after an action, and
// received next, proves the action forwarded nothing before it.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/IPCMessage.h"
#include "ipc/IPCMessageTranslator.h"
#include "ipc/IPCServer.h"
#include "ipc/MessageHeader.h"
#include "ipc/NamedPipeServer.h"
#include "ipc/tests/IPCFrames.h"
#include "ipc/tests/WireBytes.h"
#include "diagnostics/IPCServerETWLogger.h"
#include "testing/LogCapture.h"
#include "testing/PeriodicRecords.h"
#include "testing/TestSupport.h"
#include "testing/TraceSessions.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

extern char** environ;

namespace {

using Brevant::IPCMessage;
using Brevant::IPCServer;
using Brevant::IPCServerMechanism;
using Brevant::MessageHeader;
using Brevant::NamedPipeServer;
using Bytes = IPCMessage::Bytes;
using IPCFrames::checkFrame;
using IPCFrames::subscriptionsFrame;
using IPCFrames::utf16;
using IPCFrames::v1Frame;
using WireBytes::concat;
using WireBytes::hex;
using namespace std::chrono_literals;

// A megabyte travels as two megabytes of hex through a peer's stdout and is
// translated on the way, under the sanitizers.
constexpr std::chrono::milliseconds kLineTimeout = 30s;

// A field of the packed header as a plain value: gtest's checks take their
// arguments by reference, which a packed member cannot bind to aligned.
template <class T> T value(T field) {
    return field;
}

std::string toHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

Bytes requestAck(uint16_t transactionId, uint8_t answer) {
    Bytes bytes = hex("03 00 07 00 00 00 00 00 00");
    std::memcpy(bytes.data() + 6, &transactionId, sizeof(transactionId));
    bytes[8] = answer;
    return bytes;
}

Bytes subscribeAck(uint16_t transactionId) {
    Bytes bytes = hex("03 00 05 00 00 00 00 00");
    std::memcpy(bytes.data() + 6, &transactionId, sizeof(transactionId));
    return bytes;
}

// A header as a publishing bus engine hands it to its IPC client: the local
// hop marked in route[0]; `seed` makes the message id tell messages apart.
MessageHeader publishedHeader(uint8_t seed) {
    MessageHeader header = MessageHeader::makeTemplate();
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(seed + i);
    }
    header.route[0] = {0, 1};
    header.publishTime = 0x0102030405060700ull + seed;
    return header;
}

// A SENDMESSAGE in version 2 (the 100-byte header form) or 3; the header's
// size is the frame's.
Bytes sendFrame(uint16_t version, MessageHeader header, const std::wstring& name,
                const std::wstring& userData = L"{}", const std::wstring& publisher = L"Publisher") {
    const size_t headerLength = version == 3 ? Brevant::kMessageHeaderSize : Brevant::kMessageHeaderBaseSize;
    header.extensionType = version == 3 ? Brevant::kSessionExtensionType : Brevant::kNoExtensionType;
    header.size =
        static_cast<uint32_t>(IPCMessage::kHeaderSize + IPCMessage::kSendMessageFixedSize + headerLength +
                              2 * (name.size() + publisher.size() + userData.size()));
    IPCMessage message;
    message.makeSendMessage();
    EXPECT_TRUE(message.setHeader(header));
    EXPECT_TRUE(message.setMessageName(name));
    EXPECT_TRUE(message.setPublisher(publisher));
    EXPECT_TRUE(message.setUserData(userData));
    message.setVersion(version);
    EXPECT_EQ(message.size(), value(header.size));
    return message.takeBytes();
}

// The 12 route bytes of a message published with the local hop marked and
// carried once by the router.
Bytes routeAfterOneHop(unsigned char from, unsigned char to) {
    Bytes route(2 * Brevant::kRouteEntries, 0);
    route[1] = 1;
    route[2] = from;
    route[3] = to;
    return route;
}

// Where the route sits in a SENDMESSAGE frame of `version`.
size_t routeOffset(uint16_t version) {
    const size_t headerStart = version == 1 ? IPCMessage::kV1HeaderSize
                                            : IPCMessage::kHeaderSize + IPCMessage::kSendMessageFixedSize;
    return headerStart + offsetof(MessageHeader, route);
}

uint16_t versionOf(const Bytes& bytes) {
    uint16_t version = 0;
    if (bytes.size() >= sizeof(version)) {
        std::memcpy(&version, bytes.data(), sizeof(version));
    }
    return version;
}

uint32_t typeOf(const Bytes& bytes) {
    uint32_t type = 0;
    if (bytes.size() >= 6) {
        std::memcpy(&type, bytes.data() + 2, sizeof(type));
    }
    return type;
}

// A received SENDMESSAGE of any version, taken apart in the current one.
struct Delivered {
    MessageHeader header{};
    std::wstring name;
    std::wstring publisher;
    std::wstring userData;
};

::testing::AssertionResult takeApart(const Bytes& bytes, Delivered& out) {
    Bytes current = bytes;
    if (versionOf(bytes) != IPCMessage::kCurrentVersion) {
        Bytes raised;
        if (!Brevant::IPCMessageTranslator().translate(Bytes(bytes), IPCMessage::kCurrentVersion, 0,
                                                       raised)) {
            return ::testing::AssertionFailure() << "received message does not translate";
        }
        current = std::move(raised);
    }
    IPCMessage message;
    if (!message.assign(std::move(current)) || message.type() != IPCMessage::SENDMESSAGE ||
        !message.isValid() || !message.getHeader(out.header) || !message.getMessageName(out.name) ||
        !message.getPublisher(out.publisher) || !message.getUserData(out.userData)) {
        return ::testing::AssertionFailure() << "received message is not a whole SENDMESSAGE";
    }
    return ::testing::AssertionSuccess();
}

// The router's transport with the test watching: it forwards everything to
// the real named-pipe server and notes, after the router has seen them, which
// process each client id belongs to and which clients have left, so a test
// waits on those events instead of guessing.
class WatchedTransport : public IPCServerMechanism {
public:
    explicit WatchedTransport(NamedPipeServer::Limits limits = NamedPipeServer::Limits())
        : m_server(std::make_shared<NamedPipeServer>(nullptr, nullptr, nullptr, limits)) {}

    uint32_t initialize(MessageCallback messageCallback, ConnectCallback connectCallback,
                        DisconnectCallback disconnectCallback) override {
        return m_server->initialize(
            std::move(messageCallback),
            [this, connect = std::move(connectCallback)](unsigned char clientId, unsigned int processId) {
                connect(clientId, processId);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clients[processId] = clientId;
                m_left.erase(clientId);
                m_changed.notify_all();
            },
            [this, disconnect = std::move(disconnectCallback)](unsigned char clientId) {
                disconnect(clientId);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_left.insert(clientId);
                m_changed.notify_all();
            });
    }
    uint32_t start() override { return m_server->start(); }
    uint32_t stop() override { return m_server->stop(); }
    uint32_t sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                         bool lowPriority) override {
        return m_server->sendMessage(clientId, message, lowPriority);
    }
    uint32_t broadcastMessage(const std::vector<unsigned char>& message) override {
        return m_server->broadcastMessage(message);
    }
    std::vector<unsigned char> getClientIds() override { return m_server->getClientIds(); }

    // The client id of process `processId`, 0 when it was not admitted in time.
    unsigned char waitForClient(pid_t processId) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, Testing::kDefaultTimeout,
                           [&] { return m_clients.count(static_cast<unsigned int>(processId)) != 0; });
        const auto found = m_clients.find(static_cast<unsigned int>(processId));
        return found != m_clients.end() ? found->second : 0;
    }
    bool waitForLeave(unsigned char clientId) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, Testing::kDefaultTimeout,
                                  [&] { return m_left.count(clientId) != 0; });
    }

private:
    const std::shared_ptr<NamedPipeServer> m_server;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<unsigned int, unsigned char> m_clients;
    std::set<unsigned char> m_left;
};

// One IPCPeer process, talked to over one socket that is its stdin and
// stdout. Writes use MSG_NOSIGNAL: a peer a test has killed must not take
// this process down with SIGPIPE, since a SIGPIPE here would be the router's.
class Peer {
public:
    explicit Peer(uint16_t version) : m_version(version) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { kill(); }

    uint16_t version() const { return m_version; }
    pid_t pid() const { return m_pid; }
    unsigned char clientId = 0;

    ::testing::AssertionResult start() {
        ::testing::AssertionResult launched = launch();
        return launched ? awaitReady() : launched;
    }

    // Starts the process with `args` and returns without waiting for it.
    ::testing::AssertionResult launch(const std::vector<std::string>& args = {}) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return ::testing::AssertionFailure() << "socketpair: " << std::strerror(errno);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string program = Testing::binFolder() + "/IPCPeer";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_fd = fds[0];
        if (rc != 0) {
            m_pid = -1;
            return ::testing::AssertionFailure() << "posix_spawn: " << std::strerror(rc);
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the launched process has opened the pipe.
    ::testing::AssertionResult awaitReady() {
        std::string line;
        if (!nextLine(line) || line != "ready") {
            return ::testing::AssertionFailure() << "peer did not open the pipe: " << line.substr(0, 80);
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult command(const std::string& line) {
        const std::string text = line + "\n";
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::send(m_fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return ::testing::AssertionFailure() << "peer " << m_pid << " gone: " << std::strerror(errno);
            }
            written += static_cast<size_t>(n);
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult send(const Bytes& bytes) { return command("send " + toHex(bytes)); }

    // The next line the peer printed; false at its end or past the deadline.
    bool nextLine(std::string& line, std::chrono::milliseconds timeout = kLineTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = m_buffer.find('\n', m_scanned);
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                m_scanned = 0;
                return true;
            }
            m_scanned = m_buffer.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !Testing::waitForInput(m_fd, left)) {
                line = "(nothing in time)";
                return false;
            }
            char chunk[65536];
            const ssize_t n = ::read(m_fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                line = "(peer ended)";
                return false;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // The next message the peer received.
    ::testing::AssertionResult receive(Bytes& message) {
        std::string line;
        if (!nextLine(line)) {
            return ::testing::AssertionFailure() << "peer " << m_pid << " received nothing: " << line;
        }
        if (line.rfind("recv ", 0) != 0) {
            return ::testing::AssertionFailure() << "peer " << m_pid << " said: " << line.substr(0, 120);
        }
        message = hex(line.c_str() + 5);
        return ::testing::AssertionSuccess();
    }
    // The next message is exactly `expected`.
    ::testing::AssertionResult receives(const Bytes& expected) {
        Bytes message;
        ::testing::AssertionResult received = receive(message);
        if (!received) {
            return received;
        }
        if (message != expected) {
            return ::testing::AssertionFailure()
                   << "peer " << m_pid << " received " << toHex(message).substr(0, 400) << " instead of "
                   << toHex(expected).substr(0, 400);
        }
        return ::testing::AssertionSuccess();
    }

    // Leaves cleanly; its exit code, -1 when it had to be killed.
    int quit() {
        if (m_pid <= 0) {
            return -1;
        }
        command("quit");
        int status = 0;
        if (!Testing::waitForExit(m_pid, status)) {
            kill();
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Kills and reaps it (if still there).
    void kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            Testing::waitForExit(m_pid, status);
            m_pid = -1;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    uint16_t m_version;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
    size_t m_scanned = 0;
};

class RouterProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_transport = std::make_shared<WatchedTransport>(m_limits);
        m_router = std::make_shared<IPCServer>(m_transport);
        ASSERT_EQ(m_router->initialize(), MODULE_STATUS_SUCCESS);
        ASSERT_EQ(m_router->start(), MODULE_STATUS_SUCCESS);
        m_started = true;
    }
    void TearDown() override {
        // Every child is reaped whatever the test did.
        for (auto& peer : m_peers) {
            peer->kill();
        }
        m_peers.clear();
        if (m_started) {
            EXPECT_EQ(m_router->stop(), MODULE_STATUS_SUCCESS);
        }
    }

    // A connected peer of protocol `version`, once the router knows it.
    Peer& startPeer(uint16_t version) {
        m_peers.push_back(std::make_unique<Peer>(version));
        Peer& peer = *m_peers.back();
        EXPECT_TRUE(peer.start());
        peer.clientId = peer.pid() > 0 ? m_transport->waitForClient(peer.pid()) : 0;
        EXPECT_NE(peer.clientId, 0) << "the router never heard of peer " << peer.pid();
        return peer;
    }

    // Subscribes in the peer's version; a version 2 or 3 peer receives the
    // acknowledgement (in the current version, with its transaction id).
    void subscribe(Peer& peer, const std::vector<std::wstring>& names, uint16_t transactionId = 0x0101) {
        if (peer.version() == 1) {
            std::wstring json = L"{\"subscribedMessageNames\":[";
            for (size_t i = 0; i < names.size(); ++i) {
                json += (i == 0 ? L"\"" : L",\"") + names[i] + L"\"";
            }
            json += L"],\"subscribedMessageRegexps\":[]}";
            ASSERT_TRUE(peer.send(v1Frame(IPCMessage::SUBSCRIPTIONS, json)));
            return;
        }
        ASSERT_TRUE(peer.send(subscriptionsFrame(peer.version(), transactionId, names)));
        ASSERT_TRUE(peer.receives(subscribeAck(transactionId)));
    }

    // The router's answer to `asker` on whether anybody subscribes to `name`.
    void expectAnswer(Peer& asker, const std::wstring& name, uint8_t answer,
                      uint16_t transactionId = 0x4711) {
        ASSERT_TRUE(asker.send(checkFrame(transactionId, name, asker.version())));
        ASSERT_TRUE(asker.receives(requestAck(transactionId, answer)));
    }

    NamedPipeServer::Limits m_limits;
    std::shared_ptr<WatchedTransport> m_transport;
    std::shared_ptr<IPCServer> m_router;
    bool m_started = false;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

TEST_F(RouterProcessTest, ClientsOfEveryVersionAreAcknowledgedOrToldTheUnionAndAnswered) {
    Peer& v1 = startPeer(1);
    Peer& v2 = startPeer(2);
    Peer& v3 = startPeer(3);
    ASSERT_FALSE(HasFailure());

    // A version-1 client declares itself and is told what the others subscribe (nothing yet).
    ASSERT_TRUE(v1.send(hex("01 00 03 00 00 00")));
    ASSERT_TRUE(v1.receives(v1Frame(IPCMessage::SUBSCRIPTIONS, L"{}")));

    ASSERT_TRUE(v2.send(subscriptionsFrame(2, 0x0201, {L"Alpha"})));
    ASSERT_TRUE(v2.receives(hex("03 00 05 00 00 00 01 02")));
    ASSERT_TRUE(v1.receives(v1Frame(IPCMessage::SUBSCRIPTIONS, L"{\"subscribedMessageNames\":[\"Alpha\"]}")));

    const Bytes unionOfOthers = v1Frame(
        IPCMessage::SUBSCRIPTIONS,
        L"{\"subscribedMessageNames\":[\"Alpha\",\"Beta\"],\"subscribedMessageRegexps\":[\"Gam.*\"]}");
    ASSERT_TRUE(v3.send(subscriptionsFrame(3, 0x0B0A, {L"Beta"}, {L"Gam.*"})));
    ASSERT_TRUE(v3.receives(hex("03 00 05 00 00 00 0A 0B")));
    ASSERT_TRUE(v1.receives(unionOfOthers));

    // The version-1 client's own subscriptions are not acknowledged: the
    // acknowledgement would go ahead of the union it is sent again.
    ASSERT_TRUE(
        v1.send(v1Frame(IPCMessage::SUBSCRIPTIONS,
                        L"{\"subscribedMessageNames\":[\"Delta\"],\"subscribedMessageRegexps\":[]}")));
    ASSERT_TRUE(v1.receives(unionOfOthers));

    struct Case {
        const char* name;
        std::wstring asked;
        uint8_t answer;
    };
    const Case cases[] = {
        {"exact name of another client", L"Alpha", 1},
        {"the asker's own name", L"Beta", 1},
        {"the version-1 client's name", L"Delta", 1},
        {"whole name matched by an expression", L"Gamma", 1},
        {"expression matches only the end", L"XGamma", 0},
        {"nobody subscribes", L"Nobody", 0},
    };
    uint16_t transactionId = 0x0301;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectAnswer(v3, c.asked, c.answer, transactionId++);
    }
}

// The check body is the same in versions 2 and 3, and the answer goes out in
// the current version whatever the asker speaks, so a version-2 client must
// be answered too.
TEST_F(RouterProcessTest, VersionTwoClientIsAnsweredWhetherANameIsSubscribed) {
    Testing::LogCapture capture;
    Peer& asker = startPeer(2);
    ASSERT_FALSE(HasFailure());
    subscribe(asker, {L"Mine"});
    ASSERT_TRUE(asker.send(checkFrame(0x0501, L"Mine", 2)));
    // Its next SUBSCRIPTIONS is handled after the check, and both answers
    // take the same priority queue: the check's answer must come first.
    ASSERT_TRUE(asker.send(subscriptionsFrame(2, 0x0502, {L"Mine"})));
    EXPECT_TRUE(asker.receives(requestAck(0x0501, 1)));
    EXPECT_FALSE(capture.contains(L"Failed to translate IPC message to current version. Message Abandoned."));
}

TEST_F(RouterProcessTest, PublishedMessagesArriveWholeAndInOrderInEachSubscribersVersion) {
    Peer& publisher = startPeer(2);
    Peer& v1 = startPeer(1);
    Peer& v2 = startPeer(2);
    Peer& v3 = startPeer(3);
    ASSERT_FALSE(HasFailure());
    subscribe(v2, {L"Payload"});
    subscribe(v3, {L"Payload"});
    subscribe(v1, {L"Payload"});
    ASSERT_TRUE(
        v1.receives(v1Frame(IPCMessage::SUBSCRIPTIONS, L"{\"subscribedMessageNames\":[\"Payload\"]}")));

    struct Case {
        const char* name;
        size_t userDataBytes;
    };
    // The pipe is read 4 KiB at a time; user data is UTF-16, so the step past
    // 4 KiB is one code unit.
    const Case cases[] = {{"empty", 0}, {"4 KiB", 4096}, {"past 4 KiB", 4098}, {"1 MiB", 1 << 20}};
    std::vector<Bytes> published;
    uint8_t seed = 0x10;
    for (const Case& c : cases) {
        std::wstring userData(c.userDataBytes / 2, L'a');
        for (size_t i = 0; i < userData.size(); ++i) {
            userData[i] = static_cast<wchar_t>(L'a' + (i + seed) % 26);
        }
        published.push_back(sendFrame(2, publishedHeader(seed++), L"Payload", userData));
        ASSERT_TRUE(publisher.send(published.back()));
    }

    for (Peer* subscriber : {&v1, &v2, &v3}) {
        SCOPED_TRACE("subscriber of version " + std::to_string(subscriber->version()));
        for (size_t i = 0; i < published.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            Bytes received;
            ASSERT_TRUE(subscriber->receive(received));
            // A version-1 client is sent the whole subscription set after
            // each client's subscription, on that client's thread: the set
            // of a subscription acknowledged earlier may still come now.
            while (subscriber->version() == 1 && typeOf(received) == IPCMessage::SUBSCRIPTIONS) {
                ASSERT_EQ(received,
                          v1Frame(IPCMessage::SUBSCRIPTIONS, L"{\"subscribedMessageNames\":[\"Payload\"]}"));
                ASSERT_TRUE(subscriber->receive(received));
            }
            ASSERT_EQ(versionOf(received), subscriber->version());
            ASSERT_EQ(typeOf(received), IPCMessage::SENDMESSAGE);
            const size_t offset = routeOffset(subscriber->version());
            ASSERT_GE(received.size(), offset + 12);
            EXPECT_EQ(Bytes(received.begin() + offset, received.begin() + offset + 12),
                      routeAfterOneHop(publisher.clientId, subscriber->clientId));
            if (subscriber->version() == 2) {
                // Raised to the current version and lowered again, only the
                // router's hop differs from what was published.
                Bytes expected = published[i];
                expected[routeOffset(2) + 2] = publisher.clientId;
                expected[routeOffset(2) + 3] = subscriber->clientId;
                EXPECT_EQ(received.size(), expected.size());
                EXPECT_TRUE(received == expected);
                continue;
            }
            Delivered sent;
            Delivered got;
            ASSERT_TRUE(takeApart(published[i], sent));
            ASSERT_TRUE(takeApart(received, got));
            EXPECT_EQ(got.name, L"Payload");
            EXPECT_EQ(got.publisher, L"Publisher");
            EXPECT_EQ(got.userData.size(), cases[i].userDataBytes / 2);
            EXPECT_TRUE(got.userData == sent.userData);
            EXPECT_EQ(std::memcmp(got.header.messageId, sent.header.messageId, Brevant::kMessageIdSize), 0);
            EXPECT_EQ(value(got.header.publishTime), value(sent.header.publishTime));
            if (subscriber->version() == 3) {
                EXPECT_EQ(value(got.header.extensionType), Brevant::kSessionExtensionType);
                EXPECT_EQ(value(got.header.size), received.size());
            }
        }
    }
    EXPECT_EQ(publisher.quit(), 0);
}

TEST_F(RouterProcessTest, ReplyFollowsItsRouteBackToTheAskerOnly) {
    Peer& asker = startPeer(3);
    Peer& replier = startPeer(3);
    Peer& bystander = startPeer(2);
    ASSERT_FALSE(HasFailure());
    subscribe(asker, {L"Marker"});
    subscribe(replier, {L"Question"});
    subscribe(bystander, {L"Question", L"Marker"});

    MessageHeader request = publishedHeader(0x20);
    request.setFlag(Brevant::kRequestFlag);
    ASSERT_TRUE(asker.send(sendFrame(3, request, L"Question")));

    Bytes atReplier;
    ASSERT_TRUE(replier.receive(atReplier));
    Delivered question;
    ASSERT_TRUE(takeApart(atReplier, question));
    ASSERT_EQ(MessageHeader::countHops(question.header.route), 2u);
    Bytes atBystander;
    ASSERT_TRUE(bystander.receive(atBystander));
    EXPECT_EQ(versionOf(atBystander), 2);

    // The replier's bus answers with the request's route as it arrived as
    // the reply route; then it publishes a marker everybody else subscribes to.
    MessageHeader reply = MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, question.header.messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, question.header.route, sizeof(reply.replyRoute));
    reply.route[0] = {0, 1};
    ASSERT_TRUE(replier.send(sendFrame(3, reply, L"Question", L"{\"answer\":42}")));
    const Bytes marker = sendFrame(3, publishedHeader(0x30), L"Marker");
    ASSERT_TRUE(replier.send(marker));

    Bytes atAsker;
    ASSERT_TRUE(asker.receive(atAsker));
    Delivered answer;
    ASSERT_TRUE(takeApart(atAsker, answer));
    EXPECT_TRUE(answer.header.testFlag(Brevant::kReplyFlag));
    EXPECT_EQ(answer.userData, L"{\"answer\":42}");
    EXPECT_EQ(std::memcmp(answer.header.correlationId, request.messageId, Brevant::kMessageIdSize), 0);
    EXPECT_EQ(Bytes(atAsker.begin() + routeOffset(3), atAsker.begin() + routeOffset(3) + 12),
              routeAfterOneHop(replier.clientId, asker.clientId));

    Bytes markerAtAsker;
    ASSERT_TRUE(asker.receive(markerAtAsker));
    Delivered markerSeen;
    ASSERT_TRUE(takeApart(markerAtAsker, markerSeen));
    EXPECT_EQ(markerSeen.name, L"Marker");
    // The bystander subscribes to the reply's name, yet its next message is the marker.
    Bytes next;
    ASSERT_TRUE(bystander.receive(next));
    ASSERT_TRUE(takeApart(next, markerSeen));
    EXPECT_EQ(markerSeen.name, L"Marker");
}

TEST_F(RouterProcessTest, FiveHopMessageIsDroppedAndNoSenderGetsItsOwnMessage) {
    Testing::LogCapture capture;
    Peer& sender = startPeer(3);
    Peer& receiver = startPeer(3);
    ASSERT_FALSE(HasFailure());
    subscribe(sender, {L"Topic", L"Marker", L"Ping"});
    subscribe(receiver, {L"Topic", L"Marker"});

    MessageHeader travelled = publishedHeader(0x40);
    for (size_t hop = 0; hop < Brevant::kMaxRouteHops; ++hop) {
        travelled.route[hop] = {static_cast<uint8_t>(hop + 1), static_cast<uint8_t>(hop + 2)};
    }
    ASSERT_TRUE(sender.send(sendFrame(3, travelled, L"Topic", L"\"far\"")));
    ASSERT_TRUE(sender.send(sendFrame(3, publishedHeader(0x41), L"Topic", L"\"near\"")));
    ASSERT_TRUE(sender.send(sendFrame(3, publishedHeader(0x42), L"Marker")));

    Delivered delivered;
    Bytes received;
    ASSERT_TRUE(receiver.receive(received));
    ASSERT_TRUE(takeApart(received, delivered));
    EXPECT_EQ(delivered.userData, L"\"near\"") << "the message that had made five hops went nowhere";
    ASSERT_TRUE(receiver.receive(received));
    ASSERT_TRUE(takeApart(received, delivered));
    EXPECT_EQ(delivered.name, L"Marker");
    EXPECT_TRUE(capture.contains(L"Reached max hop count. Message dropped."));

    // The receiver's ping is handled after everything the sender sent, so it
    // would queue behind any copy of the sender's own messages.
    ASSERT_TRUE(receiver.send(sendFrame(3, publishedHeader(0x43), L"Ping")));
    ASSERT_TRUE(sender.receive(received));
    ASSERT_TRUE(takeApart(received, delivered));
    EXPECT_EQ(delivered.name, L"Ping")
        << "the sender subscribes to Topic and Marker, yet got none of its own";
}

TEST_F(RouterProcessTest, PeerKilledDuringLargeWritesDoesNotStopTheRouter) {
    // A write to the dead peer that raised SIGPIPE would end this process.
    struct sigaction pipeAction {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipeAction), 0);
    ASSERT_EQ(pipeAction.sa_handler, SIG_DFL);
    Peer& victim = startPeer(3);
    Peer& other = startPeer(2);
    Peer& publisher = startPeer(3);
    ASSERT_FALSE(HasFailure());
    subscribe(victim, {L"Stream"});
    subscribe(other, {L"After"});

    // The victim stops reading its pipe inside the first megabyte's callback,
    // so the router's writes of the following ones stay under way.
    ASSERT_TRUE(victim.command("hold"));
    const Bytes megabyte = sendFrame(3, publishedHeader(0x50), L"Stream", std::wstring(1 << 19, L'x'));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(publisher.send(megabyte));
    }
    std::string line;
    ASSERT_TRUE(victim.nextLine(line));
    ASSERT_EQ(line, "held " + std::to_string(megabyte.size()));
    const unsigned char victimId = victim.clientId;
    victim.kill();
    // More for the dead peer, which the router may still be writing to.
    ASSERT_TRUE(publisher.send(megabyte));

    ASSERT_TRUE(m_transport->waitForLeave(victimId)) << "the killed peer is dropped without a new connection";
    expectAnswer(publisher, L"Stream", 0);
    ASSERT_TRUE(publisher.send(sendFrame(3, publishedHeader(0x51), L"After")));
    Bytes received;
    ASSERT_TRUE(other.receive(received));
    Delivered delivered;
    ASSERT_TRUE(takeApart(received, delivered));
    EXPECT_EQ(delivered.name, L"After");
    EXPECT_EQ(versionOf(received), 2);
}

TEST_F(RouterProcessTest, ClientThatLeavesIsDroppedFromRoutingAtOnce) {
    Peer& asker = startPeer(3);
    Peer& leaver = startPeer(3);
    ASSERT_FALSE(HasFailure());
    subscribe(leaver, {L"Leaving"});
    expectAnswer(asker, L"Leaving", 1);

    const unsigned char leaverId = leaver.clientId;
    EXPECT_EQ(leaver.quit(), 0);
    ASSERT_TRUE(m_transport->waitForLeave(leaverId)) << "no new connection came to trigger a reap";
    expectAnswer(asker, L"Leaving", 0);
}

// A client whose engine keeps answers says so (KEEP_ANSWERS) and is answered
// with the router's change count; it is told of the first change after each
// answer, once. A client that did not say so is answered as ever and told
// nothing: the marker each receives next proves no other message came first.
TEST_F(RouterProcessTest, OnlyAClientThatKeepsAnswersGetsTheChangeCountAndIsToldOfChanges) {
    Peer& keeper = startPeer(3);
    Peer& plain = startPeer(3);
    Peer& other = startPeer(3);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(keeper.send(hex("03 00 10 00 00 00 00 00")));
    // Handled in order: the acknowledgement comes after the announcement was taken.
    subscribe(keeper, {L"Keeper.Marker"}, 0x0111);
    subscribe(plain, {L"Plain.Marker"}, 0x0112);

    // The keeper's answer: REQUEST_ACK's answer byte, then the u64 change count.
    const auto counted = [&](uint16_t transactionId, const std::wstring& name, uint8_t answer,
                             uint64_t& count) -> ::testing::AssertionResult {
        if (!keeper.send(checkFrame(transactionId, name))) {
            return ::testing::AssertionFailure() << "keeper gone";
        }
        Bytes received;
        ::testing::AssertionResult got = keeper.receive(received);
        if (!got) {
            return got;
        }
        if (received.size() != 17 || typeOf(received) != IPCMessage::CHECK_ANSWER) {
            return ::testing::AssertionFailure() << "not a counted answer: " << toHex(received);
        }
        Bytes expectedHead = requestAck(transactionId, answer);
        expectedHead[2] = IPCMessage::CHECK_ANSWER;
        if (!std::equal(expectedHead.begin(), expectedHead.end(), received.begin())) {
            return ::testing::AssertionFailure() << "answer " << toHex(received);
        }
        std::memcpy(&count, received.data() + 9, sizeof(count));
        return ::testing::AssertionSuccess();
    };
    const auto changed = [](uint64_t count) {
        Bytes notice = hex("03 00 12 00 00 00 00 00 00 00 00 00 00 00 00 00");
        std::memcpy(notice.data() + 8, &count, sizeof(count));
        return notice;
    };
    const auto marker = [&](Peer& to, const std::wstring& name) -> ::testing::AssertionResult {
        if (!other.send(sendFrame(3, publishedHeader(7), name))) {
            return ::testing::AssertionFailure() << "other gone";
        }
        Bytes received;
        ::testing::AssertionResult got = to.receive(received);
        if (!got) {
            return got;
        }
        Delivered delivered;
        if (!takeApart(received, delivered) || delivered.name != name) {
            return ::testing::AssertionFailure() << "received " << toHex(received).substr(0, 80);
        }
        return ::testing::AssertionSuccess();
    };

    uint64_t first = 0;
    ASSERT_TRUE(counted(0x0201, L"Alpha", 0, first));
    expectAnswer(plain, L"Alpha", 0, 0x0202);
    uint64_t again = 0;
    ASSERT_TRUE(counted(0x0203, L"Plain.Marker", 1, again));
    EXPECT_EQ(again, first) << "nothing changed in between";

    // A change: the keeper is told once, with the count it now has.
    subscribe(other, {L"Alpha"}, 0x0301);
    ASSERT_TRUE(keeper.receives(changed(first + 1)));
    // A second change with no answer since: nothing more for anybody.
    subscribe(other, {L"Alpha", L"Beta"}, 0x0302);
    ASSERT_TRUE(marker(keeper, L"Keeper.Marker"));
    ASSERT_TRUE(marker(plain, L"Plain.Marker"));

    uint64_t after = 0;
    ASSERT_TRUE(counted(0x0204, L"Alpha", 1, after));
    EXPECT_EQ(after, first + 2);
    expectAnswer(plain, L"Alpha", 1, 0x0205);

    // A client gone is a change too.
    const unsigned char otherId = other.clientId;
    EXPECT_EQ(other.quit(), 0);
    ASSERT_TRUE(m_transport->waitForLeave(otherId));
    ASSERT_TRUE(keeper.receives(changed(after + 1)));
    uint64_t last = 0;
    ASSERT_TRUE(counted(0x0206, L"Alpha", 0, last));
    EXPECT_EQ(last, after + 1);
    expectAnswer(plain, L"Alpha", 0, 0x0207);
}

// Clients that speak the moment they are connected, many at once and round
// after round, as the bus engines of a host starting its modules do: each is
// answered, none is taken for a stranger and dropped. The server may check
// a whole round at once.
// Clients may hold little of the server, so that one message is longer than
// that by itself.
class RouterSmallBoundProcessTest : public RouterProcessTest {
protected:
    static constexpr size_t kBound = 64 * 1024;
    void SetUp() override {
        m_limits.queuedBytesPerClient = kBound;
        RouterProcessTest::SetUp();
    }
};

// A message longer than a receiver may be held does not cost the receiver its
// connection (nor its subscriptions): it is not handed on, and what follows is.
TEST_F(RouterSmallBoundProcessTest, AMessageLongerThanAClientsBoundLeavesItsReceiversConnected) {
    Peer& publisher = startPeer(3);
    Peer& receiver = startPeer(3);
    subscribe(receiver, {L"Big", L"After"});
    Testing::LogCapture log;
    ASSERT_TRUE(publisher.send(sendFrame(3, publishedHeader(1), L"Big", std::wstring(kBound / 2, L'x'))));
    ASSERT_TRUE(publisher.send(sendFrame(3, publishedHeader(2), L"After")));
    Bytes message;
    ASSERT_TRUE(receiver.receive(message));
    Delivered delivered;
    ASSERT_TRUE(takeApart(message, delivered));
    EXPECT_EQ(delivered.name, L"After");
    EXPECT_TRUE(log.contains(L"Tried to queue a message too large for the pipe. Size: "));
    EXPECT_FALSE(log.contains(L"Dropping the connection."));
    EXPECT_EQ(receiver.quit(), 0);
}

class RouterCrowdProcessTest : public RouterProcessTest {
protected:
    static constexpr int kClientsPerRound = 16;
    static constexpr int kRounds = 4;

    void SetUp() override {
        m_limits.checksInProgress = kClientsPerRound;
        m_limits.checksPerUser = kClientsPerRound;
        RouterProcessTest::SetUp();
    }
};

TEST_F(RouterCrowdProcessTest, ClientsThatSpeakAsSoonAsTheyConnectAreAllAnswered) {
    uint16_t transactionId = 0x1000;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Peer>> crowd;
        std::vector<uint16_t> asked;
        for (int i = 0; i < kClientsPerRound; ++i) {
            crowd.push_back(std::make_unique<Peer>(3));
            asked.push_back(transactionId++);
            ASSERT_TRUE(crowd.back()->launch({"--at-once", toHex(checkFrame(asked.back(), L"Nobody"))}));
        }
        for (int i = 0; i < kClientsPerRound; ++i) {
            Peer& peer = *crowd[i];
            ASSERT_TRUE(peer.awaitReady());
            EXPECT_TRUE(peer.receives(requestAck(asked[i], 0)));
        }
        for (auto& peer : crowd) {
            const unsigned char clientId = m_transport->waitForClient(peer->pid());
            EXPECT_NE(clientId, 0);
            EXPECT_EQ(peer->quit(), 0);
            EXPECT_TRUE(clientId == 0 || m_transport->waitForLeave(clientId));
        }
    }
}

// The router's client list as an operator sees it: a trace session started
// with tessaril-trace, the registry switch, and the router's own logging
// thread, which runs on this process's manual clock. The logging thread is
// told apart from the others as the thread that appears when the switch goes
// on; that it is gone after the switch goes off is what shows the stream
// stopped, so nothing can still be written.
class RouterTraceProcessTest : public RouterProcessTest {
protected:
    void SetUp() override {
        Testing::removeTraceRecordSwitch();
        PlatformClockSetManual(TRUE);
        RouterProcessTest::SetUp();
    }
    void TearDown() override {
        RouterProcessTest::TearDown();
        for (const std::string& name : m_sessions) {
            Testing::stopTraceSession(name);
        }
        PlatformClockSetManual(FALSE);
    }

    static void setSwitch(DWORD value) { Testing::setTraceRecordSwitch(value); }
    void startSession(const std::string& name) {
        std::string output;
        ASSERT_TRUE(Testing::startTraceSession(
            name, {Testing::guidText(Brevant::IPCServerETWLogger::kProviderId) + ",4,0x8000000000000000"},
            &output))
            << output;
        m_sessions.push_back(name);
    }
    static size_t recordCount(const std::string& session) {
        return Testing::readTraceRecords(session, Brevant::IPCServerETWLogger::kProviderId).size();
    }
    static std::set<int> threads() {
        std::set<int> ids;
        DIR* tasks = ::opendir("/proc/self/task");
        while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::stoi(entry->d_name));
            }
        }
        if (tasks != nullptr) {
            ::closedir(tasks);
        }
        return ids;
    }
    // Turns the switch on and returns the logging thread it started: of the
    // new threads, the one that comes to wait for its period.
    int switchOn(const std::set<int>& before) {
        setSwitch(1);
        int logging = 0;
        Testing::pollUntil([&] {
            for (const int id : threads()) {
                if (before.count(id) == 0 && Platform::Clock::Detail::waitForRegisteredWait(id, 50)) {
                    logging = id;
                    return true;
                }
            }
            return false;
        });
        return logging;
    }
    static bool gone(int thread) {
        return Testing::pollUntil([thread] { return threads().count(thread) == 0; });
    }
    // One period on, once the logging thread waits for it.
    static void passOnePeriod(int thread) {
        ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(thread, 10000));
        ASSERT_TRUE(PlatformClockAdvance(5000));
    }

    std::vector<std::string> m_sessions;
};

TEST_F(RouterTraceProcessTest, ClientListLandsEachPeriodWhileTheSwitchIsOn) {
    Peer& current = startPeer(3);
    Peer& older = startPeer(2);
    ASSERT_FALSE(HasFailure());
    subscribe(current, {L"Zeta.Name", L"Alpha.Name"});
    subscribe(older, {L"Only.Name"});

    startSession("router-list");
    const std::set<int> before = threads();
    const int logging = switchOn(before);
    ASSERT_NE(logging, 0) << "no logging thread came with the switch";
    // The first pass writes at once: the session listened already.
    ASSERT_TRUE(Testing::pollUntil([] { return recordCount("router-list") >= 1; }));

    // Nothing before the period is over; one record when it is.
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(logging, 10000));
    ASSERT_TRUE(PlatformClockAdvance(4999));
    ASSERT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(logging, 10000));
    EXPECT_EQ(recordCount("router-list"), 1u);
    ASSERT_TRUE(PlatformClockAdvance(1));
    ASSERT_TRUE(Testing::pollUntil([] { return recordCount("router-list") >= 2; }));

    const std::vector<Testing::TraceRecord> records =
        Testing::readTraceRecords("router-list", Brevant::IPCServerETWLogger::kProviderId);
    ASSERT_EQ(records.size(), 2u);
    const auto clientObject = [](const Peer& peer, int version, const std::wstring& names) {
        return L"{\"clientID\":\"" + std::to_wstring(peer.clientId) + L"\",\"clientVersion\":\"" +
               std::to_wstring(version) + L"\",\"processID\":\"" + std::to_wstring(peer.pid()) +
               L"\",\"subscriptionNames\":[" + names + L"]}";
    };
    const std::wstring a = clientObject(current, 3, L"\"Alpha.Name\",\"Zeta.Name\"");
    const std::wstring b = clientObject(older, 2, L"\"Only.Name\"");
    for (const Testing::TraceRecord& r : records) {
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.processId, static_cast<uint32_t>(::getpid()));
        Testing::expectDescriptor(Testing::descriptorOf(r), {2, 0, 9, 4, 0, 3, 0x8000000000000000ull});
        ASSERT_EQ(r.fields.size(), 2u);
        EXPECT_EQ(Testing::utf16Field(r.fields[0]), L"2");
        const std::wstring list = Testing::utf16Field(r.fields[1]);
        EXPECT_TRUE(list == L"{\"clientList\":[" + a + L"," + b + L"]}" ||
                    list == L"{\"clientList\":[" + b + L"," + a + L"]}")
            << Platform::toUtf8(list);
    }

    // Off: the logging thread ends, and later periods write nothing, also into
    // a session started now.
    setSwitch(0);
    ASSERT_TRUE(gone(logging)) << "the switch going off did not stop the logging thread";
    startSession("router-late");
    ASSERT_TRUE(PlatformClockAdvance(15000));
    EXPECT_EQ(recordCount("router-list"), 2u);
    EXPECT_EQ(recordCount("router-late"), 0u);

    // On again: both sessions get the next records.
    const int again = switchOn(threads());
    ASSERT_NE(again, 0);
    ASSERT_TRUE(Testing::pollUntil(
        [] { return recordCount("router-late") >= 1 && recordCount("router-list") >= 3; }));

    // With nobody listening the stream still starts and stops with the switch.
    ASSERT_TRUE(Testing::stopTraceSession("router-list"));
    ASSERT_TRUE(Testing::stopTraceSession("router-late"));
    m_sessions.clear();
    setSwitch(0);
    ASSERT_TRUE(gone(again));
    const int unheard = switchOn(threads());
    ASSERT_NE(unheard, 0) << "the switch starts the stream with no session listening";
    passOnePeriod(unheard);
    setSwitch(0);
    EXPECT_TRUE(gone(unheard)) << "the switch stops the stream with no session listening";
}

} // namespace
