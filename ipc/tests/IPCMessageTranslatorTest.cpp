// Translation between the pipe protocol versions: every translation pinned
// against literal bytes, every refusal with its warning text, headers of 100
// bytes never read as 108, and cut or inconsistent frames of each version
// translated without a read past their end (each frame sits in an allocation
// of exactly its size, so the ASan tree catches any over-read).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IPCMessage.h"
#include "ipc/IPCMessageTranslator.h"
#include "ipc/MessageHeader.h"
#include "ipc/tests/WireBytes.h"
#include "testing/LogCapture.h"
#include "win32/Strings.h"

namespace {

using Brevant::IPCMessage;
using Brevant::IPCMessageTranslator;
using Brevant::MessageHeader;
using Bytes = IPCMessage::Bytes;

using WireBytes::concat;
using WireBytes::hex;
using WireBytes::putAt;

// Converts through Platform::toUtf16Le and copies the characters out as bytes. A character outside
// the BMP becomes a surrogate pair of 4 bytes.
Bytes utf16(const std::wstring& text) {
    const std::string bytes = Platform::toUtf16Le(text);
    return Bytes(bytes.begin(), bytes.end());
}

// The same prefix copy as in the message test: 100 bytes for versions 1 and 2, 108 for version 3.
Bytes translatorHeaderBytes(const MessageHeader& header, size_t length) {
    Bytes bytes(length);
    std::memcpy(bytes.data(), &header, length);
    return bytes;
}

// A full header with recognisable bytes; `size` counts name "N", publisher
// "P" and user data "{}".
MessageHeader fullHeader() {
    // Size 122 is 8 bytes above 114, the size of the same header with an empty body in
    // EmptyVersionTwoMessageGainsTheSessionBlock. Those 8 bytes are the 2, 2 and 4 bytes of the
    // three texts.
    MessageHeader header = MessageHeader::makeTemplate();
    header.size = 122;
    header.flags = 0x0A;
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(0xA0 + i);
    }
    header.route[0] = {0, 1};
    header.publishTime = 0x1122334455667788ull;
    header.sessionId = 3;
    return header;
}

// The 100-byte form of fullHeader().
MessageHeader shortHeader() {
    // Dropping the session block removes 8 header bytes, so the size falls by the same 8, from 122
    // to 114.
    MessageHeader header = fullHeader();
    header.extensionType = Brevant::kNoExtensionType;
    header.size -= 8;
    return header;
}

// Builds a SENDMESSAGE by hand, without IPCMessage, so the translator is checked against an
// independent encoding. It writes the 8-byte head with type 2 and transaction 0, then 16-bit
// header, name and publisher lengths and a 32-bit user data length, then the header prefix and the
// three texts.
Bytes sendFrame(uint16_t version, const MessageHeader& header, const std::wstring& name,
                const std::wstring& publisher, const std::wstring& userData) {
    const size_t headerLength = version == 3 ? 108 : 100;
    Bytes lengths(10);
    putAt<uint16_t>(lengths, 0, static_cast<uint16_t>(headerLength));
    putAt<uint16_t>(lengths, 2, static_cast<uint16_t>(utf16(name).size()));
    putAt<uint16_t>(lengths, 4, static_cast<uint16_t>(utf16(publisher).size()));
    putAt<uint32_t>(lengths, 6, static_cast<uint32_t>(utf16(userData).size()));
    Bytes head = hex("00 00 02 00 00 00 00 00");
    putAt<uint16_t>(head, 0, version);
    return concat({head, lengths, translatorHeaderBytes(header, headerLength), utf16(name), utf16(publisher),
                   utf16(userData)});
}

// Version 1 has a 6-byte head with no transaction id and no length fields, so the 100-byte header
// is followed directly by the JSON text.
Bytes v1SendFrame(const MessageHeader& header, const std::wstring& json) {
    return concat({hex("01 00 02 00 00 00"), translatorHeaderBytes(header, 100), utf16(json)});
}

// Version 1 subscriptions are the 6-byte head followed directly by the JSON text.
Bytes v1SubscriptionsFrame(const std::wstring& json) {
    return concat({hex("01 00 01 00 00 00"), utf16(json)});
}

