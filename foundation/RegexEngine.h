#pragma once
// The table between WideRegex and its engine, TessarilRegex.dll: the only
// code of ours that links Boost.Regex, and with it the ICU libraries Debian's
// Boost.Regex needs. WideRegex loads it (a signed library, through the
// trusted loader) when a process first compiles an expression, so a process
// that never does maps neither Boost.Regex nor ICU. Plain C types only:
// nothing throws across the table and no C++ object crosses it.
//
// Threads: any entry from any thread; a compiled expression is immutable and
// may be matched from several threads at once.
#include <cstddef>
#include <cstdint>

extern "C" {

// What a match found.
enum TessarilRegexMatch : int32_t {
    TESSARIL_REGEX_NO_MATCH = 0,
    TESSARIL_REGEX_MATCH = 1,
    TESSARIL_REGEX_GAVE_UP = -1, // the complexity limit or memory: the engine's text in `error`
};

struct TessarilRegexTable {
    uint32_t size; // sizeof(TessarilRegexTable) of the library

    // Compiles an ECMAScript expression without sub-expressions. Null when it
    // does not compile, with the engine's text in `error` (NUL-terminated,
    // cut to errorSize).
    void* (*compile)(const wchar_t* pattern, size_t length, char* error, size_t errorSize);
    // Whether the whole name matches.
    int32_t (*match)(const void* expression, const wchar_t* name, size_t length, char* error,
                     size_t errorSize);
    void (*release)(void* expression);
};

// The library's one export: its table when the caller's table is no larger
// than the library's, else null.
typedef const TessarilRegexTable* (*TessarilRegexOpenFn)(uint32_t size);
#define TESSARIL_REGEX_OPEN "TessarilRegexOpen"

} // extern "C"
