// The router over a recording transport and the real translator. The
// transport is a stand-in: the named-pipe server admits only signed client
// processes, and the router's rules (who gets what, in which version, with
// which route) are about bytes, so the stand-in records every send (client,
// bytes, priority), answers the connected ids, and lets a test play the
// transport's three callbacks. Every expected message is pinned as bytes.
#include "ipc/IPCServer.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "foundation/ProcessAPI.h"
#include "ipc/BusPolicy.h"
#include "ipc/IPCMessage.h"
#include "ipc/MessageHeader.h"
#include "ipc/tests/IPCFrames.h"
#include "ipc/tests/WireBytes.h"
#include "testing/LogCapture.h"
#include "win32/Clock.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

using Brevant::IPCMessage;
using Brevant::IPCServer;
using Brevant::IPCServerMechanism;
using Brevant::MessageHeader;
using Bytes = IPCMessage::Bytes;

using IPCFrames::checkFrame;
using IPCFrames::subscriptionsFrame;
using IPCFrames::v1Frame;
using WireBytes::concat;
using WireBytes::hex;
using WireBytes::putAt;

struct Sent {
    unsigned char clientId;
    Bytes bytes;
    bool lowPriority;
};

// Acts as the transport by recording instead of sending: initialize keeps the router's three
// callbacks, and connect, disconnect and deliver call them as a pipe server would, so each test
// drives the router on its own thread. The record of sends and the set of connected ids share
// m_mutex because a test's onSend hook starts other threads that call into the router while a send
// is still in progress.
class RecordingMechanism : public IPCServerMechanism {
public:
    // Each call replaces the stored callbacks, so a second IPCServer initialized over the same
    // mechanism, as IPCServerPolicyTest::start builds, receives every later connect, disconnect
    // and delivery. The preset status lets the lifecycle test make initialization fail.
    uint32_t initialize(MessageCallback message, ConnectCallback connect,
                        DisconnectCallback disconnect) override {
        m_message = std::move(message);
        m_connect = std::move(connect);
        m_disconnect = std::move(disconnect);
        return initializeStatus;
    }
    uint32_t start() override { return startStatus; }
    // Counts its calls so a test can check that the router stops the transport exactly once; the
    // status returned is whatever the test preset.
    uint32_t stop() override {
        ++stopCalls;
        return stopStatus;
    }
    uint32_t sendMessage(unsigned char clientId, const std::vector<unsigned char>& message,
                         bool lowPriority) override {
        // The hook runs before m_mutex is taken, so whatever it starts can reach getClientIds or
        // takeSent without waiting on this mutex.
        if (onSend) {
            onSend();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // A send is recorded even when it is about to report failure, so a test sees that the
        // router tried it.
        m_sent.push_back({clientId, message, lowPriority});
        // A client listed in failingClients has its message recorded but reports
        // MODULE_STATUS_UNSUCCESSFUL, which is how one client's send is made to fail while the
        // others succeed.
        return failingClients.count(clientId) != 0 ? MODULE_STATUS_UNSUCCESSFUL : MODULE_STATUS_SUCCESS;
    }
    // Records nothing and reports MODULE_STATUS_NOT_SUPPORTED, so every byte string the tests pin
    // comes from a per-client sendMessage call.
    uint32_t broadcastMessage(const std::vector<unsigned char>&) override {
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    std::vector<unsigned char> getClientIds() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied out under the lock from the set that connect and disconnect keep.
        return {m_ids.begin(), m_ids.end()};
    }
    // Reports false for a client with no entry in userIds; the policy tests fill that map before
    // connecting so the router can learn each client's user.
    bool getClientUserId(unsigned char clientId, uint32_t& userId) override {
        const auto found = userIds.find(clientId);
        if (found == userIds.end()) {
            return false;
        }
        userId = found->second;
        return true;
    }

    // The transport's side.
    void connect(unsigned char clientId, unsigned int processId) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The id joins the connected set before the router hears of the connect, so a router
            // that asks getClientIds from inside its callback already finds the new client.
            m_ids.insert(clientId);
        }
        m_connect(clientId, processId);
    }
    void disconnect(unsigned char clientId) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Removed before the callback for the same reason: the router's view and the
            // transport's agree while the disconnect is being handled.
            m_ids.erase(clientId);
        }
        m_disconnect(clientId);
    }
    uint32_t deliver(unsigned char clientId, const Bytes& bytes) {
        // The bytes are copied into the MoveVector the router takes, so a test can deliver the
        // same Bytes again, as replyTo and the loops over cases do.
        return m_message(clientId, Brevant::MoveVector<unsigned char>(Bytes(bytes)));
    }

    std::vector<Sent> takeSent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands back everything sent since the previous call and leaves the record empty; tests
        // call it after setup to drop acknowledgements before the step they check.
        return std::exchange(m_sent, {});
    }

    uint32_t initializeStatus = MODULE_STATUS_SUCCESS;
    uint32_t startStatus = MODULE_STATUS_SUCCESS;
    uint32_t stopStatus = MODULE_STATUS_SUCCESS;
    int stopCalls = 0;
    // Ids whose sends report failure, while still being recorded.
    std::set<unsigned char> failingClients;
    // Called at the start of each sendMessage while set; a test clears it before the locals it
    // captures go out of scope.
    std::function<void()> onSend;
    std::map<unsigned char, uint32_t> userIds; // set before the client connects

private:
    std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::set<unsigned char> m_ids;
    MessageCallback m_message;
    ConnectCallback m_connect;
    DisconnectCallback m_disconnect;
};

// A process's session cannot be chosen in a test: this one puts process 4242
// in session 5, process 4343 in none (0), and forwards every other question.
class SessionFive : public Brevant::ProcessAPI {
public:
    // Process 4242 answers session 5 and 4343 answers 0; any other id, such as this test process's
    // own from getpid, goes to the base ProcessAPI.
    BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) override {
        if (processId == 4242 || processId == 4343) {
            *sessionId = processId == 4242 ? 5 : 0;
            return TRUE;
        }
        return ProcessAPI::ProcessIdToSessionId(processId, sessionId);
    }
};

// Publisher and user data are the same in every sendFrame, so an expected frame and a received one
// can differ only in header, name and version.
constexpr wchar_t kPublisher[] = L"Pub";
constexpr wchar_t kUserData[] = L"{}";

