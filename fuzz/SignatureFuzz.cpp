// The signature of a file as code trust reads it: the file is opened for
// trust (its content copied once) and its appended signature read from that
// copy against the test roots, so a damaged trailer, CMS block, certificate
// or counter-signature goes through every check a real file would.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "win32/Kernel.h"
#include "win32/Signatures.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

#ifndef TESSARIL_FUZZ_DATA_DIR
#error "TESSARIL_FUZZ_DATA_DIR names the folder of the trust anchors"
#endif

namespace {

std::filesystem::path g_file;
std::wstring g_wideFile;
std::string g_roots;
std::string g_timeStampRoots;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::abort();
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = Fuzz::scratchFolder() / "signed";
    g_wideFile = Platform::fromUtf8(g_file.string());
    g_roots = readAll(std::filesystem::path(TESSARIL_FUZZ_DATA_DIR) / "roots.pem");
    g_timeStampRoots = readAll(std::filesystem::path(TESSARIL_FUZZ_DATA_DIR) / "tsa-roots.pem");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::rewrite(g_file, data, size);
    HANDLE file = PlatformOpenFileForTrust(g_wideFile.c_str());
    FUZZ_CHECK(file != nullptr);
    const PLATFORM_TRUST_ANCHORS anchors{g_roots.data(), g_roots.size(), g_timeStampRoots.data(),
                                         g_timeStampRoots.size()};
    HANDLE signature = PlatformOpenSignatureFromHandle(file, &anchors);
    if (signature != nullptr) {
        PLATFORM_SIGNATURE_INFO info{};
        FUZZ_CHECK(PlatformGetSignatureInfo(signature, &info));
        FUZZ_CHECK(info.SignerCount >= 1);
        FUZZ_CHECK(info.ContentSize + PLATFORM_SIGNATURE_TRAILER_SIZE < size);
        for (DWORD i = 0; i < info.SignerCount; ++i) {
            PLATFORM_SIGNER_INFO signer{};
            FUZZ_CHECK(PlatformGetSignatureSigner(signature, i, &signer));
            FUZZ_CHECK(signer.DisplayName != nullptr);
            FUZZ_CHECK(signer.ChainStatus != 0 || signer.RootCount >= 1);
        }
        CloseHandle(signature);
    }
    CloseHandle(file);
    return 0;
}
