// Process creation, process control and process snapshots. The identity
// entries live with the handle table (Handles.cpp), opening a process in
// ProcessImage.cpp, the session queries in Sessions.cpp and the token
// entries in Tokens.cpp.
//
// A process is started as another user the way a login starts one: the
// parent prepares everything (arguments, environment, groups, the image's
// absolute path) and forks; the child leads a new session, returns its
// signals to their defaults, puts its standard streams on /dev/null, lets
// no other descriptor reach the program, takes the user's groups and ids
// when they differ from the caller's, and executes. Between fork and exec
// the child makes only raw system calls: the parent may have other threads,
// whose locks the child's copy of the heap may hold. A failing step comes
// back to the parent through a close-on-exec pipe, so the call fails with
// the cause; the parent takes a pidfd for the child before anything else
// can reap it.
#include "win32/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/CommandLineWords.h"
#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "trust/ProcessImage.h"
#include "kernel/SysCalls.h"
#include "processes/Tokens.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

extern char** environ;

namespace Platform {

// ---------------------------------------------------------------------------
// Process objects

// How long closing a child's handle waits for a child it killed to end.
constexpr int kKilledChildWaitMs = 1000;

void ProcessObject::closing() noexcept {
    if (!m_child || !m_pidfd) {
        return;
    }
    // An ended child is reaped now; one still running stays ours to reap
    // until the program ends (nothing else may wait for it by id). One that
    // TerminateProcess killed ends within moments: it is waited for that
    // long, so a handle closed right after the kill leaves no zombie behind.
    bool killed = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        killed = m_terminateAsked;
    }
    if (killed) {
        pollfd ended{m_pidfd.get(), POLLIN, 0};
        (void)SysCalls::retry([&] { return ::poll(&ended, 1, kKilledChildWaitMs); });
    }
    siginfo_t info{};
    (void)SysCalls::retry([&] {
        return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info,
                        WEXITED | WNOHANG);
    });
}

bool ProcessObject::exitCode(DWORD& code) noexcept {
    if (!m_pidfd) {
        return failWith(ERROR_INVALID_HANDLE, false);
    }
    if (m_child) {
        siginfo_t info{};
        const int r = SysCalls::retry([&] {
            return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info,
                            WEXITED | WNOHANG | WNOWAIT);
        });
        if (r == 0) {
            if (info.si_pid == 0) {
                code = STILL_ACTIVE;
                return true;
            }
            if (info.si_code == CLD_EXITED) {
                code = static_cast<DWORD>(info.si_status) & 0xFFu;
                return true;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            code = m_terminateAsked && info.si_status == SIGKILL ? m_terminateCode
                                                                 : 128u + static_cast<DWORD>(info.si_status);
            return true;
        }
        if (errno != ECHILD) {
            return failWith(PlatformErrnoToWin32(errno), false);
        }
        // Reaped behind our back (a wait for any child elsewhere in the
        // program): all that is left is whether it has ended.
    }
    if (processAlive(m_pidfd.get())) {
        code = STILL_ACTIVE;
        return true;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    code = m_terminateAsked ? m_terminateCode : 1u;
    return true;
}

bool ProcessObject::terminate(UINT code) noexcept {
    if (!m_pidfd) {
        return failWith(ERROR_INVALID_HANDLE, false);
    }
    if (!processAlive(m_pidfd.get())) {
        return failWith(ERROR_ACCESS_DENIED, false);
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_terminateAsked) {
            m_terminateAsked = true;
            m_terminateCode = code;
        }
    }
    if (::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0u) != 0) {
        return failWith(errno == ESRCH ? ERROR_ACCESS_DENIED : PlatformErrnoToWin32(errno), false);
    }
    return true;
}

namespace {

// The thread handle of a started process: it stands for the first thread,
// which lives as long as the process as far as a wait can tell.
class FirstThreadObject : public KernelObject {
public:
    explicit FirstThreadObject(std::shared_ptr<ProcessObject> process) noexcept
        : m_process(std::move(process)) {}
    int waitFd() const noexcept override { return m_process->waitFd(); }
    bool tryAcquire() noexcept override { return m_process->tryAcquire(); }

private:
    std::shared_ptr<ProcessObject> m_process;
};

// ---------------------------------------------------------------------------
// Starting a process

// The program's file: a bare name is looked for beside the caller's own
// image and nowhere else (a search along PATH would let whoever writes to
// one of its folders choose what a service starts).
std::string imagePath(const std::wstring& name) {
    std::string native = nativePath(name);
    if (native.find('/') != std::string::npos) {
        return native;
    }
    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0 || static_cast<size_t>(n) == self.size()) {
        return native; // exec then fails with its own reason
    }
    return SysCalls::parentOf(std::string(self.data(), static_cast<size_t>(n))) + "/" + native;
}