// A message as the sending process's IPC client writes it: one hop marked.
MessageHeader publishedHeader() {
    // Starting from the template leaves every field the test does not set at the value of a fresh
    // header.
    MessageHeader header = MessageHeader::makeTemplate();
    // Message id bytes run 0x10, 0x11 and on, so two frames built from this header are
    // byte-identical and a forwarded copy can be compared with one rebuilt by the test.
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(0x10 + i);
    }
    // One hop, from 0 to 1, as the sending client marks it; the router appends its own hop after
    // this one.
    header.route[0] = {0, 1};
    header.publishTime = 0x0102030405060708ull;
    return header;
}

// A SENDMESSAGE of `version` (2: the 100-byte header form); the header's
// size is set to the frame's.
Bytes sendFrame(uint16_t version, MessageHeader header, const std::wstring& name) {
    // Version 3 carries the full header, any other version only the first kMessageHeaderBaseSize
    // bytes, and such a frame is also marked as carrying no extension.
    const size_t headerLength = version == 3 ? Brevant::kMessageHeaderSize : Brevant::kMessageHeaderBaseSize;
    if (version != 3) {
        header.extensionType = Brevant::kNoExtensionType;
    }
    // The 18 is the 8-byte head plus the 10 bytes of lengths, so header.size is the size of the
    // whole frame.
    header.size =
        static_cast<uint32_t>(18 + headerLength + IPCFrames::utf16(name).size() +
                              IPCFrames::utf16(kPublisher).size() + IPCFrames::utf16(kUserData).size());
    Bytes head = hex("00 00 02 00 00 00 00 00");
    // The version goes into the head's first two bytes; the rest of the head is fixed.
    putAt<uint16_t>(head, 0, version);
    // Lengths sit at frame offsets 8 (header), 10 (name), 12 (publisher) and 14 (user data, four
    // bytes wide); the refusal and overlong tests edit offsets 10 and 14 directly.
    Bytes lengths(10);
    putAt<uint16_t>(lengths, 0, static_cast<uint16_t>(headerLength));
    putAt<uint16_t>(lengths, 2, static_cast<uint16_t>(IPCFrames::utf16(name).size()));
    putAt<uint16_t>(lengths, 4, static_cast<uint16_t>(IPCFrames::utf16(kPublisher).size()));
    putAt<uint32_t>(lengths, 6, static_cast<uint32_t>(IPCFrames::utf16(kUserData).size()));
    Bytes headerBytes(headerLength);
    // Only headerLength bytes of the struct are copied, so a version-2 frame holds just the base
    // part of the header.
    std::memcpy(headerBytes.data(), &header, headerLength);
    return concat({head, lengths, headerBytes, IPCFrames::utf16(name), IPCFrames::utf16(kPublisher),
                   IPCFrames::utf16(kUserData)});
}

// The header of a forwarded message: the router's hop recorded.
MessageHeader forwarded(MessageHeader header, unsigned char from, unsigned char to) {
    // Writes the router's hop into the first empty route slot: for publishedHeader, with its one
    // hop, slot 1 becomes {from, to}.
    header.route[MessageHeader::countHops(header.route)] = {from, to};
    return header;
}

class IPCServerTest : public ::testing::Test {
protected:
    // Every test starts from a router over a fresh recording transport, with SessionFive answering
    // session lookups; ASSERT ends the test if initialization fails.
    void SetUp() override {
        m_mechanism = std::make_shared<RecordingMechanism>();
        m_server = std::make_shared<IPCServer>(m_mechanism, nullptr, std::make_shared<SessionFive>());
        ASSERT_EQ(m_server->initialize(), MODULE_STATUS_SUCCESS);
    }

    void connect(std::initializer_list<unsigned char> ids) {
        for (const unsigned char id : ids) {
            // Each client connects with this test process's id, whose session the real ProcessAPI
            // answers through SessionFive's fallback.
            m_mechanism->connect(id, static_cast<unsigned int>(::getpid()));
        }
    }
    void subscribe(unsigned char clientId, const std::vector<std::wstring>& names,
                   const std::vector<std::wstring>& expressions = {}, uint16_t version = 3) {
        // A whole SUBSCRIPTIONS frame in the given version, with 1 as subscriptionsFrame's second
        // argument; the router's acknowledgement lands in the record, which callers clear with
        // takeSent.
        ASSERT_EQ(m_mechanism->deliver(clientId, subscriptionsFrame(version, 1, names, expressions)),
                  MODULE_STATUS_SUCCESS);
    }
    // What was sent since the last call, per client, in order.
    std::map<unsigned char, std::vector<Sent>> sentByClient() {
        // Indexing this map for a client that was sent nothing inserts an empty entry, so tests
        // check size() or count() before indexing such a client.
        std::map<unsigned char, std::vector<Sent>> byClient;
        for (Sent& sent : m_mechanism->takeSent()) {
            byClient[sent.clientId].push_back(std::move(sent));
        }
        return byClient;
    }

    std::shared_ptr<RecordingMechanism> m_mechanism;
    std::shared_ptr<IPCServer> m_server;
};

TEST_F(IPCServerTest, PublishedMessageReachesEveryOtherSubscriberWithItsHopRecorded) {
    connect({1, 2, 3, 4});
    subscribe(1, {L"Topic"});
    subscribe(2, {L"Topic"});
    subscribe(3, {}, {L"To.*"});
    subscribe(4, {L"Other"});
    // Drops the four subscription acknowledgements so only forwarded copies are counted.
    m_mechanism->takeSent();

    const MessageHeader header = publishedHeader();
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, header, L"Topic")), MODULE_STATUS_SUCCESS);

    auto sent = sentByClient();
    // Client 1 also subscribes to Topic but is the sender, and client 4's name does not match,
    // which leaves exactly the name subscriber 2 and the expression subscriber 3.
    ASSERT_EQ(sent.size(), 2u) << "clients 2 and 3 only";
    for (const unsigned char destination : {2, 3}) {
        SCOPED_TRACE(static_cast<int>(destination));
        ASSERT_EQ(sent[destination].size(), 1u);
        // The copy each destination gets differs from the sent frame only by the hop {1,
        // destination} the router records.
        EXPECT_EQ(sent[destination][0].bytes, sendFrame(3, forwarded(header, 1, destination), L"Topic"));
        EXPECT_TRUE(sent[destination][0].lowPriority);
    }
}

