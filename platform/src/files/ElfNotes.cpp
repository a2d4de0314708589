/*
 * Finds a platform note of one type in an ELF64 image, either by reading a file with positioned
 * reads or by walking the note segments of an object already in memory. findInFile checks the ELF
 * header and both header tables against the file's size, then reads each PT_NOTE segment and after
 * them each SHT_NOTE section whole into a buffer. scanRegion walks that buffer note by note and
 * hands each note carrying the platform's name and the wanted type to the caller's visitor. A
 * malformed region does not stop the walk; it only decides which error is left when nothing is
 * taken.
 */
#include "files/ElfNotes.h"

#include <elf.h>

#include <cstring>
#include <vector>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "win32/Version.h"

namespace {

// Caps on what is read from an unchecked file: a note region and the whole
// program or section header table never need more.
constexpr uint64_t kMaxRegion = 1u << 20;
constexpr uint64_t kMaxHeaderTable = 1u << 20;

constexpr std::wstring_view kLog = L"ElfNotes: ";

// Copies rather than casts, since a note's fields need not be aligned in a buffer or in a loaded
// segment.
uint32_t readU32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Rounds up to a multiple: alignUp(9, 4) is 12, and alignUp(12, 4) stays 12.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

enum class Scan { None, Taken, Malformed };

// Walks the notes of one region (a segment or section's bytes).
Scan scanRegion(const unsigned char* region, uint64_t size, uint64_t alignment, uint32_t type,
                const Platform::ElfNotes::Visitor& visit) {
    // Any alignment other than 8 (0, 1 and 16 alike) is read as 4.
    alignment = alignment == 8 ? 8 : 4;
    uint64_t pos = 0;
    // Each note starts with three 32-bit words: name size, descriptor size and type. The bounds
    // below are subtractions from size, so huge sizes taken from the file cannot wrap around.
    while (size - pos >= 12) {
        const uint64_t nameSize = readU32(region + pos);
        const uint64_t descSize = readU32(region + pos + 4);
        const uint32_t noteType = readU32(region + pos + 8);
        const uint64_t namePos = pos + 12;
        if (nameSize > size - namePos) {
            return Scan::Malformed;
        }
        // The name is padded to the alignment: the platform's name, 9 bytes with its NUL, at
        // alignment 4 puts the descriptor 24 bytes past the note's start.
        const uint64_t descPos = namePos + alignUp(nameSize, alignment);
        if (descPos > size || descSize > size - descPos) {
            return Scan::Malformed;
        }
        // The name size must equal sizeof kOwner, NUL included, so a longer name that only begins
        // with it never matches.
        if (noteType == type && nameSize == sizeof Platform::ElfNotes::kOwner &&
            std::memcmp(region + namePos, Platform::ElfNotes::kOwner, sizeof Platform::ElfNotes::kOwner) ==
                0) {
            switch (visit(region + descPos, descSize)) {
            case Platform::ElfNotes::Visit::Take:
                return Scan::Taken;
            case Platform::ElfNotes::Visit::Malformed:
                return Scan::Malformed;
            case Platform::ElfNotes::Visit::Next:
                break;
            }
        }
        // Padding after the last descriptor may run past the region; that ends the walk as None,
        // not Malformed.
        pos = descPos + alignUp(descSize, alignment);
        if (pos > size) {
            break;
        }
    }
    return Scan::None;
}

// Rejects any range outside the file before reading, in subtraction form so offset plus length
// cannot overflow.
bool readAt(int fd, uint64_t fileSize, uint64_t offset, uint64_t length, void* out) {
    if (offset > fileSize || length > fileSize - offset) {
        return false;
    }
    return Platform::SysCalls::readExactlyAt(fd, out, static_cast<size_t>(length), offset);
}

Scan scanFileRegion(int fd, uint64_t fileSize, uint64_t offset, uint64_t size, uint64_t alignment,
                    uint32_t type, const Platform::ElfNotes::Visitor& visit) {
    if (size == 0) {
        return Scan::None;
    }
    if (offset > fileSize || size > fileSize - offset || size > kMaxRegion) {
        return Scan::Malformed;
    }
    std::vector<unsigned char> region(size);
    if (!readAt(fd, fileSize, offset, size, region.data())) {
        return Scan::Malformed;
    }
    return scanRegion(region.data(), size, alignment, type, visit);
}

} // namespace

