// The runtime's ELF notes as they are read from a file nobody has checked
// yet (a plug-in, a program to start): the input is the file. Its version
// is read through its path and through a trust file (code trust reads the
// version of the very bytes it checks), its resources by type and number,
// and its type library note found. Whatever the file holds, a version block
// that is read answers its queries from within itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files/ElfNotes.h"
#include "fuzz/FuzzSupport.h"
#include "win32/Kernel.h"
#include "win32/Resources.h"
#include "win32/Strings.h"
#include "win32/Trust.h"
#include "win32/Version.h"

namespace {

std::filesystem::path g_file;
std::wstring g_wideFile;

void queryBlock(const std::vector<unsigned char>& block) {
    const unsigned char* begin = block.data();
    const unsigned char* end = begin + block.size();
    for (const wchar_t* sub :
         {L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904B0\\FileVersion",
          L"\\StringFileInfo\\040904b0\\productname", L"\\StringFileInfo\\040904B0\\", L"\\"}) {
        LPVOID value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(block.data(), sub, &value, &length)) {
            const auto* at = static_cast<const unsigned char*>(value);
            FUZZ_CHECK(at >= begin && at <= end);
        }
    }
}

void readVersion() {
    const DWORD size = GetFileVersionInfoSizeW(g_wideFile.c_str(), nullptr);
    if (size != 0) {
        std::vector<unsigned char> block(size);
        FUZZ_CHECK(GetFileVersionInfoW(g_wideFile.c_str(), 0, size, block.data()));
        queryBlock(block);
        FUZZ_CHECK(!GetFileVersionInfoW(g_wideFile.c_str(), 0, size - 1, block.data()));
    }
    HANDLE trustFile = PlatformOpenFileForTrust(g_wideFile.c_str());
    FUZZ_CHECK(trustFile != nullptr);
    FUZZ_CHECK(PlatformGetFileVersionInfoSizeFromHandle(trustFile) == size);
    if (size != 0) {
        std::vector<unsigned char> block(size);
        FUZZ_CHECK(PlatformGetFileVersionInfoFromHandle(trustFile, size, block.data()));
        queryBlock(block);
    }
    CloseHandle(trustFile);
}

void readResources() {
    for (const wchar_t* type : {L"REGISTRY", L"samples"}) {
        for (const wchar_t* name : {L"#101", L"#1"}) {
            unsigned char data[64];
            DWORD size = sizeof data;
            if (!PlatformGetFileResource(g_wideFile.c_str(), name, type, data, &size) &&
                GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
                std::vector<unsigned char> large(size);
                FUZZ_CHECK(PlatformGetFileResource(g_wideFile.c_str(), name, type, large.data(), &size));
            }
        }
    }
}

void findTypeLibrary(size_t size) {
    const int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    std::vector<unsigned char> descriptor;
    if (Platform::ElfNotes::find(fd, size, Platform::ElfNotes::kTypeLibraryType, descriptor) ==
        Platform::ElfNotes::Result::Found) {
        FUZZ_CHECK(descriptor.size() <= size);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = Fuzz::scratchFolder() / "module.so";
    g_wideFile = Platform::fromUtf8(g_file.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::rewrite(g_file, data, size);
    readVersion();
    readResources();
    findTypeLibrary(size);
    return 0;
}
