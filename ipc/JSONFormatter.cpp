#include "ipc/JSONFormatter.h"

// RapidJSON checks its preconditions only through assertions, which vanish in
// a release build and turn a wrong call into memory corruption. So every call
// here is made only when its precondition holds: members are looked up only
// on an object root, arrays are pushed to only when they are arrays, and no
// value is ever stored that the writer cannot write (NaN, infinity).
//
// The document's deep copy and its writer recurse once per nesting level. A
// document therefore never gets deeper than kMaximumDepth: parse counts the
// levels of the text before building anything (the parse itself is
// iterative), and the object setters refuse values that would go deeper.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "diagnostics/Logging.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"JSONFormatter";
constexpr size_t kParseStackCapacity = 1024;
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// The deepest nesting of brackets outside strings, stopping early once past
// `limit`. For text that parses it is exactly the document's depth; text
// that does not parse fails in the parser anyway.
unsigned textDepth(const std::wstring& text, unsigned limit) {
    unsigned depth = 0;
    unsigned deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const wchar_t c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == L'\\') {
                escaped = true;
            } else if (c == L'"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case L'"':
            inString = true;
            break;
        case L'{':
        case L'[':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
            break;
        case L'}':
        case L']':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

// Nesting levels of a value: 0 for a scalar, 1 for an object or array
// holding no container. Walks with its own stack, not by recursion.
unsigned valueDepth(const JSONFormatter::Value& root) {
    unsigned deepest = 0;
    std::vector<std::pair<const JSONFormatter::Value*, unsigned>> pending{{&root, 1u}};
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        if (value->IsObject()) {
            deepest = std::max(deepest, level);
            for (auto member = value->MemberBegin(); member != value->MemberEnd(); ++member) {
                pending.emplace_back(&member->value, level + 1);
            }
        } else if (value->IsArray()) {
            deepest = std::max(deepest, level);
            for (auto element = value->Begin(); element != value->End(); ++element) {
                pending.emplace_back(element, level + 1);
            }
        }
    }
    return deepest;
}

// The decimal exponent of the first digit other than 0 in a JSON number's
// text: 2 for "123.4", -3 for "0.00123", 398 for "0.05e400". Exponents are
// capped far beyond the double range, so the sum never overflows.
int64_t leadingExponent(std::string_view text) {
    const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) {
        return INT32_MIN;
    }
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    int64_t exponent =
        first < dot ? static_cast<int64_t>(dot - first) - 1 : -static_cast<int64_t>(first - dot);
    if (mantissa.size() < text.size()) {
        const std::string_view digits = text.substr(mantissa.size() + 1);
        const bool negative = digits.starts_with('-');
        int64_t written = 0;
        for (const char digit : digits.substr(digits.starts_with('-') || digits.starts_with('+') ? 1 : 0)) {
            written = std::min<int64_t>(INT32_MAX, written * 10 + (digit - '0'));
        }
        exponent += negative ? -written : written;
    }
    return exponent;
}

// Builds the document from the reader's events and reads every number that
// is not an integer again from its text, to the nearest double: the reader's
// own conversion goes wrong at the edges of its table of powers (0e62 came
// out as 2e62, 2e308 as NaN or infinity). Events arrive in text order, so the
// n-th number event belongs to the n-th number in the text. A number past the
// double range stops the parse.
class DocumentBuilder {
public:
    using Ch = JSONFormatter::Encoding::Ch;

    DocumentBuilder(JSONFormatter::Document& document, std::wstring_view text)
        : m_document(document), m_text(text) {}

    bool numberTooBig() const { return m_numberTooBig; }

    bool Null() { return m_document.Null(); }
    bool Bool(bool value) { return m_document.Bool(value); }
    bool Int(int value) { return nextNumber(), m_document.Int(value); }
    bool Uint(unsigned value) { return nextNumber(), m_document.Uint(value); }
    bool Int64(int64_t value) { return nextNumber(), m_document.Int64(value); }
    bool Uint64(uint64_t value) { return nextNumber(), m_document.Uint64(value); }
    bool Double(double) {
        // The number grammar is ASCII.
        const std::wstring_view wide = nextNumber();
        std::string text(wide.size(), '\0');
        std::transform(wide.begin(), wide.end(), text.begin(), [](Ch c) { return static_cast<char>(c); });
        double value = 0;
        const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (result.ec == std::errc::result_out_of_range) {
            // Past the largest double, or nearer to zero than to the smallest.
            if (leadingExponent(text) >= 0) {
                m_numberTooBig = true;
                return false;
            }
            value = text.starts_with('-') ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            return false;
        }
        return m_document.Double(value);
    }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.String(text, length, copy);
    }
    bool StartObject() { return m_document.StartObject(); }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_document.Key(text, length, copy);
    }
    bool EndObject(rapidjson::SizeType count) { return m_document.EndObject(count); }
    bool StartArray() { return m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return m_document.EndArray(count); }

