#pragma once
// The shim's hold on a platform value set (win32/ValueSet.h): one owner of
// its handle, and the values read from it. A failing platform call raises a
// RuntimeError with its HRESULT, as the runtime's projection raises its
// errors; the shim's table turns it into a status.
#include <stdexcept>
#include <string>
#include <utility>

#include "win32/ValueSet.h"

namespace Brevant {

class RuntimeError : public std::runtime_error {
public:
    explicit RuntimeError(HRESULT result);
    HRESULT result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};

class ValueSet;

// One value read from a set; owns its text or the handle of its nested set.
class ValueSetValue {
public:
    ValueSetValue() noexcept;
    ~ValueSetValue();
    ValueSetValue(ValueSetValue&& other) noexcept;
    ValueSetValue& operator=(ValueSetValue&& other) noexcept;
    ValueSetValue(const ValueSetValue&) = delete;
    ValueSetValue& operator=(const ValueSetValue&) = delete;

    VALUESET_TYPE type() const noexcept { return m_value.type; }
    const VALUESET_VALUE& get() const noexcept { return m_value; }
    // Where a platform call writes the value; what was held before is freed.
    VALUESET_VALUE* reset() noexcept;
    // The nested set, which the caller then owns (the value becomes null).
    // Only for a value of type VALUESET_SET.
    ValueSet takeSet() noexcept;

private:
    VALUESET_VALUE m_value;
};

class ValueSet {
public:
    // A new, empty set; throws RuntimeError when none can be made.
    static ValueSet create();
    // Takes ownership of `handle` (null: holds nothing).
    explicit ValueSet(HVALUESET handle = nullptr) noexcept : m_handle(handle) {}
    ~ValueSet();
    ValueSet(ValueSet&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    ValueSet& operator=(ValueSet&& other) noexcept;
    ValueSet(const ValueSet&) = delete;
    ValueSet& operator=(const ValueSet&) = delete;

    HVALUESET get() const noexcept { return m_handle; }

    // Insertions throw RuntimeError. A text is boxed as a text, also empty.
    void insert(const std::wstring& key, const VALUESET_VALUE& value);
    void insertString(const std::wstring& key, const std::wstring& text);
    void insertInt32(const std::wstring& key, LONG value);
    void insertSet(const std::wstring& key, const ValueSet& set);

    UINT size() const;
    // The entry at `index`, in insertion order.
    std::pair<std::wstring, ValueSetValue> at(UINT index) const;
    // The value of `key`; false when the set has none.
    bool lookup(const std::wstring& key, ValueSetValue& value) const;

private:
    HVALUESET m_handle;
};

} // namespace Brevant
