#pragma once
// Helpers shared by the runtime's entries: the EINTR retry every system call
// goes through, the exception guard of noexcept entries and the last error of
// a failed call on a path. The runtime's threads start in Watchers.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "kernel/HandleTable.h"
#include "win32/Kernel.h"

namespace Platform::SysCalls {

// Repeats a system call that returned -1 with EINTR. Async-signal-safe when
// `call` is: the signal handlers use it too.
template <class F> auto retry(F call) noexcept(noexcept(call())) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Reads exactly `length` bytes at `offset` of `fd`; false on an error (errno
// tells which) or an early end of the file.
inline bool readExactlyAt(int fd, void* out, size_t length, uint64_t offset) noexcept {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = retry(
            [&] { return ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done)); });
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends what is left of `fd` to `content`; false on a read error (errno
// tells which).
inline bool readAll(int fd, std::string& content) {
    char buffer[8192];
    for (;;) {
        const ssize_t got = retry([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

struct NothingToUndo {
    void operator()() const noexcept {}
};

// Runs the body of a noexcept entry: out of memory gives 8, anything else
// escaping gives 1359, each with `failure` returned. `onThrow` runs first on
// either path (to drop a library's pending error state, say).
template <class R, class F, class OnThrow = NothingToUndo>
R guarded(R failure, F&& body, OnThrow onThrow = {}) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        onThrow();
        return failWith(ERROR_NOT_ENOUGH_MEMORY, failure);
    } catch (...) {
        onThrow();
        return failWith(ERROR_INTERNAL_ERROR, failure);
    }
}

inline std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Sets the last error for a failed call on `path`: a missing name is 2 when
// its folder exists and 3 when the folder is missing too, as Windows reports.
inline void setPathError(int err, const std::string& path) {
    DWORD code = PlatformErrnoToWin32(err);
    if (err == ENOTDIR) {
        code = ERROR_PATH_NOT_FOUND;
    } else if (err == ENOENT) {
        struct stat st;
        const std::string parent = parentOf(path);
        code = ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                       : ERROR_PATH_NOT_FOUND;
    } else if (err == ENAMETOOLONG) {
        code = ERROR_FILENAME_EXCED_RANGE;
    }
    SetLastError(code);
}

} // namespace Platform::SysCalls
