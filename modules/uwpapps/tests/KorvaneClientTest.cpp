// The settings client's value texts and its reading of replies and
// notifications. The replies come from a scripted bus: the real store never
// answers with another name, a broken body or a time-out on demand.
#include "modules/uwpapps/KorvaneClient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideRegex.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"
#include "modules/uwpapps/tests/ScriptedBus.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::KorvaneClient;
using Brevant::KorvaneTimeout;
using Brevant::internal::ConversionResult;
using Brevant::internal::convertText;

constexpr KorvaneTimeout kTimeout{1000};

using BridgeTesting::CannedReply;
using BridgeTesting::ScriptedBus;

// Members are initialised in declaration order, so m_bus exists before m_client is built on it.
// Each test sets the bus's reply fields and reads back what the client asked for, subscribed to or
// logged.
class KorvaneClientTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedBus> m_bus = std::make_shared<ScriptedBus>();
    KorvaneClient m_client{m_bus};
    Testing::LogCapture m_log;
};

// value is compared only when expected is Converted; for the other results it is a placeholder.
template <typename T> struct ConversionCase {
    const char* name;
    const wchar_t* text;
    ConversionResult expected;
    T value;
};

template <typename T> void checkConversions(const std::vector<ConversionCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T value{};
        // ASSERT stops at the first wrong status, because comparing the value after a wrong status
        // would only add noise.
        ASSERT_EQ(convertText(c.text, value), c.expected);
        if (c.expected == ConversionResult::Converted) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(KorvaneClientConversionTest, ThirtyTwoBitTypesRefuseNumbersBeyondThirtyTwoBits) {
    // Conversion reads the leading number the way strtol does: leading blanks and a plus sign are
    // skipped, and "42abc" converts to 42. A number outside the 32-bit range fails with OutOfRange
    // even though it fits in a wider type.
    checkConversions<int32_t>({
        {"beyond int32", L"3000000000", ConversionResult::OutOfRange, 0},
        {"int32 max", L"2147483647", ConversionResult::Converted, INT32_MAX},
        {"int32 min", L"-2147483648", ConversionResult::Converted, INT32_MIN},
        {"below int32", L"-2147483649", ConversionResult::OutOfRange, 0},
        {"trailing text", L"42abc", ConversionResult::Converted, 42},
        {"leading space and plus", L" \t+17", ConversionResult::Converted, 17},
        {"no number", L"abc", ConversionResult::InvalidArgument, 0},
        {"empty", L"", ConversionResult::InvalidArgument, 0},
        {"sign only", L"-", ConversionResult::InvalidArgument, 0},
    });
    // A minus sign is allowed for unsigned types and wraps modulo 2^32: "-1" gives UINT32_MAX, and
    // "-4294967295" gives 1 (its magnitude fits, and 2^32 - 4294967295 = 1). "-4294967296" fails,
    // because its magnitude is already beyond 32 bits.
    checkConversions<uint32_t>({
        {"beyond uint32", L"4294967296", ConversionResult::OutOfRange, 0},
        {"uint32 max", L"4294967295", ConversionResult::Converted, UINT32_MAX},
        {"minus one wraps in 32 bits", L"-1", ConversionResult::Converted, UINT32_MAX},
        {"minus uint32 max", L"-4294967295", ConversionResult::Converted, 1u},
        {"minus beyond uint32", L"-4294967296", ConversionResult::OutOfRange, 0},
        {"beyond 64 bits", L"99999999999999999999", ConversionResult::OutOfRange, 0},
    });
}

TEST(KorvaneClientConversionTest, SixtyFourBitTypesKeepTheirLimits) {
    checkConversions<int64_t>({
        {"int64 max", L"9223372036854775807", ConversionResult::Converted, INT64_MAX},
        {"int64 min", L"-9223372036854775808", ConversionResult::Converted, INT64_MIN},
        {"beyond int64", L"9223372036854775808", ConversionResult::OutOfRange, 0},
        {"minus zero", L"-0", ConversionResult::Converted, 0},
    });
    // The same wrap applies in 64 bits, so "-1" gives UINT64_MAX.
    checkConversions<uint64_t>({
        {"uint64 max", L"18446744073709551615", ConversionResult::Converted, UINT64_MAX},
        {"beyond uint64", L"18446744073709551616", ConversionResult::OutOfRange, 0},
        {"minus one wraps in 64 bits", L"-1", ConversionResult::Converted, UINT64_MAX},
    });
}

TEST(KorvaneClientConversionTest, BooleansAndDoublesReadTheLeadingNumber) {
    // A bool is read as a 32-bit number: 7 is true, so "3000000000" is out of range, and the word
    // "true" is no number at all.
    checkConversions<bool>({
        {"zero", L"0", ConversionResult::Converted, false},
        {"seven", L"7", ConversionResult::Converted, true},
        {"word", L"true", ConversionResult::InvalidArgument, false},
        {"beyond int32", L"3000000000", ConversionResult::OutOfRange, false},
    });
    // Doubles also read only the leading number, in the classic locale. The comma in "0,5" ends
    // the number after the 0, which gives 0.0; "1e400" overflows and fails with OutOfRange.
    checkConversions<double>({
        {"tenth", L"0.1", ConversionResult::Converted, 0.1},
        {"exponent", L"1e+20", ConversionResult::Converted, 1e20},
        {"plus and space", L"  +2.5x", ConversionResult::Converted, 2.5},
        {"negative", L"-0.5", ConversionResult::Converted, -0.5},
        {"comma is no decimal point", L"0,5", ConversionResult::Converted, 0.0},
        {"no number", L"x1", ConversionResult::InvalidArgument, 0.0},
        {"plus minus", L"+-1", ConversionResult::InvalidArgument, 0.0},
        {"beyond double", L"1e400", ConversionResult::OutOfRange, 0.0},
    });
}

// A process locale whose decimal point is a comma.
struct CommaPoint : std::numpunct<wchar_t> {
    wchar_t do_decimal_point() const override { return L','; }
};
struct CommaPointNarrow : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(KorvaneClientConversionTest, DoublesAreWrittenInTheClassicLocaleWhateverTheProcessLocale) {
    // Installs a global locale whose decimal point is a comma, for both wide and narrow streams.
    // The previous locale is kept so it can be restored below.
    const std::locale previous = std::locale::global(
        std::locale(std::locale(std::locale::classic(), new CommaPoint), new CommaPointNarrow));
    const struct {
        double value;
        const wchar_t* text;
        const wchar_t* volatileText;
    } cases[] = {{0.1, L"0.1", L"0.100000"},
                 {0.5, L"0.5", L"0.500000"},
                 {1e20, L"1e+20", L"100000000000000000000.000000"},
                 {1.0 / 3, L"0.3333333333333333", L"0.333333"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Brevant::internal::doubleText(c.value), c.text);
        EXPECT_EQ(Brevant::internal::volatileDoubleText(c.value), c.volatileText);
    }
    // The loop uses EXPECT rather than ASSERT, so this restore is reached even when a case fails
    // and later tests keep the old locale.
    std::locale::global(previous);
}

TEST_F(KorvaneClientTest, RequestBodiesKeepTheirMemberOrder) {
    // Every request fails at sending, so each call returns false, but the bus still records names
    // and bodies in call order.
    m_bus->requestStatus = MODULE_STATUS_NO_SUBSCRIBERS;
    EXPECT_FALSE(m_client.setProperty(L"n", 0.1, kTimeout));
    EXPECT_FALSE(m_client.setVolatileProperty(L"n", true, kTimeout));
    std::wstring text;
    EXPECT_FALSE(m_client.getProperty(L"n", text, kTimeout));
    Brevant::KorvaneProperties values;
    EXPECT_FALSE(m_client.getPropertiesByPrefix(L"P", values, kTimeout));
    EXPECT_FALSE(m_client.removePropertiesByPrefix(L"P", kTimeout));
    EXPECT_EQ(m_client.getProperties({L"a", L"b"}, values, kTimeout),
              (Brevant::KorvaneResults{{L"a", false}, {L"b", false}}));
    EXPECT_EQ(
        m_bus->requestNames,
        (std::vector<std::wstring>{L"KORVANE_SET_PROPERTY", L"KORVANE_SET_PROPERTY", L"KORVANE_GET_PROPERTY",
                                   L"Korvane.GetProperties.Request", L"Korvane.RemoveProperties.Request",
                                   L"Korvane.GetProperties.Request"}));
    // Bodies list name, value and volatile in that order: 0.1 is written "0.1" and true is written
    // "1". The prefix and list reads share one request name and differ only in isPrefix.
    EXPECT_EQ(m_bus->requestBodies,
              (std::vector<std::wstring>{LR"({"name":"n","value":"0.1","volatile":false})",
                                         LR"({"name":"n","value":"1","volatile":true})", LR"({"name":"n"})",
                                         LR"({"properties":[{"name":"P","isPrefix":true}]})",
                                         LR"({"properties":[{"name":"P","isPrefix":true}]})",
                                         LR"({"properties":[{"name":"a"},{"name":"b"}]})"}));
    EXPECT_TRUE(m_log.contains(L"Failed to make set property request. Error code: "
                               L"MODULE_STATUS_NO_SUBSCRIBERS(2147483662)"));
    EXPECT_TRUE(m_log.contains(L"Failed to make remove properties by prefix request. Error code: "
                               L"MODULE_STATUS_NO_SUBSCRIBERS(2147483662)"));
}

// Each case fails the read in its own way. The value starts at -7 and must stay -7, and the log
// must hold the case's line.
TEST_F(KorvaneClientTest, RepliesThatCannotBeTakenFailWithTheirLine) {
    const struct {
        const char* name;
        uint32_t state;
        const wchar_t* body;
        const wchar_t* line;
    } cases[] = {
        {"timed out", Brevant::ReplyStatus::TimedOut, L"", L"Property request timed out. Returning."},
        {"failed", Brevant::ReplyStatus::Invalid, L"",
         L"Property request failed with DATA_ERROR. Returning."},
        {"still pending", Brevant::ReplyStatus::Pending, L"",
         L"Property request failed on wait() with unknown error."},
        {"not JSON", Brevant::ReplyStatus::Arrived, L"nope",
         L"Failed to parse korvane response message. Returning."},
        {"no name", Brevant::ReplyStatus::Arrived, LR"({"status":true,"value":"1"})",
         L"Failed to read korvane response property name."},
        {"another name", Brevant::ReplyStatus::Arrived, LR"({"name":"m","status":true,"value":"1"})",
         L"Response property name (m) does not match expected property name (n)."},
        {"no status", Brevant::ReplyStatus::Arrived, LR"({"name":"n","value":"1"})",
         L"Failed to read korvane response status."},
        {"no value", Brevant::ReplyStatus::Arrived, LR"({"name":"n","status":true})",
         L"Failed to read korvane response value."},
        {"not a number", Brevant::ReplyStatus::Arrived, LR"({"name":"n","status":true,"value":"x"})",
         L"Conversion failed due to invalid arguments."},
        {"beyond int32", Brevant::ReplyStatus::Arrived, LR"({"name":"n","status":true,"value":"3000000000"})",
         L"Conversion failed, out of range for destination type."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log ensures the line checked was written by this case and not an earlier
        // one.
        m_log.clear();
        m_bus->replyState = c.state;
        m_bus->replyBody = c.body;
        int32_t value = -7;
        EXPECT_FALSE(m_client.getProperty(L"n", value, kTimeout));
        EXPECT_EQ(value, -7);
        EXPECT_TRUE(m_log.contains(c.line));
    }
    // replyState is still Arrived from the last case, so only the body changes here.
    m_bus->replyBody = LR"({"name":"n","status":true,"value":"42abc"})";
    int32_t value = 0;
    EXPECT_TRUE(m_client.getProperty(L"n", value, kTimeout));
    EXPECT_EQ(value, 42);
}

TEST_F(KorvaneClientTest, ListRepliesAreReadItemByItem) {
    // c was never asked for and the last entry has no name, so both are logged and skipped. b is
    // present but false.
    m_bus->replyBody = LR"({"responses":[{"name":"a","status":true,"value":"1"},{"name":"b","status":false},)"
                       LR"({"name":"c","status":true,"value":"3"},{"status":true}]})";
    Brevant::KorvaneProperties values{{L"z", L"kept"}};
    EXPECT_EQ(m_client.getProperties({L"a", L"b"}, values, kTimeout),
              (Brevant::KorvaneResults{{L"a", true}, {L"b", false}}));
    // Entries already in the map are kept (z); b answered false, so it adds no value.
    EXPECT_EQ(values, (Brevant::KorvaneProperties{{L"a", L"1"}, {L"z", L"kept"}}));
    EXPECT_TRUE(m_log.contains(L"Received an unexpected setting property. Name: c."));
    EXPECT_TRUE(m_log.contains(L"Failed to read settings property response name."));

    // A reply without a responses array fails, while an empty array counts as success.
    m_bus->replyBody = L"{}";
    EXPECT_FALSE(m_client.getPropertiesByPrefix(L"P", values, kTimeout));
    m_bus->replyBody = LR"({"responses":[]})";
    EXPECT_TRUE(m_client.getPropertiesByPrefix(L"P", values, kTimeout));

    // By prefix, whatever name a confirmed response carries counts.
    m_bus->replyBody = LR"({"responses":[{"name":"Other","status":true}]})";
    // The single-prefix call answers with the entry for P, which is missing here, so it is false.
    // The list overload also reports the confirmed Other.
    EXPECT_FALSE(m_client.removePropertiesByPrefix(L"P", kTimeout));
    EXPECT_EQ(m_client.removePropertiesByPrefix(std::vector<std::wstring>{L"P"}, kTimeout),
              (Brevant::KorvaneResults{{L"Other", true}, {L"P", false}}));
    m_bus->replyBody = LR"({"responses":[{"name":"P","status":true}]})";
    EXPECT_TRUE(m_client.removePropertiesByPrefix(L"P", kTimeout));
    m_bus->replyBody = LR"({"nothing":1})";
    // A reply without responses makes the single-prefix remove fail and log its line.
    EXPECT_FALSE(m_client.removePropertiesByPrefix(L"P", kTimeout));
    EXPECT_TRUE(m_log.contains(L"Failed to parse statuses from remove properties response."));
}

// A reply is matched to its request by id alone, and any bus member that
// received the request may answer it: only the name the store answers that
// request with is taken.
TEST_F(KorvaneClientTest, RepliesUnderAnotherNameThanTheStoresAreIgnored) {
    // Each request has exactly one reply name the store answers with; any other name must be
    // ignored, even with a well-formed body.
    const struct {
        const char* name;
        const wchar_t* request;
        const wchar_t* storeReply;
        const wchar_t* body;
        std::function<bool(KorvaneClient&)> call;
    } cases[] = {
        {"get", L"KORVANE_GET_PROPERTY", L"KORVANE_GET_PROPERTY_RESPONSE",
         LR"({"name":"n","status":true,"value":"v"})",
         [](KorvaneClient& client) {
             std::wstring value;
             return client.getProperty(L"n", value, kTimeout);
         }},
        {"set", L"KORVANE_SET_PROPERTY", L"KORVANE_PROPERTY_SET", LR"({"name":"n","status":true})",
         [](KorvaneClient& client) { return client.setProperty(L"n", L"v", kTimeout); }},
        {"remove", L"KORVANE_REMOVE_PROPERTY", L"KORVANE_PROPERTY_REMOVED", LR"({"name":"n","status":true})",
         [](KorvaneClient& client) { return client.removeProperty(L"n", kTimeout); }},
        {"get list", L"Korvane.GetProperties.Request", L"Korvane.GetProperties.Result",
         LR"({"responses":[{"name":"n","status":true,"value":"v"}]})",
         [](KorvaneClient& client) {
             Brevant::KorvaneProperties values;
             return client.getPropertiesByPrefix(L"n", values, kTimeout) && values.size() == 1;
         }},
        {"set list", L"Korvane.SetProperties.Request", L"Korvane.SetProperties.Result",
         LR"({"responses":[{"name":"n","status":true}]})",
         [](KorvaneClient& client) {
             return client.setProperties({{L"n", L"v"}}, kTimeout).at(L"n");
         }},
        {"remove list", L"Korvane.RemoveProperties.Request", L"Korvane.RemoveProperties.Result",
         LR"({"responses":[{"name":"n","status":true}]})",
         [](KorvaneClient& client) { return client.removeProperties({L"n"}, kTimeout).at(L"n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_bus->replyBody = c.body;
        // Another name: a peer's answer, or the store's answer to another request.
        for (const wchar_t* other :
             {L"Demo.Answer", L"KORVANE_PROPERTY_SET", L"KORVANE_GET_PROPERTY_RESPONSE"}) {
            // The one name that is the store's own reply for this request is skipped here; it is
            // checked as the success case below.
            if (std::wstring(other) == c.storeReply) {
                continue;
            }
            m_log.clear();
            m_bus->replyName = other;
            EXPECT_FALSE(c.call(m_client)) << testing::PrintToString(std::wstring(other));
            EXPECT_TRUE(m_log.contains(std::wstring(L"Ignored the reply ") + other + L" to " + c.request +
                                       L": the store answers with " + c.storeReply + L". Returning."));
        }
        // The body is unchanged, so success under the store's name shows the earlier failures came
        // from the name alone.
        m_bus->replyName = c.storeReply;
        EXPECT_TRUE(c.call(m_client));
    }
}

TEST_F(KorvaneClientTest, PrefixSubscriptionsUseTheExpressionAsItsAlias) {
    std::vector<std::wstring> seen;
    EXPECT_TRUE(m_client.subscribeNotifySetByPrefix(
        [&](const std::wstring& name, const std::wstring& value) { seen.push_back(name + L"=" + value); },
        L"UWPApplicationConfig"));
    EXPECT_TRUE(m_client.subscribeNotifyDeleteByPrefix(
        [&](const std::wstring& name) { seen.push_back(name); }, L"UWPApplicationConfig"));
    // An empty prefix returns true yet adds no subscription, so subscribed holds only the two
    // expressions.
    EXPECT_TRUE(m_client.subscribeNotifySetByPrefix(nullptr, L""));
    // The names are literal: an administrator's rule on the prefix
    // "Korvane.Notify." must not be evaded by "Korvane_Notify_...".
    const std::wstring setExpression = L"^Korvane\\.Notify\\.Set\\.UWPApplicationConfig.*";
    EXPECT_EQ(m_bus->subscribed, (std::vector<std::wstring>{
                                     setExpression, L"^Korvane\\.Notify\\.Delete\\.UWPApplicationConfig.*"}));
    const Brevant::WideRegex expression(setExpression);
    EXPECT_TRUE(expression.matches(L"Korvane.Notify.Set.UWPApplicationConfig/P/S"));
    EXPECT_FALSE(expression.matches(L"Korvane_Notify_Set_UWPApplicationConfig/P/S"));
    EXPECT_FALSE(expression.matches(L"Korvane.Notify.SetXUWPApplicationConfig/P/S"));

    const std::wstring set = L"Korvane.Notify.Set.UWPApplicationConfig/P/S";
    const std::wstring del = L"Korvane.Notify.Delete.UWPApplicationConfig/P/S";
    // Handler 0 takes set announcements and handler 1 takes deletes. A message must come from
    // publisher "Korvane" exactly (case counts), and its body's name must be the one its own
    // message name carries; otherwise it answers MODULE_STATUS_DATA_ERROR and no callback runs.
    // The no-value case uses the message name Korvane.Notify.Set.n so the name check passes and
    // the missing value is reached.
    const struct {
        const char* name;
        size_t handler;
        std::wstring messageName;
        const wchar_t* publisher;
        const wchar_t* body;
        uint32_t status;
        std::wstring line;
    } cases[] = {
        {"set", 0, set, L"Korvane", LR"({"name":"UWPApplicationConfig/P/S","value":"{}"})", 0, L""},
        {"not JSON", 0, set, L"Korvane", L"{", MODULE_STATUS_DATA_ERROR,
         L"Failed to parse setting property data."},
        {"no name", 0, set, L"Korvane", LR"({"value":"v"})", MODULE_STATUS_DATA_ERROR,
         L"Failed to read setting property name."},
        {"no value", 0, L"Korvane.Notify.Set.n", L"Korvane", LR"({"name":"n"})", MODULE_STATUS_DATA_ERROR,
         L"Failed to read setting value."},
        {"delete", 1, del, L"Korvane", LR"({"name":"UWPApplicationConfig/P/S"})", 0, L""},
        // Another setting than the message's own, which would be removed by
        // the registration's name.
        {"set of another name", 0, set, L"Korvane", LR"({"name":"Other/Setting/Name","value":"{}"})",
         MODULE_STATUS_DATA_ERROR, L"Ignored " + set + L": its body announces Other/Setting/Name."},
        {"delete of another name", 1, del, L"Korvane", LR"({"name":"UWPApplicationConfig/P/T"})",
         MODULE_STATUS_DATA_ERROR, L"Ignored " + del + L": its body announces UWPApplicationConfig/P/T."},
        {"set announced as a delete", 0, del, L"Korvane",
         LR"({"name":"UWPApplicationConfig/P/S","value":"{}"})", MODULE_STATUS_DATA_ERROR,
         L"Ignored " + del + L": its body announces UWPApplicationConfig/P/S."},
        {"a name only an unescaped expression takes", 0, L"Korvane_Notify_Set_UWPApplicationConfig/P/S",
         L"Korvane", LR"({"name":"UWPApplicationConfig/P/S","value":"{}"})", MODULE_STATUS_DATA_ERROR,
         L"Ignored Korvane_Notify_Set_UWPApplicationConfig/P/S: its body announces "
         L"UWPApplicationConfig/P/S."},
        // Published by another bus member than the store.
        {"set of another publisher", 0, set, L"tessaril-demo-client",
         LR"({"name":"UWPApplicationConfig/P/S","value":"{}"})", MODULE_STATUS_DATA_ERROR,
         L"Ignored " + set + L": published by tessaril-demo-client, not by the settings store."},
        {"delete of another publisher", 1, del, L"korvane", LR"({"name":"UWPApplicationConfig/P/S"})",
         MODULE_STATUS_DATA_ERROR, L"Ignored " + del + L": published by korvane, not by the settings store."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        // The handlers are called directly, as the bus would call them.
        EXPECT_EQ(m_bus->handlers[c.handler](Brevant::Message::create(c.messageName, c.publisher, c.body)),
                  c.status);
        if (!c.line.empty()) {
            EXPECT_TRUE(m_log.contains(c.line));
        }
    }
    // Only the two accepted messages reached the callbacks.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"UWPApplicationConfig/P/S={}", L"UWPApplicationConfig/P/S"}));

    EXPECT_TRUE(m_client.unsubscribeNotifySetByPrefix(L"UWPApplicationConfig"));
    // An empty prefix returns true yet sends no unsubscription, so only the set expression is
    // recorded.
    EXPECT_TRUE(m_client.unsubscribeNotifyDeleteByPrefix(L""));
    EXPECT_EQ(m_bus->unsubscribed, (std::vector<std::wstring>{setExpression}));
}

TEST_F(KorvaneClientTest, NameSubscriptionsReportOnlyTheGivenName) {
    std::vector<std::wstring> seen;
    // The set callback is limited to the name "a"; the removed callback takes every name.
    ASSERT_TRUE(m_client.subscribePropertySet([&](const std::wstring& name) { seen.push_back(name); }, L"a"));
    ASSERT_TRUE(
        m_client.subscribePropertyRemoved([&](const std::wstring& name) { seen.push_back(L"-" + name); }));
    EXPECT_EQ(m_bus->subscribed,
              (std::vector<std::wstring>{L"KORVANE_PROPERTY_SET", L"KORVANE_PROPERTY_REMOVED"}));
    const auto deliver = [&](size_t handler, const wchar_t* body) {
        return m_bus->handlers[handler](Brevant::Message::create(L"N", L"Korvane", body));
    };
    // A set of another name is dropped but still answers 0. For "a", the callback runs even when
    // the body's status is false.
    EXPECT_EQ(deliver(0, LR"({"name":"b","status":true})"), 0u);
    EXPECT_EQ(deliver(0, LR"({"name":"a","status":false})"), 0u);
    EXPECT_EQ(deliver(0, L"not json"), MODULE_STATUS_DATA_ERROR);
    EXPECT_EQ(deliver(1, LR"({"name":"b","status":true})"), 0u);
    // Only the store's own.
    EXPECT_EQ(
        m_bus->handlers[0](Brevant::Message::create(L"N", L"Publisher", LR"({"name":"a","status":true})")),
        MODULE_STATUS_DATA_ERROR);
    // The message from publisher "Publisher" reached no callback.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a", L"-b"}));
}

} // namespace
