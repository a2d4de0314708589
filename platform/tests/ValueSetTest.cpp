// Value sets: insertion order with replacement in place, every value type
// round trip, nested sets shared by reference and never holding themselves,
// empty texts kept as texts, and handles that are closed or of another kind.
#include "win32/ValueSet.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Com.h"
#include "win32/Kernel.h"

namespace {

// A set the test closes at its end.
class Set {
public:
    // A failed create trips the expectation but leaves m_handle null, so the destructor then skips
    // CloseHandle.
    Set() { EXPECT_EQ(ValueSetCreate(&m_handle), S_OK); }
    ~Set() {
        // close() nulls the handle, so a set the test closed itself is not closed a second time
        // here.
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
    }
    HVALUESET get() const { return m_handle; }
    // Lets a test close its handle partway through while still holding a copy of the old value to
    // pass to later calls.
    void close() {
        EXPECT_TRUE(CloseHandle(m_handle));
        m_handle = nullptr;
    }

private:
    HVALUESET m_handle = nullptr;
};

// The helper only points at the caller's characters, so they must stay alive until the call that
// reads the value. The const_cast is there because the struct's string field is a writable LPWSTR.
VALUESET_VALUE text(const wchar_t* s) {
    VALUESET_VALUE v{};
    v.type = VALUESET_STRING;
    v.string = const_cast<LPWSTR>(s);
    return v;
}

VALUESET_VALUE int32(LONG i) {
    VALUESET_VALUE v{};
    v.type = VALUESET_INT32;
    v.int32Val = i;
    return v;
}

VALUESET_VALUE nested(HVALUESET set) {
    VALUESET_VALUE v{};
    v.type = VALUESET_SET;
    v.set = set;
    return v;
}

// The keys of `set` in its order.
std::vector<std::wstring> keys(HVALUESET set) {
    // Reads the size first and then fetches each entry by index. Passing nullptr for the value
    // asks for the key alone. Each returned key is freed with CoTaskMemFree, so the caller owns
    // it.
    UINT size = 0;
    EXPECT_EQ(ValueSetGetSize(set, &size), S_OK);
    std::vector<std::wstring> out;
    for (UINT i = 0; i < size; ++i) {
        LPWSTR key = nullptr;
        EXPECT_EQ(ValueSetGetAt(set, i, &key, nullptr), S_OK);
        out.emplace_back(key);
        CoTaskMemFree(key);
    }
    return out;
}

std::wstring textAt(HVALUESET set, const wchar_t* key) {
    VALUESET_VALUE v{};
    if (ValueSetLookup(set, key, &v) != S_OK || v.type != VALUESET_STRING) {
        ValueSetClearValue(&v);
        return L"<none>";
    }
    std::wstring out(v.string);
    ValueSetClearValue(&v);
    return out;
}

TEST(ValueSetTest, KeepsInsertionOrderAndReplacesInPlace) {
    Set set;
    // Starting at 2, which is neither 0 nor 1, proves that every insert actually wrote the flag.
    BOOLEAN replaced = 2;
    for (const wchar_t* key : {L"name", L"publisher", L"userData", L"seq_id"}) {
        VALUESET_VALUE value = text(key);
        ASSERT_EQ(ValueSetInsert(set.get(), key, &value, &replaced), S_OK);
        EXPECT_EQ(replaced, 0);
    }
    VALUESET_VALUE value = text(L"again");
    // Re-inserting an existing key reports replaced = 1. The keys check below shows "publisher"
    // still in second place, so the value was replaced where it stood and not moved to the end.
    ASSERT_EQ(ValueSetInsert(set.get(), L"publisher", &value, &replaced), S_OK);
    EXPECT_EQ(replaced, 1);
    // A null replaced-flag is accepted. "Publisher" differs only in case and becomes a fifth key.
    ASSERT_EQ(ValueSetInsert(set.get(), L"Publisher", &value, nullptr), S_OK) << "keys keep their case";
    EXPECT_EQ(keys(set.get()),
              (std::vector<std::wstring>{L"name", L"publisher", L"userData", L"seq_id", L"Publisher"}));
    EXPECT_EQ(textAt(set.get(), L"publisher"), L"again");
    EXPECT_EQ(textAt(set.get(), L"name"), L"name");
}

TEST(ValueSetTest, EveryTypeComesBackAsItWent) {
    Set set;
    std::vector<VALUESET_VALUE> values;
    // The memset zeroes the whole union. The later comparison reads all 64 bits through uint64Val,
    // so for narrow members the upper bytes must be zero on both sides.
    auto add = [&](VALUESET_TYPE type, auto assign) {
        VALUESET_VALUE v;
        std::memset(&v, 0, sizeof(v)); // every byte of the union, compared below
        v.type = type;
        assign(v);
        values.push_back(v);
    };
    add(VALUESET_NULL, [](VALUESET_VALUE&) {});
    add(VALUESET_BOOLEAN, [](VALUESET_VALUE& v) { v.boolVal = 1; });
    add(VALUESET_CHAR16, [](VALUESET_VALUE& v) { v.charVal = 0xD83D; });
    // Each integer type is set to an extreme of its range, so a truncation or a sign mix-up
    // changes the compared bits.
    add(VALUESET_INT8, [](VALUESET_VALUE& v) { v.int8Val = -128; });
    add(VALUESET_UINT8, [](VALUESET_VALUE& v) { v.uint8Val = 255; });
    add(VALUESET_INT16, [](VALUESET_VALUE& v) { v.int16Val = -32768; });
    add(VALUESET_UINT16, [](VALUESET_VALUE& v) { v.uint16Val = 65535; });
    add(VALUESET_INT32, [](VALUESET_VALUE& v) { v.int32Val = -2147483647 - 1; });
    add(VALUESET_UINT32, [](VALUESET_VALUE& v) { v.uint32Val = 4294967295u; });
    add(VALUESET_INT64, [](VALUESET_VALUE& v) { v.int64Val = -9223372036854775807LL - 1; });
    add(VALUESET_UINT64, [](VALUESET_VALUE& v) { v.uint64Val = 18446744073709551615ULL; });
    // Neither 0.1f nor 0.1 is exact, so a float stored through a double would change the bits and
    // fail the comparison.
    add(VALUESET_SINGLE, [](VALUESET_VALUE& v) { v.singleVal = 0.1f; });
    add(VALUESET_DOUBLE, [](VALUESET_VALUE& v) { v.doubleVal = 0.1; });
    for (size_t i = 0; i < values.size(); ++i) {
        // Keys are "0" through "12" in insertion order, so index i in GetAt below is the i-th
        // value added.
        ASSERT_EQ(ValueSetInsert(set.get(), std::to_wstring(i).c_str(), &values[i], nullptr), S_OK) << i;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        VALUESET_VALUE back;
        std::memset(&back, 0, sizeof(back));
        // For the null entry, the expected type differs from this preset. A call that succeeded
        // without writing the type would therefore fail the type check.
        back.type = VALUESET_STRING; // overwritten on success
        ASSERT_EQ(ValueSetGetAt(set.get(), static_cast<UINT>(i), nullptr, &back), S_OK);
        EXPECT_EQ(back.type, values[i].type);
        EXPECT_EQ(back.uint64Val, values[i].uint64Val);
    }
    VALUESET_VALUE none{};
    none.type = VALUESET_INT32;
    // With 13 values, index 13 is one past the last entry.
    EXPECT_EQ(ValueSetGetAt(set.get(), static_cast<UINT>(values.size()), nullptr, &none), E_BOUNDS);
    // A missing key gives the same E_BOUNDS as an out-of-range index, not a separate not-found
    // status.
    EXPECT_EQ(ValueSetLookup(set.get(), L"absent", &none), E_BOUNDS);
    EXPECT_EQ(none.type, VALUESET_INT32) << "failed calls write nothing";

    VALUESET_VALUE two{};
    two.type = VALUESET_BOOLEAN;
    // Any non-zero Boolean is stored as 1, so 2 reads back as 1.
    two.boolVal = 2;
    ASSERT_EQ(ValueSetInsert(set.get(), L"b", &two, nullptr), S_OK);
    ASSERT_EQ(ValueSetLookup(set.get(), L"b", &none), S_OK);
    EXPECT_EQ(none.boolVal, 1);
}

// The text comes back as a non-null pointer to a bare terminator, which keeps it distinct from a
// null value.
TEST(ValueSetTest, AnEmptyTextStaysAText) {
    Set set;
    VALUESET_VALUE empty = text(L"");
    ASSERT_EQ(ValueSetInsert(set.get(), L"userData", &empty, nullptr), S_OK);
    VALUESET_VALUE back{};
    ASSERT_EQ(ValueSetLookup(set.get(), L"userData", &back), S_OK);
    ASSERT_EQ(back.type, VALUESET_STRING);
    ASSERT_NE(back.string, nullptr);
    EXPECT_EQ(back.string[0], L'\0');
    // Clearing leaves the value typed as null.
    EXPECT_EQ(ValueSetClearValue(&back), S_OK);
    EXPECT_EQ(back.type, VALUESET_NULL);
}

TEST(ValueSetTest, NestedSetsAreSharedAndOutliveTheirHandles) {
    Set outer;
    Set inner;
    VALUESET_VALUE a = text(L"1");
    ASSERT_EQ(ValueSetInsert(inner.get(), L"a", &a, nullptr), S_OK);
    VALUESET_VALUE message = nested(inner.get());
    ASSERT_EQ(ValueSetInsert(outer.get(), L"message", &message, nullptr), S_OK);
    VALUESET_VALUE b = text(L"2");
    // The outer set sees this later insert, so it holds the inner set by reference rather than as
    // a snapshot.
    ASSERT_EQ(ValueSetInsert(inner.get(), L"b", &b, nullptr), S_OK) << "a change after the insertion";
    // Closing the test's own handle does not end the set, because the outer set still holds it.
    inner.close();

    VALUESET_VALUE back{};
    // The lookup hands out a fresh handle in back.set, and clearing the value closes that handle,
    // as the E_HANDLE below shows.
    ASSERT_EQ(ValueSetLookup(outer.get(), L"message", &back), S_OK);
    ASSERT_EQ(back.type, VALUESET_SET);
    EXPECT_EQ(keys(back.set), (std::vector<std::wstring>{L"a", L"b"}));
    HVALUESET handed = back.set;
    EXPECT_EQ(ValueSetClearValue(&back), S_OK);
    UINT size = 0;
    EXPECT_EQ(ValueSetGetSize(handed, &size), E_HANDLE) << "clearing the value closed its handle";
}

TEST(ValueSetTest, ASetNeverHoldsItself) {
    Set a;
    Set b;
    Set c;
    VALUESET_VALUE bInA = nested(b.get());
    VALUESET_VALUE cInB = nested(c.get());
    ASSERT_EQ(ValueSetInsert(a.get(), L"b", &bInA, nullptr), S_OK);
    ASSERT_EQ(ValueSetInsert(b.get(), L"c", &cInB, nullptr), S_OK);
    VALUESET_VALUE self = nested(a.get());
    // Cycle checks follow nesting all the way down: a contains b, b contains c, so inserting a
    // into c is refused just like a into itself.
    EXPECT_EQ(ValueSetInsert(a.get(), L"self", &self, nullptr), E_INVALIDARG);
    EXPECT_EQ(ValueSetInsert(c.get(), L"loop", &self, nullptr), E_INVALIDARG) << "a holds b holds c";
    // Here a holds c twice, once through b and once directly. Sharing without a cycle is allowed.
    ASSERT_EQ(ValueSetInsert(a.get(), L"again", &cInB, nullptr), S_OK) << "one set in two places is no loop";
    // The refused insertion of a into c left c empty.
    EXPECT_EQ(keys(c.get()), std::vector<std::wstring>{});
    EXPECT_EQ(keys(a.get()), (std::vector<std::wstring>{L"b", L"again"}));
}

TEST(ValueSetTest, BadHandlesAndArgumentsGiveTheirStatus) {
    Set set;
    Set closed;
    HVALUESET closedHandle = closed.get();
    closed.close();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // A made-up value that no handle call ever returned.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x6666000000000104ull));
    VALUESET_VALUE ok = int32(1);
    VALUESET_VALUE nullText = text(nullptr);
    VALUESET_VALUE wideChar{};
    wideChar.type = VALUESET_CHAR16;
    // charVal can hold a value past 16 bits, which insertion refuses.
    wideChar.charVal = static_cast<WCHAR>(0x1F600);
    VALUESET_VALUE unknown{};
    unknown.type = static_cast<VALUESET_TYPE>(99);
    // Passing a live handle of the wrong kind as a nested value is an argument error
    // (E_INVALIDARG), while the same handle as the target set is E_HANDLE.
    VALUESET_VALUE eventSet = nested(event);
    VALUESET_VALUE closedSet = nested(closedHandle);
    UINT size = 0;
    VALUESET_VALUE out{};
    struct Case {
        const char* name;
        HRESULT result;
        HRESULT expected;
    };
    // The initializer runs each call in order while the array is built. The loop below only
    // reports the results.
    const Case cases[] = {
        {"create without out", ValueSetCreate(nullptr), E_POINTER},
        {"insert into a closed set", ValueSetInsert(closedHandle, L"k", &ok, nullptr), E_HANDLE},
        {"insert into an event", ValueSetInsert(event, L"k", &ok, nullptr), E_HANDLE},
        {"insert into a bogus handle", ValueSetInsert(bogus, L"k", &ok, nullptr), E_HANDLE},
        {"null key", ValueSetInsert(set.get(), nullptr, &ok, nullptr), E_POINTER},
        {"null value", ValueSetInsert(set.get(), L"k", nullptr, nullptr), E_POINTER},
        {"null text", ValueSetInsert(set.get(), L"k", &nullText, nullptr), E_INVALIDARG},
        {"character past 16 bits", ValueSetInsert(set.get(), L"k", &wideChar, nullptr), E_INVALIDARG},
        {"unknown type", ValueSetInsert(set.get(), L"k", &unknown, nullptr), E_INVALIDARG},
        {"an event as a set", ValueSetInsert(set.get(), L"k", &eventSet, nullptr), E_INVALIDARG},
        {"a closed set as a set", ValueSetInsert(set.get(), L"k", &closedSet, nullptr), E_INVALIDARG},
        {"size of a closed set", ValueSetGetSize(closedHandle, &size), E_HANDLE},
        {"size without out", ValueSetGetSize(set.get(), nullptr), E_POINTER},
        {"entry of an event", ValueSetGetAt(event, 0, nullptr, &out), E_HANDLE},
        {"lookup in a bogus handle", ValueSetLookup(bogus, L"k", &out), E_HANDLE},
        {"lookup without key", ValueSetLookup(set.get(), nullptr, &out), E_POINTER},
        {"clear nothing", ValueSetClearValue(nullptr), E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    EXPECT_EQ(keys(set.get()), std::vector<std::wstring>{}) << "refused insertions add nothing";
    // None of the failed calls closed or altered the event, so closing it still succeeds.
    EXPECT_TRUE(CloseHandle(event)) << "the event is still an event";
}

// Four threads each add 200 distinct keys, giving 800 in total. Each thread reads its key straight
// back, so a torn or misplaced entry shows up as a mismatch.
TEST(ValueSetTest, ThreadsInsertingAndReadingSeeWholeEntries) {
    Set set;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The set is captured by reference and outlives every thread because all of them are
        // joined before it is destroyed.
        threads.emplace_back([&set, t] {
            for (int i = 0; i < 200; ++i) {
                const std::wstring key = L"k" + std::to_wstring(t) + L"." + std::to_wstring(i);
                // The value points into key, which lives until the end of the iteration, after the
                // insert has returned.
                VALUESET_VALUE value = text(key.c_str());
                EXPECT_EQ(ValueSetInsert(set.get(), key.c_str(), &value, nullptr), S_OK);
                EXPECT_EQ(textAt(set.get(), key.c_str()), key);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    UINT size = 0;
    EXPECT_EQ(ValueSetGetSize(set.get(), &size), S_OK);
    EXPECT_EQ(size, 800u);
}

} // namespace