// The environment strings of a wide block: "NAME=value" each ending in a
// NUL, the block in a second NUL. Under a root of its own, the child runs
// under that root whatever the block says: a child is part of the machine
// that started it, and the snapshots of that root list it.
std::vector<std::string> blockVariables(const wchar_t* block) {
    static constexpr std::string_view kRoot = "TESSARIL_ROOT=";
    const bool relocated = std::string_view(PlatformRootFolder()) != "/";
    std::vector<std::string> out;
    while (*block != L'\0') {
        const std::wstring_view variable(block);
        std::string text = toUtf8(variable);
        if (!relocated || text.compare(0, kRoot.size(), kRoot) != 0) {
            out.push_back(std::move(text));
        }
        block += variable.size() + 1;
    }
    if (relocated) {
        out.push_back(std::string(kRoot) + PlatformRootFolder());
    }
    return out;
}

// What the child reports before it exits when a step fails.
enum class ChildStep : int { Directory, Account, Execute };
struct ChildFailure {
    ChildStep step;
    int error;
};

struct Launch {
    std::string image;
    std::vector<char*> argv;
    std::vector<char*> envp; // empty: the caller's own environment
    std::string directory;   // empty: the caller's
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int maxFd = 0;    // for the fallback that marks descriptors one by one
    int imageFd = -1; // when not -1, the open file to run instead of `image`
};

struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

[[noreturn]] void failChild(int report, ChildStep step) noexcept {
    const ChildFailure failure{step, errno};
    (void)SysCalls::retry([&] { return ::write(report, &failure, sizeof failure); });
    ::_exit(127);
}

// The child between fork and exec: raw system calls only.
[[noreturn]] void runChild(const Launch& launch, char* const* envp, int report) noexcept {
    ::syscall(SYS_setsid);
    const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof(uint64_t));
        }
    }
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fd != null) {
                ::syscall(SYS_dup3, null, fd, 0);
            }
        }
        if (null > 2) {
            ::syscall(SYS_close, null);
        }
    }
    // Everything above the standard streams closes at exec; the report
    // pipe stays usable until then.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < launch.maxFd; ++fd) {
            ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (!launch.directory.empty() && ::syscall(SYS_chdir, launch.directory.c_str()) != 0) {
        failChild(report, ChildStep::Directory);
    }
    if (launch.switchUser) {
        if (::syscall(SYS_setgroups, launch.groups.size(), launch.groups.data()) != 0 ||
            ::syscall(SYS_setresgid, launch.gid, launch.gid, launch.gid) != 0 ||
            ::syscall(SYS_setresuid, launch.uid, launch.uid, launch.uid) != 0) {
            failChild(report, ChildStep::Account);
        }
    }
    if (launch.imageFd >= 0) {
        ::syscall(SYS_execveat, launch.imageFd, "", launch.argv.data(), envp, AT_EMPTY_PATH);
    } else {
        ::syscall(SYS_execve, launch.image.c_str(), launch.argv.data(), envp);
    }
    failChild(report, ChildStep::Execute);
}

DWORD failureCode(const ChildFailure& failure, const Launch& launch) {
    switch (failure.step) {
    case ChildStep::Directory:
        return ERROR_DIRECTORY;
    case ChildStep::Account:
        return failure.error == EPERM ? ERROR_PRIVILEGE_NOT_HELD : PlatformErrnoToWin32(failure.error);
    case ChildStep::Execute:
        // Run through its open descriptor the file is there: ENOENT means it
        // cannot run as it is, a script (whose interpreter would reopen it by
        // a name closed at exec) or a program whose loader is missing.
        if (failure.error == ENOEXEC || (failure.error == ENOENT && launch.imageFd >= 0)) {
            return ERROR_BAD_EXE_FORMAT;
        }
        SysCalls::setPathError(failure.error, launch.image);
        return GetLastError();
    }
    return ERROR_INTERNAL_ERROR;
}

