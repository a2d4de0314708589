// The value set's type table: every type stored from a caller's value,
// written into a variant as sd-bus's own append of the same literal writes
// it (so the bytes on the bus are those apps have always read), and read back
// as the type a peer sees. Messages are made on a bus over a socket pair:
// sd-bus makes none without a started bus, and none is sent.
#include "appservices/ValueSetTypes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "win32/Com.h"
#include "win32/Strings.h"

namespace {

using Platform::ValueSetType;
using Platform::ValueSetValue;

// The bus runs over one end of a socket pair, with that same fd used for both input and output.
// The other end stays open and is never read.
class ValueSetTypesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_pair), 0);
        ASSERT_GE(sd_bus_new(&m_bus), 0);
        ASSERT_GE(sd_bus_set_fd(m_bus, m_pair[0], m_pair[0]), 0);
        ASSERT_GE(sd_bus_start(m_bus), 0);
    }
    void TearDown() override {
        // Only m_pair[1] is closed here. The check skips it when SetUp failed before socketpair
        // filled it in.
        sd_bus_close_unref(m_bus); // closes m_pair[0]
        if (m_pair[1] >= 0) {
            ::close(m_pair[1]);
        }
    }

    // Builds a method call that is never sent. On failure the expectation fires and null is
    // returned.
    sd_bus_message* message() {
        sd_bus_message* m = nullptr;
        EXPECT_GE(
            sd_bus_message_new_method_call(m_bus, &m, "com.ostrel.Test", "/", "com.ostrel.Test", "Answer"),
            0);
        return m;
    }
    // What sd-bus reads in the sealed `m`, as its dump prints it.
    static std::string dump(sd_bus_message* m) {
        char* text = nullptr;
        size_t size = 0;
        // open_memstream grows the buffer as sd-bus writes. text and size are valid only after
        // fclose, which is why the string is built afterwards. The buffer is freed on both the
        // success and failure paths.
        FILE* out = ::open_memstream(&text, &size);
        if (out == nullptr) {
            return "no stream";
        }
        const int r = sd_bus_message_dump(m, out, 0);
        std::fclose(out);
        std::string dumped = r >= 0 ? std::string(text, size) : "dump failed";
        std::free(text);
        return dumped;
    }

    sd_bus* m_bus = nullptr;
    int m_pair[2] = {-1, -1};
};

// Takes a plain function pointer, so the lambdas passed in must capture nothing. The memset keeps
// every union byte outside the assigned member at zero.
VALUESET_VALUE valueOf(VALUESET_TYPE type, void (*assign)(VALUESET_VALUE&)) {
    VALUESET_VALUE value;
    std::memset(&value, 0, sizeof(value));
    value.type = type;
    assign(value);
    return value;
}

TEST_F(ValueSetTypesTest, EveryTypeCrossesTheBusAsSdBusWritesItAndComesBackAsAPeerSeesIt) {
    // The array is static so the capture-free String lambda can name it. The reference case
    // appends the same text as UTF-8, the form sd-bus strings take.
    static wchar_t text[] = L"na\u00efve \U0001F600";
    const struct Case {
        const wchar_t* name;
        VALUESET_VALUE value;
        // The same value through sd-bus's own append of a literal.
        int (*reference)(sd_bus_message*);
        VALUESET_TYPE back;
        // The value read back, through the member of `back`.
        uint64_t backBits;
    } cases[] = {
        {L"Boolean", valueOf(VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 1; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 1); }, VALUESET_BOOLEAN, 1},
        {L"Char16", valueOf(VALUESET_CHAR16, [](VALUESET_VALUE& v) { v.charVal = 0xD83D; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "q", uint16_t{0xD83D}); },
         VALUESET_UINT16, 0xD83D},
        {L"Int8", valueOf(VALUESET_INT8, [](VALUESET_VALUE& v) { v.int8Val = -128; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "n", int16_t{-128}); }, VALUESET_INT16,
         0xFF80},
        {L"UInt8", valueOf(VALUESET_UINT8, [](VALUESET_VALUE& v) { v.uint8Val = 255; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "y", uint8_t{255}); }, VALUESET_UINT8,
         255},
        {L"Int16", valueOf(VALUESET_INT16, [](VALUESET_VALUE& v) { v.int16Val = -32768; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "n", int16_t{-32768}); },
         VALUESET_INT16, 0x8000},
        {L"UInt16", valueOf(VALUESET_UINT16, [](VALUESET_VALUE& v) { v.uint16Val = 65535; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "q", uint16_t{65535}); },
         VALUESET_UINT16, 65535},
        {L"Int32", valueOf(VALUESET_INT32, [](VALUESET_VALUE& v) { v.int32Val = -2147483647 - 1; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "i", int32_t{-2147483647 - 1}); },
         VALUESET_INT32, 0x80000000u},
        {L"UInt32", valueOf(VALUESET_UINT32, [](VALUESET_VALUE& v) { v.uint32Val = 4294967295u; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "u", uint32_t{4294967295u}); },
         VALUESET_UINT32, 4294967295u},
        {L"Int64",
         valueOf(VALUESET_INT64, [](VALUESET_VALUE& v) { v.int64Val = -9223372036854775807LL - 1; }),
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "v", "x", int64_t{-9223372036854775807LL - 1});
         },
         VALUESET_INT64, 0x8000000000000000ULL},
        {L"UInt64",
         valueOf(VALUESET_UINT64, [](VALUESET_VALUE& v) { v.uint64Val = 18446744073709551615ULL; }),
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "v", "t", uint64_t{18446744073709551615ULL});
         },
         VALUESET_UINT64, 18446744073709551615ULL},
        {L"Single", valueOf(VALUESET_SINGLE, [](VALUESET_VALUE& v) { v.singleVal = 0.1f; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "d", static_cast<double>(0.1f)); },
         VALUESET_DOUBLE, 0x3FB99999A0000000ULL},
        {L"Double", valueOf(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 0.1; }),
         [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "d", 0.1); }, VALUESET_DOUBLE,
         0x3FB999999999999AULL},
        {L"String", valueOf(VALUESET_STRING, [](VALUESET_VALUE& v) { v.string = text; }),
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "v", "s", "na\xc3\xafve \xf0\x9f\x98\x80");
         },
         VALUESET_STRING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.name));
        // Looks the type up by its enum and checks its table name against the case name.
        const ValueSetType* type = Platform::valueSetType(c.value.type);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->name, c.name);

        ValueSetValue stored;
        stored.scalar.type = c.value.type;
        ASSERT_EQ(type->store(c.value, stored), S_OK);

        sd_bus_message* written = message();
        sd_bus_message* reference = message();
        // The variant is opened with the type's own signature, and write receives just its first
        // character.
        ASSERT_GE(sd_bus_message_open_container(written, 'v', type->signature), 0);
        ASSERT_GE(type->write(written, type->signature[0], stored), 0);
        ASSERT_GE(sd_bus_message_close_container(written), 0);
        ASSERT_GE(c.reference(reference), 0);
        // Both messages are sealed before dumping and rewinding. The dumps are compared as text,
        // so any difference in signature or bytes shows up.
        ASSERT_GE(sd_bus_message_seal(written, 1, 0), 0);
        ASSERT_GE(sd_bus_message_seal(reference, 1, 0), 0);
        EXPECT_EQ(dump(written), dump(reference));

        // Rewinding to the start and peeking gives the variant's contents signature. The reader is
        // chosen from that signature alone, as a peer that only sees the bus would have to choose
        // it.
        ASSERT_GE(sd_bus_message_rewind(written, 1), 0);
        const char* contents = nullptr;
        ASSERT_GE(sd_bus_message_peek_type(written, nullptr, &contents), 0);
        ASSERT_GE(sd_bus_message_enter_container(written, 'v', contents), 0);
        const ValueSetType* reader = Platform::valueSetTypeReading(contents);
        ASSERT_NE(reader, nullptr) << contents;
        EXPECT_EQ(reader->type, c.back);
        ValueSetValue read;
        ASSERT_GE(reader->read(written, reader->signature[0], read), 0);
        if (c.back == VALUESET_STRING) {
            EXPECT_EQ(read.text, std::wstring(text));
        } else {
            EXPECT_EQ(read.scalar.uint64Val, c.backBits);
        }
        sd_bus_message_unref(written);
        sd_bus_message_unref(reference);
    }
}