private:
    // The text of the next number after the last one taken: outside strings,
    // only numbers hold '-' or digits.
    std::wstring_view nextNumber() {
        const auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
        size_t i = m_next;
        while (i < m_text.size() && m_text[i] != L'-' && !isDigit(m_text[i])) {
            if (m_text[i] == L'"') {
                for (++i; i < m_text.size() && m_text[i] != L'"'; ++i) {
                    i += m_text[i] == L'\\' ? 1 : 0;
                }
            }
            ++i;
        }
        const size_t first = std::min(i, m_text.size());
        while (i < m_text.size() && (isDigit(m_text[i]) || std::wstring_view(L"+-.eE").find(m_text[i]) !=
                                                               std::wstring_view::npos)) {
            ++i;
        }
        m_next = i;
        return m_text.substr(first, i - first);
    }

    JSONFormatter::Document& m_document;
    std::wstring_view m_text;
    size_t m_next = 0;
    bool m_numberTooBig = false;
};

JSONFormatter::Value keyRef(const std::wstring& key) {
    return JSONFormatter::Value(rapidjson::StringRef(key.data(), key.size()));
}

} // namespace

JSONFormatter::JSONFormatter() : m_document(rapidjson::kObjectType, nullptr, kParseStackCapacity) {}

JSONFormatter::JSONFormatter(const JSONFormatter& other)
    : m_document(rapidjson::kNullType, nullptr, kParseStackCapacity) {
    m_document.CopyFrom(other.m_document, m_document.GetAllocator());
}

JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other) {
    if (this != &other) {
        Document copy(rapidjson::kNullType, nullptr, kParseStackCapacity);
        copy.CopyFrom(other.m_document, copy.GetAllocator());
        m_document.Swap(copy);
    }
    return *this;
}

JSONFormatter::~JSONFormatter() = default;

bool JSONFormatter::parse(const std::wstring& text) {
    // A new document, so a failure leaves nothing of the old one or of the
    // half-built new one behind.
    Document parsed(rapidjson::kNullType, nullptr, kParseStackCapacity);
    bool ok = false;
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) {
        // The parser would take it for the end of the text.
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON text refused: NUL character at offset %llu.", static_cast<uint64_t>(nul));
    } else if (textDepth(text, kMaximumDepth) > kMaximumDepth) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON text refused: nested deeper than %lu levels.",
                            static_cast<DWORD>(kMaximumDepth));
    } else {
        rapidjson::GenericReader<Encoding, Encoding> reader;
        rapidjson::GenericStringStream<Encoding> stream(text.c_str());
        bool numberTooBig = false;
        auto build = [&](Document& document) {
            DocumentBuilder builder(document, text);
            const bool built = !reader.Parse<kParseFlags>(stream, builder).IsError();
            numberTooBig = builder.numberTooBig();
            return built;
        };
        parsed.Populate(build);
        if (reader.HasParseError()) {
            const rapidjson::ParseErrorCode error =
                numberTooBig ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode();
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"JSON text refused: %hs (offset %llu).",
                                rapidjson::GetParseError_En(error),
                                static_cast<uint64_t>(reader.GetErrorOffset()));
        } else if (!parsed.IsObject()) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"JSON text refused: the root is not an object.");
        } else {
            ok = true;
        }
    }
    if (!ok) {
        Document null(rapidjson::kNullType, nullptr, kParseStackCapacity);
        parsed.Swap(null);
    }
    m_document.Swap(parsed);
    return ok;
}

std::wstring JSONFormatter::toString() const {
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    if (!m_document.Accept(writer)) {
        // Not reachable with the values the setters store; never hand out a
        // cut-off text.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"JSON document could not be written.");
        return std::wstring();
    }
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

const JSONFormatter::Value* JSONFormatter::findMember(const std::wstring& key) const {
    if (!m_document.IsObject()) {
        return nullptr;
    }
    const auto member = m_document.FindMember(keyRef(key));
    return member == m_document.MemberEnd() ? nullptr : &member->value;
}

JSONFormatter::Value* JSONFormatter::findMember(const std::wstring& key) {
    return const_cast<Value*>(std::as_const(*this).findMember(key));
}

bool JSONFormatter::getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsArray()) {
        return false;
    }
    for (auto element = member->Begin(); element != member->End(); ++element) {
        if (!element->IsString()) {
            return false;
        }
        values.emplace_back(element->GetString(), element->GetStringLength());
    }
    return true;
}

