/*
 * Implements the settings-store client over a bus client. Each public method turns its value into
 * text, or the text back into a value through internal::convertText, and hands the work to the
 * private Impl. Impl's exchange sends one request and checks the reply before any caller reads its
 * fields. Subscriptions pass bus messages through readNotification, which checks publisher, body
 * and name before a callback runs. The Impl owns the bus client; a null one given to the
 * constructor is replaced by a new StanlowClient.
 */
#include "modules/uwpapps/KorvaneClient.h"

// Every read, write and removal takes one course: build the body, send the
// request with the caller's time-out, wait for the reply (its deadline is the
// time-out plus a second), parse it as a JSON object, then read it. A single
// request's reply must carry the requested name; list replies are read item
// by item, each logged on its own. Number texts never go through the C
// library's locale-aware conversions: a process that set a locale with a
// decimal comma must still write and read "0.1".
//
// Any bus member may publish under any name and answer a request it
// received, so what comes back is taken only as the store sends it: a reply
// must carry the name the store answers that request with, and an
// announcement must name the store as its publisher and announce, in its
// body, the very setting its message name carries. The publisher is the
// sender's own text (the router stamps nothing of who sent a message), so
// that check keeps out members that publish under their own names; the
// router's policy, which reserves the store's names to the administrator's
// processes, is what keeps out the rest.
#include <charconv>
#include <climits>
#include <iomanip>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "foundation/WideRegex.h"
#include "ipc/JSONFormatter.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"KorvaneClient";

// Request names; each pairs with the reply name in the same position below (set with set, get with
// get, remove with remove), and exchange rejects an answer under any other name.
constexpr const wchar_t* kSetRequest = L"KORVANE_SET_PROPERTY";
constexpr const wchar_t* kGetRequest = L"KORVANE_GET_PROPERTY";
constexpr const wchar_t* kRemoveRequest = L"KORVANE_REMOVE_PROPERTY";
constexpr const wchar_t* kSetListRequest = L"Korvane.SetProperties.Request";
constexpr const wchar_t* kGetListRequest = L"Korvane.GetProperties.Request";
constexpr const wchar_t* kRemoveListRequest = L"Korvane.RemoveProperties.Request";
constexpr const wchar_t* kSetReply = L"KORVANE_PROPERTY_SET";
constexpr const wchar_t* kGetReply = L"KORVANE_GET_PROPERTY_RESPONSE";
constexpr const wchar_t* kRemoveReply = L"KORVANE_PROPERTY_REMOVED";
constexpr const wchar_t* kSetListReply = L"Korvane.SetProperties.Result";
constexpr const wchar_t* kGetListReply = L"Korvane.GetProperties.Result";
constexpr const wchar_t* kRemoveListReply = L"Korvane.RemoveProperties.Result";
// The store publishes under its module's name.
constexpr const wchar_t* kStorePublisher = L"Korvane";
// Notification names are prefixes: the setting's name is appended, so "Korvane.Notify.Set."
// followed by "A/B" announces setting A/B, and readNotification requires exactly that
// concatenation.
constexpr const wchar_t* kNotifySet = L"Korvane.Notify.Set.";
constexpr const wchar_t* kNotifyDelete = L"Korvane.Notify.Delete.";

// Printf-style formats taking the status's text and its number; exchange logs one of them when the
// request could not be made at all.
constexpr const wchar_t* kSetFailure = L"Failed to make set property request. Error code: %ls(%lu)";
constexpr const wchar_t* kSetListFailure = L"Failed to make set properties request. Error code: %ls(%lu)";
constexpr const wchar_t* kGetFailure = L"Failed to make get property request. Error code: %ls(%lu)";
constexpr const wchar_t* kGetListFailure = L"Failed to make get properties request. Error code: %ls(%lu)";
constexpr const wchar_t* kRemoveFailure = L"Failed to make remove property request. Error code: %ls(%lu)";
constexpr const wchar_t* kRemoveListFailure =
    L"Failed to make remove properties request. Error code: %ls(%lu)";
constexpr const wchar_t* kRemovePrefixFailure =
    L"Failed to make remove properties by prefix request. Error code: %ls(%lu)";

// Outcome of exchange: the request could not be made; it was made but the reply was missing, late,
// misnamed or unparsable; or a parsed reply is ready. Only removeList treats the first two
// differently.
enum class Exchange { RequestFailed, ReplyFailed, Received };

// Exactly the six characters isspace accepts in the classic locale, tested directly so the result
// never depends on the process's locale.
bool isSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// The leading decimal integer of a text: its sign and magnitude, or why
// there is none. A magnitude beyond 64 bits is out of range for every type.
struct Leading {
    bool negative = false;
    uint64_t magnitude = 0;
};