namespace Platform::ElfNotes {

bool findInFile(int fd, uint64_t size, uint32_t type, const Visitor& visit, DWORD& error) {
    // Stays 1812 for every failure except a readable image with no matching note, which is set at
    // the end.
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    Elf64_Ehdr header;
    if (!readAt(fd, size, 0, sizeof header, &header)) {
        return false;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return false;
    }
    // A table passes when it is empty, its offset then ignored, or when entries at least the
    // struct's size all fit inside both the cap and the file.
    const auto tableFits = [&](uint64_t offset, uint64_t entrySize, uint64_t count, uint64_t minEntry) {
        if (count == 0) {
            return true;
        }
        if (entrySize < minEntry || offset > size) {
            return false;
        }
        const uint64_t bytes = entrySize * count; // both at most 0xFFFF: no overflow
        return bytes <= kMaxHeaderTable && bytes <= size - offset;
    };
    if (!tableFits(header.e_phoff, header.e_phentsize, header.e_phnum, sizeof(Elf64_Phdr)) ||
        !tableFits(header.e_shoff, header.e_shentsize, header.e_shnum, sizeof(Elf64_Shdr))) {
        Platform::logLine(kLog, L"ELF header tables outside the file");
        return false;
    }
    bool malformed = false;
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!readAt(fd, size, header.e_phoff + i * header.e_phentsize, sizeof ph, &ph)) {
            return false;
        }
        if (ph.p_type == PT_NOTE) {
            const Scan scan = scanFileRegion(fd, size, ph.p_offset, ph.p_filesz, ph.p_align, type, visit);
            if (scan == Scan::Taken) {
                return true;
            }
            // A bad region is remembered and the walk goes on, since a later segment or section
            // may still yield the note.
            malformed = malformed || scan == Scan::Malformed;
        }
    }
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!readAt(fd, size, header.e_shoff + i * header.e_shentsize, sizeof sh, &sh)) {
            return false;
        }
        if (sh.sh_type == SHT_NOTE) {
            const Scan scan =
                scanFileRegion(fd, size, sh.sh_offset, sh.sh_size, sh.sh_addralign, type, visit);
            if (scan == Scan::Taken) {
                return true;
            }
            malformed = malformed || scan == Scan::Malformed;
        }
    }
    if (malformed) {
        Platform::logLine(kLog, L"malformed ELF notes");
    } else {
        error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    return false;
}

bool findInMemory(uintptr_t base, const ElfW(Phdr) * headers, size_t count, uint32_t type,
                  const Visitor& visit) {
    for (size_t i = 0; i < count; ++i) {
        if (headers[i].p_type != PT_NOTE || headers[i].p_memsz == 0) {
            continue;
        }
        // p_vaddr is relative to the load bias, so the segment sits at base plus p_vaddr; its
        // memory size is walked, as the object is already loaded.
        const auto* region = reinterpret_cast<const unsigned char*>(base + headers[i].p_vaddr);
        if (scanRegion(region, headers[i].p_memsz, headers[i].p_align, type, visit) == Scan::Taken) {
            return true;
        }
    }
    return false;
}

Result find(int fd, uint64_t size, uint32_t type, std::vector<unsigned char>& descriptor) {
    DWORD error = 0;
    const bool found = findInFile(
        fd, size, type,
        [&](const unsigned char* d, uint64_t length) {
            descriptor.assign(d, d + length);
            return Visit::Take;
        },
        error);
    // Every failure other than 1813 becomes NotReadable, a file too short for an ELF header
    // included.
    return found                                    ? Result::Found
           : error == ERROR_RESOURCE_TYPE_NOT_FOUND ? Result::Absent
                                                    : Result::NotReadable;
}

} // namespace Platform::ElfNotes
