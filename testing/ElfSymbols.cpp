#include "testing/ElfSymbols.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace Testing {

namespace {

template <typename T> bool readAt(const std::vector<char>& file, uint64_t offset, T& out) {
    if (offset > file.size() || sizeof(T) > file.size() - offset) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

} // namespace

std::vector<std::string> definedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header{};
    if (!readAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return {};
    }
    std::vector<std::string> names;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!readAt(file, header.e_shoff + uint64_t{i} * header.e_shentsize, section) ||
            section.sh_type != SHT_DYNSYM || section.sh_entsize != sizeof(Elf64_Sym)) {
            continue;
        }
        Elf64_Shdr strings{};
        if (!readAt(file, header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, strings)) {
            return {};
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol{};
            if (!readAt(file, section.sh_offset + at, symbol)) {
                return {};
            }
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                symbol.st_name >= strings.sh_size) {
                continue;
            }
            const uint64_t start = strings.sh_offset + symbol.st_name;
            if (start >= file.size()) {
                continue;
            }
            names.emplace_back(file.data() + start, strnlen(file.data() + start, file.size() - start));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace Testing
