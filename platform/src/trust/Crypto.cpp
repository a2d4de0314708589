// The random-number provider. An open provider is an object of the handle
// table, so a closed or stale handle fails cleanly and a provider is closed
// exactly once. Generation reads getrandom() in a loop: the kernel may hand
// out fewer bytes than asked (large requests, signals).
#include "win32/Crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cwctype>
#include <memory>
#include <new>

#include "kernel/HandleTable.h"
#include "kernel/SysCalls.h"
#include "win32/Kernel.h"

namespace Platform {
namespace {

class RngProvider : public KernelObject {};

NTSTATUS finish(NTSTATUS status) noexcept {
    switch (static_cast<DWORD>(status)) {
    case 0:
        SetLastError(ERROR_SUCCESS);
        break;
    case static_cast<DWORD>(STATUS_INVALID_HANDLE):
        SetLastError(ERROR_INVALID_HANDLE);
        break;
    case static_cast<DWORD>(STATUS_INVALID_PARAMETER):
        SetLastError(ERROR_INVALID_PARAMETER);
        break;
    case static_cast<DWORD>(STATUS_NOT_FOUND):
        SetLastError(ERROR_NOT_FOUND);
        break;
    case static_cast<DWORD>(STATUS_NO_MEMORY):
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        break;
    case static_cast<DWORD>(STATUS_NOT_SUPPORTED):
        SetLastError(ERROR_NOT_SUPPORTED);
        break;
    default:
        SetLastError(ERROR_GEN_FAILURE);
        break;
    }
    return status;
}

bool isRngName(LPCWSTR name) noexcept {
    const wchar_t* expected = BCRYPT_RNG_ALGORITHM;
    for (; *name != L'\0' && *expected != L'\0'; ++name, ++expected) {
        if (std::towupper(static_cast<wint_t>(*name)) != static_cast<wint_t>(*expected)) {
            return false;
        }
    }
    return *name == L'\0' && *expected == L'\0';
}

NTSTATUS fill(UCHAR* buffer, ULONG size) noexcept {
    ULONG done = 0;
    while (done < size) {
        const ssize_t got =
            Platform::SysCalls::retry([&] { return ::getrandom(buffer + done, size - done, 0); });
        if (got < 0) {
            switch (errno) {
            case EINVAL:
                return STATUS_INVALID_PARAMETER;
            case ENOSYS:
                return STATUS_NOT_SUPPORTED;
            default:
                return STATUS_UNSUCCESSFUL;
            }
        }
        done += static_cast<ULONG>(got);
    }
    return STATUS_SUCCESS;
}

} // namespace
} // namespace Platform

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                     LPCWSTR implementation, ULONG flags) noexcept {
    using namespace Platform;
    if (algorithm == nullptr || algorithmId == nullptr || flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    if ((implementation != nullptr && implementation[0] != L'\0') || !isRngName(algorithmId)) {
        return finish(STATUS_NOT_FOUND);
    }
    try {
        HANDLE handle = HandleTable::insert(std::make_shared<RngProvider>());
        if (handle == nullptr) {
            return finish(STATUS_NO_MEMORY);
        }
        *algorithm = handle;
        return finish(STATUS_SUCCESS);
    } catch (const std::bad_alloc&) {
        return finish(STATUS_NO_MEMORY);
    }
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, UCHAR* buffer, ULONG bufferSize, ULONG flags) noexcept {
    using namespace Platform;
    if ((flags & ~BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 || (buffer == nullptr && bufferSize != 0)) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    if ((flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        if (algorithm != nullptr) {
            return finish(STATUS_INVALID_PARAMETER);
        }
    } else if (!std::dynamic_pointer_cast<RngProvider>(HandleTable::lookup(algorithm))) {
        return finish(STATUS_INVALID_HANDLE);
    }
    return finish(fill(buffer, bufferSize));
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) noexcept {
    using namespace Platform;
    if (flags != 0) {
        return finish(STATUS_INVALID_PARAMETER);
    }
    // Look first, so that closing some other kind of handle here leaves it open.
    if (!std::dynamic_pointer_cast<RngProvider>(HandleTable::lookup(algorithm)) ||
        !HandleTable::remove(algorithm)) {
        return finish(STATUS_INVALID_HANDLE);
    }
    return finish(STATUS_SUCCESS);
}
