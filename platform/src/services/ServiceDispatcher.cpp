// The dispatcher inside a service program: it speaks to the supervisor over
// the one socket the program inherited, runs the service main on a thread of
// its own and calls the control handler on the thread that entered it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Fd.h"
#include "kernel/HandleTable.h"
#include "kernel/PlatformLog.h"
#include "services/ServiceControl.h"
#include "services/ServiceDispatcher.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Numbers.h"
#include "win32/Services.h"

namespace {

using namespace Platform;
namespace SC = Platform::ServiceControl;

constexpr std::wstring_view kLog = L"Service dispatcher: ";
// The size of a session-change notification and the fixed part of a power
// setting (GUID, data length) before its data.
constexpr size_t kSessionNotificationSize = 8;
constexpr size_t kPowerSettingHeader = 20;

struct Dispatcher {
    std::mutex mutex;
    Fd channel;
    LPHANDLER_FUNCTION_EX handler = nullptr; // under mutex
    LPVOID context = nullptr;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    bool stopped = false;
};

// A program the supervisor launched protected is made not dumpable (no core
// file, no ptrace or memory reads by other users) as the runtime loads: every
// program links the runtime, whose initialisers run before the program's own,
// so none of its code runs dumpable.
__attribute__((constructor)) void applyLaunchProtection() {
    const char* value = std::getenv(SC::kProtectedVariable);
    if (value != nullptr && std::strcmp(value, "1") == 0) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

std::mutex g_activeMutex;
std::shared_ptr<Dispatcher> g_active; // under g_activeMutex
// The write end of the wake pipe, for the SIGTERM handler; -1 when none.
std::atomic<int> g_wakeFd{-1};

constexpr char kWakeShutdown = 'T';
constexpr char kWakeStopped = 'S';

void onTerm(int) {
    const int saved = errno;
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const char c = kWakeShutdown;
        (void)!::write(fd, &c, 1);
    }
    errno = saved;
}

class StatusObject : public KernelObject {
public:
    explicit StatusObject(std::shared_ptr<Dispatcher> dispatcher) : dispatcher(std::move(dispatcher)) {}
    const std::shared_ptr<Dispatcher> dispatcher;
};

std::shared_ptr<Dispatcher> active() {
    std::lock_guard lock(g_activeMutex);
    return g_active;
}

bool accepts(DWORD accepted, DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return true;
    case SERVICE_CONTROL_STOP:
        return (accepted & SERVICE_ACCEPT_STOP) != 0;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
    case SERVICE_CONTROL_SHUTDOWN:
        return (accepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    case SERVICE_CONTROL_PARAMCHANGE:
        return (accepted & SERVICE_ACCEPT_PARAMCHANGE) != 0;
    case SERVICE_CONTROL_PRESHUTDOWN:
        return (accepted & SERVICE_ACCEPT_PRESHUTDOWN) != 0;
    case SERVICE_CONTROL_POWEREVENT:
        return (accepted & SERVICE_ACCEPT_POWEREVENT) != 0;
    case SERVICE_CONTROL_SESSIONCHANGE:
        return (accepted & SERVICE_ACCEPT_SESSIONCHANGE) != 0;
    default:
        return control >= 128 && control <= 255;
    }
}

// The event data a handler receives, checked against the layout of its
// control: a session change is exactly a WTSSESSION_NOTIFICATION; a power
// setting change is a POWERBROADCAST_SETTING whose data fits, handed over
// zero-padded to its data length + 23 bytes, as handlers copy that many.
// False for data that does not fit its control.
bool eventData(DWORD control, DWORD eventType, const std::vector<BYTE>& bytes, std::vector<BYTE>& out) {
    out.clear();
    if (control == SERVICE_CONTROL_SESSIONCHANGE) {
        if (bytes.size() != kSessionNotificationSize) {
            return false;
        }
        out = bytes;
    } else if (control == SERVICE_CONTROL_POWEREVENT && eventType == PBT_POWERSETTINGCHANGE) {
        if (bytes.size() < kPowerSettingHeader) {
            return false;
        }
        uint32_t dataLength = 0;
        std::memcpy(&dataLength, bytes.data() + 16, sizeof dataLength);
        if (uint64_t{kPowerSettingHeader} + dataLength > bytes.size()) {
            return false;
        }
        out.assign(uint64_t{dataLength} + 23, 0);
        std::memcpy(out.data(), bytes.data(), kPowerSettingHeader + dataLength);
    } else if (!bytes.empty()) {
        return false; // no other control carries data
    }
    return true;
}

DWORD deliver(Dispatcher& d, DWORD control, DWORD eventType, const std::vector<BYTE>& bytes) {
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    DWORD accepted = 0;
    {
        std::lock_guard lock(d.mutex);
        handler = d.handler;
        context = d.context;
        accepted = d.status.dwControlsAccepted;
    }
    if (handler == nullptr) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (!accepts(accepted, control)) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    std::vector<BYTE> data;
    if (!eventData(control, eventType, bytes, data)) {
        Platform::logLine(kLog, L"refused control " + std::to_wstring(control) + L" type " +
                                    std::to_wstring(eventType) + L": " + std::to_wstring(bytes.size()) +
                                    L" bytes of event data do not fit its layout");
        return ERROR_INVALID_PARAMETER;
    }
    return handler(control, eventType, data.empty() ? nullptr : data.data(), context);
}

bool sendMessage(int fd, const SC::WireMessage& m) {
    return ::send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m);
}

