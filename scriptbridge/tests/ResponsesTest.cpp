// The texts script callbacks receive: member order, string values only, and
// the escapes of compact JSON, pinned against literal texts.
#include "scriptbridge/Responses.h"

#include <gtest/gtest.h>

#include "scriptbridge/HResultText.h"

namespace {

using QvStanwickHookImpl::CRequestResponse;
using QvStanwickHookImpl::CResponse;
using QvStanwickHookImpl::CResponseData;

TEST(ResponsesTest, CallbackTextsKeepTheirMemberOrder) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring expected;
    };
    // Each text comes from ToText when the array is built, so a case compares a finished string
    // with its literal. The status code is given and written as a string, not a number. A
    // message's data that is itself JSON becomes one escaped string, not a nested object.
    const Case cases[] = {
        {"done", CResponse(L"success", L"0").ToText(), LR"({"status":"success","statuscode":"0"})"},
        {"subscribed", CResponseData(L"success", L"0", L"Alpha_768").ToText(),
         LR"({"status":"success","statuscode":"0","subscriptionid":"Alpha_768"})"},
        {"refused", CResponse(L"error", L"2147483656").ToText(),
         LR"({"status":"error","statuscode":"2147483656"})"},
        {"request failed", CResponse(L"error", L"2147483650").ToText(),
         LR"({"status":"error","statuscode":"2147483650"})"},
        {"message", CRequestResponse(L"Alert", LR"({"a":1})").ToText(),
         LR"({"name":"Alert","data":"{\"a\":1}"})"},
        {"empty message", CRequestResponse(L"Alert", L"").ToText(), LR"({"name":"Alert","data":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(ResponsesTest, StringsAreEscapedAsCompactJsonRequires) {
    struct Case {
        const char* name;
        std::wstring data;
        std::wstring expected; // the "data" value as written
    };
    const Case cases[] = {
        {"quotation mark", L"say \"hi\"", LR"(say \"hi\")"},
        {"reverse solidus", L"C:\\dir", LR"(C:\\dir)"},
        {"line feed and tab", L"a\nb\tc", LR"(a\nb\tc)"},
        {"carriage return", L"a\rb", LR"(a\rb)"},
        {"other control", std::wstring(L"a\x01z"), LR"(a\u0001z)"},
        {"embedded nul", std::wstring(L"a\0z", 3), LR"(a\u0000z)"},
        {"solidus stays", L"a/b", L"a/b"},
        {"delete stays", L"a\x7f", L"a\x7f"},
        {"non-ASCII stays", L"\u00e9\u4e2d\U0001F600", L"\u00e9\u4e2d\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case checks the whole text, with name N first and only the data value varying.
        EXPECT_EQ(CRequestResponse(L"N", c.data).ToText(),
                  L"{\"name\":\"N\",\"data\":\"" + c.expected + L"\"}");
    }
}

TEST(ResponsesTest, WritingTwiceReplacesValuesInPlace) {
    CResponseData response(L"success", L"0", L"Alpha_1");
    // The first write matters: the second ToText must change the values it wrote and keep
    // statuscode, with each member still written once.
    response.ToText();
    response.m_status = L"error";
    response.m_subscriptionId = L"Alpha_2";
    EXPECT_EQ(response.ToText(), LR"({"status":"error","statuscode":"0","subscriptionid":"Alpha_2"})");
}

TEST(ResponsesTest, ReadMembersTakesBackWhatWasWrittenAndLeavesMissingOnes) {
    CResponseData written(L"success", L"0", L"Alpha_768");
    written.ToText();
    written.m_status.clear();
    written.m_subscriptionId.clear();
    // ReadMembers takes the fields back from the last text written, so the cleared status and
    // subscription id return.
    written.ReadMembers();
    EXPECT_EQ(written.m_status, L"success");
    EXPECT_EQ(written.m_subscriptionId, L"Alpha_768");

    CRequestResponse message(L"kept", L"kept");
    message.ReadMembers(); // nothing written yet: the fields stay
    EXPECT_EQ(message.m_name, L"kept");
    EXPECT_EQ(message.m_data, L"kept");
}

TEST(ResponsesTest, HResultTextIsLowerCaseHexadecimalWithoutLeadingZeros) {
    // The value is cast from unsigned because it is above the signed range. Digits are lower case
    // and unpadded, so 0x8001010E reads 0x8001010e and 1 reads 0x1.
    EXPECT_EQ(QvStanwickHookImpl::HResultText(static_cast<HRESULT>(0x80004005u)), L"HRESULT = 0x80004005");
    EXPECT_EQ(QvStanwickHookImpl::HResultText(static_cast<HRESULT>(0x8001010Eu)), L"HRESULT = 0x8001010e");
    EXPECT_EQ(QvStanwickHookImpl::HResultText(1), L"HRESULT = 0x1");
}

} // namespace
