// tessaril-svcmon: the supervisor of one running service. StartServiceW
// starts it detached (--notify-fd: where the start's outcome goes); a system
// unit or a terminal runs it with --foreground. It holds the service folder's
// lock for its whole life, so one service never has two supervisors, starts
// the service program with a clean environment and the dispatcher's socket,
// relays controls from the administrator-only control socket, keeps the
// status file, and applies the failure actions when the program ends without
// having reported stopped. SIGTERM or SIGINT: the program gets SIGTERM (its
// dispatcher turns that into the shutdown control); once it ended the
// supervisor exits.
//
// It also relays the system's events to the service, each only while the
// service runs and accepts its control: session changes (SessionRelay),
// sleep and resume (SleepRelay), power-supply changes (PowerSupplyRelay)
// and, while the service is registered for it, the displays' power
// (MonitorPowerRelay). Everything happens on one thread, in one poll()
// loop; nothing runs on a timer but the display reads and a restart delay.
// The session and sleep relays are fed by the runtime's watchers, which
// follow logind and the system bus on threads of their own and wake the
// loop through an eventfd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Fd.h"
#include "LaunchProtection.h"
#include "MonitorPowerRelay.h"
#include "PowerSupplyRelay.h"
#include "RelayedEvent.h"
#include "services/ServiceControl.h"
#include "services/ServiceUnit.h"
#include "SessionRelay.h"
#include "SleepRelay.h"
#include "win32/Clock.h"
#include "win32/Kernel.h"
#include "win32/Numbers.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

extern char** environ;

namespace {
std::wstring g_name;
} // namespace

void SvcMon::log(const std::wstring& text) {
    const std::wstring line = L"tessaril-svcmon " + g_name + L": " + text + L"\n";
    OutputDebugStringW(line.c_str());
}

namespace {

using Platform::Fd;
using SvcMon::log;
using SvcMon::RelayedEvent;
namespace SC = Platform::ServiceControl;

struct Config {
    std::vector<std::string> argv; // native
    SC::FailureActions failure;
    bool deleteFlag = false;
    bool disabled = false;
    bool launchProtected = false;
};

// The record as it is now; false when it is gone.
bool readConfig(Config& config) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SC::recordPath(g_name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    std::wstring image;
    SC::readText(key, L"ImagePath", image);
    // The program path, quoted or up to the first blank, then arguments split
    // on blanks with double quotes grouping.
    config.argv.clear();
    std::wstring current;
    bool quoted = false;
    bool any = false;
    for (wchar_t c : image) {
        if (c == L'"') {
            quoted = !quoted;
            any = true;
        } else if ((c == L' ' || c == L'\t') && !quoted) {
            if (any || !current.empty()) {
                config.argv.push_back(Platform::nativePath(current));
            }
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty()) {
        config.argv.push_back(Platform::nativePath(current));
    }
    std::vector<BYTE> bytes(4096);
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD type = 0;
    config.failure = {};
    if (RegQueryValueExW(key, L"FailureActions", nullptr, &type, bytes.data(), &size) == ERROR_SUCCESS &&
        type == REG_BINARY && !SC::decode(bytes.data(), size, config.failure)) {
        log(L"FailureActions is malformed; no actions apply");
    }
    DWORD flag = 0;
    size = sizeof flag;
    config.deleteFlag = RegQueryValueExW(key, L"DeleteFlag", nullptr, &type, reinterpret_cast<LPBYTE>(&flag),
                                         &size) == ERROR_SUCCESS &&
                        type == REG_DWORD && flag != 0;
    DWORD start = 0;
    size = sizeof start;
    config.disabled = RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<LPBYTE>(&start),
                                       &size) == ERROR_SUCCESS &&
                      type == REG_DWORD && start == SERVICE_DISABLED;
    DWORD launch = SERVICE_LAUNCH_PROTECTED_NONE;
    size = sizeof launch;
    config.launchProtected = RegQueryValueExW(key, L"LaunchProtected", nullptr, &type,
                                              reinterpret_cast<LPBYTE>(&launch), &size) == ERROR_SUCCESS &&
                             type == REG_DWORD && launch != SERVICE_LAUNCH_PROTECTED_NONE;
    RegCloseKey(key);
    return true;
}

// "<name>=<value>", built by appending (g++ 12 warns falsely on a chain of
// concatenations here).
std::string assignment(const char* name, const std::string& value) {
    std::string text(name);
    text.append(1, '=').append(value);
    return text;
}

// Only the variables a service may rely on: it runs in session 0 whoever
// started it. A sanitizer build's options go along (suppressions, where
// reports go, whether the first one ends the program): the service's
// standard streams are /dev/null, so without them its reports go unseen.
std::vector<std::string> serviceEnvironment(int channelFd, bool launchProtected) {
    const std::string channel = assignment(SC::kChannelVariable, "");
    const std::string protectedLaunch = assignment(SC::kProtectedVariable, "");
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("PATH=", 0) == 0 || entry.rfind("LANG=", 0) == 0 ||
            entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
            entry.rfind("UBSAN_OPTIONS=", 0) == 0 || entry.rfind("LSAN_OPTIONS=", 0) == 0 ||
            entry.rfind("TSAN_OPTIONS=", 0) == 0 ||
            (entry.rfind("TESSARIL_", 0) == 0 && entry.rfind(channel, 0) != 0 &&
             entry.rfind(protectedLaunch, 0) != 0)) {
            out.push_back(entry);
        }
    }
    out.push_back(assignment(SC::kChannelVariable, std::to_string(channelFd)));
    if (launchProtected) {
        out.push_back(assignment(SC::kProtectedVariable, "1"));
    }
    return out;
}