TEST_F(IPCServerTest, ExpressionMustMatchTheWholeName) {
    struct Case {
        const char* name;
        std::wstring expression;
        bool delivered;
    };
    const Case cases[] = {
        {"end of the name only", L"pic", false},
        {"start of the name only", L"Top", false},
        {"whole name", L"T.p.c", true},
        {"leading wildcard", L".*ic", true},
        {"alternation over the whole name", L"Topic|Other", true},
    };
    connect({1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sends client 2 a new SUBSCRIPTIONS frame with one expression and then
        // publishes "Topic" from client 1; "pic" and "Top" match only part of the name and must
        // not deliver.
        subscribe(2, {}, {c.expression});
        m_mechanism->takeSent();
        ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Topic")), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(sentByClient().count(2), c.delivered ? 1u : 0u);
    }
}

TEST_F(IPCServerTest, RefusedMessagesAreDroppedWithTheirReason) {
    MessageHeader fiveHops = publishedHeader();
    // Fills route slots 0 to 4 with hops 1→2 through 5→6, five hops in all, so the router refuses
    // to add a sixth.
    for (uint8_t i = 0; i < 5; ++i) {
        fiveHops.route[i] = {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2)};
    }
    MessageHeader shortReplyRoute = publishedHeader();
    shortReplyRoute.setFlag(Brevant::kReplyFlag);
    shortReplyRoute.route[1] = {3, 1}; // two hops on its route, none recorded to go back along
    Bytes badLengths = sendFrame(3, publishedHeader(), L"Topic");
    // Offset 10 holds the name length; 200 makes the declared lengths disagree with the bytes that
    // follow.
    putAt<uint16_t>(badLengths, 10, 200); // the name length no longer adds up
    Bytes badCheck = checkFrame(1, L"Topic");
    // One byte past the end of an otherwise valid CHECK_SUBSCRIPTION.
    badCheck.push_back(0);

    struct Case {
        const char* name;
        Bytes bytes;
        MODULE_STATUS status;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"five hops", sendFrame(3, fiveHops, L"Topic"), MODULE_STATUS_UNSUCCESSFUL,
         L"Reached max hop count. Message dropped."},
        {"reply route shorter than route", sendFrame(3, shortReplyRoute, L"Topic"),
         MODULE_STATUS_INVALID_STATE,
         L"Route tables in invalid state. Reply destination could not be determined. Reply dropped."},
        {"SUBSCRIBE_ACK from a client", hex("03 00 05 00 00 00 01 00"), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid message type. Message Abandoned."},
        {"REQUEST_ACK from a client", hex("03 00 07 00 00 00 01 00 01"), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid message type. Message Abandoned."},
        {"five bytes", hex("03 00 02 00 00"), MODULE_STATUS_INVALID_PARAMETER,
         L"Failed to translate IPC message to current version. Message Abandoned."},
        {"unknown version", hex("07 00 02 00 00 00 00 00"), MODULE_STATUS_INVALID_PARAMETER,
         L"Failed to translate IPC message to current version. Message Abandoned."},
        {"SENDMESSAGE lengths not adding up", badLengths, MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid SENDMESSAGE message. Message Abandoned."},
        {"CHECK_SUBSCRIPTION with a trailing byte", badCheck, MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid CHECK_SUBSCRIPTION message. Message Abandoned. Client: 1."},
        {"SUBSCRIPTIONS whose entries overrun",
         hex("03 00 01 00 00 00 01 00 01 00 00 00 00 00 00 00 00 00 00 00"), MODULE_STATUS_INVALID_PARAMETER,
         L"Invalid SUBSCRIPTIONS message. Message Abandoned. Client: 1."},
    };
    connect({1, 2, 3});
    subscribe(2, {L"Topic"});
    // With a name subscriber and a catch-all subscriber in place, an empty record after each case
    // shows the refusal stopped delivery, not a lack of receivers.
    subscribe(3, {}, {L".*"});
    m_mechanism->takeSent();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so contains looks only at the lines that case wrote.
        Testing::LogCapture capture;
        EXPECT_EQ(m_mechanism->deliver(1, c.bytes), c.status);
        EXPECT_TRUE(capture.contains(c.text));
        EXPECT_TRUE(m_mechanism->takeSent().empty()) << "nothing is sent for a refused message";
    }
}

// A message the service could hold for no client is dropped as it arrives,
// with one line, and its sender goes on.
TEST_F(IPCServerTest, MessageLongerThanTheBusCarriesIsDroppedAsItArrives) {
#if defined(__SANITIZE_THREAD__)
    // One thread and a 64 MiB frame, which ThreadSanitizer's allocator takes
    // seconds over: the ASan tree runs it.
    GTEST_SKIP() << "a 64 MiB frame on one thread, which this sanitizer's allocator takes seconds over: the "
                    "ASan tree runs it";
#endif
    connect({1, 2});
    subscribe(2, {L"Topic"});
    m_mechanism->takeSent();
    // A body that makes the frame two bytes longer than the bus carries.
    Bytes overlong = sendFrame(3, publishedHeader(), L"Topic");
    // The user data length grows by exactly the padding the resize adds, so every length in the
    // frame still adds up and only the total size is out of range.
    const size_t bodyLength =
        IPCFrames::utf16(kUserData).size() + (IPCMessage::kMaxSendMessageSize + 2 - overlong.size());
    // Pads the frame to kMaxSendMessageSize + 2 bytes with 0x20; the log line pins those as
    // 67108866 against 67108864.
    overlong.resize(IPCMessage::kMaxSendMessageSize + 2, 0x20);
    // Offset 14 is the four-byte user data length.
    putAt<uint32_t>(overlong, 14, static_cast<uint32_t>(bodyLength));
    Testing::LogCapture capture;
    EXPECT_EQ(m_mechanism->deliver(1, overlong), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.contains(L"Message Topic of client 1 is 67108866 bytes long, longer than the bus "
                                 L"carries (67108864). Message dropped."));
    EXPECT_TRUE(m_mechanism->takeSent().empty());
    // A normal frame from the same client right after shows the overlong one did not cut the
    // client off.
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Topic")), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(sentByClient()[2].size(), 1u);
}

TEST_F(IPCServerTest, RequestAndReplyTravelBetweenTwoClients) {
    connect({1, 2, 3});
    subscribe(2, {L"Question"});
    subscribe(3, {L"Question"});
    m_mechanism->takeSent();

    // Client 1 asks; the request reaches 2 (and 3) with the router's hop.
    MessageHeader request = publishedHeader();
    // The request flag makes the router remember where it delivered this message, which the reply
    // below depends on.
    request.setFlag(Brevant::kRequestFlag);
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, request, L"Question")), MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    IPCMessage arrived;
    ASSERT_TRUE(arrived.assign(Bytes(sent[2][0].bytes)));
    MessageHeader atReplier;
    ASSERT_TRUE(arrived.getHeader(atReplier));
    // Two hops at the replier: the sending client's {0, 1} and the router's {1, 2}.
    ASSERT_EQ(MessageHeader::countHops(atReplier.route), 2u);

    // Client 2's bus answers: the request's route as it arrived (with the
    // arrival mark) becomes the reply route, and its IPC client marks the
    // reply's first hop.
    atReplier.route[2].from = 1;
    MessageHeader reply = MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, atReplier.messageId, sizeof(reply.correlationId));
    // The request's whole route, now three entries, becomes the reply route the router reads to
    // send the reply back to client 1.
    std::memcpy(reply.replyRoute, atReplier.route, sizeof(reply.replyRoute));
    reply.route[0] = {0, 1};
    ASSERT_EQ(m_mechanism->deliver(2, sendFrame(3, reply, L"Question")), MODULE_STATUS_SUCCESS);

    sent = sentByClient();
    // Client 3 subscribes to Question too but receives nothing: a reply follows its reply route,
    // not the subscriptions.
    ASSERT_EQ(sent.size(), 1u) << "a reply goes to its requester only, never to subscribers";
    ASSERT_EQ(sent[1].size(), 1u);
    // The router records hop {2, 1} on the reply, as it does on any forwarded message.
    EXPECT_EQ(sent[1][0].bytes, sendFrame(3, forwarded(reply, 2, 1), L"Question"));
    IPCMessage back;
    ASSERT_TRUE(back.assign(Bytes(sent[1][0].bytes)));
    MessageHeader atRequester;
    ASSERT_TRUE(back.getHeader(atRequester));
    EXPECT_EQ(MessageHeader::countHops(atRequester.route), MessageHeader::countHops(atRequester.replyRoute))
        << "the requester's bus sees the reply has arrived";
}

