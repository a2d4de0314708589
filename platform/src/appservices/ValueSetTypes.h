#pragma once
// The value set's types in one table (internal): each type's name, the
// signature of its variant on the session bus, and how a value of it is
// stored from a caller's, written to the bus and read back. A nested set has
// its row for its name and signature; storing it (a reference through its
// handle) and walking it on the bus (within the reader's bounds) belong to
// the set's own code and to the wire's walker.
#include <systemd/sd-bus.h>

#include <string_view>

#include "appservices/ValueSetObject.h"

namespace Platform {

struct ValueSetType {
    VALUESET_TYPE type;
    std::wstring_view name;
    // The variant's contents on the bus; null for the null value, which has
    // no wire form.
    const char* signature;
    // Fills `out` (its scalar zeroed, its type set) from a caller's value of
    // this type: E_INVALIDARG for what a set cannot hold. Null for a set.
    HRESULT (*store)(const VALUESET_VALUE& in, ValueSetValue& out);
    // Appends the value inside an open variant whose basic type is `code`:
    // -EINVAL for what has no wire form, else sd-bus's status. Null for the
    // null value and a set.
    int (*write)(sd_bus_message* m, char code, const ValueSetValue& value);
    // Reads an entered variant whose basic type is `code` into the scalar or
    // the text of `value`; sd-bus's status. Null for the null value, a set,
    // and the types a peer cannot tell from another on the bus, which come
    // back as that one: a character as UINT16, an INT8 as INT16, a single as
    // a double.
    int (*read)(sd_bus_message* m, char code, ValueSetValue& value);
};

// The row of `type`; null for a number that names no type.
const ValueSetType* valueSetType(VALUESET_TYPE type) noexcept;
// The row that reads a variant of `signature`; null for contents no type
// comes back from (a set's included: the walker reads it).
const ValueSetType* valueSetTypeReading(std::string_view signature) noexcept;

} // namespace Platform