// Skips leading white space, takes at most one sign, then the longest run of ASCII digits;
// anything after the digits is ignored, so "12abc" gives 12. InvalidArgument when no digit
// follows, which covers empty text and a lone sign.
internal::ConversionResult leadingInteger(const std::wstring& text, Leading& leading) {
    size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) {
        leading.negative = text[at] == L'-';
        ++at;
    }
    const size_t first = at;
    bool overflow = false;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        const uint64_t digit = static_cast<uint64_t>(text[at] - L'0');
        // Tests before multiplying that magnitude*10+digit stays within UINT64_MAX:
        // 1844674407370955161 followed by 5 gives 18446744073709551615, followed by 6 overflows.
        if (leading.magnitude > (UINT64_MAX - digit) / 10) {
            // The loop still consumes the remaining digits, but the magnitude stops changing; only
            // the OutOfRange result is used.
            overflow = true;
        } else {
            leading.magnitude = leading.magnitude * 10 + digit;
        }
    }
    if (at == first) {
        return internal::ConversionResult::InvalidArgument;
    }
    return overflow ? internal::ConversionResult::OutOfRange : internal::ConversionResult::Converted;
}

// An unsigned conversion of `bits` bits: a negative text wraps within them.
template <typename T>
internal::ConversionResult toUnsigned(const std::wstring& text, T& value, uint64_t max) {
    Leading leading;
    const internal::ConversionResult result = leadingInteger(text, leading);
    if (result != internal::ConversionResult::Converted) {
        return result;
    }
    // The magnitude is checked before the sign is applied, so for 32 bits "-4294967295" wraps to 1
    // while "-4294967296" is OutOfRange.
    if (leading.magnitude > max) {
        return internal::ConversionResult::OutOfRange;
    }
    // A negative text wraps modulo the type's width: "-1" with max UINT32_MAX gives (UINT32_MAX -
    // 1 + 1) & UINT32_MAX = 4294967295, "-5" gives 4294967291, and "-0" masks to 0.
    value = static_cast<T>(leading.negative ? (max - leading.magnitude + 1) & max : leading.magnitude);
    return result;
}

template <typename T> internal::ConversionResult toSigned(const std::wstring& text, T& value, uint64_t max) {
    Leading leading;
    const internal::ConversionResult result = leadingInteger(text, leading);
    if (result != internal::ConversionResult::Converted) {
        return result;
    }
    // The negative side allows one more: for int32 "-2147483648" passes with magnitude max+1,
    // while "2147483648" is OutOfRange.
    if (leading.magnitude > max + (leading.negative ? 1 : 0)) {
        return internal::ConversionResult::OutOfRange;
    }
    // Negation goes through magnitude-1 so the most negative value forms without overflowing
    // int64: 9223372036854775808 becomes -9223372036854775807 - 1.
    value = leading.negative ? static_cast<T>(-static_cast<int64_t>(leading.magnitude - 1) - 1)
                             : static_cast<T>(leading.magnitude);
    return result;
}

// Imbued with the classic locale so the decimal point is always '.' and no digit grouping appears,
// whatever global locale the process set.
std::wostringstream classicStream() {
    std::wostringstream stream;
    stream.imbue(std::locale::classic());
    return stream;
}

} // namespace

