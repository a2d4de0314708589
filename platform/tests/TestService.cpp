// A service program on the dispatcher, for the service control tests. Its one
// argument names its journal, <root>/svc-<name>.log, where it appends one
// line per event:
//   "start <pid> <parent pid> <environment count> <cwd>"   when it runs
//   "control <c> type <t> bytes <hex>"                        per control
//   "handler on thread <tid>"   a control handled on another thread than
//                               the one that entered the dispatcher (main)
//   "exit"                                                    as main returns
// With "silent" after the name it notes "silent <pid> <parent pid>" and
// waits for a signal without entering the dispatcher. With "pending" after
// the name it stays start pending, noted "pending <pid>", until SIGUSR1
// reaches it (or a stop or shutdown), then reports running.
// At its start it also notes "dumpable <prctl(PR_GET_DUMPABLE)>". With "power" after the
// name it registers for the monitor's power once running and notes
// "registered" (or "not registered <error>").
// It accepts stop, shutdown, power and session events, answers each control
// with 0 and stops on stop and shutdown. User controls change it:
//   130 ends the power registration ("unregistered"), 131 registers again;
//   132 stops accepting session changes, 133 accepts them again;
//   134 leaves an orphan: a child that starts a grandchild and exits at once,
//   noted "orphan <grandchild pid>"; the grandchild waits for a signal;
//   135 never returns: noted "hanging", the handler waits for a signal.
// Run outside a supervisor it prints the dispatcher's error and exits 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/Paths.h"
#include "win32/Power.h"
#include "win32/Services.h"

extern char** environ;

namespace {

std::string g_journal;
SERVICE_STATUS_HANDLE g_status = nullptr;
bool g_power = false;
bool g_pending = false;
std::atomic<bool> g_stopping{false};
// Made on the service main's thread, ended by a control on the dispatcher's:
// the test orders the two through the journal and the supervisor, which no
// thread of this process sees.
std::atomic<HPOWERNOTIFY> g_registration{nullptr};

void note(const std::string& line) {
    const int fd = ::open(g_journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

void report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

void registerPower() {
    const HPOWERNOTIFY made =
        RegisterPowerSettingNotification(g_status, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE);
    g_registration = made;
    note(made != nullptr ? "registered" : "not registered " + std::to_string(GetLastError()));
}

// The grandchild's id goes back through a pipe; the child exits at once, so
// the grandchild's new parent is the nearest subreaper.
void leaveOrphan() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        note("orphan failed");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) {
                ::pause();
            }
        }
        (void)!::write(ends[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(ends[1]);
    pid_t grandchild = -1;
    const bool read = child > 0 && ::read(ends[0], &grandchild, sizeof grandchild) == sizeof grandchild;
    ::close(ends[0]);
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    note(read ? "orphan " + std::to_string(grandchild) : std::string("orphan failed"));
}

DWORD handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    std::string hex;
    size_t size = 0;
    if (control == SERVICE_CONTROL_SESSIONCHANGE && eventData != nullptr) {
        size = 8;
    } else if (control == SERVICE_CONTROL_POWEREVENT && eventData != nullptr) {
        DWORD dataLength = 0;
        std::memcpy(&dataLength, static_cast<const BYTE*>(eventData) + 16, 4);
        size = dataLength + 23; // what the dispatcher promises to hand over
    }
    for (size_t i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<const BYTE*>(eventData)[i]);
        hex += pair;
    }
    note("control " + std::to_string(control) + " type " + std::to_string(eventType) + " bytes " + hex);
    if (::gettid() != ::getpid()) {
        note("handler on thread " + std::to_string(::gettid()));
    }
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        if (g_pending && !g_stopping.exchange(true)) {
            ::kill(::getpid(), SIGUSR1); // ends the pending service main's wait
        }
        report(SERVICE_STOP_PENDING, 0);
        report(SERVICE_STOPPED, 0);
    } else if (control == 130) {
        note(UnregisterPowerSettingNotification(g_registration.exchange(nullptr)) ? "unregistered"
                                                                                  : "not unregistered");
    } else if (control == 131) {
        registerPower();
    } else if (control == 134) {
        leaveOrphan();
    } else if (control == 135) {
        note("hanging");
        for (;;) {
            ::pause();
        }
    } else if (control == 132 || control == 133) {
        report(SERVICE_RUNNING, control == 132 ? kAccepted & ~SERVICE_ACCEPT_SESSIONCHANGE : kAccepted);
    }
    return 0;
}

void serviceMain(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(L"TestService", handler, nullptr);
    if (g_status == nullptr) {
        return;
    }
    size_t variables = 0;
    for (char** e = environ; *e != nullptr; ++e) {
        ++variables;
    }
    char cwd[256] = {};
    (void)!::getcwd(cwd, sizeof cwd);
    note("start " + std::to_string(::getpid()) + " " + std::to_string(::getppid()) + " " +
         std::to_string(variables) + " " + cwd);
    note("dumpable " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    if (g_pending) {
        report(SERVICE_START_PENDING, 0);
        note("pending " + std::to_string(::getpid()));
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        int signal = 0;
        ::sigwait(&set, &signal);
        if (g_stopping) {
            return;
        }
    }
    report(SERVICE_RUNNING, kAccepted);
    if (g_power) {
        registerPower();
    }
}

} // namespace

int main(int argc, char** argv) {
    g_journal = std::string(PlatformRootFolder()) + "/svc-" + (argc > 1 ? argv[1] : "unnamed") + ".log";
    g_power = argc > 2 && std::string(argv[2]) == "power";
    g_pending = argc > 2 && std::string(argv[2]) == "pending";
    if (g_pending) {
        // Blocked on every thread, so that the pending service main takes it.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    if (argc > 2 && std::string(argv[2]) == "silent") {
        // A program that never reaches its dispatcher.
        note("silent " + std::to_string(::getpid()) + " " + std::to_string(::getppid()));
        for (;;) {
            ::pause();
        }
    }
    wchar_t name[] = L"TestService";
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("%u\n", GetLastError());
        return 1;
    }
    note("exit");
    return 0;
}
