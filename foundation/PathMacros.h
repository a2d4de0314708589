#pragma once
// The engine the two path-macro expanders share (Brevant::PathHelpers,
// Halvard::CommonReplacements): the macro grammar, the core table and the
// parts of the program's path. A macro is "$(" + one or more characters
// other than "$", "(" and ")" + ")", matched with case. The table and the
// split program path are built once per process and read-only afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/OSInfoProxy.h"
#include "foundation/ShlObjAPI.h"

namespace Halvard::internal {

// What a table entry may ask.
struct MacroContext {
    ShlObjAPI& shell;
    OSInfoProxy<WinOSVersionAPI>& osInfo;
};

using MacroFunction = std::function<std::wstring(MacroContext&)>;

// The entry of the core table for `macro` (the whole "$(...)" text), or null.
const MacroFunction* findCoreMacro(const std::wstring& macro);

// The program's path split as the C runtime splits paths: drive (1),
// folder with its separators (2), file name (4), extension from the last
// "." (8); `parts` selects and concatenates them in that order. The path of
// the program, also when the caller lies in a DLL; empty parts when it cannot
// be read.
std::wstring programPathParts(unsigned parts);

struct MacroCounts {
    uint64_t found = 0;
    uint64_t replaced = 0;
};

// Expands every macro of `text` once, left to right: `lookup` (macro text,
// expansion out) tells whether the macro is known. An unknown macro, or an
// empty expansion, stays as written; an expansion is never scanned again.
void expandMacros(std::wstring& text,
                  const std::function<bool(const std::wstring& macro, std::wstring& expansion)>& lookup,
                  MacroCounts* counts);

} // namespace Halvard::internal