TEST_F(IPCServerTest, VersionTwoClientGetsMessagesInItsVersionAndAcknowledgementsInTheCurrentOne) {
    connect({1, 2});
    // Client 2 subscribes in version 2 with 0x0A09 as subscriptionsFrame's second argument.
    ASSERT_EQ(m_mechanism->deliver(2, subscriptionsFrame(2, 0x0A09, {L"Topic"}, {})), MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    // The acknowledgement is a version-3 frame even to a version-2 subscriber, and its last two
    // bytes are 0x0A09, low byte first.
    EXPECT_EQ(sent[2][0].bytes, hex("03 00 05 00 00 00 09 0A"));
    EXPECT_FALSE(sent[2][0].lowPriority) << "acknowledgements go ahead of queued messages";

    const MessageHeader header = publishedHeader();
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, header, L"Topic")), MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    // The published version-3 message reaches client 2 rebuilt as a version-2 frame, with only the
    // base header.
    EXPECT_EQ(sent[2][0].bytes, sendFrame(2, forwarded(header, 1, 2), L"Topic"));
    EXPECT_TRUE(sent[2][0].lowPriority);
}

TEST_F(IPCServerTest, VersionTwoMessageTakesTheSendersSession) {
    // Client 1 runs as process 4242, which SessionFive puts in session 5.
    m_mechanism->connect(1, 4242);
    connect({2});
    subscribe(2, {L"Topic"});
    m_mechanism->takeSent();
    // A version-2 frame carries no extension, yet the receiver gets a session block holding the
    // sender's session, 5.
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(2, publishedHeader(), L"Topic")), MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    IPCMessage message;
    ASSERT_TRUE(message.assign(Bytes(sent[2][0].bytes)));
    MessageHeader header;
    ASSERT_TRUE(message.getHeader(header));
    EXPECT_EQ(header.extensionType, Brevant::kSessionExtensionType);
    EXPECT_EQ(header.sessionId, 5u);
}

TEST_F(IPCServerTest, VersionOneClientGetsNoAcknowledgementButEveryoneElsesSubscriptions) {
    const Bytes v1Empty = v1Frame(1, L"{}");
    connect({1, 2, 3});
    // Client 3 speaks version 1 from its CONNECT on: it is sent what the others subscribe.
    ASSERT_EQ(m_mechanism->deliver(3, hex("01 00 03 00 00 00")), MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[3].size(), 1u);
    // The answer is a version-1 frame with empty JSON, since no other client subscribes yet.
    EXPECT_EQ(sent[3][0].bytes, v1Empty);

    struct Step {
        const char* name;
        std::function<void()> act;
        std::wstring union3; // what client 3 is sent
    };
    // Client 3's own subscription is left out of what it is sent, so after "3 subscribes" it still
    // gets "{}"; names and expressions of 1 and 2 are merged, and once 1 leaves the expressions
    // key is no longer written.
    const Step steps[] = {
        {"3 subscribes",
         [&] {
             ASSERT_EQ(
                 m_mechanism->deliver(
                     3,
                     v1Frame(1, L"{\"subscribedMessageNames\":[\"Mine\"],\"subscribedMessageRegexps\":[]}")),
                 MODULE_STATUS_SUCCESS);
         },
         L"{}"},
        {"1 subscribes", [&] { subscribe(1, {L"a"}, {L"x.*"}); },
         L"{\"subscribedMessageNames\":[\"a\"],\"subscribedMessageRegexps\":[\"x.*\"]}"},
        {"2 subscribes", [&] { subscribe(2, {L"b"}); },
         L"{\"subscribedMessageNames\":[\"a\",\"b\"],\"subscribedMessageRegexps\":[\"x.*\"]}"},
        {"1 leaves", [&] { m_mechanism->disconnect(1); }, L"{\"subscribedMessageNames\":[\"b\"]}"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        sent = sentByClient();
        // A version-1 client gets no acknowledgement of another client's subscription, only one
        // updated union per change.
        ASSERT_EQ(sent[3].size(), 1u) << "no acknowledgement, one update";
        EXPECT_EQ(sent[3][0].bytes, v1Frame(1, step.union3));
        EXPECT_TRUE(sent[3][0].lowPriority);
    }
    // Its own subscription still routes to it, in its version.
    ASSERT_EQ(m_mechanism->deliver(2, sendFrame(3, publishedHeader(), L"Mine")), MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    ASSERT_EQ(sent[3].size(), 1u);
    // The first byte of a frame is the low byte of its version, so 1 shows client 3 got the
    // message as version 1.
    EXPECT_EQ(sent[3][0].bytes[0], 1);
}

TEST_F(IPCServerTest, CheckSubscriptionAnswersWhetherAnyClientSubscribes) {
    struct Case {
        const char* name;
        std::wstring asked;
        uint8_t answer;
    };
    const Case cases[] = {
        {"only the asker subscribes", L"Mine", 1},
        {"another client's expression", L"Theirs.Too", 1},
        {"nobody", L"Nobody", 0},
    };
    connect({1, 2});
    subscribe(1, {L"Mine"});
    // The escaped dot is literal, so "Theirs.Too" matches client 2's expression, while "Mine" is
    // answered yes even though only the asker subscribes to it.
    subscribe(2, {}, {L"Theirs\\..*"});
    m_mechanism->takeSent();
    for (const uint16_t version : {3, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " asked in version " + std::to_string(version));
            Bytes check = checkFrame(0x0102, c.asked);
            // Overwrites the version at offset 0, so the same question is asked in version 3 and
            // in version 2.
            putAt<uint16_t>(check, 0, version);
            ASSERT_EQ(m_mechanism->deliver(1, check), MODULE_STATUS_SUCCESS);
            auto sent = sentByClient();
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(sent[1].size(), 1u);
            // Either way the answer is a version-3 frame ending in 0x0102, low byte first, and
            // then 1 or 0; it is not low priority, so it goes ahead of queued messages.
            EXPECT_EQ(sent[1][0].bytes, concat({hex("03 00 07 00 00 00 02 01"), {c.answer}}));
            EXPECT_FALSE(sent[1][0].lowPriority);
        }
    }
}

TEST_F(IPCServerTest, LongestNameWithCatchAllSubscriberIsDelivered) {
    // A name of 32767 characters, which the catch-all expression must match and the forwarded
    // frame must carry unchanged.
    const std::wstring name(32767, L'n');
    connect({1, 2});
    subscribe(2, {}, {L".*"});
    m_mechanism->takeSent();
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), name)), MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    EXPECT_EQ(sent[2][0].bytes, sendFrame(3, forwarded(publishedHeader(), 1, 2), name));
    ASSERT_EQ(m_mechanism->deliver(1, checkFrame(3, name)), MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    ASSERT_EQ(sent[1].size(), 1u);
    // The check's id 3 comes back as "03 00", followed by the yes answer, 01.
    EXPECT_EQ(sent[1][0].bytes, hex("03 00 07 00 00 00 03 00 01"));
}

