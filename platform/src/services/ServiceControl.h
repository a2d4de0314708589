#pragma once
// What the service control manager's three parties share (internal): the
// client entries (Services.cpp), the dispatcher inside a service program
// (ServiceDispatcher.cpp) and the supervisor (tools/SvcMon.cpp), which
// compiles this header itself as it sees only the runtime's C entries.
//
// Data model.
//   Record    HKLM\SYSTEM\CurrentControlSet\Services\<name>: the values of
//             docs/service-control.md; FailureActions as kFailureActions*.
//   Folder    <runtime>/scm/<lower-cased name>/ (0755, the administrator's,
//             like every folder on the way, closed to others' writes):
//             "lock"    flock'ed by the one supervisor while it lives (0600:
//                       nobody else can open it, so nobody else can hold a
//                       lock on it that keeps a supervisor out);
//             "alive"   made anew by each supervisor and write-locked with an
//                       open file description lock for its whole life (0644:
//                       anyone tests the lock to learn whether it runs);
//             "status"  the last SERVICE_STATUS, 28 bytes, replaced by rename
//                       (0644: anyone may query);
//             "control" the supervisor's SOCK_SEQPACKET socket (0600; the
//                       supervisor checks SO_PEERCRED as well).
//   Record text values are UTF-16LE with their terminating NUL, as every
//   string of the registry store; readText and textBytes convert.
//   Messages  one WireMessage per packet, on the control socket and on the
//             channel between supervisor and dispatcher; `length` bytes of
//             event data follow the header. A power-setting registration
//             (PowerSetting) carries the setting's 16-byte GUID, `control`
//             1 when the service registered for it, 0 when it unregistered.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/Fd.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace Platform::ServiceControl {

inline constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
// The dispatcher's channel: the descriptor number, in the environment.
inline constexpr const char* kChannelVariable = "TESSARIL_SCM_FD";
// Set to "1" for a program launched protected: the runtime makes the process
// not dumpable as it loads, before any of the program's own code runs.
inline constexpr const char* kProtectedVariable = "TESSARIL_SCM_PROTECTED";
inline constexpr const char* kMonitorName = "tessaril-svcmon";
// How long StartServiceW waits for the dispatcher and ControlService for the
// handler.
inline constexpr DWORD kServiceTimeoutMs = 30000;
inline constexpr size_t kMaxEventData = 4096;
inline constexpr size_t kMaxServiceName = 256;

enum class Kind : uint32_t {
    Connect = 1,      // dispatcher -> supervisor: the program's dispatcher runs
    Status = 2,       // dispatcher -> supervisor: SetServiceStatus
    Control = 3,      // client -> supervisor -> dispatcher: a control and its data
    Reply = 4,        // back: `result` and the status after the control
    Started = 5,      // supervisor -> StartServiceW's pipe: `result` of the start
    PowerSetting = 6, // dispatcher -> supervisor: a power-setting (un)registration
};

struct WireMessage {
    uint32_t kind = 0;
    uint32_t control = 0;
    uint32_t eventType = 0;
    uint32_t result = 0;
    uint32_t length = 0; // bytes of event data after the header
    SERVICE_STATUS status{};
};
static_assert(sizeof(WireMessage) == 48);

inline WireMessage message(Kind kind) {
    WireMessage m;
    m.kind = static_cast<uint32_t>(kind);
    return m;
}

// Windows' rules for a service name, plus "." and "..", which would name
// folders.
inline bool validName(const wchar_t* name) {
    if (name == nullptr || name[0] == L'\0' || std::wcslen(name) > kMaxServiceName ||
        std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) {
        return false;
    }
    return std::wcspbrk(name, L"/\\") == nullptr;
}

inline std::wstring recordPath(const std::wstring& name) {
    return kServicesKey + name;
}

// Service names are case-blind: one folder per name whatever its spelling.
inline std::string folder(const std::wstring& name) {
    std::wstring lower(name);
    for (wchar_t& c : lower) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return std::string(PlatformRuntimeFolder()) + "/scm/" + Platform::nativePath(lower);
}

inline bool isAdministrator(uid_t uid) {
    return uid == static_cast<uid_t>(PlatformRootOwner());
}

inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kAliveFile = "alive";

// True while a supervisor lives: it holds the write lock of the folder's
// "alive" file. Testing the lock takes none, so a query never keeps a
// starting supervisor from its locks, and a crashed supervisor's lock went
// with it.
inline bool supervised(const std::string& dir) {
    const Platform::Fd alive(
        ::open((dir + "/" + kAliveFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!alive) {
        return false;
    }
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(alive.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The status a query reports: stopped without a supervisor, start pending
// before it wrote its first status.
inline SERVICE_STATUS currentStatus(const std::string& dir) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    if (!supervised(dir)) {
        return status;
    }
    status.dwCurrentState = SERVICE_START_PENDING;
    const Platform::Fd file(::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file) {
        SERVICE_STATUS read{};
        if (::read(file.get(), &read, sizeof read) == static_cast<ssize_t>(sizeof read)) {
            status = read;
        }
    }
    return status;
}

// FailureActions: reset period (s), two unused words (reboot message and
// command offsets), the count, the offset of the actions (20), then each
// action as (type, delay in ms); little-endian 32-bit words.
inline constexpr uint32_t kFailureActionsHeader = 20;

struct FailureActions {
    uint32_t resetPeriod = 0;
    std::vector<SC_ACTION> actions;
};

inline std::vector<BYTE> encode(const FailureActions& value) {
    std::vector<uint32_t> words{value.resetPeriod, 0, 0, static_cast<uint32_t>(value.actions.size()),
                                kFailureActionsHeader};
    for (const SC_ACTION& action : value.actions) {
        words.push_back(static_cast<uint32_t>(action.Type));
        words.push_back(action.Delay);
    }
    std::vector<BYTE> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

inline bool decode(const BYTE* bytes, size_t size, FailureActions& out) {
    if (size < kFailureActionsHeader) {
        return false;
    }
    uint32_t header[5];
    std::memcpy(header, bytes, sizeof header);
    const uint64_t end = uint64_t{header[4]} + uint64_t{header[3]} * 8;
    if (header[4] < kFailureActionsHeader || end > size) {
        return false;
    }
    out.resetPeriod = header[0];
    out.actions.clear();
    for (uint32_t i = 0; i < header[3]; ++i) {
        uint32_t pair[2];
        std::memcpy(pair, bytes + header[4] + i * 8, sizeof pair);
        out.actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(pair[0]), pair[1]});
    }
    return true;
}

// A text value's bytes as the store keeps them: UTF-16LE with the
// terminating NUL.
inline std::string textBytes(const std::wstring& text) {
    return Platform::toUtf16Le(std::wstring_view(text.c_str(), text.size() + 1));
}

// A record's text value (REG_SZ or REG_EXPAND_SZ, unexpanded), without its
// terminating nulls; false when it is missing or of another type.
inline bool readText(HKEY key, const wchar_t* name, std::wstring& out) {
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    std::string bytes(size, '\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(bytes.data()), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    bytes.resize(size);
    std::wstring text = Platform::fromUtf16Le(bytes);
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    out = std::move(text);
    return true;
}

} // namespace Platform::ServiceControl
