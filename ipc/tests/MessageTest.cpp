// The message and its 108-byte header: the header's bytes pinned against
// literal bytes, the operations on a header in place, the size rule, replies
// made from requests, and the default publisher of the program and of a
// separately built library.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/Message.h"
#include "ipc/MessageHeader.h"
#include "testing/TestSupport.h"

namespace {

using Brevant::Message;
using Brevant::MessageHeader;
using Bytes = std::vector<unsigned char>;

// Reads a field of the packed header by value: gtest's assertions take their
// operands by reference, which an unaligned field cannot bind to.
template <class T> T field(T value) {
    return value;
}

// Copies the header's first `count` raw bytes, so a comparison sees every byte of the packed
// layout; passing 100 takes the fixed part without the trailing 8-byte block.
Bytes bytesOf(const MessageHeader& header, size_t count = Brevant::kMessageHeaderSize) {
    const auto* begin = reinterpret_cast<const unsigned char*>(&header);
    return Bytes(begin, begin + count);
}

// The template: version 1, size 0, flags 0, extensionType 2, 88 zero bytes,
// nextType 11, length 8, sessionId 0.
Bytes templateBytes() {
    // Version 1 sits in bytes 0-1 and extensionType 2 in bytes 10-11. The resize zero-fills up to
    // offset 100, and the insert adds nextType 0x0B, length 0x08 and a zero sessionId, for 108
    // bytes in all.
    Bytes bytes = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
    bytes.resize(100, 0x00);
    bytes.insert(bytes.end(), {0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00});
    return bytes;
}

// Returns the running program's file name without its directory, widening each byte into one wide
// character, so it only matches names written in ASCII.
std::wstring programFileName() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator and returns -1 on failure. The string is therefore built from
    // the returned length, and a failure gives an empty text: find_last_of then yields npos, npos
    // + 1 wraps to 0, and the name comes out empty.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    const std::string text(path, length > 0 ? static_cast<size_t>(length) : 0);
    const std::string name = text.substr(text.find_last_of('/') + 1);
    return std::wstring(name.begin(), name.end());
}

// A header whose every field holds distinct bytes.
MessageHeader distinctHeader() {
    MessageHeader header = MessageHeader::makeTemplate();
    header.version = 0x0201;
    header.size = 0x06050403;
    header.flags = 0x0A090807;
    header.extensionType = 0x0C0B;
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(0x10 + i);
        header.correlationId[i] = static_cast<uint8_t>(0x30 + i);
    }
    // Entry i gets from 0x50 + 2i and to 0x51 + 2i, so the six route entries fill the bytes 0x50
    // to 0x5B in order with no gap; replyRoute does the same from 0x60.
    for (size_t i = 0; i < Brevant::kRouteEntries; ++i) {
        header.route[i] = {static_cast<uint8_t>(0x50 + 2 * i), static_cast<uint8_t>(0x51 + 2 * i)};
        header.replyRoute[i] = {static_cast<uint8_t>(0x60 + 2 * i), static_cast<uint8_t>(0x61 + 2 * i)};
    }
    header.publishTime = 0x7776757473727170ULL;
    header.requestTime = 0x8786858483828180ULL;
    header.nextType = 0x9190;
    header.length = 0x9392;
    header.sessionId = 0x97969594;
    return header;
}

TEST(MessageHeaderTest, TemplateHasItsFixedBytes) {
    EXPECT_EQ(bytesOf(MessageHeader::makeTemplate()), templateBytes());
}

