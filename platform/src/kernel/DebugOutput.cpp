// The debug sink. The target is read from TESSARIL_DEBUG_OUTPUT on every call
// (a file path, or "stderr"), so nothing is read at load time and a process
// can switch it. Each text goes out in one write() on an O_APPEND descriptor,
// so texts of concurrent threads and processes never interleave.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kernel/Fd.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"
#include "win32/Strings.h"

namespace {

void writeAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = Platform::SysCalls::retry([&] { return ::write(fd, data, size); });
        if (written < 0) {
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void emit(const char* text, size_t size) noexcept {
    const char* target = std::getenv("TESSARIL_DEBUG_OUTPUT");
    if (target == nullptr || *target == '\0' || size == 0) {
        return;
    }
    if (std::strcmp(target, "stderr") == 0) {
        writeAll(STDERR_FILENO, text, size);
        return;
    }
    const Platform::Fd fd(Platform::SysCalls::retry(
        [&] { return ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644); }));
    if (fd) {
        writeAll(fd.get(), text, size);
    }
}

} // namespace

void OutputDebugStringA(LPCSTR text) noexcept {
    if (text != nullptr) {
        // The last error is the caller's: the sink never changes it.
        const DWORD saved = GetLastError();
        emit(text, std::strlen(text));
        SetLastError(saved);
    }
}

void OutputDebugStringW(LPCWSTR text) noexcept {
    if (text == nullptr) {
        return;
    }
    const DWORD saved = GetLastError();
    try {
        const std::string utf8 = Platform::toUtf8(text);
        emit(utf8.data(), utf8.size());
    } catch (...) {
        // Out of memory: the text is dropped, as a debug sink may.
    }
    SetLastError(saved);
}