namespace internal {

// Skips leading white space and copies the ASCII characters that follow into a narrow buffer,
// stopping at the first non-ASCII one; from_chars then reads the longest number at its start,
// independent of locale, and any trailing text is ignored.
ConversionResult convertText(const std::wstring& text, double& value) {
    size_t at = 0;
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    // The leading ASCII run is all a number can be made of.
    std::string narrow;
    // The lower bound stops at a NUL, and every kept character fits in a char unchanged.
    for (; at < text.size() && text[at] > 0 && text[at] < 0x80; ++at) {
        narrow.push_back(static_cast<char>(text[at]));
    }
    // from_chars takes no plus sign.
    size_t start = 0;
    // A '+' is skipped unless a '-' follows it, so "+-1" reaches from_chars as it stands and fails
    // instead of reading as -1; a lone "+" leaves nothing and fails.
    if (!narrow.empty() && narrow[0] == '+' && (narrow.size() < 2 || narrow[1] != '-')) {
        start = 1;
    }
    double parsed = 0;
    const auto [end, error] = std::from_chars(narrow.data() + start, narrow.data() + narrow.size(), parsed);
    // Text with no number at its start, including empty text, is InvalidArgument.
    if (error == std::errc::invalid_argument) {
        return ConversionResult::InvalidArgument;
    }
    if (error == std::errc::result_out_of_range) {
        return ConversionResult::OutOfRange;
    }
    // `value` is written only here, after a successful parse.
    value = parsed;
    return ConversionResult::Converted;
}

// Unsigned types wrap negative text within their width; signed types check both ends of their
// range.
ConversionResult convertText(const std::wstring& text, uint32_t& value) {
    return toUnsigned(text, value, UINT32_MAX);
}
ConversionResult convertText(const std::wstring& text, uint64_t& value) {
    return toUnsigned(text, value, UINT64_MAX);
}
ConversionResult convertText(const std::wstring& text, int64_t& value) {
    return toSigned(text, value, INT64_MAX);
}
ConversionResult convertText(const std::wstring& text, int32_t& value) {
    return toSigned(text, value, INT32_MAX);
}
// Read as int32, so any nonzero integer is true ("2" and "-1" included), "true" is InvalidArgument
// and values beyond 32 bits are OutOfRange.
ConversionResult convertText(const std::wstring& text, bool& value) {
    int32_t number = 0;
    const ConversionResult result = convertText(text, number);
    if (result == ConversionResult::Converted) {
        value = number != 0;
    }
    return result;
}

// Persistent doubles take 16 significant digits in the stream's default notation, dropping
// trailing zeros: 0.1 writes "0.1", 1e20 writes "1e+20".
std::wstring doubleText(double value) {
    std::wostringstream stream = classicStream();
    stream << std::setprecision(16) << value;
    return stream.str();
}

// Volatile doubles are fixed with six decimals: 0.1 writes "0.100000", and anything smaller in
// magnitude than 0.0000005 writes as zero.
std::wstring volatileDoubleText(double value) {
    std::wostringstream stream = classicStream();
    stream << std::fixed << std::setprecision(6) << value;
    return stream.str();
}

} // namespace internal

class KorvaneClient::Impl {
public:
    // The bus client lives as long as the Impl, which also bounds every subscription made through
    // it.
    explicit Impl(std::shared_ptr<Stanlow> bus) : m_bus(std::move(bus)) {}