// SUBSCRIPTIONS with names "b", "a" and the expression "x.*".
Bytes subscriptionsFrame(uint16_t version) {
    // Built as version 3 and relabelled through setVersion, so the version 2 frame keeps the same
    // body bytes.
    IPCMessage message;
    message.makeSubscriptions();
    message.addName(L"b");
    message.addName(L"a");
    message.addRegex(L"x.*");
    message.setVersion(version);
    return message.takeBytes();
}

struct Outcome {
    bool ok = false;
    Bytes bytes;
};

// Uses a fresh translator for each call and copies the input into an exact-size vector, so any
// over-read leaves the allocation. The session defaults to 0.
Outcome translate(const Bytes& input, uint16_t version, uint32_t session = 0) {
    Outcome outcome;
    Bytes exact(input.begin(), input.end());
    outcome.ok = IPCMessageTranslator().translate(std::move(exact), version, session, outcome.bytes);
    return outcome;
}

TEST(IPCMessageTranslatorTest, SameVersionPassesByteForByte) {
    IPCMessage check;
    check.makeCheckSubscription();
    check.setName(L"a");
    IPCMessage ack;
    ack.makeRequestAck();
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t version;
    };
    const Case cases[] = {
        {"v3 SUBSCRIPTIONS", subscriptionsFrame(3), 3},
        {"v3 SENDMESSAGE", sendFrame(3, fullHeader(), L"N", L"P", L"{}"), 3},
        {"v3 CONNECT", hex("03 00 03 00 00 00 00 00"), 3},
        {"v3 DISCONNECT", hex("03 00 04 00 00 00 00 00"), 3},
        {"v3 SUBSCRIBE_ACK", hex("03 00 05 00 00 00 01 00"), 3},
        {"v3 CHECK_SUBSCRIPTION", check.takeBytes(), 3},
        {"v3 REQUEST_ACK", ack.takeBytes(), 3},
        {"v3 unknown type, malformed", hex("03 00 63 00 00 00 FF"), 3},
        {"v2 SENDMESSAGE", sendFrame(2, shortHeader(), L"N", L"P", L"{}"), 2},
        {"v1 SUBSCRIPTIONS", v1SubscriptionsFrame(L"{}"), 1},
        {"v1 DISCONNECT", hex("01 00 04 00 00 00"), 1},
    };
    // With the same version in and out, the input comes back unchanged, even the malformed frame
    // of unknown type 0x63.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = translate(c.bytes, c.version);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.bytes, c.bytes);
    }
}

