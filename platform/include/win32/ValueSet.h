#pragma once
// Value sets: the messages that app services exchange, maps from text keys to
// typed values that keep their insertion order (inserting an existing key
// replaces its value in place). A value is null, a number, a character, a
// Boolean, a text or another value set; a text is a text, also when empty.
// A set is an object of the handle table, closed with CloseHandle; a set
// inserted into another is shared by reference, as the runtime's boxed
// objects are, so later changes to it show in both. A set never holds
// itself, directly or through the sets it holds. Every call is safe from any
// thread; results are HRESULTs, and E_HANDLE answers a handle that is not an
// open value set.
#include "win32/WinError.h"
#include "win32/WinTypes.h"

typedef HANDLE HVALUESET;

enum VALUESET_TYPE : DWORD {
    VALUESET_NULL = 0,
    VALUESET_BOOLEAN = 1,
    VALUESET_CHAR16 = 2,
    VALUESET_INT8 = 3,
    VALUESET_UINT8 = 4,
    VALUESET_INT16 = 5,
    VALUESET_UINT16 = 6,
    VALUESET_INT32 = 7,
    VALUESET_UINT32 = 8,
    VALUESET_INT64 = 9,
    VALUESET_UINT64 = 10,
    VALUESET_SINGLE = 11,
    VALUESET_DOUBLE = 12,
    VALUESET_STRING = 13,
    VALUESET_SET = 14,
};

// One value, as PROPVARIANT carries one. Going in, `string` and `set` are the
// caller's (the call copies the text and takes its own reference to the set);
// coming out, they are the caller's to free with ValueSetClearValue: a text
// from CoTaskMemAlloc, a set as a new handle.
typedef struct VALUESET_VALUE {
    VALUESET_TYPE type;
    union {
        BOOLEAN boolVal; // 0 or 1 coming out; any non-zero going in is 1
        WCHAR charVal;   // a UTF-16 unit
        int8_t int8Val;
        BYTE uint8Val;
        SHORT int16Val;
        USHORT uint16Val;
        LONG int32Val;
        ULONG uint32Val;
        LONGLONG int64Val;
        ULONGLONG uint64Val;
        float singleVal;
        double doubleVal;
        LPWSTR string;
        HVALUESET set;
    };
} VALUESET_VALUE;

// A new, empty set. E_POINTER for a null out pointer, E_OUTOFMEMORY.
TESSARIL_PLATFORM_API HRESULT ValueSetCreate(HVALUESET* set) noexcept;
// Adds `key` with `value` at the end, or replaces the value of an existing
// key (compared ordinally, case included) in its place; *replaced (optional)
// tells which. E_POINTER for a null key or value, E_INVALIDARG for an unknown
// type, a null text, a character above U+FFFF, or a set that is not an open
// value set or would come to hold `set` itself.
TESSARIL_PLATFORM_API HRESULT ValueSetInsert(HVALUESET set, LPCWSTR key, const VALUESET_VALUE* value,
                                             BOOLEAN* replaced) noexcept;
// The number of entries. E_POINTER for a null out pointer.
TESSARIL_PLATFORM_API HRESULT ValueSetGetSize(HVALUESET set, UINT* size) noexcept;
// The entry at `index` in insertion order: its key (CoTaskMemAlloc, freed by
// the caller) and value, each optional. E_BOUNDS past the last entry. The
// outputs are written on success only.
TESSARIL_PLATFORM_API HRESULT ValueSetGetAt(HVALUESET set, UINT index, LPWSTR* key,
                                            VALUESET_VALUE* value) noexcept;
// The value of `key`; E_BOUNDS when the set has no such key, E_POINTER for a
// null key or value. The value is written on success only.
TESSARIL_PLATFORM_API HRESULT ValueSetLookup(HVALUESET set, LPCWSTR key, VALUESET_VALUE* value) noexcept;
// Frees what a value from ValueSetGetAt or ValueSetLookup holds (its text, or
// the handle of its set) and makes it null. E_POINTER for a null value.
TESSARIL_PLATFORM_API HRESULT ValueSetClearValue(VALUESET_VALUE* value) noexcept;
