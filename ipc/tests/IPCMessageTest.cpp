// The pipe message of versions 2 and 3: every layout pinned against literal
// bytes, the builders independent of the order fields are set in, the frame
// checks, and every reader run over cut and inconsistent frames, which must
// be refused without a read past the end (the ASan tree checks the last part:
// each cut frame sits in an allocation of exactly its size).
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IPCMessage.h"
#include "ipc/MessageHeader.h"
#include "ipc/tests/WireBytes.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::IPCMessage;
using Brevant::MessageHeader;
using Bytes = IPCMessage::Bytes;

using WireBytes::concat;
using WireBytes::hex;

// Copies the first `length` bytes of the struct, so 108 gives the full header and 100 the prefix
// used by version 2; `length` must not exceed sizeof(MessageHeader).
Bytes headerBytes(const MessageHeader& header, size_t length) {
    Bytes bytes(length);
    std::memcpy(bytes.data(), &header, length);
    return bytes;
}

// A header with recognisable bytes in every field.
MessageHeader sampleHeader() {
    // Each field gets a distinct non-zero pattern, with messageId bytes running 1, 2, 3 upwards,
    // so a byte taken from the wrong offset shows up in the literal and memcmp comparisons below.
    MessageHeader header = MessageHeader::makeTemplate();
    header.size = 122;
    header.flags = 0x0A;
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(i + 1);
    }
    header.route[0] = {0, 1};
    header.publishTime = 0x0102030405060708ull;
    header.sessionId = 7;
    return header;
}

// Version 3 takes the 108-byte header through setFullHeader, while other versions go through
// setHeader, which writes the form the header itself has. Each setter's result is checked in
// place, so callers can use the returned message directly.
IPCMessage sendMessage(uint16_t version, const MessageHeader& header, const std::wstring& name,
                       const std::wstring& publisher, const std::wstring& userData) {
    IPCMessage message;
    message.makeSendMessage();
    message.setVersion(version);
    EXPECT_TRUE(version == 3 ? message.setFullHeader(header) : message.setHeader(header));
    EXPECT_TRUE(message.setMessageName(name));
    EXPECT_TRUE(message.setPublisher(publisher));
    EXPECT_TRUE(message.setUserData(userData));
    return message;
}

// assign must accept the bytes, which needs at least the 8-byte header. Shorter frames cannot go
// through here, so the cut-frame test only calls this from kHeaderSize on.
IPCMessage fromBytes(Bytes bytes) {
    IPCMessage message;
    EXPECT_TRUE(message.assign(std::move(bytes)));
    return message;
}

