// Client side of the service control manager: records in the registry store,
// their access lists, and the supervisor reached through the service's folder
// under the runtime folder (ServiceControl.h).
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dbus/BusCalls.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "services/ServiceControl.h"
#include "services/ServiceUnit.h"
#include "dbus/SystemBus.h"
#include "kernel/SysCalls.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Security.h"
#include "win32/Services.h"

// Implements the service control manager calls on top of registry records: each service is a key
// whose values hold its configuration and a security descriptor, and each handle carries the
// rights granted when it was opened. Those rights are checked on every later call. Opening a
// service maps generic rights and evaluates the record's DACL for the calling user. Changes open
// the record for writing and are refused once it is marked for deletion. A start either asks
// systemd to start the service's unit or spawns the supervisor detached and waits on a pipe for
// its answer. Controls and status go through the service's folder and its control socket, and on
// systemd machines the unit file is rewritten whenever a value it is built from changes.
extern char** environ;

namespace {

using namespace Platform;
namespace SC = Platform::ServiceControl;

// Prefix of every line this file writes to the platform log.
constexpr std::wstring_view kLog = L"Service control: ";

// ---- access lists -----------------------------------------------------------
// The record's "Security" value is a self-relative security descriptor with a
// DACL, in Windows' layout (win32/Security.h). Entries are evaluated in order,
// as Windows does: a deny entry refuses the rights not granted before it.

constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// A self-relative descriptor around `acl` (the list's bytes; none: a null list).
std::vector<BYTE> descriptor(const BYTE* acl, size_t size) {
    // The DACL, when there is one, sits right after the header, so its offset is the header's
    // size; a present DACL at offset 0 is the null list, which aclAllows treats as granting every
    // right.
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_DACL_PRESENT | SE_SELF_RELATIVE;
    header.Dacl = acl != nullptr ? sizeof header : 0;
    const size_t listSize = acl != nullptr ? size : 0;
    // A null list yields a descriptor of the header alone.
    std::vector<BYTE> out(sizeof header + listSize);
    std::memcpy(out.data(), &header, sizeof header);
    if (listSize != 0) {
        std::memcpy(out.data() + sizeof header, acl, listSize);
    }
    return out;
}

// SY and BA all rights, AU and IU query, interrogate, user controls, read.
std::vector<BYTE> defaultDescriptor() {
    // Each of the four entries gets room for the largest possible SID, since each SID's real size
    // is known only after CreateWellKnownSid fills it in.
    const std::pair<WELL_KNOWN_SID_TYPE, DWORD> entries[] = {
        {WinLocalSystemSid, SERVICE_ALL_ACCESS},
        {WinBuiltinAdministratorsSid, SERVICE_ALL_ACCESS},
        {WinAuthenticatedUserSid, kUserServiceRights},
        {WinInteractiveSid, kUserServiceRights}};
    // An ACL header, then per entry an ACE header, its mask and a SID.
    std::vector<BYTE> acl(sizeof(ACL) +
                          std::size(entries) * (sizeof(ACE_HEADER) + 4 + SECURITY_MAX_SID_SIZE));
    // The list is built in place in the over-sized buffer; InitializeAcl records the whole buffer
    // as its size until AclSize is cut down below.
    auto* list = reinterpret_cast<PACL>(acl.data());
    (void)InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION);
    size_t used = sizeof(ACL);
    // Entries are appended in this order, so the allow entries are evaluated as listed.
    for (const auto& [type, mask] : entries) {
        BYTE sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD sidSize = sizeof sid;
        (void)CreateWellKnownSid(type, nullptr, sid, &sidSize);
        (void)AddAccessAllowedAce(list, ACL_REVISION, mask, sid);
        // An allow entry is its header, the 4-byte mask and the SID, so the 12-byte LocalSystem
        // SID adds a 20-byte entry.
        used += sizeof(ACE_HEADER) + 4 + sidSize;
    }
    // Stored without the room left over.
    list->AclSize = static_cast<WORD>(used);
    // Only the `used` bytes are copied, so the stored value carries no slack after the last entry.
    return descriptor(acl.data(), used);
}

// The list's bytes inside a self-relative descriptor: false for a malformed
// one, true with `acl` null for a null list.
bool daclOf(const std::vector<BYTE>& sd, const BYTE*& acl, size_t& size) {
    // Every offset and size is checked against the vector before it is read, so a truncated or
    // hand-written "Security" value fails here instead of reading past its end.
    SECURITY_DESCRIPTOR_RELATIVE header{};
    if (sd.size() < sizeof header) {
        return false;
    }
    std::memcpy(&header, sd.data(), sizeof header);
    // A descriptor that is not self-relative or has no DACL flag counts as malformed; aclAllows
    // then refuses every right.
    if ((header.Control & SE_SELF_RELATIVE) == 0 || (header.Control & SE_DACL_PRESENT) == 0) {
        return false;
    }
    acl = nullptr;
    size = 0;
    if (header.Dacl == 0) {
        return true;
    }
    ACL list{};
    // For example, a 20-byte descriptor whose Dacl offset is 20 leaves 0 bytes, fewer than an ACL
    // header, and is refused.
    if (header.Dacl > sd.size() || sd.size() - header.Dacl < sizeof list) {
        return false;
    }
    std::memcpy(&list, sd.data() + header.Dacl, sizeof list);
    // AclSize must at least cover its own header and may not run past the descriptor's end; the
    // entries inside are checked later by IsValidAcl.
    if (list.AclSize < sizeof list || list.AclSize > sd.size() - header.Dacl) {
        return false;
    }
    acl = sd.data() + header.Dacl;
    size = list.AclSize;
    return true;
}