TEST_F(IPCServerTest, ExpressionThatDoesNotCompileKeepsTheOldSubscriptions) {
    connect({1, 2});
    subscribe(2, {L"Topic"}, {L"T.*"});
    m_mechanism->takeSent();
    const auto before = m_server->getClientList();

    Testing::LogCapture capture;
    // The frame fails as a whole because "(" does not compile, even though "O.*" would.
    EXPECT_EQ(m_mechanism->deliver(2, subscriptionsFrame(3, 2, {L"Other"}, {L"O.*", L"("})),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(capture.contains(L"Failed to parse SUBSCRIPTIONS message. Message Abandoned. Client: 2."));
    EXPECT_TRUE(m_mechanism->takeSent().empty()) << "no acknowledgement";
    // The client list, which carries subscription names, is unchanged, so none of the refused
    // frame was applied.
    EXPECT_EQ(m_server->getClientList(), before);

    struct Case {
        const wchar_t* name;
        bool delivered;
    };
    for (const Case& c :
         {Case{L"Topic", true}, Case{L"Tx", true}, Case{L"Other", false}, Case{L"Ox", false}}) {
        SCOPED_TRACE(Platform::toUtf8(c.name));
        ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), c.name)), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(sentByClient().count(2), c.delivered ? 1u : 0u);
    }
}

TEST_F(IPCServerTest, MalformedMessageKeepsTheClientsVersion) {
    struct Case {
        const char* name;
        uint16_t version;
        Bytes malformed;
    };
    const Case cases[] = {
        {"version 3, then version 7", 3, hex("07 00 02 00 00 00 00 00")},
        {"version 2, then broken version-1 JSON", 2, v1Frame(2, L"{\"messageName\":")},
        {"version 2, then version 0", 2, hex("00 00 01 00 00 00 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reconnects both clients and subscribes client 2 in the version under test.
        connect({1, 2});
        ASSERT_EQ(m_mechanism->deliver(2, subscriptionsFrame(c.version, 1, {L"Topic"}, {})),
                  MODULE_STATUS_SUCCESS);
        // Neither a frame of another version nor a broken one changes the version the router
        // recorded for client 2.
        EXPECT_EQ(m_mechanism->deliver(2, c.malformed), MODULE_STATUS_INVALID_PARAMETER);
        m_mechanism->takeSent();
        ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Topic")), MODULE_STATUS_SUCCESS);
        auto sent = sentByClient();
        ASSERT_EQ(sent[2].size(), 1u);
        EXPECT_EQ(sent[2][0].bytes, sendFrame(c.version, forwarded(publishedHeader(), 1, 2), L"Topic"));
        m_mechanism->disconnect(1);
        // Both clients leave so the next case starts with fresh records for ids 1 and 2.
        m_mechanism->disconnect(2);
    }
}

TEST_F(IPCServerTest, FailedSendToOneClientDoesNotStopTheOthers) {
    connect({1, 2, 3});
    subscribe(2, {L"Topic"});
    subscribe(3, {L"Topic"});
    m_mechanism->takeSent();
    m_mechanism->failingClients = {2};
    Testing::LogCapture capture;
    // The delivery reports the failure of client 2's send while still sending to client 3.
    EXPECT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Topic")), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(capture.contains(
        L"Failed to send message to client: 2. Error code MODULE_STATUS_UNSUCCESSFUL(2147483650)"));
    EXPECT_EQ(sentByClient()[3].size(), 1u);
}