// Writes in host byte order through memcpy, which also sidesteps alignment. The literal layouts
// are little-endian, so the patched fields match them on a little-endian host.
template <class T> void put(Bytes& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A created message is the bare 8-byte header: version 3 in bytes 0–1, the type in 2–3, two zero
// bytes, then the transaction id in 6–7, all little-endian. Type and transaction both start at 0.
TEST(IPCMessageTest, HeaderOnlyMessagesHaveTheirBytes) {
    IPCMessage created = IPCMessage::create();
    EXPECT_EQ(created.bytes(), hex("03 00 00 00 00 00 00 00"));

    IPCMessage ack = IPCMessage::create();
    ack.setType(IPCMessage::SUBSCRIBE_ACK);
    ack.setTransactionId(1);
    EXPECT_EQ(ack.bytes(), hex("03 00 05 00 00 00 01 00"));
    EXPECT_TRUE(ack.isValid());

    IPCMessage disconnect = IPCMessage::create();
    disconnect.setType(IPCMessage::DISCONNECT);
    EXPECT_EQ(disconnect.bytes(), hex("03 00 04 00 00 00 00 00"));
    EXPECT_EQ(disconnect.version(), 3);
    EXPECT_EQ(disconnect.type(), 4u);
    EXPECT_EQ(disconnect.transactionId(), 0);
}

TEST(IPCMessageTest, AssignRefusesFewerThanEightBytes) {
    IPCMessage message;
    // Seven bytes are one short of the header, so assign refuses and the message stays empty with
    // version 0 rather than holding a partial frame.
    EXPECT_FALSE(message.assign(hex("03 00 03 00 00 00 00")));
    EXPECT_TRUE(message.bytes().empty());
    EXPECT_EQ(message.version(), 0);
    EXPECT_TRUE(message.assign(hex("03 00 03 00 00 00 00 00")));
    // takeBytes moves the frame out and leaves the message empty, as the next check shows.
    Bytes taken = message.takeBytes();
    EXPECT_EQ(taken.size(), 8u);
    EXPECT_TRUE(message.bytes().empty());
}

TEST(IPCMessageTest, BuildersKeepBytesTheMessageHolds) {
    IPCMessage message = IPCMessage::create();
    message.setType(IPCMessage::CONNECT);
    // On a message that already holds a CONNECT frame, makeSubscriptions leaves those 8 bytes
    // alone instead of adding the 12 bytes of subscription counts and totals.
    message.makeSubscriptions();
    EXPECT_EQ(message.bytes(), hex("03 00 03 00 00 00 00 00"));
}

TEST(IPCMessageTest, SubscriptionsGrowByEntryAsLaidOut) {
    IPCMessage message;
    // On an empty message makeSubscriptions lays down 20 bytes: the header, then a 16-bit name
    // count at 8, a 32-bit names byte total at 10, a 16-bit expression count at 14 and a 32-bit
    // expressions byte total at 16.
    message.makeSubscriptions();
    message.setTransactionId(1);
    EXPECT_EQ(message.bytes(), hex("03 00 01 00 00 00 01 00  00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(message.isValid());
    // Each entry is a 16-bit byte length followed by the UTF-16 text. "a" becomes 02 00 61 00, so
    // the name count goes to 1 and the names total to 4.
    ASSERT_TRUE(message.addName(L"a"));
    EXPECT_EQ(message.bytes(),
              hex("03 00 01 00 00 00 01 00  01 00 04 00 00 00 00 00 00 00 00 00  02 00 61 00"));
    // Expressions follow all names. "abc" adds 06 00 plus six text bytes, giving count 1 and total
    // 8, for 20 + 4 + 8 = 32 bytes.
    ASSERT_TRUE(message.addRegex(L"abc"));
    const Bytes expected = hex("03 00 01 00 00 00 01 00  01 00 04 00 00 00 01 00 08 00 00 00"
                               "02 00 61 00  06 00 61 00 62 00 63 00");
    EXPECT_EQ(message.bytes(), expected);
    EXPECT_TRUE(message.isValid());

    // The same set added the other way round gives the same bytes.
    IPCMessage reversed;
    reversed.makeSubscriptions();
    reversed.setTransactionId(1);
    // The name added after the expression is still placed ahead of it, so here the names block
    // precedes the expressions block whatever the order of calls.
    ASSERT_TRUE(reversed.addRegex(L"abc"));
    ASSERT_TRUE(reversed.addName(L"a"));
    EXPECT_EQ(reversed.bytes(), expected);

    std::set<std::wstring> names;
    std::set<std::wstring> regexes;
    // Both readers fill sets, so the comparison does not depend on the order of entries in the
    // frame.
    ASSERT_TRUE(message.getNames(names));
    ASSERT_TRUE(message.getRegexes(regexes));
    EXPECT_EQ(names, std::set<std::wstring>{L"a"});
    EXPECT_EQ(regexes, std::set<std::wstring>{L"abc"});
}

TEST(IPCMessageTest, NamesListedTwiceCollapse) {
    IPCMessage message;
    message.makeSubscriptions();
    ASSERT_TRUE(message.addName(L"Gorsey.Get"));
    // The duplicate is still written as its own entry, and only the set filled by getNames
    // collapses it. The size check below confirms this: 20 bytes plus two 22-byte entries for the
    // 10-character name plus one 6-byte entry.
    ASSERT_TRUE(message.addName(L"Gorsey.Get"));
    ASSERT_TRUE(message.addName(L"\U0001F600")); // two UTF-16 units, 4 bytes
    std::set<std::wstring> names;
    ASSERT_TRUE(message.getNames(names));
    EXPECT_EQ(names, (std::set<std::wstring>{L"Gorsey.Get", L"\U0001F600"}));
    EXPECT_EQ(message.size(), 20u + 2 * (2 + 20) + (2 + 4));
}

TEST(IPCMessageTest, SendMessageLayoutInEachVersion) {
    MessageHeader header = MessageHeader::makeTemplate();
    header.size = 114;
    // With an empty body the v3 frame is 8 header bytes, then 10 bytes of length fields, then the
    // 108 header bytes, for 126 in all. The length fields hold headerLength 0x6C = 108, 16-bit
    // name and publisher lengths, and a 32-bit user data length.
    IPCMessage v3 = sendMessage(3, header, L"", L"", L"");
    EXPECT_EQ(v3.size(), 126u);
    EXPECT_EQ(v3.bytes(), concat({hex("03 00 02 00 00 00 00 00  6C 00 00 00 00 00 00 00 00 00"),
                                  headerBytes(header, 108)}));
    EXPECT_TRUE(v3.isValid());

    MessageHeader shortHeader = header;
    // Clearing the extension type makes setHeader write the 100-byte form. The size drops by 8
    // with it, and the frame is 8 + 10 + 100 = 118 bytes with headerLength 0x64.
    shortHeader.extensionType = Brevant::kNoExtensionType;
    shortHeader.size = 106;
    IPCMessage v2 = sendMessage(2, shortHeader, L"", L"", L"");
    EXPECT_EQ(v2.size(), 118u);
    EXPECT_EQ(v2.bytes(), concat({hex("02 00 02 00 00 00 00 00  64 00 00 00 00 00 00 00 00 00"),
                                  headerBytes(shortHeader, 100)}));
    EXPECT_TRUE(v2.isValid());

    const MessageHeader full = sampleHeader();
    // The three texts follow the header in the order name, publisher, user data, with their byte
    // lengths 2, 4 and 4 in the length fields at offsets 10, 12 and 14.
    IPCMessage named = sendMessage(3, full, L"N", L"Pu", L"{}");
    EXPECT_EQ(named.bytes(), concat({hex("03 00 02 00 00 00 00 00  6C 00 02 00 04 00 04 00 00 00"),
                                     headerBytes(full, 108), hex("4E 00  50 00 75 00  7B 00 7D 00")}));
    MessageHeader read{};
    std::wstring text;
    ASSERT_TRUE(named.getHeader(read));
    // The whole struct, extension fields included, comes back unchanged from the 108-byte form.
    EXPECT_EQ(std::memcmp(&read, &full, sizeof(full)), 0);
    ASSERT_TRUE(named.getMessageName(text));
    EXPECT_EQ(text, L"N");
    ASSERT_TRUE(named.getPublisher(text));
    EXPECT_EQ(text, L"Pu");
    ASSERT_TRUE(named.getUserData(text));
    EXPECT_EQ(text, L"{}");
}

TEST(IPCMessageTest, SendMessageBytesDoNotDependOnTheOrderOfSetting) {
    const MessageHeader header = sampleHeader();
    const IPCMessage inOrder = sendMessage(3, header, L"Name.One", L"Publisher", L"{\"a\":1}");

    IPCMessage reordered;
    reordered.makeSendMessage();
    // None of these steps may leave a trace: a longer user data set first and then replaced, a
    // placeholder name, and a template header later overwritten by the full one. setVersion is
    // never called, yet the bytes match the version 3 message.
    ASSERT_TRUE(reordered.setUserData(L"first a long value that will be replaced"));
    ASSERT_TRUE(reordered.setPublisher(L"Publisher"));
    ASSERT_TRUE(reordered.setMessageName(L"x"));
    ASSERT_TRUE(reordered.setHeader(MessageHeader::makeTemplate()));
    ASSERT_TRUE(reordered.setUserData(L"{\"a\":1}"));
    ASSERT_TRUE(reordered.setMessageName(L"Name.One"));
    ASSERT_TRUE(reordered.setFullHeader(header));
    EXPECT_EQ(reordered.bytes(), inOrder.bytes());
}

TEST(IPCMessageTest, SetHeaderWritesTheFormTheHeaderHas) {
    MessageHeader shortHeader = sampleHeader();
    shortHeader.extensionType = Brevant::kNoExtensionType;
    IPCMessage message;
    message.makeSendMessage();
    message.setVersion(2);
    // The header has no extension, so setHeader writes the 100-byte form that version 2 expects.
    ASSERT_TRUE(message.setHeader(shortHeader));
    EXPECT_EQ(message.size(), 118u);
    EXPECT_TRUE(message.isValid());
    // The full form in a version-2 message is refused by the frame check.
    ASSERT_TRUE(message.setFullHeader(shortHeader));
    // setFullHeader writes 108 bytes even for a header without an extension, so the frame grows by
    // 8 while the version stays 2.
    EXPECT_EQ(message.size(), 126u);
    EXPECT_FALSE(message.isValid());
}

TEST(IPCMessageTest, CheckAndAcknowledgementLayouts) {
    IPCMessage check;
    // CHECK_SUBSCRIPTION is the header plus one entry, a 16-bit byte length and the UTF-16 name,
    // so the empty form is 10 bytes.
    check.makeCheckSubscription();
    EXPECT_EQ(check.bytes(), hex("03 00 06 00 00 00 00 00 00 00"));
    check.setTransactionId(1);
    ASSERT_TRUE(check.setName(L"a"));
    EXPECT_EQ(check.bytes(), hex("03 00 06 00 00 00 01 00 02 00 61 00"));
    std::wstring name;
    ASSERT_TRUE(check.getName(name));
    EXPECT_EQ(name, L"a");
    // A second setName takes effect, and getName returns the later, longer text.
    ASSERT_TRUE(check.setName(L"Gorsey.Get.DelayStart.Status"));
    ASSERT_TRUE(check.getName(name));
    EXPECT_EQ(name, L"Gorsey.Get.DelayStart.Status");

    IPCMessage ack;
    // REQUEST_ACK is the header plus one answer byte, which stays zero until setAnswer.
    ack.makeRequestAck();
    EXPECT_EQ(ack.bytes(), hex("03 00 07 00 00 00 00 00 00"));
    ack.setTransactionId(1);
    ASSERT_TRUE(ack.setAnswer(1));
    EXPECT_EQ(ack.bytes(), hex("03 00 07 00 00 00 01 00 01"));
    uint8_t answer = 0;
    ASSERT_TRUE(ack.getAnswer(answer));
    EXPECT_EQ(answer, 1);
}

// The messages between an engine that keeps answers and the router.
TEST(IPCMessageTest, KeptAnswerMessagesHaveTheirBytes) {
    IPCMessage keep = IPCMessage::create();
    keep.setType(IPCMessage::KEEP_ANSWERS);
    EXPECT_EQ(keep.bytes(), hex("03 00 10 00 00 00 00 00"));
    EXPECT_TRUE(keep.isValid());

    IPCMessage answer;
    // The answer carries the answer byte, then a 64-bit change count, all little-endian.
    // Transaction 0x0102 shows as 02 01 and the count's lowest byte 88 comes first, for 17 bytes
    // in all.
    answer.makeCheckAnswer();
    answer.setTransactionId(0x0102);
    EXPECT_TRUE(answer.setAnswer(1));
    EXPECT_TRUE(answer.setChangeCount(0x1122334455667788ull));
    EXPECT_EQ(answer.bytes(), hex("03 00 11 00 00 00 02 01 01 88 77 66 55 44 33 22 11"));
    uint8_t answerByte = 0;
    uint64_t count = 0;
    EXPECT_TRUE(answer.getAnswer(answerByte));
    EXPECT_EQ(answerByte, 1);
    EXPECT_TRUE(answer.getChangeCount(count));
    EXPECT_EQ(count, 0x1122334455667788ull);

    IPCMessage changed;
    // The change notice carries only the 64-bit count after the header, 16 bytes.
    changed.makeAnswersChanged();
    EXPECT_TRUE(changed.setChangeCount(5));
    EXPECT_EQ(changed.bytes(), hex("03 00 12 00 00 00 00 00 05 00 00 00 00 00 00 00"));
    EXPECT_TRUE(changed.getChangeCount(count));
    EXPECT_EQ(count, 5u);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cut[] = {
        {"answer without the count's last byte", hex("03 00 11 00 00 00 02 01 01 88 77 66 55 44 33 22")},
        {"change without the count's last byte", hex("03 00 12 00 00 00 00 00 05 00 00 00 00 00 00")},
    };
    // Each frame is one byte short of its count, so the getter must refuse and leave the caller's
    // value, here 7, untouched.
    for (const Case& c : cut) {
        SCOPED_TRACE(c.name);
        IPCMessage message = fromBytes(Bytes(c.bytes));
        EXPECT_FALSE(message.isValid());
        count = 7;
        EXPECT_FALSE(message.getChangeCount(count));
        EXPECT_EQ(count, 7u);
    }
    // Only the two counted messages carry a count.
    IPCMessage ack;
    ack.makeRequestAck();
    // A REQUEST_ACK refuses both count accessors and keeps its 9 bytes.
    EXPECT_FALSE(ack.setChangeCount(1));
    EXPECT_FALSE(ack.getChangeCount(count));
    EXPECT_EQ(ack.bytes(), hex("03 00 07 00 00 00 00 00 00"));
}

TEST(IPCMessageTest, FrameChecksFollowTheLayouts) {
    MessageHeader header = MessageHeader::makeTemplate();
    header.size = 114;
    // A valid 126-byte v3 SENDMESSAGE is the base that each broken case patches.
    const Bytes v3Empty = sendMessage(3, header, L"", L"", L"").takeBytes();
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    // headerLength is patched to 100 and the frame is cut to 118 bytes, so the lengths and the
    // size agree, but version 3 demands 108.
    Bytes v3With100 = v3Empty;
    put<uint16_t>(v3With100, 8, 100);
    v3With100.resize(118);
    // Only the version changes to 2, which leaves a 108-byte header that version 2 does not allow.
    Bytes v2With108 = v3Empty;
    put<uint16_t>(v2With108, 0, 2);
    Bytes oneMore = v3Empty;
    oneMore.push_back(0);
    // A name length of 1 with one extra byte keeps the total consistent. The table expects this
    // frame valid, so an odd byte length alone is not a reason to refuse.
    Bytes oddName = v3Empty;
    put<uint16_t>(oddName, 10, 1);
    oddName.push_back(0x41);
    // A user data length of 0xFFFFFFFF is far beyond the 126 bytes present. Added to the other
    // lengths in 32-bit arithmetic it would wrap, and the check must still refuse.
    Bytes hugeUserData = v3Empty;
    put<uint32_t>(hugeUserData, 14, 0xFFFFFFFFu);
    // The single name entry claims 4 text bytes, but only 2 follow.
    Bytes lastEntryPastEnd = hex("03 00 01 00 00 00 00 00  01 00 04 00 00 00 00 00 00 00 00 00  04 00 61 00");
    // Subscriptions accept bytes after the last entry, as the table below shows. SENDMESSAGE and
    // CHECK_SUBSCRIPTION must instead end exactly at their fields.
    Bytes trailingBytes =
        hex("03 00 01 00 00 00 00 00  01 00 04 00 00 00 00 00 00 00 00 00  02 00 61 00 FF FF");
    const Case cases[] = {
        {"v3 empty SENDMESSAGE", v3Empty, true},
        {"v3 SENDMESSAGE with headerLength 100", v3With100, false},
        {"v2 SENDMESSAGE with headerLength 108", v2With108, false},
        {"SENDMESSAGE one byte longer than its fields", oneMore, false},
        {"SENDMESSAGE with an odd name length", oddName, true},
        {"SENDMESSAGE whose user data length overflows", hugeUserData, false},
        {"empty SUBSCRIPTIONS", hex("03 00 01 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00"), true},
        {"SUBSCRIPTIONS of 19 bytes", hex("03 00 01 00 00 00 00 00  00 00 00 00 00 00 00 00 00 00 00"),
         false},
        {"SUBSCRIPTIONS whose last entry runs past the end", lastEntryPastEnd, false},
        {"SUBSCRIPTIONS with bytes after the last entry", trailingBytes, true},
        {"CHECK_SUBSCRIPTION", hex("03 00 06 00 00 00 01 00 02 00 61 00"), true},
        {"CHECK_SUBSCRIPTION one byte longer", hex("03 00 06 00 00 00 01 00 02 00 61 00 00"), false},
        {"CHECK_SUBSCRIPTION of 9 bytes", hex("03 00 06 00 00 00 01 00 00"), false},
        {"REQUEST_ACK", hex("03 00 07 00 00 00 01 00 01"), true},
        {"REQUEST_ACK without its byte", hex("03 00 07 00 00 00 01 00"), false},
        {"unknown type", hex("03 00 08 00 00 00 00 00"), false},
        {"version 1 bytes", hex("01 00 03 00 00 00 00 00"), false},
        {"version 4", hex("04 00 03 00 00 00 00 00"), false},
    };
    // fromBytes expects assign to succeed, which holds because every case has at least 8 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fromBytes(c.bytes).isValid(), c.valid);
    }
}

TEST(IPCMessageTest, OddByteLengthsReadAsWholeUnits) {
    MessageHeader header = MessageHeader::makeTemplate();
    Bytes bytes = sendMessage(3, header, L"", L"", L"").takeBytes();
    // Name length 3 with the bytes 41 00 42: the reader takes one whole UTF-16 unit and drops the
    // odd trailing byte, giving "A".
    put<uint16_t>(bytes, 10, 3);
    const Bytes name = hex("41 00 42");
    bytes.insert(bytes.end(), name.begin(), name.end());
    IPCMessage message = fromBytes(bytes);
    std::wstring text;
    ASSERT_TRUE(message.getMessageName(text));
    EXPECT_EQ(text, L"A");
}

TEST(IPCMessageTest, TextsTooLongForTheirLengthFieldAreRefused) {
    // Captures the log so the refusal warning can be checked.
    Testing::LogCapture capture;
    const std::wstring tooLong(32768, L'x'); // 65536 bytes
    // 32767 units make 65534 bytes, the largest even length a 16-bit field holds.
    const std::wstring longest(32767, L'x');

    IPCMessage subscriptions;
    subscriptions.makeSubscriptions();
    EXPECT_FALSE(subscriptions.addName(tooLong));
    EXPECT_FALSE(subscriptions.addRegex(tooLong));
    // Refused texts leave the 20-byte empty layout unchanged.
    EXPECT_EQ(subscriptions.size(), 20u);
    EXPECT_TRUE(subscriptions.addName(longest));
    EXPECT_TRUE(capture.contains(L"do not fit its length field"));

    IPCMessage send;
    send.makeSendMessage();
    EXPECT_FALSE(send.setMessageName(tooLong));
    EXPECT_FALSE(send.setPublisher(tooLong));
    // User data has a 32-bit length, so 65536 bytes fit. No header was set, so the frame is the 18
    // bytes of head and length fields plus the text.
    EXPECT_TRUE(send.setUserData(tooLong));
    EXPECT_EQ(send.size(), 18u + 65536u);

    IPCMessage check;
    check.makeCheckSubscription();
    EXPECT_FALSE(check.setName(tooLong));
    // The refused name leaves the 10-byte empty form.
    EXPECT_EQ(check.size(), 10u);
}

TEST(IPCMessageTest, AccessorsRefuseTheWrongType) {
    // A CONNECT frame has none of the typed bodies, so every typed accessor refuses and the 8
    // bytes stay as created.
    IPCMessage connect = IPCMessage::create();
    connect.setType(IPCMessage::CONNECT);
    std::set<std::wstring> names;
    std::wstring text;
    MessageHeader header{};
    uint8_t answer = 0;
    EXPECT_FALSE(connect.addName(L"a"));
    EXPECT_FALSE(connect.getNames(names));
    EXPECT_FALSE(connect.setMessageName(L"a"));
    EXPECT_FALSE(connect.getHeader(header));
    EXPECT_FALSE(connect.setName(L"a"));
    EXPECT_FALSE(connect.getName(text));
    EXPECT_FALSE(connect.setAnswer(1));
    EXPECT_FALSE(connect.getAnswer(answer));
    EXPECT_EQ(connect.bytes(), hex("03 00 03 00 00 00 00 00"));
}

// ---- cut and inconsistent frames ----

// Every reader and writer on one frame; a frame that is not valid must be
// refused by each reader.
void exerciseEveryReader(const Bytes& bytes) {
    IPCMessage message;
    Bytes exact(bytes.begin(), bytes.end()); // an allocation of exactly the frame's size
    // Frames under 8 bytes are refused by assign, which leaves nothing to exercise.
    if (!message.assign(std::move(exact))) {
        return;
    }
    const bool valid = message.isValid();
    std::set<std::wstring> names;
    std::set<std::wstring> regexes;
    std::wstring text;
    MessageHeader header{};
    uint8_t answer = 0;
    // Each reader's result is kept so that an invalid frame can be required to fail them all.
    // getRegexes runs only for its reads; its result is not asserted.
    const bool readNames = message.getNames(names);
    message.getRegexes(regexes);
    const bool readHeader = message.getHeader(header);
    // Bitwise | rather than || makes all three text readers run, so each one gets the chance to
    // read past the end.
    const bool readName =
        message.getMessageName(text) | message.getPublisher(text) | message.getUserData(text);
    const bool readCheck = message.getName(text);
    const bool readAnswer = message.getAnswer(answer);
    if (!valid) {
        EXPECT_FALSE(readNames);
        EXPECT_FALSE(readHeader);
        EXPECT_FALSE(readName);
        EXPECT_FALSE(readCheck);
        EXPECT_FALSE(readAnswer);
    }
    // Writers on the same frame either refuse or leave a frame the readers
    // can take apart again without going past its end.
    message.addName(L"n");
    message.addRegex(L"r");
    message.setHeader(MessageHeader::makeTemplate());
    message.setMessageName(L"name");
    message.setUserData(L"data");
    message.setName(L"check");
    message.setAnswer(1);
    message.isValid();
    message.getNames(names);
    message.getRegexes(regexes);
    message.getHeader(header);
    message.getUserData(text);
    message.getName(text);
}

std::vector<Bytes> sampleFrames() {
    // Five valid frames, one per typed layout: SUBSCRIPTIONS with two names and an expression,
    // SENDMESSAGE in versions 3 and 2, CHECK_SUBSCRIPTION and REQUEST_ACK.
    std::vector<Bytes> frames;
    IPCMessage subscriptions;
    subscriptions.makeSubscriptions();
    subscriptions.addName(L"Gorsey.Get");
    subscriptions.addName(L"b");
    subscriptions.addRegex(L"Faskett\\..*");
    frames.push_back(subscriptions.takeBytes());
    frames.push_back(sendMessage(3, sampleHeader(), L"Name", L"Pub", L"{\"k\":\"v\"}").takeBytes());
    MessageHeader shortHeader = sampleHeader();
    shortHeader.extensionType = Brevant::kNoExtensionType;
    frames.push_back(sendMessage(2, shortHeader, L"Name", L"Pub", L"{}").takeBytes());
    IPCMessage check;
    check.makeCheckSubscription();
    check.setName(L"Gorsey.Get");
    frames.push_back(check.takeBytes());
    IPCMessage ack;
    ack.makeRequestAck();
    ack.setAnswer(1);
    frames.push_back(ack.takeBytes());
    return frames;
}

TEST(IPCMessageTest, CutFramesAreRefusedWithoutReadingPastTheirEnd) {
    for (const Bytes& frame : sampleFrames()) {
        // Every prefix is tried, from 0 bytes up to one byte short of the whole frame.
        for (size_t cut = 0; cut < frame.size(); ++cut) {
            SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(frame[2]) << " cut at " << cut);
            const Bytes part(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut));
            exerciseEveryReader(part);
            // Below kHeaderSize assign refuses, so fromBytes, which expects success, is only used
            // from there on. Every longer prefix must fail the frame check.
            if (cut >= IPCMessage::kHeaderSize) {
                EXPECT_FALSE(fromBytes(part).isValid());
            }
        }
        // The uncut frame must pass, which shows that the prefixes failed only for being short.
        exerciseEveryReader(frame);
        EXPECT_TRUE(fromBytes(frame).isValid());
    }
}

