#pragma once
// The runtime's notes in ELF files: the version note, the type library and
// the resources (docs/version-note.md, docs/type-library.md,
// docs/resource-note.md) are notes named "Tessaril" of their own type. One
// walker finds them, in a file read with pread only (the file may be an
// unchecked plug-in: nothing is mapped or run, every offset is checked
// against the file's size and each read is capped; only ELF64
// little-endian images are read; PT_NOTE segments first, as they survive
// `strip`, then SHT_NOTE sections; notes in a segment or section aligned to
// 8 are padded to 8, others to 4) or in the note segments of an object
// already loaded.
#include <link.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "win32/WinTypes.h"

namespace Platform::ElfNotes {

// The name of the platform's own notes, and their types.
inline constexpr char kOwner[] = "Tessaril";
inline constexpr uint32_t kVersionType = 1u;
inline constexpr uint32_t kTypeLibraryType = 2u;
inline constexpr uint32_t kResourceType = 3u;

// What a visitor makes of one note's descriptor.
enum class Visit { Next, Take, Malformed };
using Visitor = std::function<Visit(const unsigned char* descriptor, uint64_t size)>;

// Walks the notes of `type` in the ELF64 little-endian regular file open as
// `fd` (`size` bytes): the PT_NOTE segments first, then the SHT_NOTE
// sections, until `visit` takes one (true). Otherwise false with `error`:
// 1812 for a file that is no readable ELF64 image or whose notes are
// malformed (a visitor's Malformed included), 1813 when no note was taken.
bool findInFile(int fd, uint64_t size, uint32_t type, const Visitor& visit, DWORD& error);

// The same over the PT_NOTE segments of a loaded object (`base` is its load
// bias, `headers` its program headers); false when no note was taken.
bool findInMemory(uintptr_t base, const ElfW(Phdr) * headers, size_t count, uint32_t type,
                  const Visitor& visit);

enum class Result {
    Found,
    NotReadable, // not an ELF64 little-endian image, or its tables or notes lie outside the file
    Absent,      // a readable image without such a note
};

// The descriptor of the first note of `type` in the image open on `fd`,
// whose size is `size`.
Result find(int fd, uint64_t size, uint32_t type, std::vector<unsigned char>& descriptor);

} // namespace Platform::ElfNotes