    // The request's course up to its parsed reply (see the top of the file).
    // `list` picks the list texts of the reply-state lines.
    // `replyName` is the name the store answers the request with.
    Exchange exchange(const wchar_t* requestName, const wchar_t* replyName, const JSONFormatter& body,
                      KorvaneTimeout timeout, const wchar_t* failureText, bool list, JSONFormatter& reply,
                      MODULE_STATUS& requestStatus) {
        // Message::create may return null; that is reported as MODULE_STATUS_NO_MEMORY without
        // touching the bus.
        const std::shared_ptr<Message> request = Message::create(requestName, L"", body.toString());
        std::shared_ptr<Reply> answer;
        requestStatus = request ? m_bus->request(request, answer, StanlowTimeout(timeout.count()))
                                : MODULE_STATUS_NO_MEMORY;
        if (requestStatus != MODULE_STATUS_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, failureText,
                                moduleStatusToString(requestStatus), requestStatus);
            return Exchange::RequestFailed;
        }
        // A missing reply object is treated as Invalid and logged as a data error.
        const uint32_t state = answer ? answer->getStatus() : ReplyStatus::Invalid;
        switch (state) {
        case ReplyStatus::Arrived:
            break;
        case ReplyStatus::TimedOut:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                list ? L"Property list request timed out. Returning."
                                     : L"Property request timed out. Returning.");
            return Exchange::ReplyFailed;
        case ReplyStatus::Invalid:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                list ? L"Property list request failed with DATA_ERROR. Returning."
                                     : L"Property request failed with DATA_ERROR. Returning.");
            return Exchange::ReplyFailed;
        default:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                list ? L"Property list request failed on wait() with unknown error."
                                     : L"Property request failed on wait() with unknown error.");
            return Exchange::ReplyFailed;
        }
        const std::shared_ptr<Message> message = answer->getMessage();
        // A reply under another name is rejected before its body is read; a null message passes
        // this check and fails at the parse below.
        if (message && message->getMessageName() != replyName) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Ignored the reply %ls to %ls: the store answers with %ls. Returning.",
                                message->getMessageName(), requestName, replyName);
            return Exchange::ReplyFailed;
        }
        if (!message || !reply.parse(message->getUserData())) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to parse korvane response message. Returning.");
            return Exchange::ReplyFailed;
        }
        return Exchange::Received;
    }

    // A single request's reply, with its name checked.
    bool getSettingPropertyResponse(const wchar_t* requestName, const wchar_t* replyName,
                                    const JSONFormatter& body, KorvaneTimeout timeout,
                                    const wchar_t* failureText, const std::wstring& name,
                                    JSONFormatter& reply) {
        // Single requests need no request status, so it is discarded.
        MODULE_STATUS status = 0;
        // True only when the exchange produced a parsed reply and its "name" equals the requested
        // name; `reply` is then ready for reading its status or value.
        return exchange(requestName, replyName, body, timeout, failureText, false, reply, status) ==
                   Exchange::Received &&
               verifyPropertyName(reply, name);
    }

    static bool verifyPropertyName(const JSONFormatter& reply, const std::wstring& expected) {
        std::wstring name;
        if (!reply.getString(L"name", name)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to read korvane response property name.");
            return false;
        }
        if (name != expected) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Response property name (%ls) does not match expected property name (%ls).",
                                name, expected);
            return false;
        }
        return true;
    }

    // A write's answer: its status, with the given line when the store refused.
    static bool writeStatus(const JSONFormatter& reply, const wchar_t* refusal) {
        // A missing or unreadable "status" fails just like a refusal, with its own line.
        bool status = false;
        if (!reply.getBool(L"status", status)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read korvane response status.");
            return false;
        }
        if (!status) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, refusal);
        }
        return status;
    }

    // An item's value: false silently when its status is false.
    static bool getPropertyValue(const JSONFormatter& item, std::wstring& value) {
        // A false status is the store's ordinary answer for a setting it does not hold, hence no
        // log line.
        bool status = false;
        if (!item.getBool(L"status", status)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read korvane response status.");
            return false;
        }
        if (!status) {
            return false;
        }
        if (!item.getString(L"value", value)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read korvane response value.");
            return false;
        }
        return true;
    }

    static bool readResponses(const JSONFormatter& reply, std::vector<JSONFormatter>& responses) {
        return reply.getObjectArray(L"responses", responses);
    }

    // Body {"name","value","volatile"}; true only when the reply names the same setting and its
    // status is true.
    bool setProperty(const std::wstring& name, const std::wstring& text, bool isVolatile,
                     KorvaneTimeout timeout) {
        JSONFormatter body;
        body.setString(L"name", name);
        body.setString(L"value", text);
        body.setBool(L"volatile", isVolatile);
        JSONFormatter reply;
        if (!getSettingPropertyResponse(kSetRequest, kSetReply, body, timeout, kSetFailure, name, reply)) {
            return false;
        }
        return writeStatus(reply, L"Korvane failed to set property value.");
    }

    KorvaneResults setProperties(const KorvaneProperties& properties, bool isVolatile,
                                 KorvaneTimeout timeout) {
        // Every given name starts false, so a name with no response, and every name when the
        // request fails, reports false.
        KorvaneResults results;
        std::vector<JSONFormatter> items;
        for (const auto& [name, value] : properties) {
            results[name] = false;
            JSONFormatter item;
            item.setString(L"name", name);
            item.setString(L"value", value);
            item.setBool(L"volatile", isVolatile);
            items.push_back(std::move(item));
        }
        JSONFormatter body;
        body.setObjectArray(L"properties", items);
        JSONFormatter reply;
        if (!sendSetPropertiesRequest(body, timeout, reply)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to set properties. Unable to make request.");
            return results;
        }
        std::vector<JSONFormatter> responses;
        if (!readResponses(reply, responses)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to set properties. Unable to parse responses.");
            return results;
        }
        // Each response is read on its own; a bad item is logged and skipped without affecting the
        // others.
        for (const JSONFormatter& response : responses) {
            std::wstring name;
            bool status = false;
            if (!response.getString(L"name", name)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read settings property response name.");
            } else if (results.find(name) == results.end()) {
                // A response for a name that was not sent is logged and left out of the results.
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Received unexpected setting property response. Name: %ls.", name);
            } else if (!response.getBool(L"status", status)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read korvane response status. Property Name: %ls", name);
            } else if (!status) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Korvane failed to set property value. Property Name: %ls", name);
            } else {
                results[name] = true;
            }
        }
        return results;
    }

    // The list reply is not name-checked as a whole; names are checked item by item by the caller.
    bool sendSetPropertiesRequest(const JSONFormatter& body, KorvaneTimeout timeout, JSONFormatter& reply) {
        MODULE_STATUS status = 0;
        return exchange(kSetListRequest, kSetListReply, body, timeout, kSetListFailure, true, reply,
                        status) == Exchange::Received;
    }

    // The single get's value text.
    bool getText(const std::wstring& name, std::wstring& text, KorvaneTimeout timeout) {
        JSONFormatter body;
        body.setString(L"name", name);
        JSONFormatter reply;
        // Both must succeed; a setting the store does not hold returns false with no line from
        // getPropertyValue.
        return getSettingPropertyResponse(kGetRequest, kGetReply, body, timeout, kGetFailure, name, reply) &&
               getPropertyValue(reply, text);
    }

    template <typename T> bool getTyped(const std::wstring& name, T& value, KorvaneTimeout timeout) {
        std::wstring text;
        // The text is converted only after the get succeeded, so `value` keeps its old content on
        // any failure.
        return getText(name, text, timeout) && tryConvert(text, value);
    }

    // Logs why a conversion failed; `value` is written on success only.
    template <typename T> static bool tryConvert(const std::wstring& text, T& value) {
        // Converts into a temporary so a failed conversion leaves the caller's value untouched.
        T converted{};
        switch (internal::convertText(text, converted)) {
        case internal::ConversionResult::Converted:
            value = converted;
            return true;
        case internal::ConversionResult::InvalidArgument:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Conversion failed due to invalid arguments.");
            return false;
        case internal::ConversionResult::OutOfRange:
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Conversion failed, out of range for destination type.");
            return false;
        }
        // Reached only for a result outside the three handled cases.
        return false;
    }

    // The list body of names, each marked as a prefix or not.
    static JSONFormatter namesBody(const std::vector<std::wstring>& names, bool prefixes) {
        // For example, prefixes {"A","B/"} give
        // {"properties":[{"name":"A","isPrefix":true},{"name":"B/","isPrefix":true}]}; plain names
        // carry no isPrefix field.
        std::vector<JSONFormatter> items;
        for (const std::wstring& name : names) {
            JSONFormatter item;
            item.setString(L"name", name);
            if (prefixes) {
                item.setBool(L"isPrefix", true);
            }
            items.push_back(std::move(item));
        }
        JSONFormatter body;
        body.setObjectArray(L"properties", items);
        return body;
    }

    bool getSettingPropertyResponseList(const wchar_t* requestName, const wchar_t* replyName,
                                        const JSONFormatter& body, KorvaneTimeout timeout,
                                        const wchar_t* failureText, std::vector<JSONFormatter>& responses) {
        JSONFormatter reply;
        MODULE_STATUS status = 0;
        return exchange(requestName, replyName, body, timeout, failureText, true, reply, status) ==
                   Exchange::Received &&
               readResponses(reply, responses);
    }

    KorvaneResults getProperties(const std::vector<std::wstring>& names, KorvaneProperties& values,
                                 KorvaneTimeout timeout) {
        // Each asked name starts false; `values` receives only found names and keeps whatever it
        // already held.
        KorvaneResults results;
        for (const std::wstring& name : names) {
            results[name] = false;
        }
        std::vector<JSONFormatter> responses;
        if (!getSettingPropertyResponseList(kGetListRequest, kGetListReply, namesBody(names, false), timeout,
                                            kGetListFailure, responses)) {
            return results;
        }
        for (const JSONFormatter& response : responses) {
            std::wstring name;
            bool status = true;
            std::wstring value;
            if (!response.getString(L"name", name)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read settings property response name.");
            } else if (results.find(name) == results.end()) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Received an unexpected setting property. Name: %ls.", name);
            } else if (response.getBool(L"status", status) && !status) {
                continue;
            } else if (getPropertyValue(response, value)) {
                results[name] = true;
                values[name] = value;
            }
        }
        return results;
    }

    // Response names are not compared with the prefixes: every item with a true status and a value
    // is added, so one prefix can fill in many settings. True once the list was read, even when no
    // item qualified.
    bool getPropertiesByPrefix(const std::vector<std::wstring>& prefixes, KorvaneProperties& values,
                               KorvaneTimeout timeout) {
        std::vector<JSONFormatter> responses;
        if (!getSettingPropertyResponseList(kGetListRequest, kGetListReply, namesBody(prefixes, true),
                                            timeout, kGetListFailure, responses)) {
            return false;
        }
        for (const JSONFormatter& response : responses) {
            std::wstring name;
            std::wstring value;
            if (!response.getString(L"name", name)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read settings property response name. Skipping");
            } else if (getPropertyValue(response, value)) {
                values[name] = value;
            }
        }
        return true;
    }

    // Same course as a single write: the reply must name the setting and carry a true status.
    bool removeProperty(const std::wstring& name, KorvaneTimeout timeout) {
        JSONFormatter body;
        body.setString(L"name", name);
        JSONFormatter reply;
        if (!getSettingPropertyResponse(kRemoveRequest, kRemoveReply, body, timeout, kRemoveFailure, name,
                                        reply)) {
            return false;
        }
        return writeStatus(reply, L"Korvane failed to remove property.");
    }

    // removeProperties, and by prefix when `prefixes`: then the names of the
    // responses are not compared with what was asked.
    KorvaneResults removeList(const std::vector<std::wstring>& names, bool prefixes, KorvaneTimeout timeout) {
        KorvaneResults results;
        for (const std::wstring& name : names) {
            results[name] = false;
        }
        JSONFormatter reply;
        MODULE_STATUS status = 0;
        const Exchange outcome =
            exchange(kRemoveListRequest, kRemoveListReply, namesBody(names, prefixes), timeout,
                     prefixes ? kRemovePrefixFailure : kRemoveListFailure, true, reply, status);
        // exchange has already logged why the request could not be made.
        if (outcome == Exchange::RequestFailed) {
            return results;
        }
        // A reply that came back unusable gets this extra line before every name reports false.
        if (outcome == Exchange::ReplyFailed) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to parse remove properties response. Error code: %ls(%lu)",
                                moduleStatusToString(status), status);
            return results;
        }
        std::vector<JSONFormatter> responses;
        if (!readResponses(reply, responses)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed to parse statuses from remove properties response.");
            return results;
        }
        for (const JSONFormatter& response : responses) {
            std::wstring name;
            bool removed = false;
            if (!response.getString(L"name", name)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read settings property response name.");
            } else if (!prefixes && results.find(name) == results.end()) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Received unexpected setting property. Name: %ls.", name);
            } else if (!response.getBool(L"status", removed)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Failed to read korvane response status. Property Name: %ls", name);
            } else if (!removed) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                    L"Korvane failed to remove property. Property Name: %ls", name);
            } else {
                results[name] = true;
            }
        }
        return results;
    }

    // Subscribes `replyName` with a handler that reports names `filter`
    // accepts (every name when it is empty).
    bool subscribeByName(const wchar_t* replyName, KorvaneNameCallback callback,
                         std::optional<std::wstring> filter) {
        // The handler owns copies of the callback and filter, so both last as long as the bus
        // subscription; its return value goes back to the bus.
        return m_bus->subscribe(replyName, [callback = std::move(callback),
                                            filter = std::move(filter)](std::shared_ptr<Message> message) {
            return onPropertyNotify(message, callback, filter);
        }) == MODULE_STATUS_SUCCESS;
    }

    // Every name that begins with the notification's name and `prefix`,
    // both taken literally.
    static std::wstring prefixExpression(const wchar_t* notification, const std::wstring& prefix) {
        // Escaping makes any regex metacharacter in the prefix literal, so "Korvane.Notify.Set."
        // followed by "A.B" matches only names that begin with that exact text; the trailing ".*"
        // accepts any remainder.
        return L"^" + WideRegex::escape(notification + prefix) + L".*";
    }

    static uint32_t onPropertyNotify(const std::shared_ptr<Message>& message,
                                     const KorvaneNameCallback& callback,
                                     const std::optional<std::wstring>& filter) {
        // An empty callback accepts the message and does nothing, without parsing it.
        if (!callback) {
            return MODULE_STATUS_SUCCESS;
        }
        std::wstring name;
        // No notification name is passed, so the message name is not compared with the body;
        // publisher and body are still checked.
        const uint32_t status = readNotification(message, nullptr, name, nullptr);
        // With a filter only that exact name reaches the callback; other names still return
        // success.
        if (status == MODULE_STATUS_SUCCESS && (!filter || *filter == name)) {
            callback(name);
        }
        return status;
    }

    static uint32_t onPropertyNotifySet(const std::shared_ptr<Message>& message,
                                        const KorvaneSetCallback& callback) {
        if (!callback) {
            return MODULE_STATUS_SUCCESS;
        }
        std::wstring name;
        std::wstring value;
        // Set notifications must also carry a value; without one nothing is called and a data
        // error is returned.
        const uint32_t status = readNotification(message, kNotifySet, name, &value);
        if (status == MODULE_STATUS_SUCCESS) {
            callback(name, value);
        }
        return status;
    }

    static uint32_t onPropertyNotifyDelete(const std::shared_ptr<Message>& message,
                                           const KorvaneNameCallback& callback) {
        if (!callback) {
            return MODULE_STATUS_SUCCESS;
        }
        std::wstring name;
        // Delete notifications carry only a name, checked against the message name like a set's.
        const uint32_t status = readNotification(message, kNotifyDelete, name, nullptr);
        if (status == MODULE_STATUS_SUCCESS) {
            callback(name);
        }
        return status;
    }

    // The name of a notification's body, and its value when `value` is
    // given. MODULE_STATUS_DATA_ERROR, logged, for a notification the store
    // did not publish, or whose name is not `notification` followed by the
    // body's name (when `notification` is given).
    static uint32_t readNotification(const std::shared_ptr<Message>& message, const wchar_t* notification,
                                     std::wstring& name, std::wstring* value) {
        JSONFormatter body;
        // Checked before parsing, so a body from another publisher is never read; a null message
        // passes here and fails on the next check.
        if (message && message->getPublisher() != kStorePublisher) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Ignored %ls: published by %ls, not by the settings store.",
                                message->getMessageName(), message->getPublisher());
            return MODULE_STATUS_DATA_ERROR;
        }
        if (!message || !body.parse(message->getUserData())) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to parse setting property data.");
            return MODULE_STATUS_DATA_ERROR;
        }
        if (!body.getString(L"name", name)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read setting property name.");
            return MODULE_STATUS_DATA_ERROR;
        }
        // A message "Korvane.Notify.Set.A" whose body names "B" is rejected, so a callback only
        // receives the setting the message name announced.
        if (notification != nullptr && message->getMessageName() != notification + name) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Ignored %ls: its body announces %ls.",
                                message->getMessageName(), name);
            return MODULE_STATUS_DATA_ERROR;
        }
        // The value is read last, and only for set notifications.
        if (value != nullptr && !body.getString(L"value", *value)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Failed to read setting value.");
            return MODULE_STATUS_DATA_ERROR;
        }
        return MODULE_STATUS_SUCCESS;
    }

    std::shared_ptr<Stanlow> m_bus;
};

