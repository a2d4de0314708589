#pragma once
// What an ELF object offers to and asks of the dynamic linker, read from the
// file itself (no loading): the names its dynamic symbol table defines as
// global or weak symbols, and the libraries its dynamic section needs.
#include <optional>
#include <string>
#include <vector>

namespace Testing {

// Sorted; empty when the file is not a 64-bit little-endian ELF object or has
// no dynamic symbol table.
std::vector<std::string> definedDynamicSymbols(const std::string& path);

// The DT_NEEDED names in file order; nullopt when the file is not a 64-bit
// little-endian ELF object (an empty list: an ELF object needing nothing).
std::optional<std::vector<std::string>> neededLibraries(const std::string& path);

} // namespace Testing
