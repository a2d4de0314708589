// Resources carried as notes: the module probe carries two (a script and 5
// bytes that its note pads), read from its file without loading it and from
// its memory once loaded; the note's bytes are pinned against the documented
// layout.
#include "win32/Resources.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"
#include "testing/TestSupport.h"

namespace {

// Tests resource lookup two ways: PlatformGetFileResource reads the probe's file directly, while
// FindResourceW, LoadResource and LockResource work on the loaded module. The helpers build wide
// paths and turn the file reader's size-then-read calls into one answer that carries either the
// bytes or the last error. The table-driven tests compare results against kScript and kData, the
// expected contents of resource 101 of type REGISTRY and resource 1 of type SAMPLES. The last test
// checks the raw note encoding by searching the file's bytes for it.
const std::string kScript = "HKCR\n{\n    Probe = s 'probe'\n}\n";
const std::string kData = "abcde";

std::string probePath() {
    return Testing::builtFile("ModuleProbe.dll");
}

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What PlatformGetFileResource answers: the bytes, or the last error.
struct FileAnswer {
    bool ok = false;
    DWORD error = 0;
    std::string bytes;
};

// Calls twice. The first call, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER and set
// size. Any other outcome, success included, returns ok false, empty bytes and whatever
// GetLastError then holds.
FileAnswer readFileResource(const std::string& path, LPCWSTR name, LPCWSTR type) {
    FileAnswer answer;
    DWORD size = 0;
    if (PlatformGetFileResource(wide(path).c_str(), name, type, nullptr, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        answer.error = GetLastError();
        return answer;
    }
    // The buffer is sized from the first call, but the second call may report a smaller size, so
    // only that prefix is kept.
    std::string bytes(size, '\0');
    answer.ok = PlatformGetFileResource(wide(path).c_str(), name, type, bytes.data(), &size) != FALSE;
    answer.error = answer.ok ? 0 : GetLastError();
    if (answer.ok) {
        answer.bytes = bytes.substr(0, size);
    }
    return answer;
}

TEST(ResourcesTest, FileResourcesAreReadByTypeAndNumber) {
    struct Case {
        const char* name;
        LPCWSTR resource;
        LPCWSTR type;
        DWORD error;
        std::string bytes;
    };
    // MAKEINTRESOURCEW numbers and "#101" text both reach resource 101, and type names match
    // regardless of case. A text name that is no number, or a numeric type, gives
    // ERROR_INVALID_PARAMETER rather than a not-found error.
    const Case cases[] = {
        {"script by number", MAKEINTRESOURCEW(101), L"REGISTRY", 0, kScript},
        {"script by #text, type in lower case", L"#101", L"registry", 0, kScript},
        {"padded bytes", MAKEINTRESOURCEW(1), L"SAMPLES", 0, kData},
        {"type without that number", MAKEINTRESOURCEW(102), L"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND, ""},
        {"type not carried", MAKEINTRESOURCEW(1), L"MANIFEST", ERROR_RESOURCE_TYPE_NOT_FOUND, ""},
        {"a name that is no number", L"SCRIPT", L"REGISTRY", ERROR_INVALID_PARAMETER, ""},
        {"a number type", MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(3), ERROR_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileAnswer answer = readFileResource(probePath(), c.resource, c.type);
        // Bytes stays empty on failure, so both checks hold only when the error and the content
        // both match the row.
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(answer.bytes, c.bytes);
    }
}

TEST(ResourcesTest, FileResourceFailsCleanlyOnFilesThatCarryNone) {
    // The file is rewritten with text that is no image, so the reader opens it and must then fail
    // on its content.
    const std::string garbage = std::string(getenv("TESSARIL_ROOT")) + "/garbage.dll";
    std::ofstream(garbage) << "not an image at all";
    struct Case {
        const char* name;
        std::string path;
        DWORD error;
    };
    // Three distinct errors separate a file that is not an image, a file that cannot be opened,
    // and an image that carries no resources.
    const Case cases[] = {
        {"no ELF image", garbage, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"missing file", garbage + ".missing", ERROR_FILE_NOT_FOUND},
        {"image without resources", Testing::builtFile("ModuleProbePinned.dll"),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFileResource(c.path, MAKEINTRESOURCEW(101), L"REGISTRY").error, c.error);
    }
}

TEST(ResourcesTest, SmallBufferGivesTheSizeAndLeavesItUntouched) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // Four bytes is below the five of kData, so the call must fail, report 5 in size and write
    // nothing.
    DWORD size = sizeof buffer;
    EXPECT_FALSE(
        PlatformGetFileResource(wide(probePath()).c_str(), MAKEINTRESOURCEW(1), L"SAMPLES", buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, kData.size());
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(ResourcesTest, LoadedModuleResourcesComeFromItsMemory) {
    HMODULE module = LoadLibraryW(wide(probePath()).c_str());
    ASSERT_NE(module, nullptr);
    // These are the same two resources as in the file tests, now found in the mapped module.
    // SizeofResource must report the unpadded length, 5 for kData rather than the 8 bytes it fills
    // in the note.
    for (const auto& [type, id, bytes] :
         {std::tuple{L"REGISTRY", 101, kScript}, std::tuple{L"SAMPLES", 1, kData}}) {
        SCOPED_TRACE(bytes);
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), type);
        ASSERT_NE(resource, nullptr);
        ASSERT_EQ(SizeofResource(module, resource), bytes.size());
        const void* data = LockResource(LoadResource(module, resource));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(data), bytes.size()), bytes);
    }
    // Type REGISTRY is carried but id 7 is not, which gives NAME_NOT_FOUND rather than
    // TYPE_NOT_FOUND.
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(7), L"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(ResourcesTest, ModulesWithoutResourcesAnswerTypeNotFound) {
    // A null module means the calling program, which carries no resource notes.
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), L"REGISTRY"), nullptr); // this program
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(FindResourceW(GetModuleHandleW(L"kernel32.dll"), MAKEINTRESOURCEW(101), L"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // An address that is not a loaded module fails before any lookup, with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x1234), MAKEINTRESOURCEW(101), L"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ResourcesTest, NoteBytesFollowTheDocumentedLayout) {
    // Sizes are 4-byte little-endian words. Descsz 29 is the 16 header bytes plus the 8-byte type
    // plus 5 data bytes; the descriptor is padded to 32, just as the 9-byte name is padded to 12.
    const unsigned char note[] = {
        0x09, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, // namesz 9, descsz 29, type 3
        'T',  'e',  's',  's',  'a',  'r',  'i',  'l',  0x00, 0x00, 0x00, 0x00, // "Tessaril" padded
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                         // format 1, id 1
        0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,                         // type size 8, data size 5
        'S',  'A',  'M',  'P',  'L',  'E',  'S',  0x00,                         // the type
        'a',  'b',  'c',  'd',  'e',  0x00, 0x00, 0x00,                         // the data, padded
    };
    const std::string expected(reinterpret_cast<const char*>(note), sizeof note);
    // Only the note's presence somewhere in the file is checked, not its offset or section.
    EXPECT_NE(fileBytes(probePath()).find(expected), std::string::npos);
}

} // namespace