// Makes `path` (0755) when missing and checks it: a folder of the
// administrator's (or root's) closed to writes by others, so that nobody
// else can make, swap or remove what the supervisor keeps in it. A folder
// of its own still open to others (left by an older version) is closed.
bool ownFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        ::chmod(path.c_str(), 0755); // whatever the umask took away
    } else if (errno != EEXIST) {
        return false;
    }
    const Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    return st.st_uid == ::geteuid() && ::fchmod(folder.get(), st.st_mode & 07755) == 0;
}

class Supervisor {
public:
    Supervisor(std::string dir, int notifyFd) : m_dir(std::move(dir)), m_notify(notifyFd), m_sleep(g_name) {}

    int run() {
        if (!setUp()) {
            return 1;
        }
        if (!spawn()) {
            finish();
            return 1;
        }
        loop();
        finish();
        return 0;
    }

private:
    bool setUp() {
        const std::string runtime = PlatformRuntimeFolder();
        const std::string scm = runtime + "/scm";
        const std::string run = runtime.substr(0, runtime.rfind('/'));
        for (const std::string& folder : {run, runtime, scm, m_dir}) {
            if (!ownFolder(folder)) {
                log(L"the service folder or one on its way is not the administrator's alone: " +
                    Platform::fromNativePath(folder));
                answer(ERROR_ACCESS_DENIED);
                return false;
            }
        }
        // The lock is the administrator's alone: a lock that another user
        // could take would keep every supervisor out.
        const std::string lockPath = m_dir + "/" + SC::kLockFile;
        m_lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        struct stat st {};
        if (!m_lock || ::fstat(m_lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            ::fchmod(m_lock.get(), 0600) != 0) {
            log(L"cannot open the lock");
            answer(ERROR_ACCESS_DENIED);
            m_lock.reset();
            return false;
        }
        if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
            log(L"another supervisor runs the service");
            answer(ERROR_SERVICE_ALREADY_RUNNING);
            m_lock.reset();
            return false;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        m_signals.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        // Start pending before the sign of life: a status left by an earlier
        // supervisor is never read as this one's.
        writeStatus({SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0});
        if (!markAlive()) {
            log(L"cannot make the sign of life");
            answer(ERROR_ACCESS_DENIED);
            return false;
        }

        const std::string path = m_dir + "/control";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            log(L"the control socket's path is too long");
            answer(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ::unlink(path.c_str());
        m_listen.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const mode_t previous = ::umask(077);
        const bool bound =
            m_listen && ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::umask(previous);
        if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(m_listen.get(), 16) != 0) {
            log(L"cannot listen on the control socket");
            answer(ERROR_ACCESS_DENIED);
            return false;
        }
        return true;
    }

    // The "alive" file, made anew and write-locked before it takes its name,
    // so that it never shows unlocked while this supervisor lives; the held
    // lock keeps any other supervisor from making it meanwhile.
    bool markAlive() {
        const std::string path = m_dir + "/" + SC::kAliveFile;
        const std::string temporary = path + ".tmp";
        ::unlink(temporary.c_str());
        Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (!fd || ::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0 || ::fchmod(fd.get(), 0644) != 0 ||
            ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        m_alive = std::move(fd);
        return true;
    }

    // Tells StartServiceW how the start went (once).
    void answer(DWORD result) {
        if (m_notify < 0) {
            return;
        }
        SC::WireMessage m = SC::message(SC::Kind::Started);
        m.result = result;
        (void)!::write(m_notify, &m, sizeof m);
        ::close(m_notify);
        m_notify = -1;
    }

    void writeStatus(const SERVICE_STATUS& status) {
        m_status = status;
        const std::string path = m_dir + "/status";
        const std::string temporary = path + ".tmp";
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd || ::write(fd.get(), &status, sizeof status) != static_cast<ssize_t>(sizeof status) ||
            ::fchmod(fd.get(), 0644) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
            log(L"cannot write the status file");
        }
    }

    bool spawn() {
        Config config;
        if (!readConfig(config)) {
            log(L"the service's record is gone");
            answer(ERROR_SERVICE_DOES_NOT_EXIST);
            return false;
        }
        // Deleted while it ran or waited out a restart delay: it is not
        // started again, and finish() removes the record.
        if (config.deleteFlag) {
            log(L"the service's record is marked for deletion");
            answer(ERROR_SERVICE_MARKED_FOR_DELETE);
            return false;
        }
        // A restart is a start, and a stop (which disables the service) may
        // come while a restart waits or before a start's supervisor is alive:
        // a service disabled meanwhile stays down.
        if (config.disabled) {
            log(L"the service is disabled; it is not started");
            answer(ERROR_SERVICE_DISABLED);
            return false;
        }
        if (config.argv.empty() || config.argv[0].empty() || config.argv[0][0] != '/' ||
            ::access(config.argv[0].c_str(), X_OK) != 0) {
            log(L"ImagePath names no program by absolute path");
            answer(ERROR_FILE_NOT_FOUND);
            return false;
        }
        // A protected launch runs exactly the file it checked.
        Fd image;
        if (config.launchProtected) {
            DWORD refused = ERROR_SUCCESS;
            image = SvcMon::openProtectedImage(config.argv[0], refused);
            if (!image) {
                answer(refused);
                return false;
            }
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            answer(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        Fd mine(pair[0]);
        Fd theirs(pair[1]);
        constexpr int kChannelFd = 3;
        constexpr int kImageFd = 4;
        const std::vector<std::string> environment = serviceEnvironment(kChannelFd, config.launchProtected);
        std::vector<char*> envp;
        for (const std::string& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& a : config.argv) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            answer(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        if (pid == 0) {
            ::setsid();
            if (::chdir("/") != 0) {
                ::_exit(127);
            }
            ::umask(022);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The image above both numbers first (the channel may sit on
            // its number and it on the channel's), then on its own number,
            // closed by the exec that runs it.
            const int high = image ? ::fcntl(image.get(), F_DUPFD_CLOEXEC, kImageFd + 1) : -1;
            if (image && high < 0) {
                ::_exit(127);
            }
            if (theirs.get() == kChannelFd) {
                ::fcntl(kChannelFd, F_SETFD, 0);
            } else {
                ::dup2(theirs.get(), kChannelFd);
            }
            if (image) {
                ::dup3(high, kImageFd, O_CLOEXEC);
            }
            ::close_range(image ? kImageFd + 1 : kChannelFd + 1, ~0u, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (image) {
                ::syscall(SYS_execveat, kImageFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
            } else {
                ::execve(argv[0], argv.data(), envp.data());
            }
            ::_exit(127);
        }
        m_pid = pid;
        m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
        m_channel = std::move(mine);
        m_connected = false;
        m_reportedStopped = false;
        writeStatus({SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0});
        log(L"started the service program, process " + std::to_wstring(pid));
        return true;
    }

    void reply(int fd, DWORD result, const SERVICE_STATUS& status) {
        SC::WireMessage m = SC::message(SC::Kind::Reply);
        m.result = result;
        m.status = status;
        ::send(fd, &m, sizeof m, MSG_NOSIGNAL);
    }

    void acceptClient() {
        Fd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (client) {
            m_clients.push_back(std::move(client));
        }
    }

    // A request from an accepted client: relayed to the dispatcher, or
    // answered here when the service cannot take it now.
    void readClient(size_t index) {
        std::vector<BYTE> buffer(sizeof(SC::WireMessage) + SC::kMaxEventData);
        Fd client = std::move(m_clients[index]);
        m_clients.erase(m_clients.begin() + static_cast<long>(index));
        const ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
        SC::WireMessage request;
        if (n < static_cast<ssize_t>(sizeof request)) {
            return;
        }
        std::memcpy(&request, buffer.data(), sizeof request);
        // Refused only once its request is read: a peer whose request is
        // left unread would lose the answer to a reset.
        ucred cred{};
        socklen_t credLength = sizeof cred;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 ||
            !SC::isAdministrator(cred.uid)) {
            log(L"refused a control from uid " + std::to_wstring(cred.uid));
            reply(client.get(), ERROR_ACCESS_DENIED, m_status);
            return;
        }
        if (request.kind != static_cast<uint32_t>(SC::Kind::Control) ||
            request.length != static_cast<size_t>(n) - sizeof request) {
            reply(client.get(), ERROR_INVALID_PARAMETER, m_status);
            return;
        }
        if (!m_channel || m_reportedStopped || m_status.dwCurrentState == SERVICE_STOPPED) {
            reply(client.get(), ERROR_SERVICE_NOT_ACTIVE, m_status);
            return;
        }
        const DWORD state = m_status.dwCurrentState;
        if (!m_connected || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
            reply(client.get(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL, m_status);
            return;
        }
        if (::send(m_channel.get(), buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            reply(client.get(), ERROR_SERVICE_NOT_ACTIVE, m_status);
            return;
        }
        m_awaiting.push_back({std::move(client), {}}); // the dispatcher answers in order
    }

    // Whether the service runs and accepts the controls of `accept`.
    bool serviceAccepts(DWORD accept) const {
        const DWORD state = m_status.dwCurrentState;
        return m_channel && m_connected && !m_reportedStopped && state != SERVICE_STOPPED &&
               state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
               (m_status.dwControlsAccepted & accept) != 0;
    }

    // Starts or ends the relays as the service's state and accepted
    // controls ask; only a change of what the service accepts reaches them.
    void updateRelays() {
        const bool sessions = serviceAccepts(SERVICE_ACCEPT_SESSIONCHANGE);
        const bool power = serviceAccepts(SERVICE_ACCEPT_POWEREVENT);
        if (sessions != m_sessionsOn) {
            m_sessionsOn = sessions;
            m_sessions.enable(sessions);
        }
        if (power != m_powerOn) {
            m_powerOn = power;
            m_sleep.enable(power);
            m_powerSupply.enable(power);
        }
    }

    // Hands relayed events to the service; an event the service does not
    // take now is dropped, as it would be by Windows.
    void relay(std::vector<RelayedEvent>& events) {
        for (RelayedEvent& event : events) {
            const DWORD accept = event.control == SERVICE_CONTROL_SESSIONCHANGE ? SERVICE_ACCEPT_SESSIONCHANGE
                                                                                : SERVICE_ACCEPT_POWEREVENT;
            SC::WireMessage m = SC::message(SC::Kind::Control);
            m.control = event.control;
            m.eventType = event.eventType;
            m.length = static_cast<uint32_t>(event.data.size());
            std::vector<BYTE> packet(sizeof m + event.data.size());
            std::memcpy(packet.data(), &m, sizeof m);
            if (!event.data.empty()) {
                std::memcpy(packet.data() + sizeof m, event.data.data(), event.data.size());
            }
            if (serviceAccepts(accept) && ::send(m_channel.get(), packet.data(), packet.size(),
                                                 MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
                m_awaiting.push_back({Fd(), std::move(event.done)});
            } else if (event.done) {
                event.done();
            }
        }
        events.clear();
    }

    // No answers come any more: the waiting clients' connections close and
    // the relays' follow-ups run.
    void dropAwaiting() {
        while (!m_awaiting.empty()) {
            Awaiting next = std::move(m_awaiting.front());
            m_awaiting.pop_front();
            if (next.done) {
                next.done();
            }
        }
    }

    void readChannel() {
        BYTE buffer[sizeof(SC::WireMessage) + sizeof(GUID)];
        const ssize_t n = ::recv(m_channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            m_channel.reset(); // the dispatcher returned or the program ended
            dropAwaiting();
            m_monitor.reset();
            updateRelays();
            return;
        }
        SC::WireMessage m;
        if (n < static_cast<ssize_t>(sizeof m)) {
            return;
        }
        std::memcpy(&m, buffer, sizeof m);
        if (m.length != static_cast<size_t>(n) - sizeof m) {
            return;
        }
        std::vector<RelayedEvent> events;
        switch (static_cast<SC::Kind>(m.kind)) {
        case SC::Kind::Connect:
            m_connected = true;
            answer(ERROR_SUCCESS);
            break;
        case SC::Kind::Status:
            // The relays follow first: once the status file says running,
            // the service gets every event that happens.
            m_status = m.status;
            if (m.status.dwCurrentState == SERVICE_STOPPED) {
                m_reportedStopped = true;
            }
            updateRelays();
            writeStatus(m.status);
            break;
        case SC::Kind::Reply:
            if (m.result == ERROR_SUCCESS || m.status.dwCurrentState != 0) {
                m_status = m.status;
                updateRelays();
                writeStatus(m.status);
            }
            if (!m_awaiting.empty()) {
                Awaiting next = std::move(m_awaiting.front());
                m_awaiting.pop_front();
                if (next.client) {
                    reply(next.client.get(), m.result, m.status);
                }
                if (next.done) {
                    next.done();
                }
            }
            break;
        case SC::Kind::PowerSetting:
            if (m.length == sizeof(GUID)) {
                GUID setting;
                std::memcpy(&setting, buffer + sizeof m, sizeof setting);
                m_monitor.registration(setting, m.control != 0, GetTickCount64(), events);
            }
            break;
        default:
            break;
        }
        relay(events);
    }

    // The program ended: done, or the next failure action.
    bool programEnded(int waitStatus) {
        m_pid = -1;
        m_pidfd.reset();
        m_channel.reset();
        dropAwaiting();
        m_monitor.reset();
        updateRelays();
        const bool neverConnected = m_notify >= 0;
        answer(ERROR_SERVICE_REQUEST_TIMEOUT);
        if (m_reportedStopped || m_shuttingDown || neverConnected) {
            // A service that reported stopped with an error (a start that
            // failed) says so.
            log(m_reportedStopped && m_status.dwWin32ExitCode != ERROR_SUCCESS
                    ? L"the service has ended: it stopped with error " +
                          std::to_wstring(m_status.dwWin32ExitCode)
                    : std::wstring(L"the service has ended"));
            return false;
        }
        const std::wstring how = WIFSIGNALED(waitStatus)
                                     ? L"signal " + std::to_wstring(WTERMSIG(waitStatus))
                                     : L"exit code " + std::to_wstring(WEXITSTATUS(waitStatus));
        Config config;
        if (!readConfig(config) || config.deleteFlag) {
            log(L"the service ended (" + how + L"); its record is gone or marked for deletion");
            return false;
        }
        const uint64_t now = GetTickCount64();
        if (m_failures == 0 || now - m_firstFailure > uint64_t{config.failure.resetPeriod} * 1000) {
            m_failures = 0;
            m_firstFailure = now;
        }
        ++m_failures;
        SERVICE_STATUS stopped{
            SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 1067 /* process aborted */, 0, 0, 0};
        writeStatus(stopped);
        const auto& actions = config.failure.actions;
        if (actions.empty()) {
            log(L"the service ended without reporting stopped (" + how + L"); no failure actions");
            return false;
        }
        const SC_ACTION action = actions[std::min<size_t>(m_failures, actions.size()) - 1];
        if (action.Type != SC_ACTION_RESTART) {
            log(L"the service ended without reporting stopped (" + how + L"); failure " +
                std::to_wstring(m_failures) + L" takes action " + std::to_wstring(action.Type) +
                (action.Type == SC_ACTION_NONE ? L"" : L", which is not supported"));
            return false;
        }
        log(L"the service ended without reporting stopped (" + how + L"); failure " +
            std::to_wstring(m_failures) + L": restart in " + std::to_wstring(action.Delay) + L" ms");
        m_restartAt = GetTickCount64() + action.Delay;
        return true;
    }

    // Reaps every child that ended: the program, and orphans the subreaper
    // took in.
    void reap() {
        int status = 0;
        pid_t pid = 0;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == m_pid) {
                m_ended = true;
                m_endStatus = status;
            }
        }
    }

    void loop() {
        for (;;) {
            if (m_pid < 0 && m_restartAt != kNever && GetTickCount64() >= m_restartAt) {
                m_restartAt = kNever;
                if (m_shuttingDown || !spawn()) {
                    return;
                }
            }
            std::vector<pollfd> fds{{m_signals.get(), POLLIN, 0},
                                    {m_listen.get(), POLLIN, 0},
                                    {m_channel ? m_channel.get() : -1, POLLIN, 0},
                                    {m_pidfd ? m_pidfd.get() : -1, POLLIN, 0},
                                    {m_sessions.fd(), POLLIN, 0},
                                    {m_sleep.fd(), POLLIN, 0},
                                    {m_powerSupply.fd(), POLLIN, 0}};
            for (const Fd& client : m_clients) {
                fds.push_back({client.get(), POLLIN, 0});
            }
            // The supervisor lives on the real clock: nothing moves a manual one here.
            const uint64_t now = GetTickCount64();
            const uint64_t due = std::min(m_restartAt, m_monitor.nextRead());
            const int timeout =
                due == kNever ? -1
                              : static_cast<int>(std::min<uint64_t>(due > now ? due - now : 0, INT32_MAX));
            if (::poll(fds.data(), fds.size(), m_ended ? 0 : timeout) < 0 && errno != EINTR) {
                return;
            }
            std::vector<RelayedEvent> events;
            if (fds[4].revents != 0) {
                m_sessions.take(events);
            }
            if (fds[5].revents != 0) {
                m_sleep.take(events);
            }
            if (fds[6].revents != 0) {
                m_powerSupply.read(events);
            }
            m_monitor.tick(GetTickCount64(), events);
            relay(events);
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                while (::read(m_signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                        m_shuttingDown = true;
                        if (m_pid < 0) {
                            return;
                        }
                        log(L"asked to end: shutting the service down");
                        ::kill(m_pid, SIGTERM);
                    }
                }
                reap();
            }
            // The channel first: a status sent just before the end counts.
            if (fds[2].revents != 0 && m_channel) {
                readChannel();
                continue;
            }
            if (fds[3].revents != 0) {
                reap();
            }
            if (m_ended) {
                m_ended = false;
                if (!programEnded(m_endStatus)) {
                    return;
                }
                continue;
            }
            if (fds[1].revents & POLLIN) {
                acceptClient();
            }
            for (size_t i = fds.size(); i-- > kFirstClient;) {
                if (fds[i].revents != 0) {
                    readClient(i - kFirstClient);
                }
            }
        }
    }

    void finish() {
        m_clients.clear();
        dropAwaiting();
        m_sessions.enable(false);
        m_sleep.enable(false);
        m_powerSupply.enable(false);
        m_sessionsOn = m_powerOn = false;
        answer(ERROR_SERVICE_REQUEST_TIMEOUT);
        if (!m_lock) {
            return;
        }
        ::unlink((m_dir + "/control").c_str());
        // The status stays: while the lock is still held, a query that found
        // no status would answer start pending for a service that has ended.
        // Without a holder it is not read; the next supervisor replaces it.
        // The sign of life goes before the last look at the record: a
        // deletion that still saw this supervisor alive marked the record,
        // and one that comes later removes it itself.
        m_alive.reset();
        Config config;
        if (readConfig(config) && config.deleteFlag) {
            const std::wstring path = SC::recordPath(g_name);
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
            if (Platform::ServiceUnit::systemdManaged()) {
                Platform::ServiceUnit::removeUnit(
                    Platform::ServiceUnit::unitName(g_name)); // read at the next reload
            }
            log(L"removed the record marked for deletion");
        }
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        // The lock goes with the process: the file stays, so a supervisor
        // starting meanwhile locks the same file.
    }

    std::string m_dir;
    int m_notify;
    Fd m_lock;
    Fd m_alive;
    Fd m_signals;
    Fd m_listen;
    Fd m_channel;
    Fd m_pidfd;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_endStatus = 0;
    bool m_connected = false;
    bool m_reportedStopped = false;
    bool m_shuttingDown = false;
    uint32_t m_failures = 0;
    uint64_t m_firstFailure = 0;
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t m_restartAt = kNever;
    SERVICE_STATUS m_status{};
    std::vector<Fd> m_clients;
    // A control handed to the dispatcher, whose answer goes to a client or
    // to the relay that sent it.
    struct Awaiting {
        Fd client; // none for a relayed event
        std::function<void()> done;
    };
    std::deque<Awaiting> m_awaiting;
    static constexpr size_t kFirstClient = 7; // in the poll list
    bool m_sessionsOn = false;
    bool m_powerOn = false;
    SvcMon::SessionRelay m_sessions;
    SvcMon::SleepRelay m_sleep;
    SvcMon::PowerSupplyRelay m_powerSupply;
    SvcMon::MonitorPowerRelay m_monitor;
};

int usage() {
    std::fprintf(stderr, "usage: tessaril-svcmon [--foreground] <service name>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    int notifyFd = -1;
    const char* name = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--foreground") {
            foreground = true;
        } else if (arg == "--notify-fd" && i + 1 < argc) {
            notifyFd = Platform::parseNumber<int>(argv[++i]).value_or(-1);
        } else if (name == nullptr && arg.rfind("--", 0) != 0) {
            name = argv[i];
        } else {
            return usage();
        }
    }
    if (name == nullptr || (foreground == (notifyFd >= 0))) {
        return usage();
    }
    if (notifyFd >= 0) {
        ::fcntl(notifyFd, F_SETFD, FD_CLOEXEC);
    }
    if (foreground && std::getenv("TESSARIL_DEBUG_OUTPUT") == nullptr) {
        ::setenv("TESSARIL_DEBUG_OUTPUT", "stderr", 0); // a unit's journal or the terminal
    }
    g_name = Platform::fromNativePath(name);
    if (!SC::validName(g_name.c_str())) {
        std::fprintf(stderr, "tessaril-svcmon: not a service name: %s\n", name);
        return 2;
    }
    if (!SC::isAdministrator(::geteuid())) {
        std::fprintf(stderr, "tessaril-svcmon: only the administrator runs services\n");
        return 1;
    }
    Supervisor supervisor(SC::folder(g_name), notifyFd);
    return supervisor.run();
}
