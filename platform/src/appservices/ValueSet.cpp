// Value sets. The entries of every set live under one lock (ValueSetObject.h);
// a call copies what it needs under it and makes the caller's outputs (texts
// in task memory, handles of nested sets) after releasing it, so the lock is
// never held while the handle table's is taken. A nested set is held by
// shared ownership: closing its handle leaves it in the sets that hold it.
#include "appservices/ValueSetObject.h"

#include <cstring>
#include <new>

#include "appservices/ValueSetTypes.h"
#include "win32/Com.h"
#include "win32/Kernel.h"

namespace Platform {

std::mutex& ValueSetObject::lock() noexcept {
    // A function-local static is built once, on the first call, even if threads make that first
    // call at once, so every value set of the process gets this same mutex.
    static std::mutex mutex;
    return mutex;
}

// Depth-first over the nested sets. For example, if A holds B and B holds C, then A->reaches(C)
// finds B's entry and B->reaches(C) returns true. The recursion ends because ValueSetInsert
// refuses any insert that would close a cycle.
bool ValueSetObject::reaches(const ValueSetObject* target) const noexcept {
    if (this == target) {
        return true;
    }
    for (const Entry& entry : entries) {
        if (entry.second.set && entry.second.set->reaches(target)) {
            return true;
        }
    }
    return false;
}

namespace {

// The value to store for `in`.
HRESULT toStored(const VALUESET_VALUE& in, ValueSetObject::Value& out) {
    // The whole scalar is zeroed first, so any bytes that a type's store leaves unwritten read as
    // zero instead of holding leftovers.
    std::memset(&out.scalar, 0, sizeof(out.scalar));
    out.scalar.type = in.type;
    if (in.type == VALUESET_SET) {
        // The handle is resolved once, here. From then on the entry keeps the object alive by
        // shared ownership. A handle that is not a value set gives E_INVALIDARG.
        out.set = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(in.set));
        return out.set ? S_OK : E_INVALIDARG;
    }
    // Every other type goes through its entry in the type table. A type code that is not in the
    // table gives E_INVALIDARG.
    const ValueSetType* type = valueSetType(in.type);
    return type != nullptr ? type->store(in, out) : E_INVALIDARG;
}

// The caller's copy of a stored value: a text in task memory, a set as a new
// handle.
HRESULT toCaller(const ValueSetObject::Value& stored, VALUESET_VALUE& out) noexcept {
    // The result is built in a local and copied to `out` only at the end, so a failed allocation
    // leaves the caller's value as it was.
    VALUESET_VALUE value = stored.scalar;
    if (value.type == VALUESET_STRING) {
        // The +1 copies the terminating null. For "ab" that is 3 × sizeof(wchar_t) bytes.
        const size_t bytes = (stored.text.size() + 1) * sizeof(wchar_t);
        value.string = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (value.string == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(value.string, stored.text.c_str(), bytes);
    } else if (value.type == VALUESET_SET) {
        // Each call makes a new handle to the same shared object. The caller releases it with
        // ValueSetClearValue.
        value.set = HandleTable::insert(stored.set);
        if (value.set == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    out = value;
    return S_OK;
}

// Returns null when the allocation fails. The caller frees the copy with CoTaskMemFree.
LPWSTR copyKey(const std::wstring& key) noexcept {
    const size_t bytes = (key.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) {
        std::memcpy(copy, key.c_str(), bytes);
    }
    return copy;
}

} // namespace
} // namespace Platform

HRESULT ValueSetCreate(HVALUESET* set) noexcept {
    using namespace Platform;
    if (set == nullptr) {
        return E_POINTER;
    }
    try {
        HANDLE handle = HandleTable::insert(std::make_shared<ValueSetObject>());
        if (handle == nullptr) {
            return E_OUTOFMEMORY;
        }
        *set = handle;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ValueSetInsert(HVALUESET set, LPCWSTR key, const VALUESET_VALUE* value, BOOLEAN* replaced) noexcept {
    using namespace Platform;
    if (key == nullptr || value == nullptr) {
        return E_POINTER;
    }
    const auto object = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(set));
    if (!object) {
        return E_HANDLE;
    }
    try {
        ValueSetObject::Value stored;
        // The conversion runs before the set lock is taken, because a nested set's handle is
        // looked up in the handle table.
        if (const HRESULT hr = toStored(*value, stored); FAILED(hr)) {
            return hr;
        }
        std::wstring name(key);
        // Declared before the lock guard, so it is destroyed after the lock is released. A
        // replaced nested set, possibly its last owner, is then freed outside the lock, as is
        // `stored` on the early return.
        std::shared_ptr<ValueSetObject> dropped; // released after the lock
        std::lock_guard<std::mutex> lock(ValueSetObject::lock());
        // This refuses a set that is, or holds, the target. For example, if A holds B, inserting A
        // into B fails because A reaches B.
        if (stored.set && stored.set->reaches(object.get())) {
            return E_INVALIDARG;
        }
        for (ValueSetObject::Entry& entry : object->entries) {
            if (entry.first == name) {
                // The old set is moved out first, so the assignment below does not release it
                // while the lock is held.
                dropped = std::move(entry.second.set);
                entry.second = std::move(stored);
                if (replaced != nullptr) {
                    *replaced = 1;
                }
                return S_OK;
            }
        }
        // A new key is appended, and an existing key keeps its position. This insertion order is
        // the order that ValueSetGetAt indexes.
        object->entries.emplace_back(std::move(name), std::move(stored));
        if (replaced != nullptr) {
            *replaced = 0;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ValueSetGetSize(HVALUESET set, UINT* size) noexcept {
    using namespace Platform;
    if (size == nullptr) {
        return E_POINTER;
    }
    const auto object = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(set));
    if (!object) {
        return E_HANDLE;
    }
    std::lock_guard<std::mutex> lock(ValueSetObject::lock());
    *size = static_cast<UINT>(object->entries.size());
    return S_OK;
}

HRESULT ValueSetGetAt(HVALUESET set, UINT index, LPWSTR* key, VALUESET_VALUE* value) noexcept {
    using namespace Platform;
    const auto object = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(set));
    if (!object) {
        return E_HANDLE;
    }
    try {
        // The entry is copied under the lock. The text is copied and the nested set is shared, and
        // the caller's outputs are made after the lock is released.
        ValueSetObject::Entry entry;
        {
            std::lock_guard<std::mutex> lock(ValueSetObject::lock());
            if (index >= object->entries.size()) {
                return E_BOUNDS;
            }
            entry = object->entries[index];
        }
        LPWSTR keyCopy = nullptr;
        // The key is allocated before the value. If the value's conversion then fails, the key is
        // freed and neither output is written.
        if (key != nullptr && (keyCopy = copyKey(entry.first)) == nullptr) {
            return E_OUTOFMEMORY;
        }
        if (value != nullptr) {
            if (const HRESULT hr = toCaller(entry.second, *value); FAILED(hr)) {
                CoTaskMemFree(keyCopy);
                return hr;
            }
        }
        if (key != nullptr) {
            *key = keyCopy;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ValueSetLookup(HVALUESET set, LPCWSTR key, VALUESET_VALUE* value) noexcept {
    using namespace Platform;
    if (key == nullptr || value == nullptr) {
        return E_POINTER;
    }
    const auto object = std::dynamic_pointer_cast<ValueSetObject>(HandleTable::lookup(set));
    if (!object) {
        return E_HANDLE;
    }
    try {
        ValueSetObject::Value found;
        {
            std::lock_guard<std::mutex> lock(ValueSetObject::lock());
            const ValueSetObject::Entry* match = nullptr;
            for (const ValueSetObject::Entry& entry : object->entries) {
                // Keys are matched exactly. Insert replaces existing keys, so a key appears once
                // at most. A missing key gives E_BOUNDS.
                if (entry.first == key) {
                    match = &entry;
                    break;
                }
            }
            if (match == nullptr) {
                return E_BOUNDS;
            }
            found = match->second;
        }
        // The conversion runs after the lock is released, because it may insert a new handle.
        return toCaller(found, *value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// This frees what toCaller handed out: a text with CoTaskMemFree, a set's handle with CloseHandle.
// It then resets the value so it no longer holds the freed pointer.
HRESULT ValueSetClearValue(VALUESET_VALUE* value) noexcept {
    if (value == nullptr) {
        return E_POINTER;
    }
    if (value->type == VALUESET_STRING) {
        CoTaskMemFree(value->string);
    } else if (value->type == VALUESET_SET) {
        CloseHandle(value->set);
    }
    *value = VALUESET_VALUE{};
    return S_OK;
}