// Whether the caller holds every right of `desired` under the descriptor;
// the administrator (the root folder's owner) is LocalSystem,
// Administrators, Authenticated Users and Everyone, every other user Users,
// Authenticated Users, Interactive and Everyone.
bool aclAllows(const std::vector<BYTE>& sd, DWORD desired) {
    // A malformed descriptor refuses all rights, a null list grants them all, and any other list
    // goes to PlatformCheckAccess for the effective user.
    const BYTE* acl = nullptr;
    size_t size = 0;
    if (!daclOf(sd, acl, size)) {
        return false;
    }
    if (acl == nullptr) {
        return true;
    }
    // The record's bytes are copied out, so that the list is aligned.
    std::vector<WORD> copy((size + 1) / 2);
    std::memcpy(copy.data(), acl, size);
    auto* list = reinterpret_cast<PACL>(copy.data());
    return IsValidAcl(list) && PlatformCheckAccess(list, ::geteuid(), desired);
}

// Replaces each generic right with the service rights it stands for and keeps every other bit,
// MAXIMUM_ALLOWED included, for the caller to resolve; GENERIC_READ plus SERVICE_START, for
// example, becomes READ_CONTROL, the query, interrogate and enumerate rights, and SERVICE_START.
DWORD mapServiceGeneric(DWORD desired) {
    DWORD mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) {
        mapped |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    }
    if (desired & GENERIC_WRITE) {
        mapped |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    }
    if (desired & GENERIC_EXECUTE) {
        mapped |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                  SERVICE_USER_DEFINED_CONTROL;
    }
    if (desired & GENERIC_ALL) {
        mapped |= SERVICE_ALL_ACCESS;
    }
    return mapped;
}

// The same mapping for the manager's handle, with the manager's own rights.
DWORD mapManagerGeneric(DWORD desired) {
    DWORD mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) {
        mapped |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    }
    if (desired & GENERIC_WRITE) {
        mapped |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    }
    if (desired & GENERIC_EXECUTE) {
        mapped |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    }
    if (desired & GENERIC_ALL) {
        mapped |= SC_MANAGER_ALL_ACCESS;
    }
    return mapped;
}

// ---- handles ----------------------------------------------------------------

class ServiceObject : public KernelObject {
public:
    // Manager and service handles share this type; `isManager` keeps one from being used as the
    // other, and `access` is the mask granted at open time, which later calls test instead of
    // reading the record's descriptor again.
    ServiceObject(bool manager, std::wstring name, DWORD access)
        : isManager(manager), name(std::move(name)), access(access) {}
    const bool isManager;
    const std::wstring name;
    const DWORD access;
};

