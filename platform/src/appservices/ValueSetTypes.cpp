// Each row's functions are small templates over the union member and the C
// type sd-bus takes for the basic type, so a row reads as what it is: which
// member goes to which wire type. The wire types follow what a peer reads
// back: D-Bus has no 8-bit signed integer, no 32-bit float and no character,
// so those travel as the next type up.
#include "appservices/ValueSetTypes.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "win32/Com.h"
#include "win32/Strings.h"

namespace Platform {
namespace {

HRESULT storeNothing(const VALUESET_VALUE&, ValueSetValue&) {
    return S_OK;
}

HRESULT storeBoolean(const VALUESET_VALUE& in, ValueSetValue& out) {
    out.scalar.boolVal = in.boolVal != 0 ? 1 : 0;
    return S_OK;
}

HRESULT storeCharacter(const VALUESET_VALUE& in, ValueSetValue& out) {
    if (static_cast<uint32_t>(in.charVal) > 0xFFFFu) {
        return E_INVALIDARG;
    }
    out.scalar.charVal = in.charVal;
    return S_OK;
}

HRESULT storeNumber(const VALUESET_VALUE& in, ValueSetValue& out) {
    out.scalar = in;
    return S_OK;
}

HRESULT storeTextValue(const VALUESET_VALUE& in, ValueSetValue& out) {
    if (in.string == nullptr) {
        return E_INVALIDARG;
    }
    out.text = in.string;
    return S_OK;
}

template <class Wire, auto Member> int writeAs(sd_bus_message* m, char code, const ValueSetValue& value) {
    const Wire wire = static_cast<Wire>(value.scalar.*Member);
    return sd_bus_message_append_basic(m, code, &wire);
}

int writeTextValue(sd_bus_message* m, char code, const ValueSetValue& value) {
    // The bus takes valid UTF-8 only: a lone surrogate has no place.
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.text.c_str(),
                            static_cast<int>(value.text.size()) + 1, nullptr, 0, nullptr, nullptr) == 0) {
        return -EINVAL;
    }
    return sd_bus_message_append_basic(m, code, toUtf8(value.text).c_str());
}

template <auto Member> int readAs(sd_bus_message* m, char code, ValueSetValue& value) {
    return sd_bus_message_read_basic(m, code, &(value.scalar.*Member));
}

int readBoolean(sd_bus_message* m, char code, ValueSetValue& value) {
    int flag = 0;
    const int r = sd_bus_message_read_basic(m, code, &flag);
    value.scalar.boolVal = flag != 0 ? 1 : 0;
    return r;
}

int readTextValue(sd_bus_message* m, char code, ValueSetValue& value) {
    const char* text = nullptr;
    const int r = sd_bus_message_read_basic(m, code, &text);
    if (r >= 0) {
        value.text = fromUtf8(text);
    }
    return r;
}

using V = VALUESET_VALUE;

// In the enum's order, so a type is its own index.
constexpr ValueSetType kTypes[] = {
    {VALUESET_NULL, L"Null", nullptr, storeNothing, nullptr, nullptr},
    {VALUESET_BOOLEAN, L"Boolean", "b", storeBoolean, writeAs<int, &V::boolVal>, readBoolean},
    {VALUESET_CHAR16, L"Char16", "q", storeCharacter, writeAs<uint16_t, &V::charVal>, nullptr},
    {VALUESET_INT8, L"Int8", "n", storeNumber, writeAs<int16_t, &V::int8Val>, nullptr},
    {VALUESET_UINT8, L"UInt8", "y", storeNumber, writeAs<uint8_t, &V::uint8Val>, readAs<&V::uint8Val>},
    {VALUESET_INT16, L"Int16", "n", storeNumber, writeAs<int16_t, &V::int16Val>, readAs<&V::int16Val>},
    {VALUESET_UINT16, L"UInt16", "q", storeNumber, writeAs<uint16_t, &V::uint16Val>, readAs<&V::uint16Val>},
    {VALUESET_INT32, L"Int32", "i", storeNumber, writeAs<int32_t, &V::int32Val>, readAs<&V::int32Val>},
    {VALUESET_UINT32, L"UInt32", "u", storeNumber, writeAs<uint32_t, &V::uint32Val>, readAs<&V::uint32Val>},
    {VALUESET_INT64, L"Int64", "x", storeNumber, writeAs<int64_t, &V::int64Val>, readAs<&V::int64Val>},
    {VALUESET_UINT64, L"UInt64", "t", storeNumber, writeAs<uint64_t, &V::uint64Val>, readAs<&V::uint64Val>},
    {VALUESET_SINGLE, L"Single", "d", storeNumber, writeAs<double, &V::singleVal>, nullptr},
    {VALUESET_DOUBLE, L"Double", "d", storeNumber, writeAs<double, &V::doubleVal>, readAs<&V::doubleVal>},
    {VALUESET_STRING, L"String", "s", storeTextValue, writeTextValue, readTextValue},
    {VALUESET_SET, L"Set", "a{sv}", nullptr, nullptr, nullptr},
};

constexpr bool inEnumOrder() {
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        if (kTypes[i].type != i) {
            return false;
        }
    }
    return true;
}
static_assert(inEnumOrder(), "a value set type is its row's index");

} // namespace

const ValueSetType* valueSetType(VALUESET_TYPE type) noexcept {
    return type < std::size(kTypes) ? &kTypes[type] : nullptr;
}

const ValueSetType* valueSetTypeReading(std::string_view signature) noexcept {
    for (const ValueSetType& row : kTypes) {
        if (row.read != nullptr && signature == row.signature) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace Platform
