#include "files/ElfNotes.h"

#include <elf.h>

#include <cstring>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"

namespace Platform::ElfNotes {

namespace {

// Caps on what is read: a note region and a whole program or section header
// table never need more.
constexpr uint64_t kMaxRegion = 1u << 20;
constexpr uint64_t kMaxHeaderTable = 1u << 20;

constexpr std::wstring_view kLog = L"ElfNotes: ";

struct File {
    int fd;
    uint64_t size;

    // Reads exactly `length` bytes at `offset`, which must lie in the file.
    bool read(uint64_t offset, uint64_t length, void* out) const {
        if (offset > size || length > size - offset) {
            return false;
        }
        return Platform::SysCalls::readExactlyAt(fd, out, static_cast<size_t>(length), offset);
    }
};

uint32_t readU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one PT_NOTE segment or SHT_NOTE section.
bool scanNotes(const File& file, uint64_t offset, uint64_t size, uint64_t alignment, uint32_t type,
               std::vector<unsigned char>& descriptor, bool& malformed) {
    if (size == 0) {
        return false;
    }
    if (offset > file.size || size > file.size - offset || size > kMaxRegion) {
        malformed = true;
        return false;
    }
    alignment = alignment == 8 ? 8 : 4;
    std::vector<unsigned char> region(size);
    if (!file.read(offset, size, region.data())) {
        malformed = true;
        return false;
    }
    uint64_t pos = 0;
    while (size - pos >= 12) {
        const uint64_t nameSize = readU32(&region[pos]);
        const uint64_t descSize = readU32(&region[pos + 4]);
        const uint32_t noteType = readU32(&region[pos + 8]);
        const uint64_t namePos = pos + 12;
        const uint64_t descPos = namePos + alignUp(nameSize, alignment);
        if (descPos > size || descSize > size - descPos) {
            malformed = true;
            return false;
        }
        if (noteType == type && nameSize == sizeof kOwner &&
            std::memcmp(&region[namePos], kOwner, sizeof kOwner) == 0) {
            descriptor.assign(region.begin() + static_cast<std::ptrdiff_t>(descPos),
                              region.begin() + static_cast<std::ptrdiff_t>(descPos + descSize));
            return true;
        }
        pos = descPos + alignUp(descSize, alignment);
        if (pos > size) {
            break;
        }
    }
    return false;
}

} // namespace

Result find(int fd, uint64_t size, uint32_t type, std::vector<unsigned char>& descriptor) {
    const File file{fd, size};
    Elf64_Ehdr header;
    if (!file.read(0, sizeof header, &header)) {
        return Result::NotReadable;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return Result::NotReadable;
    }
    bool malformed = false;
    const auto tableFits = [&](uint64_t offset, uint64_t entrySize, uint64_t count, uint64_t minEntry) {
        if (count == 0) {
            return true;
        }
        if (entrySize < minEntry || offset > file.size) {
            return false;
        }
        const uint64_t bytes = entrySize * count; // both at most 0xFFFF: no overflow
        return bytes <= kMaxHeaderTable && bytes <= file.size - offset;
    };
    if (!tableFits(header.e_phoff, header.e_phentsize, header.e_phnum, sizeof(Elf64_Phdr)) ||
        !tableFits(header.e_shoff, header.e_shentsize, header.e_shnum, sizeof(Elf64_Shdr))) {
        Platform::logLine(kLog, L"ELF header tables outside the file");
        return Result::NotReadable;
    }
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!file.read(header.e_phoff + i * header.e_phentsize, sizeof ph, &ph)) {
            return Result::NotReadable;
        }
        if (ph.p_type == PT_NOTE &&
            scanNotes(file, ph.p_offset, ph.p_filesz, ph.p_align, type, descriptor, malformed)) {
            return Result::Found;
        }
    }
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!file.read(header.e_shoff + i * header.e_shentsize, sizeof sh, &sh)) {
            return Result::NotReadable;
        }
        if (sh.sh_type == SHT_NOTE &&
            scanNotes(file, sh.sh_offset, sh.sh_size, sh.sh_addralign, type, descriptor, malformed)) {
            return Result::Found;
        }
    }
    if (malformed) {
        Platform::logLine(kLog, L"malformed ELF notes");
        return Result::NotReadable;
    }
    return Result::Absent;
}

} // namespace Platform::ElfNotes
