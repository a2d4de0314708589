// The canonical text of value sets: order, nesting, the text form of every
// type with a converter, and the sets that cannot be serialised.
#include "uwpshim/ValueSetSerializer.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

using Brevant::ValueSet;
using Brevant::internal::ValueSetSerializer;

// The value is zero-initialised, so union fields not set stay zero. Then the type is set, and
// `assign` fills the field that matches that type.
VALUESET_VALUE valueOf(VALUESET_TYPE type, const std::function<void(VALUESET_VALUE&)>& assign) {
    VALUESET_VALUE value{};
    value.type = type;
    assign(value);
    return value;
}

// serialize appends key and value texts with no separator, and a nested set's pairs follow its key
// inline. On failure it returns false, and the text keeps only the pairs written before the
// failing value.
TEST(ValueSetSerializerTest, TextsFollowTheSetsOrderAndNesting) {
    struct Case {
        const char* name;
        std::function<void(ValueSet&)> fill;
        bool expected;
        std::wstring text;
    };
    // For example, version=1, message={a:"1", b:2}, hash="h" becomes "version" "1" "message" "a"
    // "1" "b" "2" "hash" "h", that is "version1messagea1b2hashh". An empty text or an empty nested
    // set leaves the key alone.
    const Case cases[] = {
        {"empty set", [](ValueSet&) {}, true, L""},
        {"a trigger message in insertion order",
         [](ValueSet& s) {
             s.insertString(L"name", L"A");
             s.insertString(L"publisher", L"P");
             s.insertString(L"userData", L"{}");
             s.insertString(L"seq_id", L"0a1b");
         },
         true, L"nameApublisherPuserData{}seq_id0a1b"},
        {"the same keys in another order",
         [](ValueSet& s) {
             s.insertString(L"userData", L"{}");
             s.insertString(L"name", L"A");
         },
         true, L"userData{}nameA"},
        {"an empty text is the key alone",
         [](ValueSet& s) {
             s.insertString(L"userData", L"");
             s.insertString(L"seq_id", L"ffff");
         },
         true, L"userDataseq_idffff"},
        {"a nested set",
         [](ValueSet& s) {
             ValueSet inner = ValueSet::create();
             inner.insertString(L"a", L"1");
             inner.insertInt32(L"b", 2);
             s.insertInt32(L"version", 1);
             s.insertSet(L"message", inner);
             s.insertString(L"hash", L"h");
         },
         true, L"version1messagea1b2hashh"},
        {"an empty nested set", [](ValueSet& s) { s.insertSet(L"m", ValueSet::create()); }, true, L"m"},
        {"a 64-bit integer stops it after the pairs before",
         [](ValueSet& s) {
             s.insertString(L"a", L"1");
             s.insert(L"big", valueOf(VALUESET_INT64, [](VALUESET_VALUE& v) { v.int64Val = 1; }));
             s.insertString(L"c", L"3");
         },
         false, L"a1"},
        {"an unsigned 64-bit integer",
         [](ValueSet& s) {
             s.insert(L"big", valueOf(VALUESET_UINT64, [](VALUESET_VALUE& v) { v.uint64Val = 1; }));
         },
         false, L""},
        {"a null value stops it",
         [](ValueSet& s) {
             s.insertString(L"a", L"1");
             s.insert(L"none", valueOf(VALUESET_NULL, [](VALUESET_VALUE&) {}));
         },
         false, L"a1"},
        {"a null value in a nested set stops it",
         [](ValueSet& s) {
             ValueSet inner = ValueSet::create();
             inner.insertString(L"x", L"y");
             inner.insert(L"none", valueOf(VALUESET_NULL, [](VALUESET_VALUE&) {}));
             s.insertSet(L"m", inner);
             s.insertString(L"after", L"z");
         },
         false, L"mxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set and an empty output for every case.
        ValueSet set = ValueSet::create();
        c.fill(set);
        std::wstring out;
        EXPECT_EQ(ValueSetSerializer().serialize(set, out), c.expected);
        EXPECT_EQ(out, c.text);
    }
}

// The output starts as "kept:" to show that serialize appends to what is there.
TEST(ValueSetSerializerTest, EveryConvertedTypeHasItsTextForm) {
    struct Case {
        const char* name;
        VALUESET_VALUE value;
        std::wstring text;
    };
    // Numbers use their shortest round-trip form: 0.1f gives "0.1", 1.0/3 gives sixteen digits,
    // 1e20 switches to exponent form, and 100.0 has no decimal point. A character is written as
    // itself.
    const Case cases[] = {
        {"true", valueOf(VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 1; }), L"true"},
        {"false", valueOf(VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 0; }), L"false"},
        {"character", valueOf(VALUESET_CHAR16, [](VALUESET_VALUE& v) { v.charVal = L'\u00e9'; }), L"\u00e9"},
        {"int8", valueOf(VALUESET_INT8, [](VALUESET_VALUE& v) { v.int8Val = -128; }), L"-128"},
        {"uint8", valueOf(VALUESET_UINT8, [](VALUESET_VALUE& v) { v.uint8Val = 200; }), L"200"},
        {"int16", valueOf(VALUESET_INT16, [](VALUESET_VALUE& v) { v.int16Val = -32768; }), L"-32768"},
        {"uint16", valueOf(VALUESET_UINT16, [](VALUESET_VALUE& v) { v.uint16Val = 65535; }), L"65535"},
        {"int32", valueOf(VALUESET_INT32, [](VALUESET_VALUE& v) { v.int32Val = -2147483647 - 1; }),
         L"-2147483648"},
        {"uint32", valueOf(VALUESET_UINT32, [](VALUESET_VALUE& v) { v.uint32Val = 4294967295u; }),
         L"4294967295"},
        {"single", valueOf(VALUESET_SINGLE, [](VALUESET_VALUE& v) { v.singleVal = 0.1f; }), L"0.1"},
        {"double", valueOf(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 0.1; }), L"0.1"},
        {"large double", valueOf(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 1e20; }), L"1e+20"},
        {"whole double", valueOf(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 100.0; }), L"100"},
        {"third", valueOf(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 1.0 / 3; }),
         L"0.3333333333333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValueSet set = ValueSet::create();
        set.insert(L"k", c.value);
        std::wstring out = L"kept:";
        EXPECT_TRUE(ValueSetSerializer().serialize(set, out));
        EXPECT_EQ(out, L"kept:k" + c.text) << "appended to what was there";
    }
}

} // namespace
