#pragma once
// Helpers shared by the runtime's file entries: EINTR retries, a bad_alloc
// guard for noexcept entries, and the last error of a failed call on a path.
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "HandleTable.h"
#include "win32/Kernel.h"

namespace Platform::SysCalls {

// Repeats a system call that returned -1 with EINTR.
template <class F> auto retry(F call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Runs the body of a noexcept entry: out of memory gives 8, anything else
// escaping gives 1359, each with `failure` returned.
template <class R, class F> R guarded(R failure, F body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY, failure);
    } catch (...) {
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
