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
#include <cmath>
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
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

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
        parsed.Parse<kParseFlags>(text.c_str());
        if (parsed.HasParseError()) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"JSON text refused: %hs (offset %llu).",
                                rapidjson::GetParseError_En(parsed.GetParseError()),
                                static_cast<uint64_t>(parsed.GetErrorOffset()));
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

bool JSONFormatter::getString(const std::wstring& key, std::wstring& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsString()) {
        return false;
    }
    value.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool JSONFormatter::getBool(const std::wstring& key, bool& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsBool()) {
        return false;
    }
    value = member->GetBool();
    return true;
}

bool JSONFormatter::getInt(const std::wstring& key, int32_t& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsInt()) {
        return false;
    }
    value = member->GetInt();
    return true;
}

bool JSONFormatter::getUInt(const std::wstring& key, uint32_t& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsUint()) {
        return false;
    }
    value = member->GetUint();
    return true;
}

bool JSONFormatter::getInt64(const std::wstring& key, int64_t& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsInt64()) {
        return false;
    }
    value = member->GetInt64();
    return true;
}

bool JSONFormatter::getUInt64(const std::wstring& key, uint64_t& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsUint64()) {
        return false;
    }
    value = member->GetUint64();
    return true;
}

bool JSONFormatter::getDouble(const std::wstring& key, double& value) const {
    const Value* member = findMember(key);
    if (member == nullptr || !member->IsDouble()) {
        return false;
    }
    value = member->GetDouble();
    return true;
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

void JSONFormatter::setBool(const std::wstring& key, bool value) {
    Value member(value);
    setMember(key, member);
}

void JSONFormatter::setInt(const std::wstring& key, int32_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONFormatter::setUInt(const std::wstring& key, uint32_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONFormatter::setInt64(const std::wstring& key, int64_t value) {
    Value member(value);
    setMember(key, member);
}

void JSONFormatter::setUInt64(const std::wstring& key, uint64_t value) {
    Value member(value);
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

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value) {
    Value element = makeString(value);
    Value* member = findMember(key);
    if (member != nullptr && member->IsArray()) {
        member->PushBack(element, m_document.GetAllocator());
        return;
    }
    if (member != nullptr) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" is not an array; replaced by a new one.", key);
    }
    Value array(rapidjson::kArrayType);
    array.PushBack(element, m_document.GetAllocator());
    setMember(key, array);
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
    Value* member = findMember(key);
    if (member != nullptr && member->IsArray()) {
        member->PushBack(element, m_document.GetAllocator());
        return;
    }
    if (member != nullptr) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"JSON member \"%ls\" is not an array; replaced by a new one.", key);
    }
    Value array(rapidjson::kArrayType);
    array.PushBack(element, m_document.GetAllocator());
    setMember(key, array);
}

} // namespace Brevant