// A handle of another kind, or a manager handle passed for a service (or the reverse), fails with
// ERROR_INVALID_HANDLE before any access check; a missing right gives ERROR_ACCESS_DENIED.
std::shared_ptr<ServiceObject> lookup(SC_HANDLE handle, bool manager, DWORD needed) {
    auto object = HandleTable::lookupAs<ServiceObject>(handle);
    if (!object || object->isManager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((object->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

// The handle table holds the object; CloseServiceHandle removes it again.
SC_HANDLE newHandle(bool manager, std::wstring name, DWORD access) {
    return HandleTable::insert(std::make_shared<ServiceObject>(manager, std::move(name), access));
}

// ---- records ----------------------------------------------------------------

class Record {
public:
    // A Record owns at most one open key, closed when it goes out of scope; the last error is
    // saved around the close so a failWith set just before the return survives.
    ~Record() {
        if (m_key != nullptr) {
            const DWORD error = GetLastError(); // the caller's failure outlives the close
            RegCloseKey(m_key);
            SetLastError(error);
        }
    }
    // The record's key; the registry's code (2 when there is none).
    LSTATUS open(const std::wstring& name, REGSAM access) {
        // The record's path comes from SC::recordPath, so every function here finds the same key
        // for a given service name.
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, SC::recordPath(name).c_str(), 0, access, &m_key);
    }
    // `disposition` tells a new key from an existing one, which is how CreateServiceW detects a
    // duplicate name.
    LSTATUS create(const std::wstring& name, DWORD& disposition) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, SC::recordPath(name).c_str(), 0, nullptr, 0,
                               KEY_READ | KEY_WRITE, nullptr, &m_key, &disposition);
    }
    // False when the value is missing, larger than a DWORD or of another type, so callers keep
    // their defaults then.
    bool dword(const wchar_t* value, DWORD& out) const {
        DWORD size = sizeof out;
        DWORD type = 0;
        return RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&out), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD;
    }
    bool text(const wchar_t* value, std::wstring& out) const { return SC::readText(m_key, value, out); }
    LSTATUS setDword(const wchar_t* value, DWORD data) {
        return RegSetValueExW(m_key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    }
    // ImagePath passes REG_EXPAND_SZ here; every other text is stored as REG_SZ.
    LSTATUS setText(const wchar_t* value, const std::wstring& data, DWORD type = REG_SZ) {
        const std::string bytes = SC::textBytes(data);
        return RegSetValueExW(m_key, value, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size()));
    }
    LSTATUS setBinary(const wchar_t* value, const std::vector<BYTE>& data) {
        return RegSetValueExW(m_key, value, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    }
    // Removing a value that is not there counts as success, so clearing a description twice does
    // not fail.
    LSTATUS remove(const wchar_t* value) {
        const LSTATUS status = RegDeleteValueW(m_key, value);
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    // A missing or non-DWORD DeleteFlag means the record is not marked.
    bool markedForDelete() const {
        DWORD flag = 0;
        return dword(L"DeleteFlag", flag) && flag != 0;
    }
    bool binary(const wchar_t* value, std::vector<BYTE>& out) const {
        // The first query only learns the size; the second reads the bytes into a buffer of that
        // size.
        DWORD size = 0;
        DWORD type = 0;
        if (RegQueryValueExW(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_BINARY) {
            return false;
        }
        out.resize(size);
        return RegQueryValueExW(m_key, value, nullptr, &type, out.data(), &size) == ERROR_SUCCESS;
    }
    std::vector<BYTE> security() const {
        std::vector<BYTE> sd;
        if (binary(L"Security", sd)) {
            return sd;
        }
        return defaultDescriptor(); // a record written by hand, without one
    }

private:
    HKEY m_key = nullptr;
};

// Both "not found" codes of the registry become ERROR_SERVICE_DOES_NOT_EXIST (1060); any other
// code is passed on unchanged.
DWORD serviceNotFound(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST
                                                                            : static_cast<DWORD>(status);
}

// Opens the record of a handle's service for a change: 1060 once it is gone,
// 1072 once it is marked.
DWORD openForChange(const ServiceObject& service, Record& record) {
    // The key is opened for writing, so a caller without write access to the registry store fails
    // here with the registry's own code.
    const LSTATUS status = record.open(service.name, KEY_READ | KEY_WRITE);
    if (status != ERROR_SUCCESS) {
        return serviceNotFound(status);
    }
    return record.markedForDelete() ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SUCCESS;
}

// ---- supervisor ------------------------------------------------------------

// The read end of the pipe the supervisor answers a start on, as a waitable
// object, so that the wait runs on the process clock.
class PipeReadable : public KernelObject {
public:
    // The object does not own the descriptor; whoever opened the pipe or socket closes it.
    explicit PipeReadable(int fd) : m_fd(fd) {}
    int waitFd() const noexcept override { return m_fd; }
    bool tryAcquire() noexcept override {
        pollfd p{m_fd, POLLIN, 0};
        // A hang-up counts as readable, so a peer that closes its end without writing ends the
        // wait at once instead of running into the timeout.
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
    }

private:
    int m_fd;
};

// True when `fd` turned readable within `milliseconds` on the process clock.
bool waitReadable(int fd, DWORD milliseconds) {
    // The descriptor is wrapped in a handle only for this one wait and released right after,
    // whether or not it turned readable.
    const HANDLE handle = HandleTable::insert(std::make_shared<PipeReadable>(fd));
    if (handle == nullptr) {
        return false;
    }
    const DWORD result = WaitForSingleObject(handle, milliseconds);
    // Closing the handle leaves `fd` open for the caller's read.
    CloseHandle(handle);
    return result == WAIT_OBJECT_0;
}

// The supervisor program, beside this runtime library (never found on PATH).
std::string monitorPath() {
    // dladdr on one of this library's own functions yields the library's file, and realpath
    // resolves symbolic links, so the supervisor is looked for beside the real file; an empty
    // result means it cannot be located.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&StartServiceW), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    char real[PATH_MAX];
    if (::realpath(info.dli_fname, real) == nullptr) {
        return {};
    }
    return SysCalls::parentOf(real) + "/" + SC::kMonitorName;
}

// Starts the supervisor detached (double fork, a session of its own) with
// the write end of `notify` as its descriptor 3.
DWORD spawnMonitor(const std::wstring& name, int notify) {
    // The supervisor must exist and be executable, or nothing is forked.
    const std::string path = monitorPath();
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
        Platform::logLine(kLog, L"the supervisor program is missing beside the runtime library");
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string nativeName = Platform::nativePath(name);
    // The supervisor gets its service's native name and learns from "--notify-fd 3" where to
    // answer; execve hands it the caller's environment through `environ`.
    const char* argv[] = {path.c_str(), "--notify-fd", "3", nativeName.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return PlatformErrnoToWin32(errno);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setsid();
        // The intermediate child exits at once, so the grandchild is adopted by init and the
        // caller's waitpid below returns right away and leaves no zombie behind.
        if (::fork() != 0) {
            ::_exit(0);
        }
        // dup2 onto 3 yields a descriptor without close-on-exec; when the pipe already is
        // descriptor 3, dup2 would change nothing, so the flag is cleared by hand instead.
        if (notify != 3) {
            ::dup2(notify, 3);
        } else {
            ::fcntl(3, F_SETFD, 0);
        }
        // The supervisor's standard streams point at /dev/null, so it does not write to the
        // caller's terminal.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(4, ~0u, 0);
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
        ::_exit(127);
    }
    // Only the intermediate child is reaped here; success means the fork worked, and an exec that
    // failed later shows up as the pipe closing without an answer.
    int status = 0;
    SysCalls::retry([&] { return ::waitpid(child, &status, 0); });
    return ERROR_SUCCESS;
}

// One control to the supervisor and its reply; 1062 when none listens.
DWORD sendControl(const std::wstring& name, DWORD control, SERVICE_STATUS& status) {
    // The supervisor listens on the "control" socket in the service's folder; a sequenced-packet
    // socket keeps each WireMessage whole in one send and one recv.
    const std::string path = SC::folder(name) + "/control";
    Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the zeroed address already supplies.
    if (!socket || path.size() >= sizeof address.sun_path) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (SysCalls::retry([&] {
            return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }) != 0) {
        // A socket the caller may not open means access denied; any other failure, such as no
        // socket or nobody listening, means the service is not running.
        return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
    }
    SC::WireMessage request = SC::message(SC::Kind::Control);
    request.control = control;
    // MSG_NOSIGNAL keeps a supervisor that just closed its end from raising SIGPIPE in the caller.
    if (::send(socket.get(), &request, sizeof request, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request)) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    if (!waitReadable(socket.get(), SC::kServiceTimeoutMs)) {
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // `status` is written only when a whole reply arrives; on every earlier return it keeps what
    // the caller put in.
    SC::WireMessage reply;
    if (::recv(socket.get(), &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) ||
        reply.kind != static_cast<uint32_t>(SC::Kind::Reply)) {
        return ERROR_SERVICE_NOT_ACTIVE; // the service ended meanwhile
    }
    status = reply.status;
    return reply.result;
}

// ---- systemd ----------------------------------------------------------------

// How long a call of systemd's manager may wait for its answer: a reload of
// every unit file can take seconds on a busy machine, a start is only queued
// (docs/service-control.md).
constexpr uint32_t kSystemdAnswerMs = 10000;

// Calls a method of systemd's manager; false (logged) when it fails or does
// not answer within kSystemdAnswerMs.
bool callSystemd(const char* method, const char* unit) {
    // The bus is used only if systemd's name is owned on the system bus within the deadline, so a
    // machine without systemd fails fast with a logged line.
    constexpr const char* kSystemd = "org.freedesktop.systemd1";
    const BusCalls::Deadline deadline = BusCalls::Deadline::after(kSystemdAnswerMs);
    sd_bus* bus = BusCalls::threadBusIfOwned(BusCalls::Which::System, kSystemd, deadline);
    if (bus == nullptr) {
        Platform::logLine(kLog, L"systemd does not answer on the system bus");
        return false;
    }
    SystemBus::Error error;
    SystemBus::Message reply;
    // Reload takes no arguments; any other method gets the unit name and the "replace" job mode,
    // as StartUnit expects.
    const int result =
        unit == nullptr ? BusCalls::callMethod(bus, deadline, kSystemd, "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1.Manager", method, error, reply, "")
                        : BusCalls::callMethod(bus, deadline, kSystemd, "/org/freedesktop/systemd1",
                                               "org.freedesktop.systemd1.Manager", method, error, reply, "ss",
                                               unit, "replace");
    if (result < 0) {
        Platform::logLine(kLog, std::string("systemd refused ") + method + ": " + error.text(result));
        return false;
    }
    return true;
}

// The unit as the record says now (systemd machines only).
void syncUnit(const std::wstring& name) {
    // Only the record's display name, start type and launch protection shape the unit, so only
    // changes to those call this.
    if (!ServiceUnit::systemdManaged()) {
        return;
    }
    Record record;
    std::wstring display = name;
    DWORD start = SERVICE_DEMAND_START;
    DWORD launch = SERVICE_LAUNCH_PROTECTED_NONE;
    // With no readable record the defaults stand: the service's own name as description, demand
    // start and no hardening.
    if (record.open(name, KEY_READ) == ERROR_SUCCESS) {
        record.text(L"DisplayName", display);
        record.dword(L"Start", start);
        record.dword(L"LaunchProtected", launch);
    }
    const std::string unit = ServiceUnit::unitName(name);
    if (!ServiceUnit::writeUnit(unit, ServiceUnit::unitText(name, display, monitorPath(),
                                                            launch != SERVICE_LAUNCH_PROTECTED_NONE))) {
        Platform::logLine(kLog, L"cannot write the systemd unit of " + name);
        return;
    }
    // Only automatic start (2) makes the unit wanted by multi-user.target; every other start type
    // removes the link.
    ServiceUnit::setEnabled(unit, start == SERVICE_AUTO_START);
    const std::string monitor = monitorPath();
    if (!monitor.empty()) {
        // The runner's unit is rewritten and enabled with every service's unit, so it exists as
        // soon as any service does.
        const std::string runner = SysCalls::parentOf(monitor) + "/tessaril-pending-ops";
        if (ServiceUnit::writeUnit(ServiceUnit::kPendingOperationsUnit,
                                   ServiceUnit::pendingOperationsUnitText(runner))) {
            ServiceUnit::setEnabled(ServiceUnit::kPendingOperationsUnit, true);
        } else {
            Platform::logLine(kLog, L"cannot write the systemd unit of the pending file operations");
        }
    }
    // systemd reads the changed unit files only after this reload.
    callSystemd("Reload", nullptr);
}

// The unit and its link are removed first, then systemd reloads so it forgets the unit.
void dropUnit(const std::wstring& name) {
    if (ServiceUnit::systemdManaged()) {
        ServiceUnit::removeUnit(ServiceUnit::unitName(name));
        callSystemd("Reload", nullptr);
    }
}

} // namespace

// Manager handles grant only from a fixed set: all rights for an administrator, the connect,
// enumerate, lock-status and read rights for anyone else.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) noexcept {
    return SysCalls::guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        if (machineName != nullptr && machineName[0] != L'\0') {
            // Any non-empty machine name, even the local one, is refused.
            return failWith<SC_HANDLE>(ERROR_CALL_NOT_IMPLEMENTED, nullptr); // no remote managers
        }
        if (databaseName != nullptr && std::wcscmp(databaseName, L"ServicesActive") != 0) {
            return failWith<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
        }
        DWORD desired = mapManagerGeneric(desiredAccess);
        const DWORD userRights =
            SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
        const DWORD allowed = SC::isAdministrator(::geteuid()) ? SC_MANAGER_ALL_ACCESS : userRights;
        // MAXIMUM_ALLOWED grants the whole set the caller may have, together with the other rights
        // asked for.
        if (desired & MAXIMUM_ALLOWED) {
            desired = (desired & ~MAXIMUM_ALLOWED) | allowed;
        }
        // A user asking for GENERIC_READ maps to READ_CONTROL, enumerate and lock status, all
        // within the user set, and gets the handle; asking for SC_MANAGER_CREATE_SERVICE fails
        // with access denied.
        if ((desired & ~allowed) != 0) {
            return failWith<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
        }
        // SC_MANAGER_CONNECT is added to every manager handle, so OpenServiceW accepts it.
        return newHandle(true, L"", desired | SC_MANAGER_CONNECT);
    });
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) noexcept {
    return SysCalls::guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        // The name check runs only after the manager handle is known to be good.
        if (!lookup(manager, true, SC_MANAGER_CONNECT)) {
            return nullptr;
        }
        if (!SC::validName(serviceName)) {
            return failWith<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
        }
        Record record;
        const LSTATUS status = record.open(serviceName, KEY_READ);
        if (status != ERROR_SUCCESS) {
            return failWith<SC_HANDLE>(serviceNotFound(status), nullptr);
        }
        // A marked record is refused before any access check.
        if (record.markedForDelete()) {
            return failWith<SC_HANDLE>(ERROR_SERVICE_MARKED_FOR_DELETE, nullptr);
        }
        DWORD desired = mapServiceGeneric(desiredAccess);
        const std::vector<BYTE> sd = record.security();
        // MAXIMUM_ALLOWED is resolved right by right: each bit of SERVICE_ALL_ACCESS is tested
        // alone, and the bits the list grants are added to whatever else was asked for.
        if ((desired & MAXIMUM_ALLOWED) != 0) {
            desired &= ~MAXIMUM_ALLOWED;
            // `bit != 0` ends the loop should the shift ever run past the top bit.
            for (DWORD bit = 1; bit != 0 && bit <= SERVICE_ALL_ACCESS; bit <<= 1) {
                desired |= (bit & SERVICE_ALL_ACCESS) != 0 && aclAllows(sd, bit) ? bit : 0;
            }
        }
        // The whole mask is checked again, so a right asked for by name that the list refuses
        // fails the open as a whole.
        if (!aclAllows(sd, desired)) {
            return failWith<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
        }
        // The handle keeps the name as the caller spelled it; the record path derived from it is
        // the same for any spelling.
        return newHandle(false, serviceName, desired);
    });
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR serviceStartName, LPCWSTR) noexcept {
    return SysCalls::guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        if (!lookup(manager, true, SC_MANAGER_CREATE_SERVICE)) {
            return nullptr;
        }
        // The name is checked before anything is written to the registry store.
        if (!SC::validName(serviceName)) {
            return failWith<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
        }
        // Masking 0x100 leaves only the process type, so an interactive own-process service is
        // accepted like a plain one.
        const DWORD kind = serviceType & ~0x100u; // "interactive" changes nothing here
        // Start types above 4 and error controls above 3 are out of range, the image path must not
        // be empty, and only LocalSystem may be named as the account; null stands for it.
        if ((kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) || startType > 4 ||
            errorControl > 3 || binaryPathName == nullptr || binaryPathName[0] == L'\0' ||
            (serviceStartName != nullptr && std::wcscmp(serviceStartName, L"LocalSystem") != 0)) {
            return failWith<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
        }
        Record record;
        DWORD disposition = 0;
        const LSTATUS created = record.create(serviceName, disposition);
        if (created != ERROR_SUCCESS) {
            return failWith<SC_HANDLE>(static_cast<DWORD>(created), nullptr);
        }
        // An existing key is left as it was: ERROR_SERVICE_EXISTS, or
        // ERROR_SERVICE_MARKED_FOR_DELETE when its deletion is pending.
        if (disposition == REG_OPENED_EXISTING_KEY) {
            return failWith<SC_HANDLE>(
                record.markedForDelete() ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
        }
        // Each write runs only while every earlier one succeeded, so `status` holds the first
        // failure.
        LSTATUS status = record.setBinary(L"Security", defaultDescriptor());
        // Type is stored as given, with 0x100 included when the caller set it.
        for (auto [name, value] : {std::pair{L"Type", serviceType}, std::pair{L"Start", startType},
                                   std::pair{L"ErrorControl", errorControl}}) {
            status = status != ERROR_SUCCESS ? status : record.setDword(name, value);
        }
        if (status == ERROR_SUCCESS) {
            status = record.setText(L"ImagePath", binaryPathName, REG_EXPAND_SZ);
        }
        if (status == ERROR_SUCCESS) {
            status =
                record.setText(L"DisplayName",
                               displayName != nullptr && displayName[0] != L'\0' ? displayName : serviceName);
        }
        if (status == ERROR_SUCCESS) {
            status = record.setText(L"ObjectName", L"LocalSystem");
        }
        if (status != ERROR_SUCCESS) {
            // A failed write deletes the whole new key, so no half-written record remains for
            // OpenServiceW to find.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, SC::recordPath(serviceName).c_str());
            return failWith<SC_HANDLE>(static_cast<DWORD>(status), nullptr);
        }
        if (tagId != nullptr) {
            *tagId = 0;
        }
        // The unit is written only once every value is in the record, since syncUnit reads them
        // back from it.
        syncUnit(serviceName);
        // The creator gets the rights it asked for without a check against the new record's list;
        // MAXIMUM_ALLOWED adds nothing here.
        return newHandle(false, serviceName, mapServiceGeneric(desiredAccess) & ~MAXIMUM_ALLOWED);
    });
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR, LPDWORD tagId, LPCWSTR, LPCWSTR serviceStartName,
                          LPCWSTR, LPCWSTR displayName) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, SERVICE_CHANGE_CONFIG);
        if (!object) {
            return FALSE;
        }
        // SERVICE_NO_CHANGE skips a value's range check; any other value is checked as in
        // CreateServiceW.
        const DWORD kind = serviceType & ~0x100u;
        if ((serviceType != SERVICE_NO_CHANGE && kind != SERVICE_WIN32_OWN_PROCESS &&
             kind != SERVICE_WIN32_SHARE_PROCESS) ||
            (startType != SERVICE_NO_CHANGE && startType > 4) ||
            (errorControl != SERVICE_NO_CHANGE && errorControl > 3) ||
            (serviceStartName != nullptr && std::wcscmp(serviceStartName, L"LocalSystem") != 0)) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        Record record;
        const DWORD opened = openForChange(*object, record);
        if (opened != ERROR_SUCCESS) {
            return failWith(opened, FALSE);
        }
        // Writes stop at the first failure, and values written before it stay in the record.
        LSTATUS status = ERROR_SUCCESS;
        for (auto [name, value] : {std::pair{L"Type", serviceType}, std::pair{L"Start", startType},
                                   std::pair{L"ErrorControl", errorControl}}) {
            if (status == ERROR_SUCCESS && value != SERVICE_NO_CHANGE) {
                status = record.setDword(name, value);
            }
        }
        if (status == ERROR_SUCCESS && binaryPathName != nullptr) {
            status = record.setText(L"ImagePath", binaryPathName, REG_EXPAND_SZ);
        }
        if (status == ERROR_SUCCESS && displayName != nullptr) {
            status = record.setText(L"DisplayName", displayName);
        }
        // The tag is zeroed whether or not the change succeeds.
        if (tagId != nullptr) {
            *tagId = 0;
        }
        // The image path does not appear in the unit, which runs the supervisor by service name,
        // so only a new start type or display name rewrites it.
        if (status == ERROR_SUCCESS && (startType != SERVICE_NO_CHANGE || displayName != nullptr)) {
            syncUnit(object->name);
        }
        return status == ERROR_SUCCESS ? TRUE : failWith(static_cast<DWORD>(status), FALSE);
    });
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, SERVICE_CHANGE_CONFIG);
        if (!object) {
            return FALSE;
        }
        // Accepted levels are the description, failure actions and delayed auto-start (1 to 3) and
        // launch protection; anything else fails with ERROR_INVALID_LEVEL.
        if ((infoLevel < SERVICE_CONFIG_DESCRIPTION || infoLevel > SERVICE_CONFIG_DELAYED_AUTO_START_INFO) &&
            infoLevel != SERVICE_CONFIG_LAUNCH_PROTECTED) {
            return failWith(ERROR_INVALID_LEVEL, FALSE);
        }
        if (info == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        Record record;
        const DWORD opened = openForChange(*object, record);
        if (opened != ERROR_SUCCESS) {
            return failWith(opened, FALSE);
        }
        LSTATUS status = ERROR_SUCCESS;
        if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
            const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
            // A null description keeps the stored one, an empty one removes it, and any other text
            // replaces it.
            if (description->lpDescription != nullptr) {
                status = description->lpDescription[0] == L'\0'
                             ? record.remove(L"Description")
                             : record.setText(L"Description", description->lpDescription);
            }
        } else if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS) {
            const auto* actions = static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
            // With a null action array and a nonzero count nothing changes; a non-null array with
            // no actions removes the value; a null array with a count of 0 stores the reset period
            // with an empty action list.
            if (actions->lpsaActions != nullptr || actions->cActions == 0) {
                SC::FailureActions value;
                value.resetPeriod = actions->dwResetPeriod;
                for (DWORD i = 0; actions->lpsaActions != nullptr && i < actions->cActions; ++i) {
                    value.actions.push_back(actions->lpsaActions[i]);
                }
                status = value.actions.empty() && actions->lpsaActions != nullptr
                             ? record.remove(L"FailureActions")
                             : record.setBinary(L"FailureActions", SC::encode(value));
            }
        } else if (infoLevel == SERVICE_CONFIG_LAUNCH_PROTECTED) {
            const DWORD launch = static_cast<const SERVICE_LAUNCH_PROTECTED_INFO*>(info)->dwLaunchProtected;
            // Values above the antimalware-light level are refused before anything is written.
            if (launch > SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT) {
                return failWith(ERROR_INVALID_PARAMETER, FALSE);
            }
            status = record.setDword(L"LaunchProtected", launch);
            if (status == ERROR_SUCCESS) {
                syncUnit(object->name); // the unit's hardening follows the record
            }
        } else {
            // Only the delayed auto-start level reaches this branch; any nonzero flag is stored as
            // 1.
            const auto* delayed = static_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(info);
            status = record.setDword(L"DelayedAutostart", delayed->fDelayedAutostart ? 1 : 0);
        }
        return status == ERROR_SUCCESS ? TRUE : failWith(static_cast<DWORD>(status), FALSE);
    });
}

