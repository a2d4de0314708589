// The thread's last error and the one errno table of the platform runtime.
// The last error is a plain thread_local DWORD: a trivial type, so no
// destructor is registered per thread and the runtime can never be pinned by it.
#include "win32/Kernel.h"

#include <cerrno>

namespace {
// "The name of the file cannot be resolved by the system." (a symlink loop).
constexpr DWORD kCantResolveFilename = 1921;
thread_local DWORD t_lastError = ERROR_SUCCESS;
} // namespace

DWORD GetLastError(void) noexcept {
    return t_lastError;
}

void SetLastError(DWORD code) noexcept {
    t_lastError = code;
}

DWORD PlatformErrnoToWin32(int err) noexcept {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EFAULT:
    case ERANGE:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EAGAIN:
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EPIPE:
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case EBUSY:
    case ETXTBSY:
        return ERROR_BUSY;
    case EISDIR:
        return ERROR_DIRECTORY;
    case ELOOP:
        return kCantResolveFilename;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case ESRCH:
        return ERROR_INVALID_PARAMETER;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    case EIO:
        return ERROR_GEN_FAILURE;
    default:
        return ERROR_GEN_FAILURE;
    }
}