TEST(IPCMessageTest, CountsThatDisagreeWithTheEntriesNeverReadPastTheEnd) {
    const Bytes base = sampleFrames()[0]; // SUBSCRIPTIONS: names 2, regexes 1
    // Totals and counts range around and far beyond the real ones, including values that wrap when
    // added. Every combination, 11 × 11 × 6 × 6 = 4356 frames, goes through all readers and
    // writers.
    const uint32_t totals[] = {0, 1, 3, 13, 14, 16, 17, 36, 37, 0x7FFFFFFF, 0xFFFFFFFF};
    const uint16_t counts[] = {0, 1, 2, 3, 4, 0xFFFF};
    for (uint32_t namesBytes : totals) {
        for (uint32_t regexBytes : totals) {
            for (uint16_t nameCount : counts) {
                for (uint16_t regexCount : counts) {
                    Bytes frame = base;
                    // Fields at their layout offsets: name count at 8, names total at 10,
                    // expression count at 14, expressions total at 16.
                    put<uint16_t>(frame, 8, nameCount);
                    put<uint32_t>(frame, 10, namesBytes);
                    put<uint16_t>(frame, 14, regexCount);
                    put<uint32_t>(frame, 16, regexBytes);
                    exerciseEveryReader(frame);
                }
            }
        }
    }

    // A names total that skips into the middle of the name entries: the
    // frame is valid (the entries fit), the expressions cannot be found.
    Bytes skewed = base;
    put<uint32_t>(skewed, 10, 0xFFFFFFF0u);
    IPCMessage message = fromBytes(skewed);
    EXPECT_TRUE(message.isValid());
    std::set<std::wstring> regexes;
    EXPECT_FALSE(message.getRegexes(regexes));
    // The writers refuse on this frame too and leave its bytes as they were.
    EXPECT_FALSE(message.addName(L"x"));
    EXPECT_FALSE(message.addRegex(L"x"));
    EXPECT_EQ(message.bytes(), skewed);
}