TEST_F(ValueSetTypesTest, WhatHasNoWireFormOrIsNoTypeIsRefused) {
    // A Boolean other than 0 is stored as 1; a character past U+FFFF and a
    // null text are no values.
    const struct {
        const char* name;
        VALUESET_VALUE value;
        HRESULT expected;
        uint64_t storedBits;
    } stores[] = {
        {"Boolean 2", valueOf(VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 2; }), S_OK, 1},
        {"character past U+FFFF", valueOf(VALUESET_CHAR16, [](VALUESET_VALUE& v) { v.charVal = 0x10000; }),
         E_INVALIDARG, 0},
        {"null text", valueOf(VALUESET_STRING, [](VALUESET_VALUE& v) { v.string = nullptr; }), E_INVALIDARG,
         0},
        {"null", valueOf(VALUESET_NULL, [](VALUESET_VALUE&) {}), S_OK, 0},
    };
    for (const auto& c : stores) {
        SCOPED_TRACE(c.name);
        const ValueSetType* type = Platform::valueSetType(c.value.type);
        ASSERT_NE(type, nullptr);
        ValueSetValue stored;
        EXPECT_EQ(type->store(c.value, stored), c.expected);
        // A refused store is expected to leave the bits at zero. A Boolean 2 is expected to store
        // as 1.
        EXPECT_EQ(stored.scalar.uint64Val, c.storedBits);
    }

    // A text with a lone surrogate has no UTF-8 form for the bus.
    ValueSetValue lone;
    lone.scalar.type = VALUESET_STRING;
    // 0xD800 on its own is a high surrogate with no partner.
    lone.text = std::wstring(1, static_cast<wchar_t>(0xD800));
    sd_bus_message* m = message();
    ASSERT_GE(sd_bus_message_open_container(m, 'v', "s"), 0);
    // The string writer reports failure as a negative errno, like the sd-bus calls.
    EXPECT_EQ(Platform::valueSetType(VALUESET_STRING)->write(m, 's', lone), -EINVAL);
    sd_bus_message_unref(m);

    // Null has no signature because it has no wire form.
    EXPECT_EQ(Platform::valueSetType(VALUESET_NULL)->signature, nullptr);
    // A set goes on the bus as a dictionary from string keys to variants.
    EXPECT_EQ(std::string(Platform::valueSetType(VALUESET_SET)->signature), "a{sv}");
    // 15 names no type, so the lookup returns null.
    EXPECT_EQ(Platform::valueSetType(static_cast<VALUESET_TYPE>(15)), nullptr);
    // A set is the wire walker's to read, and contents no type has are skipped.
    for (const char* signature : {"a{sv}", "as", "(ii)", "v", "g", "o", "h"}) {
        // Contents such as a{sv} get no scalar reader, and neither do signatures no type writes.
        EXPECT_EQ(Platform::valueSetTypeReading(signature), nullptr) << signature;
    }
}

} // namespace