TEST_F(IPCServerTest, TransportIsCalledWithoutTheRouterLock) {
    connect({1, 2});
    subscribe(2, {L"Topic"});
    // Every send asks for the client list on another thread, which needs the
    // router lock: held across the send, it would not be answered.
    // The futures outlive the sends, so a failure here shows as a wrong
    // answer rather than a hang.
    bool answered = true;
    // The futures are kept rather than dropped: the future of std::async blocks in its destructor
    // until the call finishes, so dropping one inside the hook would wait there.
    std::vector<std::future<Brevant::IPCServerETWLogger::ClientList>> lists;
    m_mechanism->onSend = [&] {
        lists.push_back(std::async(std::launch::async, [this] { return m_server->getClientList(); }));
        // Ten seconds bounds each wait; a router that held its lock across the send would make
        // this time out and answered turn false.
        answered = answered && lists.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    // The three deliveries make three kinds of send: a subscription acknowledgement, a forwarded
    // message and a check's answer.
    ASSERT_EQ(m_mechanism->deliver(2, subscriptionsFrame(3, 4, {L"Topic"}, {})), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Topic")), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_mechanism->deliver(1, checkFrame(1, L"Topic")), MODULE_STATUS_SUCCESS);
    // Cleared before the hook's captured locals and the futures go out of scope.
    m_mechanism->onSend = nullptr;
    EXPECT_TRUE(answered);
}

TEST_F(IPCServerTest, StopSaysGoodbyeToVersionOneClientsOnly) {
    connect({1, 2, 3});
    // Client 2 subscribes in version 2 and client 3 speaks version 1, so the goodbye below goes to
    // the version-1 client only.
    subscribe(2, {L"b"}, {}, 2);
    ASSERT_EQ(m_mechanism->deliver(3, hex("01 00 03 00 00 00")), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_server->start(), MODULE_STATUS_SUCCESS);
    m_mechanism->takeSent();
    m_mechanism->stopStatus = MODULE_STATUS_NOT_FOUND;

    // stop returns the transport's status, here MODULE_STATUS_NOT_FOUND, after sending the
    // goodbye.
    EXPECT_EQ(m_server->stop(), MODULE_STATUS_NOT_FOUND) << "the transport's status";
    const auto sent = m_mechanism->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].clientId, 3);
    // The goodbye is a version-1 frame sent to client 3 before the transport stops.
    EXPECT_EQ(sent[0].bytes, hex("01 00 04 00 00 00"));
    EXPECT_EQ(m_mechanism->stopCalls, 1);
}

TEST_F(IPCServerTest, ClientListRecordListsEveryClientWithItsExactNames) {
    m_mechanism->connect(1, 4242);
    // Subscribed in the order b, a; the record lists them sorted.
    subscribe(1, {L"b", L"a"}, {L"x.*"});
    // Client 2 was never announced by the transport: its first message makes its record.
    ASSERT_EQ(m_mechanism->deliver(2, hex("01 00 03 00 00 00")), MODULE_STATUS_SUCCESS);

    const auto record = m_server->getClientList();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record.at(L"numberOfClients"), L"2");
    EXPECT_EQ(record.at(L"clientList"),
              L"{\"clientList\":["
              L"{\"clientID\":\"1\",\"clientVersion\":\"3\",\"processID\":\"4242\",\"subscriptionNames\":["
              L"\"a\",\"b\"]},"
              L"{\"clientID\":\"2\",\"clientVersion\":\"1\",\"processID\":\"0\",\"subscriptionNames\":[]}]}");

    m_mechanism->disconnect(1);
    m_mechanism->disconnect(2);
    const auto empty = m_server->getClientList();
    EXPECT_EQ(empty.at(L"numberOfClients"), L"0");
    // After both leave, the record is an empty list and a count of 0.
    EXPECT_EQ(empty.at(L"clientList"), L"{\"clientList\":[]}");
}

TEST(IPCServerLifecycleTest, TransportFailuresAreReportedWithTheirStatus) {
    struct Case {
        const char* name;
        bool nullMechanism;
        uint32_t initializeStatus;
        uint32_t startStatus;
        MODULE_STATUS initialized;
        MODULE_STATUS started;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"no transport", true, 0, 0, MODULE_STATUS_INVALID_STATE, MODULE_STATUS_INVALID_STATE,
         L"Invalid state: Null IPC mechanism."},
        {"initialize fails", false, MODULE_STATUS_NO_MEMORY, 0, MODULE_STATUS_NO_MEMORY,
         MODULE_STATUS_SUCCESS,
         L"IPC Mechanism failed to initialize. Error code: MODULE_STATUS_NO_MEMORY(2147483657)"},
        {"start fails", false, 0, MODULE_STATUS_UNSUCCESSFUL, MODULE_STATUS_SUCCESS,
         MODULE_STATUS_UNSUCCESSFUL,
         L"IPC Mechanism failed to start. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mechanism = std::make_shared<RecordingMechanism>();
        mechanism->initializeStatus = c.initializeStatus;
        mechanism->startStatus = c.startStatus;
        // Built with a null mechanism for the first case; the other constructor arguments take
        // their defaults.
        IPCServer server(c.nullMechanism ? nullptr : mechanism);
        Testing::LogCapture capture;
        EXPECT_EQ(server.initialize(), c.initialized);
        // start is tried only when initialize succeeded, or for a null transport, where both calls
        // report MODULE_STATUS_INVALID_STATE.
        if (c.initialized == MODULE_STATUS_SUCCESS || c.nullMechanism) {
            EXPECT_EQ(server.start(), c.started);
        }
        EXPECT_TRUE(capture.contains(c.text));
    }
}

} // namespace