TEST(IPCMessageTest, LengthFieldsThatDisagreeWithTheBodyNeverReadPastTheEnd) {
    // Values at and around 100 and 108, the two headerLength forms, plus the extremes.
    const uint32_t lengths[] = {0, 1, 2, 99, 100, 101, 107, 108, 109, 0xFFFF, 0xFFFFFFFF};
    for (const Bytes& base : sampleFrames()) {
        for (uint32_t value : lengths) {
            // Offsets 8 to 14 hold the first length fields of each layout. A frame too short for a
            // 16-bit write at an offset skips it, so the 9-byte REQUEST_ACK is never patched.
            for (size_t offset : {size_t{8}, size_t{10}, size_t{12}, size_t{14}}) {
                Bytes frame = base;
                if (offset + 2 > frame.size()) {
                    continue;
                }
                // At offset 14 a 32-bit write is used when 18 bytes exist, matching SENDMESSAGE's
                // user data length. Otherwise the value is cut to 16 bits, so 0xFFFFFFFF becomes
                // 0xFFFF.
                if (offset == 14 && frame.size() >= 18) {
                    put<uint32_t>(frame, offset, value);
                } else {
                    put<uint16_t>(frame, offset, static_cast<uint16_t>(value));
                }
                exerciseEveryReader(frame);
            }
        }
    }
}

} // namespace