BOOL DeleteService(SC_HANDLE service) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        // DELETE must have been granted on the handle; a record that is already marked fails in
        // openForChange with 1072.
        auto object = lookup(service, false, DELETE);
        if (!object) {
            return FALSE;
        }
        Record record;
        const DWORD opened = openForChange(*object, record);
        if (opened != ERROR_SUCCESS) {
            return failWith(opened, FALSE);
        }
        // The supervisor removes a marked record when the service stops; a
        // mark set just as it ends is taken care of by the removal below.
        const std::string dir = SC::folder(object->name);
        // While a supervisor runs, the record is only marked; its removal and the unit's are left
        // to the supervisor for when the service stops.
        if (SC::supervised(dir)) {
            const LSTATUS marked = record.setDword(L"DeleteFlag", 1);
            if (marked != ERROR_SUCCESS) {
                return failWith(static_cast<DWORD>(marked), FALSE);
            }
            // The second check closes the gap: a supervisor that ended between the first check and
            // the mark never saw the flag, so the record is deleted here instead.
            if (SC::supervised(dir)) {
                return TRUE;
            }
        }
        const std::wstring path = SC::recordPath(object->name);
        const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); // the key with its subkeys
        // The unit is dropped only once the record is really gone.
        if (status == ERROR_SUCCESS) {
            dropUnit(object->name);
        }
        return status == ERROR_SUCCESS ? TRUE : failWith(serviceNotFound(status), FALSE);
    });
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, SERVICE_QUERY_STATUS);
        if (!object) {
            return FALSE;
        }
        if (status == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        *status = SC::currentStatus(SC::folder(object->name));
        return TRUE;
    });
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, SERVICE_START);
        if (!object) {
            return FALSE;
        }
        Record record;
        // The checks run in this order: a missing record, the deletion mark, the disabled start
        // type (only when Start is readable), then a running supervisor.
        const LSTATUS opened = record.open(object->name, KEY_READ);
        if (opened != ERROR_SUCCESS) {
            return failWith(serviceNotFound(opened), FALSE);
        }
        if (record.markedForDelete()) {
            return failWith(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
        }
        DWORD start = 0;
        if (record.dword(L"Start", start) && start == SERVICE_DISABLED) {
            return failWith(ERROR_SERVICE_DISABLED, FALSE);
        }
        if (SC::supervised(SC::folder(object->name))) {
            return failWith(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
        }
        // On systemd machines a successful StartUnit call only queues the start; the call returns
        // without waiting for the service's dispatcher to connect.
        if (ServiceUnit::systemdManaged()) {
            // The supervisor then runs in the system's service slice, not in
            // the caller's session.
            return callSystemd("StartUnit", ServiceUnit::unitName(object->name).c_str())
                       ? TRUE
                       : failWith(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
        }
        Fd readEnd;
        Fd writeEnd;
        if (!openPipe(readEnd, writeEnd, O_CLOEXEC)) {
            return failWith(PlatformErrnoToWin32(errno), FALSE);
        }
        // The supervisor answers on the pipe's write end, which it gets as descriptor 3.
        const DWORD spawned = spawnMonitor(object->name, writeEnd.get());
        // The caller's copy of the write end is closed at once, so a supervisor that ends without
        // answering leaves no writer, and the wait ends on the hang-up instead of the timeout.
        writeEnd.reset();
        if (spawned != ERROR_SUCCESS) {
            return failWith(spawned, FALSE);
        }
        // The supervisor answers once the dispatcher connected or the start
        // failed; it closes the pipe without a word when it ends early.
        if (!waitReadable(readEnd.get(), SC::kServiceTimeoutMs)) {
            return failWith(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
        }
        SC::WireMessage answer;
        // A short read, such as the zero bytes of a closed pipe, also counts as a timeout.
        if (SysCalls::retry([&] { return ::read(readEnd.get(), &answer, sizeof answer); }) !=
            static_cast<ssize_t>(sizeof answer)) {
            return failWith(ERROR_SERVICE_REQUEST_TIMEOUT, FALSE);
        }
        return answer.result == ERROR_SUCCESS ? TRUE : failWith(answer.result, FALSE);
    });
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        // Each control needs its own right; anything not listed is a user-defined control and
        // needs SERVICE_USER_DEFINED_CONTROL.
        DWORD needed = SERVICE_USER_DEFINED_CONTROL;
        switch (control) {
        case SERVICE_CONTROL_STOP:
            needed = SERVICE_STOP;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
            needed = SERVICE_PAUSE_CONTINUE;
            break;
        case SERVICE_CONTROL_INTERROGATE:
            needed = SERVICE_INTERROGATE;
            break;
        default:
            // Shutdown and the event controls come from the system alone.
            if (control < 128 || control > 255) {
                // Only 128 to 255 remain for user-defined controls; any other value fails before
                // the handle is even looked up.
                return failWith(ERROR_INVALID_PARAMETER, FALSE);
            }
        }
        auto object = lookup(service, false, needed);
        if (!object) {
            return FALSE;
        }
        if (status == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        const SERVICE_STATUS current = SC::currentStatus(SC::folder(object->name));
        // A stopped service is refused from its folder's status without contacting the supervisor.
        if (current.dwCurrentState == SERVICE_STOPPED) {
            return failWith(ERROR_SERVICE_NOT_ACTIVE, FALSE);
        }
        // `after` starts as the current status, so a sendControl that fails before any reply
        // leaves the current status in it.
        SERVICE_STATUS after = current;
        const DWORD result = sendControl(object->name, control, after);
        *status = result == ERROR_SUCCESS || result == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
                          result == ERROR_INVALID_SERVICE_CONTROL
                      ? after
                      : current;
        return result == ERROR_SUCCESS ? TRUE : failWith(result, FALSE);
    });
}

