#pragma once
// What an ELF shared object offers to the dynamic linker, read from the file
// itself (no loading): the names its dynamic symbol table defines as global or
// weak symbols.
#include <string>
#include <vector>

namespace Testing {

// Sorted; empty when the file is not a 64-bit little-endian ELF object or has
// no dynamic symbol table.
std::vector<std::string> definedDynamicSymbols(const std::string& path);

} // namespace Testing