struct MainArguments {
    LPSERVICE_MAIN_FUNCTIONW main;
    std::wstring name;
};

void* runServiceMain(void* raw) {
    std::unique_ptr<MainArguments> arguments(static_cast<MainArguments*>(raw));
    LPWSTR argv[] = {arguments->name.data(), nullptr};
    arguments->main(1, argv);
    return nullptr;
}

// The control loop on the dispatcher's thread, until the service reported
// stopped.
void controlLoop(Dispatcher& d, int wakeRead) {
    std::vector<BYTE> buffer(sizeof(SC::WireMessage) + SC::kMaxEventData);
    bool supervisorGone = false;
    for (;;) {
        {
            std::lock_guard lock(d.mutex);
            if (d.stopped) {
                return;
            }
        }
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {supervisorGone ? -1 : d.channel.get(), POLLIN, 0}};
        if (SysCalls::retry([&] { return ::poll(fds, 2, -1); }) < 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            char c = 0;
            if (::read(wakeRead, &c, 1) == 1 && c == kWakeShutdown) {
                deliver(d, SERVICE_CONTROL_SHUTDOWN, 0, {});
            }
            continue;
        }
        if (fds[1].revents == 0) {
            continue;
        }
        const ssize_t n =
            SysCalls::retry([&] { return ::recv(d.channel.get(), buffer.data(), buffer.size(), 0); });
        if (n < static_cast<ssize_t>(sizeof(SC::WireMessage))) {
            // Nobody can control the service any more: it shuts down.
            Platform::logLine(kLog, L"the supervisor has gone; shutting down");
            supervisorGone = true;
            deliver(d, SERVICE_CONTROL_SHUTDOWN, 0, {});
            continue;
        }
        SC::WireMessage request;
        std::memcpy(&request, buffer.data(), sizeof request);
        if (request.kind != static_cast<uint32_t>(SC::Kind::Control) ||
            request.length != static_cast<size_t>(n) - sizeof request) {
            continue;
        }
        const std::vector<BYTE> bytes(buffer.begin() + sizeof request, buffer.begin() + n);
        SC::WireMessage reply = SC::message(SC::Kind::Reply);
        reply.control = request.control;
        reply.result = deliver(d, request.control, request.eventType, bytes);
        {
            std::lock_guard lock(d.mutex);
            reply.status = d.status;
        }
        sendMessage(d.channel.get(), reply);
    }
}

} // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (serviceTable == nullptr || serviceTable[0].lpServiceProc == nullptr) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        const char* variable = std::getenv(SC::kChannelVariable);
        const int fd = variable != nullptr ? parseNumber<int>(variable).value_or(-1) : -1;
        struct stat st {};
        if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return failWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
        }
        auto d = std::make_shared<Dispatcher>();
        {
            std::lock_guard lock(g_activeMutex);
            if (g_active) {
                return failWith(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
            }
            g_active = d;
        }
        // Programs the service starts do not inherit the channel.
        d->channel.reset(static_cast<int>(fd));
        ::fcntl(d->channel.get(), F_SETFD, FD_CLOEXEC);
        ::unsetenv(SC::kChannelVariable);

        Fd wakeRead;
        Fd wakeWrite;
        if (!openPipe(wakeRead, wakeWrite, O_CLOEXEC | O_NONBLOCK)) {
            const DWORD error = PlatformErrnoToWin32(errno);
            std::lock_guard lock(g_activeMutex);
            g_active.reset();
            return failWith(error, FALSE);
        }
        g_wakeFd.store(wakeWrite.get());
        struct sigaction action {};
        action.sa_handler = onTerm;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        ::sigaction(SIGTERM, &action, &previous);

        BOOL result = TRUE;
        if (!sendMessage(d->channel.get(), SC::message(SC::Kind::Connect))) {
            result = failWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
        } else {
            pthread_t thread{};
            auto* arguments = new MainArguments{
                serviceTable[0].lpServiceProc,
                serviceTable[0].lpServiceName != nullptr ? serviceTable[0].lpServiceName : L""};
            // The service's main function is the program's code: its thread
            // takes the signals the program's threads take.
            const int started =
                Watchers::startThread(thread, runServiceMain, arguments, false, Watchers::Signals::Caller);
            if (started != 0) {
                delete arguments;
                result = failWith(PlatformErrnoToWin32(started), FALSE);
            } else {
                controlLoop(*d, wakeRead.get());
                ::pthread_join(thread, nullptr);
            }
        }
        ::sigaction(SIGTERM, &previous, nullptr);
        g_wakeFd.store(-1);
        {
            std::lock_guard lock(g_activeMutex);
            g_active.reset();
        }
        std::lock_guard lock(d->mutex);
        d->channel.reset(); // the supervisor sees the end
        return result;
    });
}