namespace {

// The reply a client's bus sends to `request` as it arrived there.
Bytes replyTo(const Bytes& arrived, const std::wstring& name) {
    IPCMessage message;
    MessageHeader atReplier;
    // Returns empty Bytes when the arrived frame does not parse, so the delivery that follows
    // fails.
    if (!message.assign(Bytes(arrived)) || !message.getHeader(atReplier)) {
        return {};
    }
    // Marks the arrival in the first free slot of the route as it reached the replier, as the
    // request-and-reply test does with slot 2.
    atReplier.route[MessageHeader::countHops(atReplier.route)].from = 1;
    MessageHeader reply = MessageHeader::makeTemplate();
    reply.setFlag(Brevant::kReplyFlag);
    std::memcpy(reply.correlationId, atReplier.messageId, sizeof(reply.correlationId));
    std::memcpy(reply.replyRoute, atReplier.route, sizeof(reply.replyRoute));
    reply.route[0] = {0, 1};
    return sendFrame(3, reply, name);
}

// A request of id `first` that waits `timeoutMs` for its answer (0: not said).
MessageHeader requestHeader(uint8_t first, uint64_t timeoutMs) {
    MessageHeader request = publishedHeader();
    request.messageId[0] = first;
    request.setFlag(Brevant::kRequestFlag);
    // 2000 ms becomes 2000000000 in requestTime; 0 leaves the time-out unsaid.
    request.requestTime = timeoutMs * 1000000u;
    return request;
}

// Whoever has seen a request's id could answer it: only a client the router
// delivered it to may, once, and only until the request's time-out.
TEST_F(IPCServerTest, OnlyAClientTheRequestWentToAnswersItOnceBeforeItsTimeOut) {
    connect({1, 2, 3});
    subscribe(2, {L"Question"});
    // Client 3 subscribes only to Other, so request 0x51 reaches client 2 alone.
    subscribe(3, {L"Other"});
    m_mechanism->takeSent();
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, requestHeader(0x51, 2000), L"Question")),
              MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 1u);
    const Bytes question = sent[2][0].bytes;

    {
        Testing::LogCapture log;
        // Client 3 knows the request's id from the bytes but was never sent the request, so its
        // reply is dropped.
        EXPECT_EQ(m_mechanism->deliver(3, replyTo(question, L"Forged")), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(sentByClient().empty()) << "a client the request never reached";
        EXPECT_TRUE(
            log.contains(L"Reply Forged of client 3 answers no request delivered to it. Reply dropped."));
    }
    ASSERT_EQ(m_mechanism->deliver(2, replyTo(question, L"Answer")), MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    ASSERT_EQ(sent[1].size(), 1u);
    // A second reply to an answered request is refused and sends nothing.
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(question, L"Again")), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sentByClient().empty()) << "answered once";

    // The time-out the requester said, and the longest for one that said none.
    PlatformClockSetManual(TRUE);
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, requestHeader(0x52, 2000), L"Question")),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, requestHeader(0x53, 0), L"Question")),
              MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    ASSERT_EQ(sent[2].size(), 2u);
    // Moves past 0x52's 2000 ms plus the grace the router allows, while 0x53, which said no
    // time-out, is still answerable.
    EXPECT_TRUE(PlatformClockAdvance(2000 + IPCServer::kAnswerGraceMs + 1));
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(sent[2][0].bytes, L"Late")), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(sent[2][1].bytes, L"Slow")), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(sentByClient()[1].size(), 1u);
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, requestHeader(0x54, 0), L"Question")),
              MODULE_STATUS_SUCCESS);
    sent = sentByClient();
    // A request that said no time-out stays open for kLongestRequestMs and no longer.
    EXPECT_TRUE(PlatformClockAdvance(IPCServer::kLongestRequestMs + 1));
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(sent[2][0].bytes, L"Never")), MODULE_STATUS_UNSUCCESSFUL);
    PlatformClockSetManual(FALSE);

    // Bounded per requester: past the bound, the oldest can no longer be answered.
    std::vector<Bytes> questions;
    // kMaxPendingRequests + 1 requests from client 1, each made distinct by copying i into the id
    // from byte 8 on.
    for (size_t i = 0; i <= IPCServer::kMaxPendingRequests; ++i) {
        MessageHeader request = requestHeader(0x60, 5000);
        std::memcpy(request.messageId + 8, &i, sizeof(i));
        ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, request, L"Question")), MODULE_STATUS_SUCCESS);
        questions.push_back(sentByClient()[2].at(0).bytes);
    }
    // One past the bound, the first request can no longer be answered while the last still can.
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(questions.front(), L"Oldest")), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m_mechanism->deliver(2, replyTo(questions.back(), L"Newest")), MODULE_STATUS_SUCCESS);
}

// The router of a service: a policy, and clients whose users the transport
// knows. Process 4242 is in session 5.
class IPCServerPolicyTest : public IPCServerTest {
protected:
    void start(const char* policy) {
        // Replaces the fixture's router with one under the parsed policy; its initialize takes
        // over the transport's callbacks, so later deliveries reach it.
        m_server = std::make_shared<IPCServer>(m_mechanism, nullptr, std::make_shared<SessionFive>(),
                                               Brevant::BusPolicy::parse(policy, L"test"));
        ASSERT_EQ(m_server->initialize(), MODULE_STATUS_SUCCESS);
    }
    // A user id other than PlatformRootOwner(), the kind the policy treats as a user.
    static constexpr uint32_t kUser = 65534;
};

