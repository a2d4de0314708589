#pragma once
// The notes of an ELF image, read from an open file with pread only: the
// file may be an unverified plug-in, so nothing is mapped or run, every
// header field is checked against the file size before use, and each read is
// capped. Only ELF64 little-endian images are read. Notes are looked for in
// PT_NOTE segments first (they survive `strip`), then in SHT_NOTE sections;
// notes in a segment or section aligned to 8 are padded to 8, others to 4.
#include <cstdint>
#include <vector>

namespace Platform::ElfNotes {

// The name of the platform's own notes (the version note, type 1; the type
// library note, type 2).
inline constexpr char kOwner[] = "Tessaril";

enum class Result {
    Found,
    NotReadable, // not an ELF64 little-endian image, or its tables or notes lie outside the file
    Absent,      // a readable image without such a note
};

// The descriptor of the first note of `owner` ("Tessaril") and `type` in
// the image open on `fd`, whose size is `size`.
Result find(int fd, uint64_t size, uint32_t type, std::vector<unsigned char>& descriptor);

} // namespace Platform::ElfNotes