BOOL CloseServiceHandle(SC_HANDLE object) noexcept {
    // Only service and manager handles are closed here; any other handle stays open and the call
    // returns FALSE.
    if (!HandleTable::lookupAs<ServiceObject>(object)) {
        return FALSE;
    }
    return HandleTable::remove(object) ? TRUE : FALSE;
}

BOOL QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR securityDescriptor, DWORD bufferSize,
                                LPDWORD bytesNeeded) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, READ_CONTROL);
        if (!object) {
            return FALSE;
        }
        // Only the DACL can be read back; any owner, group or system-list bit fails.
        if (bytesNeeded == nullptr || (information & ~DACL_SECURITY_INFORMATION) != 0) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        Record record;
        const LSTATUS opened = record.open(object->name, KEY_READ);
        if (opened != ERROR_SUCCESS) {
            return failWith(serviceNotFound(opened), FALSE);
        }
        std::vector<BYTE> sd = record.security();
        // With nothing asked for, the answer is a bare self-relative header without the DACL flag.
        if (information == 0) {
            sd = descriptor(nullptr, 0);
            reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd.data())->Control = SE_SELF_RELATIVE;
        }
        *bytesNeeded = static_cast<DWORD>(sd.size());
        if (securityDescriptor == nullptr || bufferSize < sd.size()) {
            return failWith(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        std::memcpy(securityDescriptor, sd.data(), sd.size());
        return TRUE;
    });
}