// Forks and executes; the child's pidfd, or none with the last error set.
Fd startChild(const Launch& launch, pid_t& pid) {
    Fd readEnd;
    Fd firstWriteEnd;
    if (!openPipe(readEnd, firstWriteEnd, O_CLOEXEC)) {
        SetLastError(PlatformErrnoToWin32(errno));
        return {};
    }
    // Above the standard streams, so the child's /dev/null cannot replace it.
    Fd writeEnd(::fcntl(firstWriteEnd.get(), F_DUPFD_CLOEXEC, 3));
    const int dupError = errno;
    firstWriteEnd.reset();
    if (!writeEnd) {
        SetLastError(PlatformErrnoToWin32(dupError));
        return {};
    }
    char* const* envp = launch.envp.empty() ? environ : launch.envp.data();
    pid = ::fork();
    if (pid < 0) {
        SetLastError(PlatformErrnoToWin32(errno));
        return {};
    }
    if (pid == 0) {
        runChild(launch, envp, writeEnd.get());
    }
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    const int pidfdError = errno;
    writeEnd.reset();
    ChildFailure failure{};
    const ssize_t got = SysCalls::retry([&] { return ::read(readEnd.get(), &failure, sizeof failure); });
    if (got == static_cast<ssize_t>(sizeof failure) || !pidfd) {
        // The child has exited (or must): reap it so no zombie stays.
        if (!pidfd) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        (void)SysCalls::retry([&] { return ::waitpid(pid, &status, 0); });
        SetLastError(!pidfd ? PlatformErrnoToWin32(pidfdError) : failureCode(failure, launch));
        return {};
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    return pidfd;
}

// A folder on the way to a program only root or the administrator may
// have put in place: theirs, and open to nobody else's changes of its
// entries (writable by nobody else, or sticky, where nobody else may rename
// or remove what is theirs). The folder holding the program must be the
// administrator's and writable by nobody else, as PlatformIsAdministratorFolder
// asks.
bool administratorLevel(const struct stat& st, bool holdsProgram) {
    const DWORD owner = st.st_uid;
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (holdsProgram) {
        return owner == PlatformRootOwner() && (st.st_mode & 0022) == 0;
    }
    return (owner == 0 || owner == PlatformRootOwner()) &&
           ((st.st_mode & 0022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Opens the program `path` names (O_PATH, for execveat) once every folder
// from the root down and the file itself pass the checks of
// PlatformCreateAdministratorProcess; none with the last error otherwise.
Fd openAdministratorProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        SysCalls::setPathError(errno, path);
        return {};
    }
    const std::string real(resolved);
    std::free(resolved);
    std::vector<std::string> names;
    for (size_t at = 1; at < real.size();) {
        const size_t slash = std::min(real.find('/', at), real.size());
        names.push_back(real.substr(at, slash - at));
        at = slash + 1;
    }
    if (names.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    Fd level(SysCalls::retry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    for (size_t i = 0;; ++i) {
        struct stat st {};
        if (!level || ::fstat(level.get(), &st) != 0) {
            SysCalls::setPathError(errno, real);
            return {};
        }
        const bool isProgram = i == names.size();
        if (isProgram) {
            if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != PlatformRootOwner()) ||
                (st.st_mode & 0022) != 0) {
                Platform::logLine(kPlatformLogPrefix,
                                  "refusing to start " + real +
                                      ": the file is not one only the administrator can change");
                SetLastError(ERROR_ACCESS_DENIED);
                return {};
            }
            return level;
        }
        if (!administratorLevel(st, i + 1 == names.size())) {
            Platform::logLine(kPlatformLogPrefix,
                              "refusing to start " + real +
                                  ": a folder on its way is not one only the administrator can change");
            SetLastError(ERROR_ACCESS_DENIED);
            return {};
        }
        // Whatever is renamed after the check, the next level is opened in
        // the folder just checked and never through a link.
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (i + 1 < names.size() ? O_DIRECTORY : 0);
        Fd next(SysCalls::retry([&] { return ::openat(level.get(), names[i].c_str(), flags); }));
        if (!next) {
            const int err = errno;
            SysCalls::setPathError(err, real);
            if (err == ELOOP || err == ENOTDIR) {
                SetLastError(ERROR_ACCESS_DENIED);
            }
            return {};
        }
        level = std::move(next);
    }
}

BOOL createProcessAsUser(const TokenObject& token, LPCWSTR applicationName, LPWSTR commandLine,
                         DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                         LPPROCESS_INFORMATION processInformation, int imageFd = -1) {
    const std::vector<std::wstring> words = splitCommandLine(commandLine != nullptr ? commandLine : L"");
    if (words.empty() && applicationName == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    Launch launch;
    launch.image = imagePath(applicationName != nullptr ? std::wstring(applicationName) : words.front());
    launch.imageFd = imageFd;
    std::vector<std::string> arguments;
    if (words.empty()) {
        arguments.push_back(toUtf8(applicationName));
    }
    for (const std::wstring& word : words) {
        arguments.push_back(toUtf8(word));
    }
    for (std::string& argument : arguments) {
        launch.argv.push_back(argument.data());
    }
    launch.argv.push_back(nullptr);
    std::vector<std::string> variables;
    if (environment != nullptr) {
        if ((creationFlags & CREATE_UNICODE_ENVIRONMENT) == 0) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE); // a block of 8-bit strings is not offered
        }
        variables = blockVariables(static_cast<const wchar_t*>(environment));
        for (std::string& variable : variables) {
            launch.envp.push_back(variable.data());
        }
        launch.envp.push_back(nullptr);
    }
    if (currentDirectory != nullptr) {
        launch.directory = nativePath(currentDirectory);
    }
    launch.switchUser = token.account.uid != ::geteuid();
    launch.uid = token.account.uid;
    launch.gid = token.account.gid;
    launch.groups = token.account.groups;
    rlimit limit{};
    launch.maxFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                       ? static_cast<int>(limit.rlim_cur)
                       : 65536;

    pid_t pid = 0;
    Fd pidfd = startChild(launch, pid);
    if (!pidfd) {
        return FALSE;
    }
    auto process = std::make_shared<ProcessObject>(static_cast<DWORD>(pid), std::move(pidfd), true);
    HANDLE processHandle = HandleTable::insert(process);
    HANDLE threadHandle = processHandle == nullptr
                              ? nullptr
                              : HandleTable::insert(std::make_shared<FirstThreadObject>(process));
    if (threadHandle == nullptr) {
        // The program runs but cannot be handed out: end it rather than lose it.
        const DWORD error = GetLastError();
        process->terminate(1);
        siginfo_t info{};
        (void)SysCalls::retry([&] {
            return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process->pidfd()), &info,
                            WEXITED);
        });
        if (processHandle != nullptr) {
            CloseHandle(processHandle);
        }
        return failWith(error, FALSE);
    }
    processInformation->hProcess = processHandle;
    processInformation->hThread = threadHandle;
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Snapshots

