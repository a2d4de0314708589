// The message hash against Python's hashlib and hmac (message_hash.py beside
// this file), which compute it apart from the code under test: byte order,
// key order, nesting and the salt all show in the result. Then its failures,
// the key source on the process clock, and the salt setting, each setting in
// a process of its own (the salt is read once per process).
#include "uwpshim/ValueSetHasher.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::ValueSet;
using Brevant::internal::ValueSetHasher;

// The interpreter that runs the oracle script, which computes the hash with Python's hashlib and
// hmac, separately from the code under test.
constexpr const char* kHasherPython = "/usr/bin/python3";
// The script is looked up in the folder named by TESSARIL_UWPSHIM_TESTS_DIR.
const std::string kOracle = Testing::pathIn(TESSARIL_UWPSHIM_TESTS_DIR, "message_hash.py");
// The built-in salt's twelve bytes, as the app contract publishes them.
constexpr const char* kBuiltInSalt = "c5913a7e0fb8642d973e5ca1";
// A fixed key source text stands in for the clock, so every hash of the same set is repeatable.
constexpr const char* kSecond = "1700000000";

// The oracle's hash of `entries` (JSON pairs); its first output line, the
// text's bytes, goes to `bytes` when given.
std::string oracle(const std::string& password, const std::string& salt, const std::string& entries,
                   std::string* bytes = nullptr) {
    // The script gets the key source, the salt in hex and the entries as JSON. It prints the
    // text's bytes on the first line and the hash on the second. A failed run is only a non-fatal
    // expectation, so its output is still parsed.
    const Testing::ProgramRun run = Testing::runProgram(kHasherPython, {kOracle, password, salt, entries});
    EXPECT_EQ(run.exitCode, 0) << "the oracle failed";
    // For output "B\nH\n", `bytes` gets "B" and the result is "H". With no newline, npos + 1 wraps
    // to 0 and the whole output is used.
    const size_t newline = run.out.find('\n');
    if (bytes != nullptr) {
        *bytes = run.out.substr(0, newline);
    }
    const std::string rest = run.out.substr(newline + 1);
    return rest.substr(0, rest.find('\n'));
}

// The four keys are inserted in the order the shim sends them, with a fixed publisher and seq_id,
// matching the entries given to the oracle.
ValueSet triggerSet(const std::wstring& name, const std::wstring& userData) {
    ValueSet set = ValueSet::create();
    set.insertString(L"name", name);
    set.insertString(L"publisher", L"Gorsey");
    set.insertString(L"userData", userData);
    set.insertString(L"seq_id", L"0a1b");
    return set;
}

// The lambda copies `second`, so the hasher's key source returns that text on each call. An empty
// result means no hash was made.
std::string hashOf(const ValueSet& set, const std::string& second) {
    const ValueSetHasher hasher(nullptr, [second] { return second; });
    return Platform::toUtf8(hasher.hash(set));
}

TEST(ValueSetHasherTest, MatchesAnIndependentComputation) {
    struct Case {
        const char* name;
        std::function<ValueSet()> make;
        std::string entries;
    };
    const Case cases[] = {
        {"a trigger message", [] { return triggerSet(L"Gorsey.WiFiStatus.Connected", L"{\"ssid\":\"x\"}"); },
         R"([["name","Gorsey.WiFiStatus.Connected"],["publisher","Gorsey"],["userData","{\"ssid\":\"x\"}"],)"
         R"(["seq_id","0a1b"]])"},
        {"an empty user data", [] { return triggerSet(L"Gorsey.Power.Resume", L""); },
         R"([["name","Gorsey.Power.Resume"],["publisher","Gorsey"],["userData",""],["seq_id","0a1b"]])"},
        {"characters past one byte and past 16 bits",
         [] { return triggerSet(L"Caf\u00e9 \U0001F600", L"\u4e2d"); },
         R"([["name","Caf\u00e9 \ud83d\ude00"],["publisher","Gorsey"],["userData","\u4e2d"],["seq_id","0a1b"]])"},
        {"keys in another order",
         [] {
             ValueSet set = ValueSet::create();
             set.insertString(L"seq_id", L"0a1b");
             set.insertString(L"name", L"A");
             return set;
         },
         R"([["seq_id","0a1b"],["name","A"]])"},
        {"a nested set",
         [] {
             ValueSet inner = ValueSet::create();
             inner.insertString(L"x", L"y");
             ValueSet set = ValueSet::create();
             set.insertString(L"a", L"1");
             set.insertSet(L"m", inner);
             set.insertString(L"z", L"2");
             return set;
         },
         R"([["a","1"],["m",[["x","y"]]],["z","2"]])"},
        {"the empty set", [] { return ValueSet::create(); }, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = oracle(kSecond, kBuiltInSalt, c.entries);
        // Sixty-four hex characters, thirty-two bytes, confirm the oracle gave a hash before it is
        // compared.
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(hashOf(c.make(), kSecond), expected);
    }
    // The oracle itself tells order and salt apart.
    EXPECT_NE(oracle(kSecond, kBuiltInSalt, R"([["a","1"],["b","2"]])"),
              oracle(kSecond, kBuiltInSalt, R"([["b","2"],["a","1"]])"));
    EXPECT_NE(oracle(kSecond, kBuiltInSalt, "[]"), oracle(kSecond, "000000000000000000000000", "[]"));
}