// Offsets follow from the widths: version 0, size 2, flags 6, extensionType 10, messageId 12,
// correlationId 36, route 60, replyRoute 72, publishTime 84, requestTime 92, nextType 100, length
// 102, sessionId 104.
TEST(MessageHeaderTest, EveryFieldSitsAtItsOffsetLittleEndian) {
    const Bytes expected = {
        0x01, 0x02,                                                             // version
        0x03, 0x04, 0x05, 0x06,                                                 // size
        0x07, 0x08, 0x09, 0x0A,                                                 // flags
        0x0B, 0x0C,                                                             // extensionType
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, // messageId
        0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, // correlationId
        0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
        0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, // route {from, to} x 6
        0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, // replyRoute
        0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,                         // publishTime
        0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,                         // requestTime
        0x90, 0x91,                                                             // nextType
        0x92, 0x93,                                                             // length
        0x94, 0x95, 0x96, 0x97,                                                 // sessionId
    };
    // Checks the literal's length first, so a miscounted table stops the test instead of producing
    // a confusing byte diff.
    ASSERT_EQ(expected.size(), Brevant::kMessageHeaderSize);
    EXPECT_EQ(bytesOf(distinctHeader()), expected);
}

TEST(MessageHeaderTest, FlagsSetTestAndClearSingleBits) {
    MessageHeader header = MessageHeader::makeTemplate();
    for (uint32_t bit : {0u, 1u, 4u, 31u}) {
        SCOPED_TRACE(bit);
        header.setFlag(bit);
        EXPECT_TRUE(header.testFlag(bit));
        // The field starts at zero and is cleared again at the end of each pass, so it must equal
        // exactly the one bit. Bit 31 checks that the top bit of the unsigned field is reachable.
        EXPECT_EQ(field(header.flags), 1u << bit);
        header.clearFlag(bit);
        EXPECT_FALSE(header.testFlag(bit));
        EXPECT_EQ(field(header.flags), 0u);
    }
    // A bit number past 31 is no bit of the field: nothing changes, nothing is set.
    header.flags = 0xFFFFFFFFu;
    header.clearFlag(32);
    EXPECT_EQ(field(header.flags), 0xFFFFFFFFu);
    // All 32 bits are set here, so true could only come from an out-of-range bit being read as
    // some real bit.
    EXPECT_FALSE(header.testFlag(40));
    header.flags = 0;
    header.setFlag(32);
    EXPECT_EQ(field(header.flags), 0u);
}

TEST(MessageHeaderTest, ClearRequestTimeZeroesOnlyThatField) {
    MessageHeader header = distinctHeader();
    Bytes expected = bytesOf(header);
    // Offsets 92 to 99 hold requestTime; the other 100 bytes, including the session block, must
    // come through unchanged.
    std::fill(expected.begin() + 92, expected.begin() + 100, 0x00);
    header.clearRequestTime();
    EXPECT_EQ(bytesOf(header), expected);
}