class SnapshotObject : public KernelObject {
public:
    std::vector<PROCESSENTRY32W> entries;

    // The entry at the walk's next place (the first one when `first`).
    bool next(bool first, PROCESSENTRY32W& entry) noexcept {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (first) {
            m_next = 0;
        }
        if (m_next >= entries.size()) {
            return false;
        }
        entry = entries[m_next++];
        return true;
    }

private:
    std::mutex m_mutex;
    size_t m_next = 0; // guarded by m_mutex
};

bool readSmallFile(const std::string& path, std::string& content) {
    Fd fd(SysCalls::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    return fd && SysCalls::readAll(fd.get(), content);
}

// One process's entry; false when it ended while being read.
bool readEntry(DWORD pid, PROCESSENTRY32W& entry) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    if (!readSmallFile(base + "/stat", stat)) {
        return false;
    }
    // "PID (comm) S PPID ...": the short name may hold blanks and ")".
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::string name = stat.substr(open + 1, close - open - 1);
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size() && fields.size() < 18) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) {
            end = stat.size();
        }
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 18) {
        return false;
    }
    std::vector<char> target(4096);
    const ssize_t n = ::readlink((base + "/exe").c_str(), target.data(), target.size());
    if (n > 0 && static_cast<size_t>(n) < target.size()) {
        std::string path(target.data(), static_cast<size_t>(n));
        static const std::string kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() &&
            path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            path.resize(path.size() - kDeleted.size());
        }
        name = path.substr(path.find_last_of('/') + 1);
    }
    entry = PROCESSENTRY32W{};
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = pid;
    entry.th32ParentProcessID = parseNumber<DWORD>(fields[1]).value_or(0);
    entry.cntThreads = parseNumber<DWORD>(fields[17]).value_or(0);
    entry.pcPriClassBase = 8; // normal priority
    const std::wstring wide = fromUtf8(name);
    const size_t length = std::min(wide.size(), static_cast<size_t>(MAX_PATH - 1));
    std::copy_n(wide.begin(), length, entry.szExeFile);
    entry.szExeFile[length] = L'\0';
    return true;
}