BOOL SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR securityDescriptor) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = lookup(service, false, WRITE_DAC);
        if (!object) {
            return FALSE;
        }
        // Only the DACL can be set: zero information is an invalid parameter, and any other part
        // is not implemented.
        if (information != DACL_SECURITY_INFORMATION) {
            return failWith(information == 0 ? ERROR_INVALID_PARAMETER : ERROR_CALL_NOT_IMPLEMENTED, FALSE);
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (securityDescriptor == nullptr ||
            !GetSecurityDescriptorDacl(securityDescriptor, &present, &dacl, &defaulted)) {
            return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
        }
        if (!present) {
            return failWith(ERROR_INVALID_SECURITY_DESCR, FALSE);
        }
        const BYTE* bytes = reinterpret_cast<const BYTE*>(dacl);
        // A present but null DACL is stored as the null list, which grants every right to
        // everyone.
        const size_t size = dacl != nullptr ? dacl->AclSize : 0;
        // The list is checked before the record is opened, so a bad list changes nothing.
        if (dacl != nullptr && !IsValidAcl(dacl)) {
            return failWith(ERROR_INVALID_ACL, FALSE);
        }
        Record record;
        const DWORD opened = openForChange(*object, record);
        if (opened != ERROR_SUCCESS) {
            return failWith(opened, FALSE);
        }
        // The stored descriptor is rebuilt from the list alone, so anything else in the caller's
        // descriptor is dropped; handles already open keep the rights they were granted.
        const LSTATUS status = record.setBinary(L"Security", descriptor(bytes, size));
        return status == ERROR_SUCCESS ? TRUE : failWith(static_cast<DWORD>(status), FALSE);
    });
}

// Not answered yet: nothing here asks for the service's process.
BOOL QueryServiceStatusEx(SC_HANDLE, SC_STATUS_TYPE, LPBYTE, DWORD, LPDWORD) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
