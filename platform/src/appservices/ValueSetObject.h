#pragma once
// The object behind a value set's handle (internal): the entries in
// insertion order. Every set of the process shares one lock, so a walk over
// nested sets (the check that a set never holds itself, a copy onto the wire)
// sees them all in one state; sets are small and their calls short.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/HandleTable.h"
#include "win32/ValueSet.h"

namespace Platform {

class ValueSetObject;

// A value held by a set: the scalar part of VALUESET_VALUE for numbers,
// characters and Booleans, the text and the nested set apart. It stands
// outside the set's class so that it is complete (default-constructible) for
// every compiler wherever an entry is built.
struct ValueSetValue {
    VALUESET_VALUE scalar{};
    std::wstring text;
    std::shared_ptr<ValueSetObject> set;
};

class ValueSetObject : public KernelObject {
public:
    using Value = ValueSetValue;
    using Entry = std::pair<std::wstring, Value>;

    // The lock of every set's entries.
    static std::mutex& lock() noexcept;

    // Whether `target` is this set or one it holds, at any depth. Needs lock().
    bool reaches(const ValueSetObject* target) const noexcept;

    std::vector<Entry> entries; // guarded by lock()
};

} // namespace Platform