TEST(IPCMessageTranslatorTest, RefusalsWarnWithTheirText) {
    // One stray byte after the texts.
    Bytes v3SendOneMore = sendFrame(3, fullHeader(), L"N", L"P", L"{}");
    v3SendOneMore.push_back(0);
    // A v3 frame relabelled as version 2 that keeps its 108-byte header.
    Bytes v2SendWith108 = sendFrame(3, fullHeader(), L"", L"", L"");
    putAt<uint16_t>(v2SendWith108, 0, 2);
    Bytes subscriptionsPastEnd = subscriptionsFrame(3);
    // The name count is raised from 2 to 3, with only two entries present.
    putAt<uint16_t>(subscriptionsPastEnd, 8, 3);
    IPCMessage check;
    check.makeCheckSubscription();
    // Longer than a 16-bit byte length holds in versions 2 and 3.
    const std::wstring tooLong(32768, L'n');
    struct Case {
        const char* name;
        Bytes bytes;
        uint16_t version;
        const wchar_t* text;
    };
    // The warning texts show that header-only and subscription translations go one version at a
    // time: a v3 CONNECT bound for 1 fails in the step from 2 to 1, and a v1 SUBSCRIPTIONS bound
    // for 3 fails in the step from 1 to 2. Send message failures name the two end versions.
    const Case cases[] = {
        {"desired version 0", hex("03 00 03 00 00 00 00 00"), 0,
         L"Failed to translate message. Desired version is not supported."},
        {"desired version 4", hex("03 00 03 00 00 00 00 00"), 4,
         L"Failed to translate message. Desired version is not supported."},
        {"5 bytes", hex("03 00 03 00 00"), 2, L"Failed to translate message. Invalid header."},
        {"version 0", hex("00 00 03 00 00 00 00 00"), 2, L"Failed to translate message. Invalid version."},
        {"version 4", hex("04 00 03 00 00 00 00 00"), 2, L"Failed to translate message. Invalid version."},
        {"SUBSCRIBE_ACK", hex("03 00 05 00 00 00 01 00"), 2, L"Failed to translate message. Invalid type."},
        {"CHECK_SUBSCRIPTION", check.takeBytes(), 1, L"Failed to translate message. Invalid type."},
        {"REQUEST_ACK", hex("03 00 07 00 00 00 01 00 01"), 2, L"Failed to translate message. Invalid type."},
        {"type 0", hex("01 00 00 00 00 00"), 3, L"Failed to translate message. Invalid type."},
        {"7-byte CONNECT to 1", hex("03 00 03 00 00 00 00"), 1,
         L"Failed to translate header from version 2 to version 1. Invalid message format."},
        {"7-byte CONNECT to 2", hex("03 00 03 00 00 00 00"), 2,
         L"Failed to translate header from version 3 to version 2. Invalid message format."},
        {"7-byte SUBSCRIPTIONS 2 to 3", hex("02 00 01 00 00 00 00"), 3,
         L"Failed to translate subscription message from version 2 to version 3. Invalid message format."},
        {"SUBSCRIPTIONS whose entries run past the end to 1", subscriptionsPastEnd, 1,
         L"Failed to translate subscription message from version 2 to version 1. Invalid message format."},
        {"v1 SUBSCRIPTIONS without expressions to 3",
         v1SubscriptionsFrame(L"{\"subscribedMessageNames\":[\"a\"]}"), 3,
         L"Failed to translate subscription message from version 1 to version 2. Failed to get "
         L"subscriptions."},
        {"v1 SUBSCRIPTIONS with a number among the names to 2",
         v1SubscriptionsFrame(L"{\"subscribedMessageNames\":[1],\"subscribedMessageRegexps\":[]}"), 2,
         L"Failed to translate subscription message from version 1 to version 2. Failed to get "
         L"subscriptions."},
        {"v1 SUBSCRIPTIONS with a name too long for version 3",
         v1SubscriptionsFrame(L"{\"subscribedMessageNames\":[\"" + tooLong +
                              L"\"],\"subscribedMessageRegexps\":[]}"),
         3, L"Failed to translate subscription message from version 1 to version 2. Invalid message format."},
        {"v1 SENDMESSAGE with a name too long for version 2",
         v1SendFrame(shortHeader(),
                     L"{\"messageName\":\"" + tooLong + L"\",\"publisher\":\"\",\"userData\":\"\"}"),
         2, L"Failed to translate send message from version 1 to version 2. Invalid message format."},
        {"v1 SUBSCRIPTIONS that is no JSON object", v1SubscriptionsFrame(L"[]"), 3,
         L"Failed to translate subscription message from version 1 to version 2. Invalid message format."},
        {"v3 SENDMESSAGE one byte too long to 1", v3SendOneMore, 1,
         L"Failed to translate send message from version 3 to version 1. Invalid message format."},
        {"v2 SENDMESSAGE with a 108-byte header to 3", v2SendWith108, 3,
         L"Failed to translate send message from version 2 to version 3. Invalid message format."},
        {"v1 SENDMESSAGE of 99 body bytes to 3", concat({hex("01 00 02 00 00 00"), Bytes(99, 0)}), 3,
         L"Failed to translate send message from version 1 to version 3. Invalid message format."},
        {"v1 SENDMESSAGE without user data to 2",
         v1SendFrame(shortHeader(), L"{\"messageName\":\"N\",\"publisher\":\"P\"}"), 2,
         L"Failed to translate send message from version 1 to version 2. Failed to get all properties."},
        {"v1 SENDMESSAGE whose publisher is a number to 3",
         v1SendFrame(shortHeader(), L"{\"messageName\":\"N\",\"publisher\":5,\"userData\":\"\"}"), 3,
         L"Failed to translate send message from version 1 to version 3. Failed to get all properties."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        // Pre-filled output that a refused translation must leave as it is.
        Bytes translated = hex("AA");
        Bytes input(c.bytes.begin(), c.bytes.end());
        EXPECT_FALSE(IPCMessageTranslator().translate(std::move(input), c.version, 0, translated));
        EXPECT_EQ(translated, hex("AA"));
        EXPECT_TRUE(capture.contains(c.text)) << Platform::toUtf8(c.text);
    }
}

TEST(IPCMessageTranslatorTest, HeaderOnlyMessagesTranslate) {
    struct Case {
        const char* name;
        Bytes input;
        uint16_t version;
        Bytes expected;
    };
    // Version 1 has no transaction id. Going down drops it, as with the 05 00 in DISCONNECT 3 to
    // 1, and going up adds a zero one; between versions 2 and 3 it passes through, here 9.
    const Case cases[] = {
        {"CONNECT 1 to 3", hex("01 00 03 00 00 00"), 3, hex("03 00 03 00 00 00 00 00")},
        {"DISCONNECT 1 to 2", hex("01 00 04 00 00 00"), 2, hex("02 00 04 00 00 00 00 00")},
        {"DISCONNECT 3 to 1", hex("03 00 04 00 00 00 05 00"), 1, hex("01 00 04 00 00 00")},
        {"CONNECT 2 to 1", hex("02 00 03 00 00 00 00 00"), 1, hex("01 00 03 00 00 00")},
        {"CONNECT 2 to 3", hex("02 00 03 00 00 00 09 00"), 3, hex("03 00 03 00 00 00 09 00")},
        {"DISCONNECT 3 to 2", hex("03 00 04 00 00 00 09 00"), 2, hex("02 00 04 00 00 00 09 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = translate(c.input, c.version);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.bytes, c.expected);
    }
}

TEST(IPCMessageTranslatorTest, SubscriptionsTranslate) {
    const std::wstring json =
        L"{\"subscribedMessageNames\":[\"a\",\"b\"],\"subscribedMessageRegexps\":[\"x.*\"]}";
    // Sets are ordered, so version 3 lists "a" before "b" after a round trip.
    const Bytes v3Sorted = hex("03 00 01 00 00 00 00 00  02 00 08 00 00 00 01 00 08 00 00 00"
                               "02 00 61 00  02 00 62 00  06 00 78 00 2E 00 2A 00");
    // The same bytes relabelled as version 2.
    Bytes v2Sorted = v3Sorted;
    putAt<uint16_t>(v2Sorted, 0, 2);
    Bytes v3Transaction = subscriptionsFrame(3);
    // Transaction 7 at offset 6, which the 3 to 2 case must carry over.
    putAt<uint16_t>(v3Transaction, 6, 7);
    Bytes v2Transaction = v3Transaction;
    putAt<uint16_t>(v2Transaction, 0, 2);
    struct Case {
        const char* name;
        Bytes input;
        uint16_t version;
        Bytes expected;
    };
    // An empty v3 SUBSCRIPTIONS becomes the bare JSON object {} rather than one with empty arrays.
    // Empty arrays coming up give the empty 20-byte layout.
    const Case cases[] = {
        {"empty 3 to 1", hex("03 00 01 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00"), 1,
         hex("01 00 01 00 00 00 7B 00 7D 00")},
        {"3 to 1", subscriptionsFrame(3), 1, v1SubscriptionsFrame(json)},
        {"2 to 1", subscriptionsFrame(2), 1, v1SubscriptionsFrame(json)},
        {"1 to 3", v1SubscriptionsFrame(json), 3, v3Sorted},
        {"1 to 2", v1SubscriptionsFrame(json), 2, v2Sorted},
        {"1 with empty arrays to 3",
         v1SubscriptionsFrame(L"{\"subscribedMessageNames\":[],\"subscribedMessageRegexps\":[]}"), 3,
         hex("03 00 01 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00")},
        {"3 to 2 rewrites the version only", v3Transaction, 2, v2Transaction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = translate(c.input, c.version);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.bytes, c.expected);
    }
}

TEST(IPCMessageTranslatorTest, SendMessagesTranslateBetweenEveryPair) {
    const std::wstring userData = L"{\"k\":\"\U0001F600\"}"; // a character outside the BMP
    // In version 1 the user data is a JSON string, so its quotes are escaped inside the outer
    // object.
    const std::wstring json = L"{\"messageName\":\"N\",\"publisher\":\"P\",\"userData\":\"" +
                              std::wstring(L"{\\\"k\\\":\\\"\U0001F600\\\"}") + L"\"}";
    // Raised to version 3 with the caller's session 9 in the session block; the other fields keep
    // fullHeader's values.
    MessageHeader raised = fullHeader();
    raised.sessionId = 9;
    // The v1 input uses flags 0x03, which the expectations show kept in both directions up.
    MessageHeader v1Header = shortHeader();
    v1Header.flags = 0x03;
    MessageHeader v1Raised = fullHeader();
    v1Raised.flags = 0x03;
    v1Raised.sessionId = 9;
    struct Case {
        const char* name;
        Bytes input;
        uint16_t version;
        Bytes expected;
    };
    const Case cases[] = {
        {"3 to 2", sendFrame(3, fullHeader(), L"N", L"P", userData), 2,
         sendFrame(2, shortHeader(), L"N", L"P", userData)},
        {"3 to 1", sendFrame(3, fullHeader(), L"N", L"P", userData), 1, v1SendFrame(shortHeader(), json)},
        {"2 to 3", sendFrame(2, shortHeader(), L"N", L"P", userData), 3,
         sendFrame(3, raised, L"N", L"P", userData)},
        {"2 to 1", sendFrame(2, shortHeader(), L"N", L"P", userData), 1, v1SendFrame(shortHeader(), json)},
        {"1 to 3", v1SendFrame(v1Header, json), 3, sendFrame(3, v1Raised, L"N", L"P", userData)},
        {"1 to 2", v1SendFrame(v1Header, json), 2, sendFrame(2, v1Header, L"N", L"P", userData)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Session 9 is passed to every case, but only translations into version 3 show it.
        const Outcome outcome = translate(c.input, c.version, 9);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.bytes, c.expected);
    }
}

TEST(IPCMessageTranslatorTest, EmptyVersionTwoMessageGainsTheSessionBlock) {
    MessageHeader header = MessageHeader::makeTemplate();
    header.extensionType = Brevant::kNoExtensionType;
    header.size = 106;
    // 118 bytes: 8 head bytes, 10 length bytes and the 100-byte header, with no texts.
    const Bytes input = sendFrame(2, header, L"", L"", L"");
    ASSERT_EQ(input.size(), 118u);
    // Raised with session 4, the header grows to 108 bytes, headerLength becomes 0x6C and the size
    // goes from 106 to 114.
    const Outcome outcome = translate(input, 3, 4);
    ASSERT_TRUE(outcome.ok);
    MessageHeader expected = MessageHeader::makeTemplate();
    expected.size = 114;
    expected.sessionId = 4;
    EXPECT_EQ(outcome.bytes, concat({hex("03 00 02 00 00 00 00 00  6C 00 00 00 00 00 00 00 00 00"),
                                     translatorHeaderBytes(expected, 108)}));
}

TEST(IPCMessageTranslatorTest, DownAndUpAgainKeepsTheMessage) {
    const Bytes original = sendFrame(3, fullHeader(), L"Gorsey.Get", L"Pub", L"{\"a\":[1,2]}");
    for (uint16_t middle : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(middle);
        const Outcome down = translate(original, middle);
        ASSERT_TRUE(down.ok);
        // Going back up passes session 0, so fullHeader's session 3 becomes 0. The messageId, the
        // size and the three texts must survive the trip through either lower version.
        const Outcome up = translate(down.bytes, 3, 0);
        ASSERT_TRUE(up.ok);
        IPCMessage before;
        IPCMessage after;
        ASSERT_TRUE(before.assign(Bytes(original)));
        ASSERT_TRUE(after.assign(Bytes(up.bytes)));
        MessageHeader a{};
        MessageHeader b{};
        ASSERT_TRUE(before.getHeader(a));
        ASSERT_TRUE(after.getHeader(b));
        EXPECT_EQ(std::memcmp(a.messageId, b.messageId, sizeof(a.messageId)), 0);
        const uint32_t sizeBefore = a.size;
        const uint32_t sizeAfter = b.size;
        const uint32_t sessionAfter = b.sessionId;
        EXPECT_EQ(sizeBefore, sizeAfter);
        EXPECT_EQ(sessionAfter, 0u);
        std::wstring x;
        std::wstring y;
        ASSERT_TRUE(before.getMessageName(x) && after.getMessageName(y));
        EXPECT_EQ(x, y);
        ASSERT_TRUE(before.getPublisher(x) && after.getPublisher(y));
        EXPECT_EQ(x, y);
        ASSERT_TRUE(before.getUserData(x) && after.getUserData(y));
        EXPECT_EQ(x, y);
    }
}

// A 100-byte header whose extensionType claims the session block it does not
// carry: raised, it must take only its 100 bytes (the frame ends right after
// the header in version 2, so a longer read would leave the allocation) and
// get the session block of the template with the caller's session.
TEST(IPCMessageTranslatorTest, HundredByteHeaderClaimingSessionBlockIsNeverReadAs108) {
    MessageHeader claiming = shortHeader();
    claiming.extensionType = Brevant::kSessionExtensionType;
    MessageHeader expected = claiming;
    expected.size += 8;
    expected.nextType = Brevant::kNoExtensionType;
    expected.length = 8;
    expected.sessionId = 6;
    struct Case {
        const char* name;
        Bytes input;
        uint16_t version;
        Bytes expected;
    };
    // Lowering to version 2 drops the claim, so the 100-byte header there says it has no
    // extension.
    MessageHeader asVersionTwo = claiming;
    asVersionTwo.extensionType = Brevant::kNoExtensionType;
    const Case cases[] = {
        {"2 to 3", sendFrame(2, claiming, L"", L"", L""), 3, sendFrame(3, expected, L"", L"", L"")},
        {"1 to 3", v1SendFrame(claiming, L"{\"messageName\":\"\",\"publisher\":\"\",\"userData\":\"\"}"), 3,
         sendFrame(3, expected, L"", L"", L"")},
        {"1 to 2", v1SendFrame(claiming, L"{\"messageName\":\"\",\"publisher\":\"\",\"userData\":\"\"}"), 2,
         sendFrame(2, asVersionTwo, L"", L"", L"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = translate(c.input, c.version, 6);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.bytes, c.expected);
        // The outputs must also pass IPCMessage's frame check.
        IPCMessage message;
        ASSERT_TRUE(message.assign(Bytes(outcome.bytes)));
        EXPECT_TRUE(message.isValid());
    }
}

TEST(IPCMessageTranslatorTest, VersionOneSendMessageWithEmptyStringsHasItsSize) {
    MessageHeader header = MessageHeader::makeTemplate();
    header.extensionType = Brevant::kNoExtensionType;
    header.size = 106;
    // Down to version 1 the frame is 6 + 100 + 94 bytes, because the JSON with three empty strings
    // is 47 characters of 2 bytes each.
    const Outcome outcome = translate(sendFrame(2, header, L"", L"", L""), 1);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.bytes.size(), 200u);
    EXPECT_EQ(outcome.bytes,
              v1SendFrame(header, L"{\"messageName\":\"\",\"publisher\":\"\",\"userData\":\"\"}"));
}

// ---- cut and inconsistent frames ----

std::vector<Bytes> framesOfEveryVersion() {
    // One frame per version and layout: subscriptions in versions 3 and 2, send messages in all
    // three, v1 subscriptions, a v3 CONNECT, a v1 DISCONNECT and a CHECK_SUBSCRIPTION.
    IPCMessage check;
    check.makeCheckSubscription();
    check.setName(L"a.b");
    return {
        subscriptionsFrame(3),
        subscriptionsFrame(2),
        sendFrame(3, fullHeader(), L"N", L"P", L"{}"),
        sendFrame(2, shortHeader(), L"N", L"P", L"{}"),
        v1SendFrame(shortHeader(), L"{\"messageName\":\"N\",\"publisher\":\"P\",\"userData\":\"{}\"}"),
        v1SubscriptionsFrame(L"{\"subscribedMessageNames\":[\"a\"],\"subscribedMessageRegexps\":[\"b\"]}"),
        hex("03 00 03 00 00 00 00 00"),
        hex("01 00 04 00 00 00"),
        check.takeBytes(),
    };
}

TEST(IPCMessageTranslatorTest, CutFramesNeverTranslateOrReadPastTheirEnd) {
    Testing::LogCapture capture; // keeps the many warnings out of the test output
    for (const Bytes& frame : framesOfEveryVersion()) {
        // Only the low byte of each 16-bit field is read, and every version and type here fits in
        // it.
        const uint16_t version = frame[0];
        const uint8_t type = frame[2];
        for (size_t cut = 0; cut < frame.size(); ++cut) {
            const Bytes part(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut));
            for (uint16_t target = 1; target <= 3; ++target) {
                SCOPED_TRACE(::testing::Message() << "version " << version << " type " << int{type}
                                                  << " cut at " << cut << " to " << target);
                const Outcome outcome = translate(part, target, 1);
                // Subscriptions between versions 2 and 3 only change the
                // version field: their reader checks them after translation.
                const bool checked = type == IPCMessage::SENDMESSAGE ||
                                     (type == IPCMessage::SUBSCRIPTIONS && (version == 1 || target == 1));
                // Same-version translations pass the bytes through, so only a change of version on
                // a checked layout must refuse a cut frame. Other cases are only required not to
                // read past the end.
                if (target != version && checked) {
                    EXPECT_FALSE(outcome.ok);
                }
            }
        }
        for (uint16_t target = 1; target <= 3; ++target) {
            // Whole frames of the four basic types must translate to every target.
            // CHECK_SUBSCRIPTION is left out because it is refused below version 3.
            if (type <= IPCMessage::DISCONNECT) {
                EXPECT_TRUE(translate(frame, target, 1).ok) << "version " << version << " type " << int{type};
            }
        }
    }
}

TEST(IPCMessageTranslatorTest, FieldsThatDisagreeWithTheBodyNeverReadPastTheEnd) {
    Testing::LogCapture capture;
    const uint32_t values[] = {0, 1, 2, 3, 7, 8, 99, 100, 101, 108, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    size_t translated = 0;
    for (const Bytes& frame : framesOfEveryVersion()) {
        // Version 1 frames have no length fields at these offsets, since their body is JSON.
        if (frame[0] == 1) {
            continue;
        }
        // Covers every even offset from 8 to 18 that the frame holds, which reaches each layout's
        // count, length and total fields. The 8-byte CONNECT has none and is skipped by the loop
        // bound.
        for (size_t offset = 8; offset + 2 <= frame.size() && offset <= 18; offset += 2) {
            for (uint32_t value : values) {
                // Each value is written once as 16 bits (truncated) and, where 4 bytes fit, once
                // as 32 bits, so a field is also hit through the bytes of its neighbour.
                for (bool wide : {false, true}) {
                    if (wide && offset + 4 > frame.size()) {
                        continue;
                    }
                    Bytes bad = frame;
                    if (wide) {
                        putAt<uint32_t>(bad, offset, value);
                    } else {
                        putAt<uint16_t>(bad, offset, static_cast<uint16_t>(value));
                    }
                    for (uint16_t target = 1; target <= 3; ++target) {
                        translated += translate(bad, target, 1).ok ? 1 : 0;
                    }
                }
            }
        }
    }
    EXPECT_GT(translated, 0u); // the loop ran through accepted frames too
}

} // namespace