TEST(MessageHeaderTest, SizeAndExtensionFollowTheExtensionType) {
    struct Case {
        const char* name;
        uint16_t extensionType;
        uint16_t askedType;
        uint32_t size;
        bool hasExtension;
    };
    const Case cases[] = {
        {"session block", 2, 2, 108, true},
        {"other type asked", 2, 11, 108, false},
        {"100-byte form", 11, 2, 100, false},
        {"unknown type", 0, 2, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader header = MessageHeader::makeTemplate();
        header.extensionType = c.extensionType;
        // The template's size field is 0, yet getSize gives 108 or 100. The result therefore
        // follows extensionType and not the stored size: only type 2 counts the 8-byte block.
        EXPECT_EQ(header.getSize(), c.size);
        void* extension = header.getExtension(c.askedType);
        if (c.hasExtension) {
            EXPECT_EQ(extension, reinterpret_cast<unsigned char*>(&header) + 100);
            // The const overload must find the same block at offset 100 as the mutable one.
            EXPECT_EQ(std::as_const(header).getExtension(c.askedType), extension);
        } else {
            EXPECT_EQ(extension, nullptr);
        }
    }
}

// Counting starts at the first entry and stops at the first whose to byte is zero; a nonzero from
// byte alone never counts. Six filled entries still give 5, so the count never exceeds 5.
TEST(MessageHeaderTest, CountHopsCountsLeadingEntriesWithATarget) {
    using Route = std::array<Brevant::RouteEntry, Brevant::kRouteEntries>;
    struct Case {
        const char* name;
        Route route;
        uint32_t hops;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one hop then a from-only entry", {{{0, 1}, {3, 0}}}, 1},
        {"two hops", {{{0, 1}, {2, 3}}}, 2},
        {"gap ends the count", {{{0, 1}, {0, 0}, {4, 5}}}, 1},
        {"all six have a target", {{{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}}, 5},
        {"from bytes alone", {{{7, 0}, {7, 0}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader header = MessageHeader::makeTemplate();
        std::memcpy(header.route, c.route.data(), sizeof(header.route));
        // The count is computed from the copied route array alone; the header serves only as the
        // place that holds the array.
        EXPECT_EQ(MessageHeader::countHops(header.route), c.hops);
    }
}

// assign copies a header of type 2 whole. A header of type 11 keeps its first 100 bytes, gains a
// default session block, and has its size raised by those 8 bytes. A null source resets the target
// to the template.
TEST(MessageHeaderTest, AssignCopiesOrRaisesTheSourceForm) {
    MessageHeader full = distinctHeader();
    full.extensionType = 2;
    MessageHeader shortForm = distinctHeader();
    shortForm.extensionType = 11;
    shortForm.size = 200;

    Bytes raised = bytesOf(shortForm, 100);
    // shortForm.size of 200 overwrote all four size bytes, so bytes 3-5 are already zero. 200 + 8
    // = 208 still fits in the low byte at offset 2.
    raised[2] = 208;   // size + 8
    raised[10] = 0x02; // extensionType 2
    raised[11] = 0x00;
    raised.insert(raised.end(), {0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00});

    struct Case {
        const char* name;
        const MessageHeader* source;
        Bytes expected;
    };
    const Case cases[] = {
        {"null leaves the template", nullptr, templateBytes()},
        {"full form copied whole", &full, bytesOf(full)},
        {"100-byte form raised, session 0", &shortForm, raised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from distinct bytes means any byte assign leaves unwritten would show up as a
        // leftover value.
        MessageHeader target = distinctHeader();
        target.assign(c.source);
        EXPECT_EQ(bytesOf(target), c.expected);
    }
}

// The buffer form trusts its length over the header's extensionType. 108 bytes are copied as they
// stand. 100 bytes claiming type 2 get the default block, so size 300 becomes 308 and sessionId 0.
// Fewer than 100 bytes are refused.
TEST(MessageHeaderTest, AssignFromABufferNeverReadsPastIt) {
    MessageHeader full = distinctHeader();
    full.extensionType = 2;
    full.size = 300;
    full.nextType = 11;
    full.length = 8;
    const Bytes fullBytes = bytesOf(full);

    struct Case {
        const char* name;
        size_t length;
        bool accepted;
        uint32_t size;
        uint32_t sessionId;
    };
    const Case cases[] = {
        {"whole header", 108, true, 300, 0x97969594},
        {"claims the session block but holds 100 bytes", 100, true, 308, 0},
        {"shorter than the fixed part", 99, false, 0, 0},
        {"empty", 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap block of exactly `length` bytes: AddressSanitizer reports any read past it.
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[c.length > 0 ? c.length : 1]);
        // A length of zero copies nothing, so the empty case hands over a one-byte block that was
        // never filled, along with length 0.
        std::memcpy(buffer.get(), fullBytes.data(), c.length);
        MessageHeader target = distinctHeader();
        EXPECT_EQ(target.assign(buffer.get(), c.length), c.accepted);
        if (!c.accepted) {
            // A refused buffer does not leave the target as it was: it resets it to the template.
            EXPECT_EQ(bytesOf(target), templateBytes());
            continue;
        }
        EXPECT_EQ(field(target.size), c.size);
        EXPECT_EQ(field(target.extensionType), 2);
        // In the 100-byte case, nextType 11 and length 8 come from the default block, because the
        // buffer ends before offset 100.
        EXPECT_EQ(field(target.nextType), 11);
        EXPECT_EQ(field(target.length), 8);
        EXPECT_EQ(field(target.sessionId), c.sessionId);
        // messageId lies at offsets 12-35, inside the 100-byte part, so it is copied in both
        // accepted cases.
        EXPECT_EQ(std::memcmp(target.messageId, full.messageId, sizeof(full.messageId)), 0);
    }
}

TEST(MessageHeaderTest, MessageIdTextIsUpperCaseHexInByteOrder) {
    struct Case {
        const char* name;
        std::array<uint8_t, 24> id;
        std::wstring text;
    };
    std::array<uint8_t, 24> counting{};
    for (size_t i = 0; i < counting.size(); ++i) {
        // Byte 15 gives 15 * 0x11 + 1 = 256, which the cast wraps to 0x00. That is why the
        // expected text reads ...EEF00011...
        counting[i] = static_cast<uint8_t>(i * 0x11 + 1);
    }
    std::array<uint8_t, 24> mixed{};
    mixed[0] = 0xAB;
    // 0x0F and 0xF0 check that each byte keeps both hex digits, a leading or trailing zero
    // included, for 48 characters in all.
    mixed[15] = 0x0F;
    mixed[16] = 0xF0;
    mixed[23] = 0xFF;
    const Case cases[] = {
        {"all zero", {}, std::wstring(48, L'0')},
        {"counting", counting, L"0112233445566778899AABBCCDDEEF001122334455667788"},
        {"mixed", mixed, L"AB00000000000000000000000000000FF0000000000000FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageHeader header = MessageHeader::makeTemplate();
        std::memcpy(header.messageId, c.id.data(), c.id.size());
        EXPECT_EQ(Brevant::messageIdText(header.messageId), c.text);
    }
}

TEST(MessageTest, SizeCountsTheStringsInUtf16Units) {
    struct Case {
        const char* name;
        std::wstring messageName, publisher, userData;
        uint32_t size;
    };
    // Three empty strings give 114 bytes, and each UTF-16 unit adds 2. For example, "A", "P" and
    // "{}" are 4 units, so 114 + 8 = 122.
    const Case cases[] = {
        {"three empty strings", L"", L"", L"", 114},
        {"one character each", L"A", L"P", L"{}", 122},
        {"beyond the BMP counts two units", L"\U0001F600", L"P", L"", 120},
        {"typical", L"Gorsey.Get.DelayStart.Status", L"Gorsey.dll", L"{\"a\":1}", 114 + 2 * (28 + 10 + 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor's header size and the static computeSize must agree for every case.
        const Message message(c.messageName, c.publisher, c.userData);
        EXPECT_EQ(field(message.getHeader()->size), c.size);
        EXPECT_EQ(Message::computeSize(c.messageName, c.publisher, c.userData), c.size);
    }
}

TEST(MessageTest, ConstructorKeepsTheStringsAndStartsFromTheTemplate) {
    const Message message(L"Gorsey.Get.DelayStart.Status", L"Gorsey.dll", L"{\"delay\":5}");
    EXPECT_EQ(message.getMessageName(), L"Gorsey.Get.DelayStart.Status");
    EXPECT_EQ(message.getPublisher(), L"Gorsey.dll");
    EXPECT_EQ(message.getUserData(), L"{\"delay\":5}");
    ASSERT_NE(message.getHeader(), nullptr);
    Bytes expected = templateBytes();
    // 28 + 10 + 11 UTF-16 units give 108 + 98 + 6 = 212. This is the same figure as 114 + 2 * 49.
    const uint32_t size = 108 + 2 * (28 + 10 + 11) + 6;
    // Writes the host-order uint32 at offset 2; this matches the header only because the layout
    // test fixes little-endian order.
    std::memcpy(expected.data() + 2, &size, sizeof(size));
    EXPECT_EQ(bytesOf(*message.getHeader()), expected);
}

TEST(MessageTest, CopiesOwnTheirHeaderAndMovesKeepOne) {
    Message original(L"Name", L"Publisher", L"{}");
    original.getHeader()->setFlag(Brevant::kRequestFlag);
    original.getHeader()->sessionId = 7;

    Message copy(original);
    EXPECT_EQ(copy.getMessageName(), L"Name");
    EXPECT_EQ(copy.getPublisher(), L"Publisher");
    EXPECT_EQ(copy.getUserData(), L"{}");
    // Each copy holds its own header: the pointers differ while the bytes match, and writing to
    // the copy below leaves the original's sessionId at 7.
    EXPECT_NE(copy.getHeader(), original.getHeader());
    EXPECT_EQ(bytesOf(*copy.getHeader()), bytesOf(*original.getHeader()));
    copy.getHeader()->sessionId = 9;
    EXPECT_EQ(field(original.getHeader()->sessionId), 7u);

    Message assigned(L"", L"", L"");
    assigned = original;
    EXPECT_EQ(assigned.getMessageName(), L"Name");
    EXPECT_EQ(bytesOf(*assigned.getHeader()), bytesOf(*original.getHeader()));

    const Bytes before = bytesOf(*original.getHeader());
    // The move keeps the header bytes, including the request flag and session 7 set above.
    Message moved(std::move(original));
    EXPECT_EQ(moved.getMessageName(), L"Name");
    EXPECT_EQ(moved.getPublisher(), L"Publisher");
    EXPECT_EQ(bytesOf(*moved.getHeader()), before);
    // The moved-from message still has a header to read and write.
    ASSERT_NE(original.getHeader(), nullptr);
    original.getHeader()->clearFlag(Brevant::kRequestFlag);

    Message moveAssigned(L"", L"", L"");
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned.getUserData(), L"{}");
    EXPECT_EQ(bytesOf(*moveAssigned.getHeader()), before);
}

// An empty publisher is replaced by the program's file name before the size is computed, so the
// size counts the substituted name.
TEST(MessageTest, CreateFillsAnEmptyPublisherWithTheProgramName) {
    struct Case {
        const char* name;
        std::wstring publisher;
        std::wstring expected;
    };
    const Case cases[] = {
        {"empty publisher", L"", programFileName()},
        {"given publisher", L"Korvane.dll", L"Korvane.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Message> message = Message::create(L"Some.Message", c.publisher, L"{}");
        ASSERT_NE(message, nullptr);
        // Guards against a failed readlink: an empty expected name would let the empty-publisher
        // case pass while checking nothing.
        EXPECT_FALSE(c.expected.empty());
        EXPECT_EQ(message->getPublisher(), c.expected);
        EXPECT_EQ(field(message->getHeader()->size),
                  Message::computeSize(L"Some.Message", c.expected, L"{}"));
    }
}

TEST(MessageTest, CreateInALibraryNamesThatLibrary) {
    // The probe library carries its own copy of the message code, and RTLD_LOCAL keeps its symbols
    // from being used to resolve libraries loaded later.
    void* library = dlopen((Testing::binFolder() + "/MessageProbe.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using CreateFunction = long (*)(const wchar_t*, wchar_t*, size_t);
    const auto probeCreate = reinterpret_cast<CreateFunction>(dlsym(library, "MessageProbeCreate"));
    ASSERT_NE(probeCreate, nullptr);

    struct Case {
        const char* name;
        const wchar_t* publisher;
        std::wstring expected;
    };
    const Case cases[] = {
        {"empty publisher", L"", L"MessageProbe.dll"},
        {"given publisher", L"Hethra.dll", L"Hethra.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t publisher[256] = {};
        // The probe returns -1 when it made no message; the buffer is zero-filled and the probe
        // cuts the name to fit 256 characters.
        ASSERT_GE(probeCreate(c.publisher, publisher, 256), 0);
        EXPECT_EQ(std::wstring(publisher), c.expected);
    }
    dlclose(library);
}

// Fields a reply must not inherit, such as the 0xEE correlationId, requestTime 55 and sessionId 3,
// hold nonzero values, so any leak into the reply shows in its bytes. The flags stay as the
// template set them for the caller to choose.
Message requestWithIdentity() {
    Message request(L"Gorsey.Get.DelayStart.Status", L"Caller.dll", L"");
    MessageHeader& header = *request.getHeader();
    for (size_t i = 0; i < Brevant::kMessageIdSize; ++i) {
        header.messageId[i] = static_cast<uint8_t>(0xA0 + i);
        header.correlationId[i] = 0xEE;
    }
    header.route[0] = {0, 1};
    header.route[1] = {3, 4};
    header.replyRoute[0] = {9, 9};
    header.publishTime = 16000000000000000000ULL;
    header.requestTime = 55;
    header.sessionId = 3;
    return request;
}

TEST(MessageTest, CreateReplyAnswersOnlyARequest) {
    struct Case {
        const char* name;
        uint32_t requestFlags;
        bool isReply;
    };
    const Case cases[] = {
        {"request", 1u << Brevant::kRequestFlag, true},
        {"request already published and forwarded", 0x0Eu, true},
        {"plain message", 0u, false},
        {"a reply is no request", 1u << Brevant::kReplyFlag, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message request = requestWithIdentity();
        request.getHeader()->flags = c.requestFlags;
        const std::shared_ptr<Message> reply =
            request.createReply(L"Reply.Name", L"Replier.dll", L"{\"ok\":true}");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->getMessageName(), L"Reply.Name");
        EXPECT_EQ(reply->getPublisher(), L"Replier.dll");
        EXPECT_EQ(reply->getUserData(), L"{\"ok\":true}");

        // A reply is the template plus its size. Only for a request does it also take the
        // request's messageId as its correlationId, the request's route as its replyRoute, and the
        // request's publishTime as its requestTime.
        MessageHeader expected = MessageHeader::makeTemplate();
        expected.size = Message::computeSize(L"Reply.Name", L"Replier.dll", L"{\"ok\":true}");
        if (c.isReply) {
            const MessageHeader& asked = *request.getHeader();
            // The reply bit alone, with no bit carried over from the request.
            expected.flags = 1u << Brevant::kReplyFlag;
            std::memcpy(expected.correlationId, asked.messageId, sizeof(asked.messageId));
            std::memcpy(expected.replyRoute, asked.route, sizeof(asked.route));
            expected.requestTime = asked.publishTime;
        }
        EXPECT_EQ(bytesOf(*reply->getHeader()), bytesOf(expected));
    }
}

TEST(MessageTest, CreateReplyToWithoutARequestMakesAPlainMessage) {
    auto request = std::make_shared<Message>(requestWithIdentity());
    request->getHeader()->setFlag(Brevant::kRequestFlag);

    // The shared-pointer form of createReply: it yields the same reply flags and correlationId as
    // the member form.
    const std::shared_ptr<Message> reply = Message::createReplyTo(request, L"R", L"P", L"");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(field(reply->getHeader()->flags), 1u << Brevant::kReplyFlag);
    EXPECT_EQ(std::memcmp(reply->getHeader()->correlationId, request->getHeader()->messageId, 24), 0);

    // With no request, the result is a plain message built like create. Its empty publisher is
    // filled with the program name, and its header is the template plus the size.
    const std::shared_ptr<Message> plain = Message::createReplyTo(nullptr, L"R", L"", L"");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->getPublisher(), programFileName());
    MessageHeader expected = MessageHeader::makeTemplate();
    expected.size = Message::computeSize(L"R", programFileName(), L"");
    EXPECT_EQ(bytesOf(*plain->getHeader()), bytesOf(expected));
}

TEST(MessageTest, ABuiltMessageTakesTheCallersHeader) {
    // The path of the C function tables: create, then assign the caller's header.
    MessageHeader callers = distinctHeader();
    callers.extensionType = 11;
    callers.size = 200;
    const std::shared_ptr<Message> message = Message::create(L"N", L"P", L"");
    ASSERT_NE(message, nullptr);
    message->getHeader()->assign(&callers);
    // The caller's header is in the 100-byte form, so assign raises its size from 200 to 208 and
    // appends the default session block of type 11, length 8 and session 0.
    EXPECT_EQ(field(message->getHeader()->size), 208u);
    EXPECT_EQ(field(message->getHeader()->extensionType), 2);
    EXPECT_EQ(field(message->getHeader()->nextType), 11);
    EXPECT_EQ(field(message->getHeader()->length), 8);
    EXPECT_EQ(field(message->getHeader()->sessionId), 0u);
}

} // namespace
