/*
 * Turns a value set into one text by walking its entries in index order and appending each key and
 * then its value's text, recursing into nested sets. The constructor registers textForm for each
 * scalar type it knows. serialize looks up every entry's type in that table, so a null value or an
 * unregistered type fails the whole text. Numbers and Booleans become decimal text or true/false,
 * and floating values take the shortest form std::to_chars gives.
 */
#include "uwpshim/ValueSetSerializer.h"

#include <charconv>
#include <string_view>

namespace Brevant::internal {
namespace {

std::wstring widen(std::string_view ascii) {
    // Each char becomes one wchar_t; only used on to_chars output, which is ASCII.
    return std::wstring(ascii.begin(), ascii.end());
}

template <class Number> std::wstring shortest(Number value) {
    char text[64];
    // to_chars with no format argument gives the shortest text that reads back to the same value;
    // 64 chars is ample for a double.
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return widen(std::string_view(text, static_cast<size_t>(result.ptr - text)));
}

// The runtime's own text form of a boxed value; for a text, the text itself.
std::wstring textForm(const VALUESET_VALUE& value) {
    switch (value.type) {
    case VALUESET_BOOLEAN:
        // Any nonzero boolVal counts as true.
        return value.boolVal != 0 ? L"true" : L"false";
    case VALUESET_CHAR16:
        return std::wstring(1, value.charVal);
    case VALUESET_INT8:
        // std::to_wstring has no character overload, so an int8 is printed as a number: -5 gives
        // "-5".
        return std::to_wstring(value.int8Val);
    case VALUESET_UINT8:
        return std::to_wstring(value.uint8Val);
    case VALUESET_INT16:
        return std::to_wstring(value.int16Val);
    case VALUESET_UINT16:
        return std::to_wstring(value.uint16Val);
    case VALUESET_INT32:
        return std::to_wstring(value.int32Val);
    case VALUESET_UINT32:
        return std::to_wstring(value.uint32Val);
    case VALUESET_SINGLE:
        return shortest(value.singleVal);
    case VALUESET_DOUBLE:
        return shortest(value.doubleVal);
    case VALUESET_STRING:
        return value.string;
    // Not reached from serialize, which converts only the registered types.
    default:
        return std::wstring();
    }
}

} // namespace

ValueSetSerializer::ValueSetSerializer() {
    for (VALUESET_TYPE type :
         {VALUESET_BOOLEAN, VALUESET_CHAR16, VALUESET_INT8, VALUESET_UINT8, VALUESET_INT16, VALUESET_UINT16,
          VALUESET_INT32, VALUESET_UINT32, VALUESET_SINGLE, VALUESET_DOUBLE, VALUESET_STRING}) {
        // One function serves every type; the table alone decides which types can be serialised.
        m_converters.emplace(type, textForm);
    }
}

ValueSetSerializer::~ValueSetSerializer() = default;

bool ValueSetSerializer::serialize(const ValueSet& set, std::wstring& out) {
    const UINT count = set.size();
    for (UINT index = 0; index < count; ++index) {
        // Each call copies the key and takes ownership of the value.
        auto [key, value] = set.at(index);
        if (value.type() == VALUESET_NULL) {
            return false;
        }
        if (value.type() == VALUESET_SET) {
            out += key;
            // takeSet moves the nested handle into a temporary that closes it once the recursive
            // call returns; the nested text follows its key with no separator.
            if (!serialize(value.takeSet(), out)) {
                return false;
            }
            continue;
        }
        const auto converter = m_converters.find(value.type());
        if (converter == m_converters.end()) {
            return false;
        }
        out += key;
        // Entries name="a" and n=7 give "namean7".
        out += converter->second(value.get());
    }
    return true;
}

} // namespace Brevant::internal
