#pragma once
// Small string helpers of the foundation library.
#include <string>
#include <vector>

#include "win32/Modules.h"

namespace Halvard {

// The full path of a loaded module (null: the program's own file), whatever
// its length; empty when the platform cannot tell.
std::wstring GetModuleFilePath(HMODULE module);

} // namespace Halvard

namespace Brevant::Helpers {

// The pieces of `text` between delimiters, in order, the one after the last
// delimiter included; empty pieces are kept unless `skipEmpty`. An empty text
// gives no pieces.
std::vector<std::wstring> splitString(const std::wstring& text, wchar_t delimiter, bool skipEmpty);

// `text` with every character lower-cased, as file names are compared
// without case.
std::wstring lowerCase(std::wstring text);

} // namespace Brevant::Helpers