// The root a snapshot is taken for: each root is a machine of its own.
class SnapshotRoot {
public:
    SnapshotRoot() noexcept : m_root(PlatformRootFolder()) {
        struct stat st {};
        m_relocated = m_root != "/";
        if (m_relocated && ::stat(m_root.c_str(), &st) == 0) {
            m_dev = st.st_dev;
            m_ino = st.st_ino;
        }
    }

    // Whether process `pid` belongs to this root: always with no root of
    // our own ("/" lists the whole machine); else when the TESSARIL_ROOT its
    // environment held at its start names our root folder. One whose
    // environment cannot be read (another user's, one closed to its
    // user's tracers) cannot show that it does, and does not.
    bool holds(DWORD pid) const {
        if (!m_relocated || pid == static_cast<DWORD>(::getpid())) {
            return true; // this process's root is the one it read
        }
        std::string environment;
        if (!readSmallFile("/proc/" + std::to_string(pid) + "/environ", environment)) {
            return false;
        }
        static constexpr char kName[] = "TESSARIL_ROOT=";
        constexpr size_t kNameLength = sizeof kName - 1;
        for (size_t at = 0; at < environment.size();) {
            size_t end = environment.find('\0', at);
            if (end == std::string::npos) {
                end = environment.size();
            }
            if (environment.compare(at, kNameLength, kName) == 0) {
                return sameFolder(environment.substr(at + kNameLength, end - at - kNameLength));
            }
            at = end + 1;
        }
        return false;
    }

private:
    bool sameFolder(std::string value) const {
        while (value.size() > 1 && value.back() == '/') {
            value.pop_back();
        }
        if (value == m_root) {
            return true;
        }
        struct stat st {};
        return !value.empty() && value.front() == '/' && m_ino != 0 && ::stat(value.c_str(), &st) == 0 &&
               st.st_dev == m_dev && st.st_ino == m_ino;
    }

    std::string m_root;
    bool m_relocated = false;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// False with the error when /proc cannot be listed. Under a root of its
// own, a snapshot lists only the processes of that root, so that what one
// root's service or tools end or adopt by name is never another root's.
bool takeSnapshot(SnapshotObject& snapshot) {
    const Dir dir(::opendir("/proc"));
    if (!dir) {
        return failWith(PlatformErrnoToWin32(errno), false);
    }
    std::vector<DWORD> pids;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::optional<int32_t> pid = parseNumber<int32_t>(item->d_name);
        if (item->d_name[0] >= '1' && item->d_name[0] <= '9' && pid) {
            pids.push_back(static_cast<DWORD>(*pid));
        }
    }
    std::sort(pids.begin(), pids.end());
    const SnapshotRoot root;
    for (const DWORD pid : pids) {
        PROCESSENTRY32W entry;
        if (root.holds(pid) && readEntry(pid, entry)) {
            snapshot.entries.push_back(entry);
        }
    }
    return true;
}

// The smallest dwSize a caller may give: the entry up to its file name.
constexpr DWORD kMinimumEntrySize = offsetof(PROCESSENTRY32W, szExeFile);