namespace Platform::ServiceDispatch {
namespace {

// One registration as the supervisor knows it: announced when made, withdrawn
// when it ends (unless the dispatcher has already ended and with it every
// registration).
class PowerSettingAnnouncement {
public:
    PowerSettingAnnouncement(std::shared_ptr<Dispatcher> dispatcher, const GUID& setting)
        : m_dispatcher(std::move(dispatcher)), m_setting(setting) {}
    ~PowerSettingAnnouncement() {
        if (m_announced) {
            send(0);
        }
    }
    PowerSettingAnnouncement(const PowerSettingAnnouncement&) = delete;
    PowerSettingAnnouncement& operator=(const PowerSettingAnnouncement&) = delete;

    bool announce() { return m_announced = send(1); }

private:
    bool send(uint32_t registered) {
        SC::WireMessage m = SC::message(SC::Kind::PowerSetting);
        m.control = registered;
        m.length = sizeof m_setting;
        BYTE packet[sizeof m + sizeof m_setting];
        std::memcpy(packet, &m, sizeof m);
        std::memcpy(packet + sizeof m, &m_setting, sizeof m_setting);
        std::lock_guard lock(m_dispatcher->mutex);
        return m_dispatcher->channel && ::send(m_dispatcher->channel.get(), packet, sizeof packet,
                                               MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
    }

    const std::shared_ptr<Dispatcher> m_dispatcher;
    const GUID m_setting;
    bool m_announced = false;
};

} // namespace

std::shared_ptr<void> announcePowerSetting(HANDLE statusHandle, const GUID& setting) {
    auto object = HandleTable::lookupAs<StatusObject>(statusHandle);
    if (!object) {
        return nullptr;
    }
    auto announcement = std::make_shared<PowerSettingAnnouncement>(object->dispatcher, setting);
    if (!announcement->announce()) {
        return nullptr;
    }
    return announcement;
}

} // namespace Platform::ServiceDispatch

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) noexcept {
    return SysCalls::guarded<SERVICE_STATUS_HANDLE>(nullptr, [&]() -> SERVICE_STATUS_HANDLE {
        if (handler == nullptr) {
            return failWith<SERVICE_STATUS_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
        }
        auto d = active();
        if (!d) {
            return failWith<SERVICE_STATUS_HANDLE>(ERROR_SERVICE_NOT_IN_EXE, nullptr);
        }
        {
            std::lock_guard lock(d->mutex);
            d->handler = handler;
            d->context = context;
        }
        return HandleTable::insert(std::make_shared<StatusObject>(d));
    });
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) noexcept {
    return SysCalls::guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto object = HandleTable::lookupAs<StatusObject>(statusHandle);
        if (!object) {
            return FALSE;
        }
        if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
            status->dwCurrentState > SERVICE_PAUSED) {
            return failWith(ERROR_INVALID_PARAMETER, FALSE);
        }
        Dispatcher& d = *object->dispatcher;
        std::lock_guard lock(d.mutex);
        if (!d.channel) {
            return failWith(ERROR_INVALID_HANDLE, FALSE);
        }
        SC::WireMessage m = SC::message(SC::Kind::Status);
        m.status = *status;
        const bool sent = sendMessage(d.channel.get(), m);
        // The service is in this state whether or not the supervisor heard
        // it: with the supervisor gone, a service that stopped still ends
        // the dispatcher.
        d.status = *status;
        if (status->dwCurrentState == SERVICE_STOPPED && !d.stopped) {
            d.stopped = true;
            const int fd = g_wakeFd.load();
            if (fd >= 0) {
                const char c = kWakeStopped;
                (void)!::write(fd, &c, 1);
            }
        }
        return sent ? TRUE : failWith(ERROR_INVALID_HANDLE, FALSE);
    });
}
