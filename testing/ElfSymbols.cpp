/*
 * Reads what a 64-bit little-endian ELF file defines for, and asks of, the dynamic linker. It
 * walks the section header table entry by entry, picks sections by type, and follows each one's
 * sh_link to the string table holding its names. ElfFile keeps one open stream and reads
 * fixed-size structs or single characters at absolute offsets for both free functions.
 */
#include "testing/ElfSymbols.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Testing {

namespace {

// Reads at offsets instead of loading the file: test programs built with
// sanitizers run to hundreds of megabytes, and only the headers and the
// dynamic tables are wanted.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) : m_in(path, std::ios::binary) {}

    // The 64-bit little-endian ELF header; false for any other file.
    bool readHeader(Elf64_Ehdr& header) {
        // readAt fails on a file shorter than the header, so such files are turned away before the
        // magic is compared.
        return readAt(0, header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
               header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB;
    }

    template <typename T> bool readAt(uint64_t offset, T& out) {
        return readBytes(offset, reinterpret_cast<char*>(&out), sizeof(T));
    }

    // The NUL-ended text at `offset` in the string table `strings`; nullopt past its end.
    std::optional<std::string> stringAt(const Elf64_Shdr& strings, uint64_t offset) {
        if (offset >= strings.sh_size) {
            return std::nullopt;
        }
        std::string text;
        char c = 0;
        // The loop is bounded by sh_size, so a name lacking its NUL ends at the table's end rather
        // than running into the bytes after it.
        for (uint64_t at = offset; at < strings.sh_size; ++at) {
            if (!readBytes(strings.sh_offset + at, &c, 1)) {
                return std::nullopt;
            }
            if (c == 0) {
                break;
            }
            text.push_back(c);
        }
        return text;
    }

private:
    bool readBytes(uint64_t offset, char* out, size_t size) {
        // clear() resets the eof or fail state left by an earlier short read; without it, seekg
        // and every later read would fail.
        m_in.clear();
        m_in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(m_in.read(out, static_cast<std::streamsize>(size)));
    }

    std::ifstream m_in;
};

} // namespace

std::vector<std::string> definedDynamicSymbols(const std::string& path) {
    ElfFile file(path);
    Elf64_Ehdr header{};
    if (!file.readHeader(header)) {
        return {};
    }
    std::vector<std::string> names;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        // Section i's header sits at e_shoff + i * e_shentsize; with e_shoff 4096 and e_shentsize
        // 64, section 3 is read at 4288. Widening i keeps the product in 64 bits.
        if (!file.readAt(header.e_shoff + uint64_t{i} * header.e_shentsize, section) ||
            section.sh_type != SHT_DYNSYM || section.sh_entsize != sizeof(Elf64_Sym)) {
            continue;
        }
        Elf64_Shdr strings{};
        if (!file.readAt(header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, strings)) {
            return {};
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol{};
            if (!file.readAt(section.sh_offset + at, symbol)) {
                return {};
            }
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports and local ones are not exported, so only defined
            // global or weak names are kept.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            // A name offset past the string table drops only that symbol, while a failed struct
            // read empties the whole result.
            if (std::optional<std::string> name = file.stringAt(strings, symbol.st_name)) {
                names.push_back(std::move(*name));
            }
        }
    }
    // Duplicate names from several dynamic symbol sections are kept.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<std::string>> neededLibraries(const std::string& path) {
    ElfFile file(path);
    Elf64_Ehdr header{};
    if (!file.readHeader(header)) {
        return std::nullopt;
    }
    std::vector<std::string> needed;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!file.readAt(header.e_shoff + uint64_t{i} * header.e_shentsize, section) ||
            section.sh_type != SHT_DYNAMIC || section.sh_entsize != sizeof(Elf64_Dyn)) {
            continue;
        }
        Elf64_Shdr strings{};
        if (!file.readAt(header.e_shoff + uint64_t{section.sh_link} * header.e_shentsize, strings)) {
            return std::nullopt;
        }
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            // A DT_NULL entry ends the array, and a failed read also stops the loop while keeping
            // the names found so far.
            if (!file.readAt(section.sh_offset + at, entry) || entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag != DT_NEEDED) {
                continue;
            }
            // For DT_NEEDED entries, d_val is an offset into the string table that sh_link names.
            if (std::optional<std::string> name = file.stringAt(strings, entry.d_un.d_val)) {
                needed.push_back(std::move(*name));
            }
        }
    }
    return needed;
}

} // namespace Testing
