// The version-note reader against real images (this test program carries
// the note) and against small ELF files built byte by byte, whole and broken.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"
#include "win32/Version.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v as four bytes, lowest first, matching the ELFDATA2LSB byte order that elfImage
// declares in its header.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// The note exactly as docs/version-note.md lays it out.
// `align` 8 pads as notes in an 8-aligned segment are padded.
Bytes versionNote(const std::string& strings, uint32_t format = 1, size_t align = 4) {
    // The descriptor is a format word, then a translation word, then the NUL-separated name=value
    // strings. The format defaults to 1, and format 2 is refused below as an unknown format.
    Bytes desc;
    put32(desc, format);
    // Written little-endian, this word becomes the bytes 09 04 B0 04. The translation test reads
    // them back as language 0409 followed by code page 04B0, the same pair the string queries name
    // as 040904B0.
    put32(desc, 0x04B00409u);
    desc.insert(desc.end(), strings.begin(), strings.end());
    desc.push_back(0); // the closing empty string
    // With kStrings the descriptor is 8 + 52 + 1 = 61 bytes, which pads to 64 for an alignment of
    // either 4 or 8.
    while (desc.size() % align != 0) {
        desc.push_back(0);
    }
    Bytes note;
    // The note header is the name size 9 ("Tessaril" and its NUL), the descriptor size, then note
    // type 1. The broken-image cases patch these three words at kNotes, kNotes + 4 and kNotes + 8.
    put32(note, 9);
    put32(note, static_cast<uint32_t>(desc.size()));
    put32(note, 1);
    const char name[16] = "Tessaril";
    // The 9-byte name is padded to 12 bytes for 4-alignment or 16 for 8-alignment. The array's
    // unused bytes are zero, so the padding is NUL.
    note.insert(note.end(), name, name + (align == 8 ? 16 : 12));
    note.insert(note.end(), desc.begin(), desc.end());
    return note;
}

// The explicit length keeps the embedded NULs, where a constructor from a plain literal would stop
// at the first one. The pairs include an empty value and a value that itself holds '='.
const std::string kStrings("FileVersion=1.2.3.4\0ProductName=Probe\0Empty=\0Odd=a=b\0", 52);

// An ELF64 image holding `notes` in a PT_NOTE segment, or only in an SHT_NOTE
// section (what a file linked without program headers for notes has).
Bytes elfImage(const Bytes& notes, bool asSection = false, uint64_t align = 4) {
    // Only the identification, type, machine and header size are set here. Every other field stays
    // zero from the value-initialisation, including the offsets of whichever table this image does
    // not use.
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    const uint64_t tableOffset = sizeof(Elf64_Ehdr);
    // The header table follows the ELF header directly, and the notes follow the table. That puts
    // the notes at 64 + 56 = 120 for one program header (kNotes), or 64 + 2 * 64 = 192 for two
    // section headers.
    const uint64_t notesOffset = tableOffset + (asSection ? 2 * sizeof(Elf64_Shdr) : sizeof(Elf64_Phdr));
    // The image is zero-filled up to the notes, so unused table bytes read as zero.
    Bytes image(notesOffset);
    if (asSection) {
        eh.e_shoff = tableOffset;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = 2;
        Elf64_Shdr sh{};
        sh.sh_type = SHT_NOTE;
        sh.sh_offset = notesOffset;
        sh.sh_size = notes.size();
        sh.sh_addralign = align;
        // Section entry 0 stays all zero and the note goes in entry 1, so the reader must walk
        // past the first entry to reach it.
        std::memcpy(image.data() + tableOffset + sizeof(Elf64_Shdr), &sh, sizeof sh);
    } else {
        eh.e_phoff = tableOffset;
        eh.e_phentsize = sizeof(Elf64_Phdr);
        eh.e_phnum = 1;
        Elf64_Phdr ph{};
        ph.p_type = PT_NOTE;
        ph.p_offset = notesOffset;
        ph.p_filesz = notes.size();
        ph.p_align = align;
        std::memcpy(image.data() + tableOffset, &ph, sizeof ph);
    }
    // The ELF header is copied last, over the zeroed first bytes, once its table fields are filled
    // in.
    std::memcpy(image.data(), &eh, sizeof eh);
    image.insert(image.end(), notes.begin(), notes.end());
    return image;
}

// This is where the program-header table's offset is stored in the ELF header. One broken case
// points it far past the file's end.
constexpr size_t kPhOffsetField = offsetof(Elf64_Ehdr, e_phoff);
// This is the 16-bit program-header count. 0xFFFF entries of 56 bytes each would need far more
// bytes than the file holds.
constexpr size_t kPhNumField = offsetof(Elf64_Ehdr, e_phnum);
// The note starts here in a segment image: the ELF header plus its one program header, 64 + 56 =
// 120.
constexpr size_t kNotes = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
// This is the segment's file size inside the only program header. One case sets it larger than the
// whole file.
constexpr size_t kSegmentSizeField = sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_filesz);

class VersionInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the name of the
        // created folder.
        std::string templ = Testing::rootFolder() + "/version-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    // Removes the folder and every file the test wrote into it, including the FIFO.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::wstring write(const std::string& name, const Bytes& bytes) const {
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the path is handed to the reader.
        std::ofstream(m_dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Platform::fromUtf8(m_dir + "/" + name);
    }

    // The block of a file, empty with `error` set when there is none.
    static Bytes load(const std::wstring& file, DWORD& error) {
        // Cleared first so that `error` reflects only this size call. It is read before any other
        // call can change it.
        SetLastError(0);
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
        error = GetLastError();
        if (size == 0) {
            return {};
        }
        Bytes block(size);
        // Uses the size just returned, because a shorter buffer is refused, as
        // SmallBufferIsRefused checks.
        EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
        return block;
    }

    static std::wstring query(const Bytes& block, const std::wstring& sub) {
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), sub.c_str(), &value, &length)) {
            return L"<none>";
        }
        // The length is in wide characters and counts the terminating NUL, so "Probe" must report
        // 6.
        EXPECT_EQ(length, std::wcslen(static_cast<const wchar_t*>(value)) + 1);
        return static_cast<const wchar_t*>(value);
    }

    std::string m_dir;
};

TEST_F(VersionInfoTest, ThisProgramCarriesItsNote) {
    DWORD error = 0;
    // /proc/self/exe is the running test program, so its own note is what gets read.
    const Bytes block = load(L"/proc/self/exe", error);
    ASSERT_FALSE(block.empty()) << "error " << error;
    EXPECT_EQ(query(block, L"\\StringFileInfo\\040904B0\\OriginalFilename"), L"tessaril_platform_tests");
    EXPECT_NE(query(block, L"\\StringFileInfo\\040904B0\\FileVersion"), L"<none>");
}

TEST_F(VersionInfoTest, TranslationIsLanguageThenCodePage) {
    DWORD error = 0;
    const Bytes block = load(write("probe.dll", elfImage(versionNote(kStrings))), error);
    ASSERT_FALSE(block.empty()) << "error " << error;
    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // The translation value is two 16-bit words, language first, each stored little-endian.
    ASSERT_EQ(length, 4u);
    const auto* bytes = static_cast<const unsigned char*>(value);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x09, 0x04, 0xB0, 0x04}));
}