// The key comes from the key source text: the same text gives the same hash, and a text one second
// later gives a different one. The result is 64 lower-case hex characters.
TEST(ValueSetHasherTest, TheKeyChangesWithTheSecond) {
    const ValueSet set = triggerSet(L"M", L"{}");
    const std::string first = hashOf(set, "1700000000");
    EXPECT_EQ(hashOf(set, "1700000000"), first) << "the same second";
    EXPECT_NE(hashOf(set, "1700000001"), first) << "the next second";
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
}

// A 64-bit integer has no text form, so serialising fails, and the hasher returns an empty text
// instead of a hash.
TEST(ValueSetHasherTest, WhatCannotBeHashedGivesNoHash) {
    ValueSet unserialisable = triggerSet(L"M", L"{}");
    VALUESET_VALUE big{};
    big.type = VALUESET_INT64;
    unserialisable.insert(L"big", big);
    EXPECT_EQ(hashOf(unserialisable, kSecond), "") << "a type without text form";
    EXPECT_EQ(hashOf(triggerSet(L"M", L"{}"), ""), "") << "an empty key source derives no key";
}

// With the clock manual, the two reads differ only by the advance. Advancing 1000 moves the value
// by exactly one, so the key source counts whole seconds. Manual mode is switched off before the
// checks below.
TEST(ValueSetHasherTest, TheDefaultKeySourceReadsTheProcessClock) {
    PlatformClockSetManual(TRUE);
    const std::string before = ValueSetHasher::defaultKeySource();
    ASSERT_TRUE(PlatformClockAdvance(1000));
    const std::string after = ValueSetHasher::defaultKeySource();
    PlatformClockSetManual(FALSE);
    // At least ten digits with no leading zero.
    ASSERT_TRUE(std::regex_match(before, std::regex("[1-9][0-9]{9,}"))) << before;
    EXPECT_EQ(std::stoll(after), std::stoll(before) + 1);

    const ValueSet set = triggerSet(L"M", L"{}");
    // A default-built hasher reads the real clock and still yields a full 64-character hash.
    EXPECT_EQ(Platform::toUtf8(ValueSetHasher().hash(set)).size(), 64u) << "the shim's defaults";
}

// The salt setting, written before each helper process starts.
TEST(ValueSetHasherProcessTest, TheSaltComesFromItsSettingOrIsBuiltIn) {
    // These are the same four pairs, in the same order, as the set the helper program hashes.
    const std::string entries = R"([["name","A"],["publisher","P"],["userData","{}"],["seq_id","0a1b"]])";
    const std::vector<BYTE> custom = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    struct Case {
        const char* name;
        DWORD type; // REG_NONE: no value
        std::vector<BYTE> data;
        std::string saltHex; // empty: no hash
    };
    // Only a REG_BINARY value of exactly twelve bytes is used. Eleven or thirteen bytes, or a
    // DWORD, give no hash, and an absent value falls back to the built-in salt.
    const Case cases[] = {
        {"no setting", REG_NONE, {}, kBuiltInSalt},
        {"twelve bytes", REG_BINARY, custom, "0102030405060708090a0b0c"},
        {"eleven bytes", REG_BINARY, std::vector<BYTE>(custom.begin(), custom.end() - 1), ""},
        {"thirteen bytes", REG_BINARY, std::vector<BYTE>(13, 1), ""},
        {"not binary", REG_DWORD, {1, 0, 0, 0}, ""},
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ValueSetHasher::kSaltKeyPath, 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == REG_NONE) {
            RegDeleteValueW(key, ValueSetHasher::kSaltValue);
        } else {
            ASSERT_EQ(RegSetValueExW(key, ValueSetHasher::kSaltValue, 0, c.type, c.data.data(),
                                     static_cast<DWORD>(c.data.size())),
                      ERROR_SUCCESS);
        }
        // A new helper process for each case, because the salt is read once per process. The
        // helper uses kSecond as its key source.
        const Testing::ProgramRun run =
            Testing::runProgram(Testing::binFolder() + "/tessaril-message-hash-helper", {kSecond});
        ASSERT_EQ(run.exitCode, 0);
        const std::string expected = c.saltHex.empty() ? "" : oracle(kSecond, c.saltHex, entries);
        // When there is no hash, the helper prints an empty text, so its output is the newline
        // alone.
        EXPECT_EQ(run.out, expected + "\n");
    }
    // The value is removed afterwards so later runs start with no setting.
    RegDeleteValueW(key, ValueSetHasher::kSaltValue);
    RegCloseKey(key);
}

} // namespace