// A session-filtered subscription takes what is stamped for its session: a
// client of another user speaks for its own process's session, whatever its
// header says; the administrator's processes speak for any. A header that
// says it carries no session block would reach a receiver as one for every
// session, so a user's gets the block.
TEST_F(IPCServerPolicyTest, AUsersMessageCarriesTheSessionOfItsProcess) {
    // Clients 1 and 4 are users, 2 and 3 the administrator's; 1 and 2 run as 4242 (session 5) and
    // 4 as 4343 (no session).
    m_mechanism->userIds = {{1, kUser}, {2, PlatformRootOwner()}, {3, PlatformRootOwner()}, {4, kUser}};
    ASSERT_NO_FATAL_FAILURE(start(""));
    m_mechanism->connect(1, 4242);
    m_mechanism->connect(2, 4242);
    m_mechanism->connect(4, 4343);
    connect({3});
    subscribe(3, {L"Topic"});
    constexpr uint16_t kBlock = Brevant::kSessionExtensionType;
    constexpr uint16_t kNoBlock = Brevant::kNoExtensionType;
    const struct {
        const char* name;
        unsigned char sender;
        uint16_t extensionType;
        uint32_t claimed;
        uint16_t deliveredExtensionType;
        uint32_t delivered;
    } cases[] = {
        {"a user claims another session", 1, kBlock, 7, kBlock, 5},
        {"a user claims every session", 1, kBlock, 0, kBlock, 5},
        {"a user names its own", 1, kBlock, 5, kBlock, 5},
        {"a user says it has no session block", 1, kNoBlock, 7, kBlock, 5},
        {"a user names a block of no known type", 1, 0x7777, 7, kBlock, 5},
        // A user's process in no session speaks for none, not for every one.
        {"a user in no session claims every session", 4, kBlock, 0, kBlock, 0xFFFFFFFFu},
        {"a user in no session claims a session", 4, kBlock, 7, kBlock, 0xFFFFFFFFu},
        {"a user in no session says it has no session block", 4, kNoBlock, 0, kBlock, 0xFFFFFFFFu},
        {"the administrator names any", 2, kBlock, 7, kBlock, 7},
        {"the administrator says it has no session block", 2, kNoBlock, 7, kNoBlock, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_mechanism->takeSent();
        MessageHeader header = publishedHeader();
        header.extensionType = c.extensionType;
        // The session the sender claims, inside whatever block type the case sets.
        header.sessionId = c.claimed;
        ASSERT_EQ(m_mechanism->deliver(c.sender, sendFrame(3, header, L"Topic")), MODULE_STATUS_SUCCESS);
        auto sent = sentByClient();
        ASSERT_EQ(sent[3].size(), 1u);
        IPCMessage message;
        ASSERT_TRUE(message.assign(Bytes(sent[3][0].bytes)));
        MessageHeader arrived;
        ASSERT_TRUE(message.getHeader(arrived));
        EXPECT_EQ(arrived.extensionType, c.deliveredExtensionType);
        // A user's message arrives stamped with its process's session or the value for none; only
        // the administrator's claim passes as written.
        EXPECT_EQ(arrived.sessionId, c.delivered);
    }
}

// A session host is known by its process, as the service's lookup says at
// the client's connect or when the service asks the router again (a host
// whose connect came first). Only hosts send the monitor's names; a question
// reaches only the host of the asker's session, and the answer to a check
// says so: a user in no session has nobody to ask.
TEST_F(IPCServerPolicyTest, ASessionHostIsKnownByItsProcessAndAnsweredOnlyForItsSession) {
    m_mechanism->userIds = {{1, kUser}, {2, kUser}, {3, kUser}, {4, kUser}, {5, PlatformRootOwner()}};
    ASSERT_NO_FATAL_FAILURE(start("default deny send\n"
                                  "allow send prefix Hethra. sessionhost *\n"
                                  "allow send prefix Hethra.Get. user *\n"
                                  "deny receive prefix Hethra.Get. user *\n"
                                  "allow receive prefix Hethra.Get. sessionhost *\n"));
    std::map<uint32_t, uint32_t> hosts = {{5151, 5}}; // process -> the session it hosts
    // The service's lookup: the session a process hosts, or 0 for a process that hosts none.
    m_server->setSessionHostLookup([&hosts](uint32_t processId) {
        const auto found = hosts.find(processId);
        return found == hosts.end() ? 0u : found->second;
    });
    m_mechanism->connect(1, 4242); // a user of session 5
    m_mechanism->connect(2, 5151); // session 5's host
    // Process 6161 becomes session 9's host only after the lookup learns it and
    // refreshSessionHosts asks again.
    m_mechanism->connect(3, 6161); // session 9's host, before the service knows it
    m_mechanism->connect(4, 4343); // a user in no session
    m_mechanism->connect(5, 4242); // the administrator's, hearing the events
    subscribe(2, {L"Hethra.Get.State"});
    subscribe(3, {L"Hethra.Get.State"});
    subscribe(5, {L"Hethra.Event"});
    m_mechanism->takeSent();

    // Not known yet as a host: its event goes nowhere.
    EXPECT_EQ(m_mechanism->deliver(3, sendFrame(3, publishedHeader(), L"Hethra.Event")),
              MODULE_STATUS_UNSUCCESSFUL);
    hosts[6161] = 9;
    m_server->refreshSessionHosts();
    m_mechanism->takeSent();
    for (const unsigned char host : {2, 3}) {
        SCOPED_TRACE(static_cast<int>(host));
        ASSERT_EQ(m_mechanism->deliver(host, sendFrame(3, publishedHeader(), L"Hethra.Event")),
                  MODULE_STATUS_SUCCESS);
        EXPECT_EQ(sentByClient()[5].size(), 1u);
    }
    // A user is not a host, so its event is refused.
    EXPECT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Hethra.Event")),
              MODULE_STATUS_UNSUCCESSFUL);

    // The question of session 5's user reaches session 5's host alone.
    ASSERT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Hethra.Get.State")),
              MODULE_STATUS_SUCCESS);
    auto sent = sentByClient();
    EXPECT_EQ(sent[2].size(), 1u);
    // Client 3 hosts session 9, not the asker's session 5, and receives nothing.
    EXPECT_EQ(sent.count(3), 0u);
    // Checked before a request: somebody for session 5's user, nobody for one in no session.
    for (const auto& [asker, answer] : {std::pair<unsigned char, uint8_t>{1, 1}, {4, 0}}) {
        SCOPED_TRACE(static_cast<int>(asker));
        ASSERT_EQ(m_mechanism->deliver(asker, checkFrame(0x0102, L"Hethra.Get.State")),
                  MODULE_STATUS_SUCCESS);
        sent = sentByClient();
        ASSERT_EQ(sent[asker].size(), 1u);
        EXPECT_EQ(sent[asker][0].bytes, concat({hex("03 00 07 00 00 00 02 01"), {answer}}));
    }
}

// Each refusal is a Warning written whatever the logger's level; a client
// that repeats them writes one line per name, and a bounded number of names.
TEST_F(IPCServerPolicyTest, RefusalsAreLoggedOncePerClientAndNameUpToABound) {
    m_mechanism->userIds = {{1, kUser}, {2, kUser}};
    ASSERT_NO_FATAL_FAILURE(start("default deny send\n"));
    connect({1, 2});
    Testing::LogCapture log;
    const auto count = [&](const std::wstring& text) {
        size_t n = 0;
        // Counts only Warning lines containing the text.
        for (const Testing::LogLine& line : log.lines()) {
            n += line.text.find(text) != std::wstring::npos && line.level == ETWLogging::Warning ? 1 : 0;
        }
        return n;
    };
    // Three rounds of the same refusals, which must each write a single line.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Closed")),
                  MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_mechanism->deliver(2, sendFrame(3, publishedHeader(), L"Closed")),
                  MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(m_mechanism->deliver(1, checkFrame(1, L"Asked")), MODULE_STATUS_SUCCESS);
    }
    EXPECT_EQ(count(L"Message Closed of client 1 refused by the bus policy. Message dropped."), 1u);
    EXPECT_EQ(count(L"Message Closed of client 2 refused by the bus policy. Message dropped."), 1u);
    EXPECT_EQ(count(L"Request Asked of client 1 refused by the bus policy. Nobody takes it."), 1u);

    // The names Closed and Asked already logged for client 1 match the pattern counted below, so
    // they and the flood's names together fill the bound.
    for (size_t i = 0; i < 2 * IPCServer::kMaxLoggedRefusals; ++i) {
        (void)m_mechanism->deliver(1, sendFrame(3, publishedHeader(), L"Flood." + std::to_wstring(i)));
    }
    EXPECT_EQ(count(L" of client 1 refused by the bus policy."), IPCServer::kMaxLoggedRefusals);
    // One closing line says further refusals of client 1 go unlogged.
    EXPECT_EQ(count(L"Client 1 has had 16 names refused; its further refusals are not logged."), 1u);
}

} // namespace