TEST_F(VersionInfoTest, StringsAnswerByTranslationAndName) {
    DWORD error = 0;
    const Bytes block = load(write("probe.dll", elfImage(versionNote(kStrings))), error);
    ASSERT_FALSE(block.empty()) << "error " << error;
    struct Case {
        const wchar_t* query;
        const wchar_t* value;
    };
    // Hex digits and string names match regardless of case, and only the first '=' splits a pair.
    // A translation that differs, or one cut down to its language part, gives no value. The root
    // query and the empty query also give no value.
    const Case cases[] = {
        {L"\\StringFileInfo\\040904B0\\FileVersion", L"1.2.3.4"},
        {L"\\StringFileInfo\\040904b0\\fileversion", L"1.2.3.4"},
        {L"\\StringFileInfo\\040904B0\\ProductName", L"Probe"},
        {L"\\StringFileInfo\\040904B0\\Empty", L""},
        {L"\\StringFileInfo\\040904B0\\Odd", L"a=b"},
        {L"\\StringFileInfo\\040904B0\\Missing", L"<none>"},
        {L"\\StringFileInfo\\040704B0\\FileVersion", L"<none>"},
        {L"\\StringFileInfo\\0409\\FileVersion", L"<none>"},
        {L"\\", L"<none>"},
        {L"", L"<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.query)));
        EXPECT_EQ(query(block, c.query), c.value);
    }
}

TEST_F(VersionInfoTest, BrokenImagesGiveNoVersion) {
    const Bytes good = elfImage(versionNote(kStrings));
    // Copies the low `width` bytes of `value` into a copy of the good image at offset `at`. On
    // this little-endian target those are the value's first bytes in memory.
    const auto patched = [&](size_t at, uint64_t value, size_t width) {
        Bytes b = good;
        std::memcpy(b.data() + at, &value, width);
        return b;
    };
    struct Case {
        const char* name;
        Bytes image;
        DWORD error; // 0: the version is found
    };
    // The first four images must still give the version. The rest are refused with data-not-found,
    // except the two with no version note at all, which give type-not-found. The cut lengths work
    // out as follows: 40 bytes ends inside the 64-byte ELF header, 80 ends inside the program
    // header that runs to 120, and the last cut removes 20 bytes from the 88-byte note.
    const Case cases[] = {
        {"whole", good, 0},
        {"note in a section only", elfImage(versionNote(kStrings), true), 0},
        {"note in an 8-aligned segment", elfImage(versionNote(kStrings, 1, 8), false, 8), 0},
        {"another note first",
         [&] {
             // This builds a 20-byte note with a 4-byte name, a 4-byte descriptor and type 3. It
             // is placed before the version note, so the reader must step over a note with another
             // name.
             Bytes other;
             put32(other, 4);
             put32(other, 4);
             put32(other, 3);
             for (const char c : {'G', 'N', 'U', '\0', 'a', 'b', 'c', 'd'}) {
                 other.push_back(static_cast<unsigned char>(c));
             }
             const Bytes note = versionNote(kStrings);
             other.insert(other.end(), note.begin(), note.end());
             return elfImage(other);
         }(),
         0},
        {"empty file", {}, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"text file", Bytes{'h', 'e', 'l', 'l', 'o'}, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"header cut short", Bytes(good.begin(), good.begin() + 40), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"program headers cut off", Bytes(good.begin(), good.begin() + 80), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"note cut short", Bytes(good.begin(), good.end() - 20), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"32-bit class", patched(EI_CLASS, ELFCLASS32, 1), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"header table beyond the file", patched(kPhOffsetField, 0xFFFFFFFFFFFFFF00ull, 8),
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"too many program headers", patched(kPhNumField, 0xFFFF, 2), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"segment larger than the file", patched(kSegmentSizeField, 0x7FFFFFFFFFFFFFFFull, 8),
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"huge name size", patched(kNotes, 0xFFFFFFFFu, 4), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"huge descriptor size", patched(kNotes + 4, 0xFFFFFFF0u, 4), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"unknown format", elfImage(versionNote(kStrings, 2)), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"strings not terminated",
         [&] {
             Bytes b = good;
             // Overwrites everything from the first string to the end of the file, padding
             // included, so no NUL ends the strings. The first string starts at 120 + 12 header +
             // 12 name + 8 format and translation.
             std::memset(b.data() + kNotes + 12 + 12 + 8, 'x', b.size() - (kNotes + 32));
             return b;
         }(),
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"no note at all", elfImage(Bytes{}), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"note of another type", patched(kNotes + 8, 7, 4), ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    // Each case writes its own file, so no case reads another case's image.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD error = 0;
        const Bytes block = load(write("case" + std::to_string(index++) + ".dll", c.image), error);
        // An expected error of 0 means the version must be found, and its value must match the one
        // in the whole image.
        if (c.error == 0) {
            ASSERT_FALSE(block.empty()) << "error " << error;
            EXPECT_EQ(query(block, L"\\StringFileInfo\\040904B0\\FileVersion"), L"1.2.3.4");
        } else {
            EXPECT_TRUE(block.empty());
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(VersionInfoTest, FilesThatAreNotImagesGiveNoVersion) {
    // Made inside the test folder so that TearDown removes it.
    const std::string fifo = m_dir + "/pipe.dll";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::wstring path;
        DWORD error;
    };
    // A blocking open of a FIFO for reading waits for a writer, so the fifo case only returns if
    // the reader does not open it that way.
    const Case cases[] = {
        {"missing file", Platform::fromUtf8(m_dir + "/none.dll"), ERROR_FILE_NOT_FOUND},
        {"folder", Platform::fromUtf8(m_dir), ERROR_RESOURCE_DATA_NOT_FOUND},
        {"fifo without a writer", Platform::fromUtf8(fifo), ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD error = 0;
        EXPECT_TRUE(load(c.path, error).empty());
        EXPECT_EQ(error, c.error);
    }
    // A null name is refused with invalid-parameter rather than with a file error.
    EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VersionInfoTest, SmallBufferIsRefused) {
    const std::wstring file = write("probe.dll", elfImage(versionNote(kStrings)));
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    Bytes block(size);
    // The buffer size passed is one byte short of the size just reported.
    EXPECT_FALSE(GetFileVersionInfoW(file.c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    LPVOID value = nullptr;
    UINT length = 0;
    // The vector is still all zero because the refused call did not fill it, and the query refuses
    // such a block as well.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length))
        << "a block GetFileVersionInfoW did not fill";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VersionInfoTest, SystemLibraryAnswersTheEmulatedWindows) {
    // kernel32.dll is a pseudo-module of the runtime: there is no file.
    DWORD error = 0;
    // No file exists at this path, yet the block must still come back and report the emulated
    // system's product version.
    const Bytes block = load(L"C:\\Windows\\System32\\KERNEL32.DLL", error);
    ASSERT_FALSE(block.empty()) << "error " << error;
    EXPECT_EQ(query(block, L"\\StringFileInfo\\040904B0\\ProductVersion"), L"10.0.19045.0");
}

} // namespace
