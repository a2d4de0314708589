// Session ids. logind names sessions with text: a decimal id (the audit
// session of a login) becomes that number, and "cN" (sessions logind made
// itself, such as greeters) becomes 0x40000000 + N, above any audit id in
// practice. Any other name (or none) is session 0, the services session.
// Without logind a process's session is the XDG_SESSION_ID of its
// environment; without that too it is 0.
#include "win32/Sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SysCalls.h"
#include "win32/Kernel.h"

namespace {

constexpr DWORD kLogindSessionBase = 0x40000000u;

bool parseDecimal(const char* text, DWORD& value) noexcept {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(*p - '0');
        if (result > 0xFFFFFFFFull) {
            return false;
        }
    }
    value = static_cast<DWORD>(result);
    return true;
}

// The numeric id of a logind session name; 0 when the name has no number.
DWORD sessionIdFromName(const char* name) noexcept {
    DWORD value = 0;
    if (parseDecimal(name, value)) {
        return value;
    }
    if (name != nullptr && name[0] == 'c' && parseDecimal(name + 1, value) && value < kLogindSessionBase) {
        return kLogindSessionBase + value;
    }
    return 0;
}

bool logindRunning() noexcept {
    struct stat st {};
    return ::stat("/run/systemd/seats", &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_SESSION_ID from another process's environment; empty when it is not
// there or cannot be read (another user's process).
std::string environmentSession(DWORD pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = Platform::SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return {};
    }
    std::string environ;
    char chunk[4096];
    for (;;) {
        const ssize_t got = Platform::SysCalls::retry([&] { return ::read(fd, chunk, sizeof chunk); });
        if (got <= 0) {
            break;
        }
        environ.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    static const char kName[] = "XDG_SESSION_ID=";
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos) {
            end = environ.size();
        }
        if (environ.compare(start, sizeof kName - 1, kName) == 0) {
            return environ.substr(start + sizeof kName - 1, end - start - (sizeof kName - 1));
        }
        start = end + 1;
    }
    return {};
}

} // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) noexcept {
    if (sessionId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool self = processId == GetCurrentProcessId();
    try {
        if (!self) {
            const std::string dir = "/proc/" + std::to_string(processId);
            struct stat st {};
            if (processId == 0 || ::stat(dir.c_str(), &st) != 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        }
        char* name = nullptr;
        if (::sd_pid_get_session(static_cast<pid_t>(processId), &name) >= 0 && name != nullptr) {
            *sessionId = sessionIdFromName(name);
            std::free(name);
            return TRUE;
        }
        if (self) {
            *sessionId = sessionIdFromName(std::getenv("XDG_SESSION_ID"));
        } else {
            const std::string value = environmentSession(processId);
            *sessionId = sessionIdFromName(value.c_str());
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

DWORD WTSGetActiveConsoleSessionId(void) noexcept {
    if (!logindRunning()) {
        return WTS_NO_ACTIVE_SESSION;
    }
    char* name = nullptr;
    if (::sd_seat_get_active("seat0", &name, nullptr) < 0 || name == nullptr) {
        return WTS_NO_ACTIVE_SESSION;
    }
    const DWORD id = sessionIdFromName(name);
    std::free(name);
    return id;
}

BOOL WTSQueryUserToken(ULONG, PHANDLE) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

HANDLE WTSOpenServerW(LPWSTR) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL WTSEnumerateSessionsW(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WTSQuerySessionInformationW(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

void WTSFreeMemory(PVOID memory) noexcept {
    std::free(memory);
}