bool JSONFormatter::getObject(const std::wstring& key, JSONFormatter& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsObject()) {
        return false;
    }
    // Copied before the swap: `value` may be this formatter.
    Document copy(rapidjson::kNullType, nullptr, kParseStackCapacity);
    copy.CopyFrom(*member, copy.GetAllocator());
    value.m_document.Swap(copy);
    return true;
}

bool JSONFormatter::getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsArray()) {
        return false;
    }
    for (auto element = member->Begin(); element != member->End(); ++element) {
        if (!element->IsObject()) {
            return false;
        }
        JSONFormatter object;
        object.m_document.CopyFrom(*element, object.m_document.GetAllocator());
        values.push_back(std::move(object));
    }
    return true;
}

JSONFormatter::Value& JSONFormatter::writableRoot() {
    if (!m_document.IsObject()) {
        m_document.SetObject();
    }
    return m_document;
}

JSONFormatter::Value JSONFormatter::makeString(const std::wstring& text) {
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), m_document.GetAllocator());
}

JSONFormatter::Value JSONFormatter::copyRootOf(const JSONFormatter& source) {
    return Value(static_cast<const Value&>(source.m_document), m_document.GetAllocator());
}

void JSONFormatter::setMember(const std::wstring& key, Value& value) {
    Value& root = writableRoot();
    const auto existing = root.FindMember(keyRef(key));
    if (existing != root.MemberEnd()) {
        root.RemoveMember(existing);
    }
    Value name = makeString(key);
    root.AddMember(name, value, m_document.GetAllocator());
}

void JSONFormatter::setString(const std::wstring& key, const std::wstring& value) {
    Value member = makeString(value);
    setMember(key, member);
}

void JSONFormatter::setDouble(const std::wstring& key, double value) {
    Value member;
    if (std::isfinite(value)) {
        member.SetDouble(value);
    } else {
        // The writer would stop in the middle of the text.
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" set to null: %f is not a JSON number.", key, value);
    }
    setMember(key, member);
}

void JSONFormatter::setStringArray(const std::wstring& key, const std::vector<std::wstring>& values) {
    Value array(rapidjson::kArrayType);
    for (const std::wstring& text : values) {
        Value element = makeString(text);
        array.PushBack(element, m_document.GetAllocator());
    }
    setMember(key, array);
}

void JSONFormatter::appendElement(const std::wstring& key, Value& element, const wchar_t* function) {
    Value* member = findMember(key);
    if (member != nullptr && member->IsArray()) {
        member->PushBack(element, m_document.GetAllocator());
        return;
    }
    if (member != nullptr) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{function},
                            L"JSON member \"%ls\" is not an array; replaced by a new one.", key);
    }
    Value array(rapidjson::kArrayType);
    array.PushBack(element, m_document.GetAllocator());
    setMember(key, array);
}

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value) {
    Value element = makeString(value);
    appendElement(key, element, L"Brevant::JSONFormatter::appendString");
}

void JSONFormatter::setObject(const std::wstring& key, const JSONFormatter& value) {
    if (1 + valueDepth(value.m_document) > kMaximumDepth) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" not set: it would nest deeper than %lu levels.", key,
                            static_cast<DWORD>(kMaximumDepth));
        return;
    }
    Value member = copyRootOf(value);
    setMember(key, member);
}

void JSONFormatter::setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values) {
    unsigned deepest = 0;
    for (const JSONFormatter& value : values) {
        deepest = std::max(deepest, valueDepth(value.m_document));
    }
    if (2 + deepest > kMaximumDepth) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" not set: it would nest deeper than %lu levels.", key,
                            static_cast<DWORD>(kMaximumDepth));
        return;
    }
    Value array(rapidjson::kArrayType);
    for (const JSONFormatter& value : values) {
        Value element = copyRootOf(value);
        array.PushBack(element, m_document.GetAllocator());
    }
    setMember(key, array);
}

void JSONFormatter::appendObject(const std::wstring& key, const JSONFormatter& value) {
    if (2 + valueDepth(value.m_document) > kMaximumDepth) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" not changed: it would nest deeper than %lu levels.", key,
                            static_cast<DWORD>(kMaximumDepth));
        return;
    }
    // Copied before the member is looked up: `value` may be this formatter.
    Value element = copyRootOf(value);
    appendElement(key, element, L"Brevant::JSONFormatter::appendObject");
}

} // namespace Brevant
