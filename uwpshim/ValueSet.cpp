/*
 * Wraps platform value-set handles and boxed values in move-only owners: ValueSet closes its
 * handle with CloseHandle, and ValueSetValue releases its boxed value with ValueSetClearValue.
 * Every failing HRESULT passes through check and is thrown as a RuntimeError whose message carries
 * the code in hex. Reads use reset to free the previous value before a platform call writes into
 * the slot. takeSet moves a nested set's handle out, so only the receiving ValueSet closes it.
 */
#include "uwpshim/ValueSet.h"

#include <cstdio>

#include "win32/Com.h"
#include "win32/Kernel.h"

namespace Brevant {
namespace {

std::string describe(HRESULT result) {
    // Room for the 25-character prefix, eight hex digits and the terminator, as in "value set call
    // failed: 0x8000000B".
    char text[48];
    std::snprintf(text, sizeof(text), "value set call failed: 0x%08X", static_cast<unsigned>(result));
    return text;
}

void check(HRESULT result) {
    if (FAILED(result)) {
        throw RuntimeError(result);
    }
}

} // namespace

RuntimeError::RuntimeError(HRESULT result) : std::runtime_error(describe(result)), m_result(result) {}

ValueSetValue::ValueSetValue() noexcept : m_value{} {}

ValueSetValue::~ValueSetValue() {
    ValueSetClearValue(&m_value);
}

ValueSetValue::ValueSetValue(ValueSetValue&& other) noexcept : m_value(other.m_value) {
    // The source is left as a zero value, so its destructor's clear has nothing to free.
    other.m_value = VALUESET_VALUE{};
}

ValueSetValue& ValueSetValue::operator=(ValueSetValue&& other) noexcept {
    if (this != &other) {
        // The held value is freed before the other's is taken over; self-move is skipped because
        // it would free the value being kept.
        ValueSetClearValue(&m_value);
        m_value = other.m_value;
        other.m_value = VALUESET_VALUE{};
    }
    return *this;
}

VALUESET_VALUE* ValueSetValue::reset() noexcept {
    ValueSetClearValue(&m_value);
    return &m_value;
}

ValueSet ValueSetValue::takeSet() noexcept {
    if (m_value.type != VALUESET_SET) {
        return ValueSet();
    }
    ValueSet set(m_value.set);
    // Zeroed so this object's destructor does not release the handle the returned ValueSet now
    // owns.
    m_value = VALUESET_VALUE{};
    return set;
}

ValueSet ValueSet::create() {
    HVALUESET handle = nullptr;
    check(ValueSetCreate(&handle));
    return ValueSet(handle);
}

ValueSet::~ValueSet() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
    }
}

ValueSet& ValueSet::operator=(ValueSet&& other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
        // The source gives up its handle, so only this object closes it.
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

void ValueSet::insert(const std::wstring& key, const VALUESET_VALUE& value) {
    check(ValueSetInsert(m_handle, key.c_str(), &value, nullptr));
}

void ValueSet::insertString(const std::wstring& key, const std::wstring& text) {
    VALUESET_VALUE value{};
    value.type = VALUESET_STRING;
    // The set borrows the text's buffer only for this insert call; VALUESET_VALUE holds a
    // non-const pointer, hence the const_cast.
    value.string = const_cast<LPWSTR>(text.c_str());
    insert(key, value);
}

void ValueSet::insertInt32(const std::wstring& key, LONG number) {
    VALUESET_VALUE value{};
    value.type = VALUESET_INT32;
    value.int32Val = number;
    insert(key, value);
}

void ValueSet::insertSet(const std::wstring& key, const ValueSet& set) {
    VALUESET_VALUE value{};
    value.type = VALUESET_SET;
    // The nested handle is passed without giving up ownership; `set` still closes it when
    // destroyed.
    value.set = set.get();
    insert(key, value);
}

UINT ValueSet::size() const {
    UINT count = 0;
    check(ValueSetGetSize(m_handle, &count));
    return count;
}

std::pair<std::wstring, ValueSetValue> ValueSet::at(UINT index) const {
    LPWSTR key = nullptr;
    ValueSetValue value;
    // reset hands the platform a cleared slot; if check throws, value's destructor releases that
    // slot.
    check(ValueSetGetAt(m_handle, index, &key, value.reset()));
    std::pair<std::wstring, ValueSetValue> entry;
    // The platform-allocated key is freed with CoTaskMemFree on both paths, including when copying
    // it into the wstring throws.
    try {
        entry.first = key;
    } catch (...) {
        CoTaskMemFree(key);
        throw;
    }
    CoTaskMemFree(key);
    // The value is moved in only after the key has been copied and freed, so each resource has a
    // single owner at every step.
    entry.second = std::move(value);
    return entry;
}

bool ValueSet::lookup(const std::wstring& key, ValueSetValue& value) const {
    const HRESULT result = ValueSetLookup(m_handle, key.c_str(), value.reset());
    // E_BOUNDS is the missing-key answer and becomes false; any other failure throws through
    // check.
    if (result == E_BOUNDS) {
        return false;
    }
    check(result);
    return true;
}

} // namespace Brevant