BOOL walkSnapshot(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) noexcept {
    if (entry == nullptr) {
        return failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto object = HandleTable::lookupAs<SnapshotObject>(snapshot);
    if (!object) {
        return FALSE;
    }
    if (entry->dwSize < kMinimumEntrySize) {
        return failWith(ERROR_BAD_LENGTH, FALSE);
    }
    const DWORD size = entry->dwSize;
    if (!object->next(first, *entry)) {
        return failWith(ERROR_NO_MORE_FILES, FALSE);
    }
    entry->dwSize = size;
    return TRUE;
}

} // namespace
} // namespace Platform

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                          LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                          LPPROCESS_INFORMATION processInformation) noexcept {
    // Nothing is inherited whatever `inheritHandles` says, and the
    // attributes and the desktop have nothing to apply to here.
    (void)processAttributes;
    (void)threadAttributes;
    (void)inheritHandles;
    if (startupInfo == nullptr || processInformation == nullptr ||
        (applicationName == nullptr && commandLine == nullptr)) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    auto object = Platform::HandleTable::lookupAs<Platform::TokenObject>(token);
    if (!object) {
        return FALSE;
    }
    return Platform::SysCalls::guarded(FALSE, [&] {
        return Platform::createProcessAsUser(*object, applicationName, commandLine, creationFlags,
                                             environment, currentDirectory, processInformation);
    });
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) noexcept {
    HANDLE token = nullptr;
    if (!OpenProcessToken(PLATFORM_CURRENT_PROCESS_HANDLE,
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token)) {
        return FALSE;
    }
    const BOOL started = CreateProcessAsUserW(token, applicationName, commandLine, processAttributes,
                                              threadAttributes, inheritHandles, creationFlags, environment,
                                              currentDirectory, startupInfo, processInformation);
    const DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return started;
}

BOOL PlatformCreateAdministratorProcess(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                                        LPPROCESS_INFORMATION processInformation) noexcept {
    if (applicationName == nullptr || processInformation == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        const Platform::Fd program =
            Platform::openAdministratorProgram(Platform::nativePath(applicationName));
        if (!program) {
            return FALSE;
        }
        HANDLE token = nullptr;
        if (!OpenProcessToken(PLATFORM_CURRENT_PROCESS_HANDLE,
                              TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token)) {
            return FALSE;
        }
        auto object = Platform::HandleTable::lookupAs<Platform::TokenObject>(token);
        const BOOL started =
            object && Platform::createProcessAsUser(*object, applicationName, commandLine, creationFlags,
                                                    nullptr, nullptr, processInformation, program.get());
        const DWORD error = GetLastError();
        CloseHandle(token);
        SetLastError(error);
        return started;
    });
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) noexcept {
    if (exitCode == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (process == PLATFORM_CURRENT_PROCESS_HANDLE) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto object = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process);
    DWORD code = 0;
    if (!object || !object->exitCode(code)) {
        return FALSE;
    }
    *exitCode = code;
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept {
    if (process == PLATFORM_CURRENT_PROCESS_HANDLE) {
        ::_exit(static_cast<int>(exitCode & 0xFFu));
    }
    auto object = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process);
    return object && object->terminate(exitCode) ? TRUE : FALSE;
}

BOOL PlatformQueryProcessCommandLineW(HANDLE process, LPWSTR* commandLine) noexcept {
    if (commandLine == nullptr) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, FALSE);
    }
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        std::shared_ptr<Platform::ProcessObject> object;
        std::string path = "/proc/self/cmdline";
        if (process != PLATFORM_CURRENT_PROCESS_HANDLE) {
            object = Platform::HandleTable::lookupAs<Platform::ProcessObject>(process);
            if (!object || object->pidfd() < 0) {
                return Platform::failWith(ERROR_INVALID_HANDLE, FALSE);
            }
            path = "/proc/" + std::to_string(object->pid()) + "/cmdline";
        }
        std::string text;
        if (!Platform::readSmallFile(path, text)) {
            return Platform::failWith(
                errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE, FALSE);
        }
        if (object && !Platform::processAlive(object->pidfd())) {
            return Platform::failWith(ERROR_GEN_FAILURE, FALSE); // the id may name another process by now
        }
        if (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        std::replace(text.begin(), text.end(), '\0', ' ');
        const std::wstring wide = Platform::fromUtf8(text);
        auto* out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(wchar_t)));
        if (out == nullptr) {
            return Platform::failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        std::copy(wide.begin(), wide.end(), out);
        out[wide.size()] = L'\0';
        *commandLine = out;
        return TRUE;
    });
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) noexcept {
    (void)processId; // only modules would be per process
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        return Platform::failWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    return Platform::SysCalls::guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        auto snapshot = std::make_shared<Platform::SnapshotObject>();
        if (!Platform::takeSnapshot(*snapshot)) {
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = Platform::HandleTable::insert(std::move(snapshot));
        return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
    });
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept {
    return Platform::walkSnapshot(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) noexcept {
    return Platform::walkSnapshot(snapshot, entry, false);
}
