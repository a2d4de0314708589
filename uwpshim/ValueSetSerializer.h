#pragma once
// The canonical text of a value set, which the message hash covers: each
// entry's key followed by its value's text, in the set's own order, with no
// separator; a nested set contributes its key and then its own text. Holds
// only its converter table; safe from any thread.
//
// Text forms: a text is itself; integers are decimal; a Boolean is "true" or
// "false"; a character is that character; Single and Double are the shortest
// decimal form that reads back to the same value ("0.1", "1e+20", "100").
// A null value or a type without a converter (64-bit integers) cannot be
// serialised.
#include <functional>
#include <string>
#include <unordered_map>

#include "uwpshim/ValueSet.h"

namespace Brevant::internal {

class ValueSetSerializer {
public:
    ValueSetSerializer();
    virtual ~ValueSetSerializer();

    // Appends the canonical text of `set` to `out` (which is not cleared);
    // false when an entry cannot be serialised, with the entries before it
    // already appended. A failing platform call raises RuntimeError.
    virtual bool serialize(const ValueSet& set, std::wstring& out);

private:
    using Converter = std::function<std::wstring(const VALUESET_VALUE&)>;
    std::unordered_map<VALUESET_TYPE, Converter> m_converters;
};

} // namespace Brevant::internal
