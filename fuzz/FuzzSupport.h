#pragma once
// What the fuzz targets share: a failed invariant ends the run the way a
// sanitizer report does (libFuzzer keeps the input that caused it), and a
// scratch folder for readers that only take files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Fuzz {

[[noreturn]] inline void fail(const char* invariant, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, invariant);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::Fuzz::fail(#condition, __FILE__, __LINE__);                                                    \
        }                                                                                                    \
    } while (false)

// A folder of this process's own in the temporary folder, made on first use.
// libFuzzer ends the process with _Exit, so nothing here could remove it:
// scripts/fuzz points TMPDIR into the run's folder, which it removes.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaril-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Replaces the file's content by the input's bytes. Written over in place and
// then cut to size: ext4 flushes a file that is truncated to zero and written
// again, which would make every run wait for the disk.
inline void rewrite(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    if (!std::filesystem::exists(file)) {
        std::ofstream(file, std::ios::binary);
    }
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    std::error_code error;
    std::filesystem::resize_file(file, size, error);
    if (!out || error) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        std::abort();
    }
}

} // namespace Fuzz