// The bus client is moved into the Impl; the public object holds nothing but the Impl pointer.
KorvaneClient::KorvaneClient(std::shared_ptr<Stanlow> busClient)
    : m_impl(std::make_unique<Impl>(busClient ? std::move(busClient) : std::make_shared<StanlowClient>())) {}

KorvaneClient::~KorvaneClient() = default;

bool KorvaneClient::setProperty(const std::wstring& name, double value, KorvaneTimeout timeout) {
    // Persistent and volatile writers differ only in the volatile flag and, for doubles, the text
    // format.
    return m_impl->setProperty(name, internal::doubleText(value), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, KorvaneULong value, KorvaneTimeout timeout) {
    // Written as its underlying 32-bit number.
    return m_impl->setProperty(name, std::to_wstring(static_cast<uint32_t>(value)), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) {
    // "1" and "0" read back through the bool conversion as true and false.
    return m_impl->setProperty(name, value ? L"1" : L"0", false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, const wchar_t* value, KorvaneTimeout timeout) {
    // A null C string writes an empty value instead of failing.
    return m_impl->setProperty(name, value != nullptr ? value : L"", false, timeout);
}
bool KorvaneClient::setProperty(const std::wstring& name, const std::wstring& value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, value, false, timeout);
}
KorvaneResults KorvaneClient::setProperties(const KorvaneProperties& properties, KorvaneTimeout timeout) {
    return m_impl->setProperties(properties, false, timeout);
}

bool KorvaneClient::setVolatileProperty(const std::wstring& name, double value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, internal::volatileDoubleText(value), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, KorvaneULong value,
                                        KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(static_cast<uint32_t>(value)), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, std::to_wstring(value), true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) {
    return m_impl->setProperty(name, value ? L"1" : L"0", true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, const wchar_t* value,
                                        KorvaneTimeout timeout) {
    return m_impl->setProperty(name, value != nullptr ? value : L"", true, timeout);
}
bool KorvaneClient::setVolatileProperty(const std::wstring& name, const std::wstring& value,
                                        KorvaneTimeout timeout) {
    return m_impl->setProperty(name, value, true, timeout);
}
KorvaneResults KorvaneClient::setVolatileProperties(const KorvaneProperties& properties,
                                                    KorvaneTimeout timeout) {
    return m_impl->setProperties(properties, true, timeout);
}

bool KorvaneClient::getProperty(const std::wstring& name, double& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, uint32_t& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, uint64_t& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, KorvaneULong& value, KorvaneTimeout timeout) {
    uint32_t number = 0;
    // Read as a 32-bit number and converted only after success, so `value` is unchanged on
    // failure.
    if (!m_impl->getTyped(name, number, timeout)) {
        return false;
    }
    value = static_cast<KorvaneULong>(number);
    return true;
}
bool KorvaneClient::getProperty(const std::wstring& name, int64_t& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, int32_t& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, bool& value, KorvaneTimeout timeout) {
    return m_impl->getTyped(name, value, timeout);
}
bool KorvaneClient::getProperty(const std::wstring& name, std::wstring& value, KorvaneTimeout timeout) {
    std::wstring text;
    if (!m_impl->getText(name, text, timeout)) {
        return false;
    }
    // Moved into `value` only after the read succeeded.
    value = std::move(text);
    return true;
}
KorvaneResults KorvaneClient::getProperties(const std::vector<std::wstring>& names, KorvaneProperties& values,
                                            KorvaneTimeout timeout) {
    return m_impl->getProperties(names, values, timeout);
}
bool KorvaneClient::getPropertiesByPrefix(const std::vector<std::wstring>& prefixes,
                                          KorvaneProperties& values, KorvaneTimeout timeout) {
    return m_impl->getPropertiesByPrefix(prefixes, values, timeout);
}
bool KorvaneClient::getPropertiesByPrefix(const std::wstring& prefix, KorvaneProperties& values,
                                          KorvaneTimeout timeout) {
    // The single-prefix form sends a one-element list.
    return m_impl->getPropertiesByPrefix(std::vector<std::wstring>{prefix}, values, timeout);
}

bool KorvaneClient::removeProperty(const std::wstring& name, KorvaneTimeout timeout) {
    return m_impl->removeProperty(name, timeout);
}
KorvaneResults KorvaneClient::removeProperties(const std::vector<std::wstring>& names,
                                               KorvaneTimeout timeout) {
    return m_impl->removeList(names, false, timeout);
}
KorvaneResults KorvaneClient::removePropertiesByPrefix(const std::vector<std::wstring>& prefixes,
                                                       KorvaneTimeout timeout) {
    return m_impl->removeList(prefixes, true, timeout);
}
bool KorvaneClient::removePropertiesByPrefix(const std::wstring& prefix, KorvaneTimeout timeout) {
    // In prefix mode the results may also hold settings under the prefix; only the prefix's own
    // entry decides, false when the reply did not name it.
    const KorvaneResults results = m_impl->removeList(std::vector<std::wstring>{prefix}, true, timeout);
    const auto entry = results.find(prefix);
    return entry != results.end() && entry->second;
}

bool KorvaneClient::subscribePropertySet(KorvaneNameCallback callback, const std::wstring& name) {
    // Listens to the store's reply names: with a name only that setting's sets are passed on,
    // without one every set is.
    return m_impl->subscribeByName(kSetReply, std::move(callback), name);
}
bool KorvaneClient::subscribePropertySet(KorvaneNameCallback callback) {
    return m_impl->subscribeByName(kSetReply, std::move(callback), std::nullopt);
}
bool KorvaneClient::subscribePropertyRemoved(KorvaneNameCallback callback, const std::wstring& name) {
    return m_impl->subscribeByName(kRemoveReply, std::move(callback), name);
}
bool KorvaneClient::subscribePropertyRemoved(KorvaneNameCallback callback) {
    return m_impl->subscribeByName(kRemoveReply, std::move(callback), std::nullopt);
}

bool KorvaneClient::subscribeNotifySetByPrefix(KorvaneSetCallback callback, const std::wstring& prefix) {
    // An empty prefix subscribes nothing; the matching unsubscribe treats it the same way, so a
    // pair of calls with an empty prefix stays balanced.
    if (prefix.empty()) {
        return true;
    }
    // Uses the Impl's bus directly; the filter subscription matches message names against the
    // expression from prefixExpression.
    return m_impl->m_bus->subscribeFilter(Impl::prefixExpression(kNotifySet, prefix),
                                          [callback = std::move(callback)](std::shared_ptr<Message> message) {
                                              return Impl::onPropertyNotifySet(message, callback);
                                          }) == MODULE_STATUS_SUCCESS;
}
bool KorvaneClient::unsubscribeNotifySetByPrefix(const std::wstring& prefix) {
    // Builds the very same expression, so it removes the subscription made with the same prefix.
    return prefix.empty() ||
           m_impl->m_bus->unsubscribe(Impl::prefixExpression(kNotifySet, prefix)) == MODULE_STATUS_SUCCESS;
}
bool KorvaneClient::subscribeNotifyDeleteByPrefix(KorvaneNameCallback callback, const std::wstring& prefix) {
    if (prefix.empty()) {
        return true;
    }
    // Mirrors the set subscription for delete notifications, with its own expression.
    return m_impl->m_bus->subscribeFilter(Impl::prefixExpression(kNotifyDelete, prefix),
                                          [callback = std::move(callback)](std::shared_ptr<Message> message) {
                                              return Impl::onPropertyNotifyDelete(message, callback);
                                          }) == MODULE_STATUS_SUCCESS;
}
bool KorvaneClient::unsubscribeNotifyDeleteByPrefix(const std::wstring& prefix) {
    return prefix.empty() ||
           m_impl->m_bus->unsubscribe(Impl::prefixExpression(kNotifyDelete, prefix)) == MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
