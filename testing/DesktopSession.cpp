#include "testing/DesktopSession.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "testing/Recorded.h"
#include "testing/TestSupport.h"

namespace Testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDconfName = "ca.desrt.dconf";

// Runs `args` with stdin from `in` (or /dev/null), stdout to `out` (or
// /dev/null) and stderr appended to `errorLog`. The child ends with the test
// (SIGTERM when the thread that started it is gone), so a test that dies
// leaves no display, bus or window manager behind.
// `extra` ("NAME=value") joins the child's environment only: the test's own
// stays untouched, as threads of the code under test may read it meanwhile.
pid_t spawn(const std::vector<std::string>& args, const std::string& errorLog, int out = -1, int in = -1,
            const std::vector<std::string>& extra = {}) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : extra) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& given) {
            const size_t name = given.find('=');
            return text.size() > name && text.compare(0, name + 1, given, 0, name + 1) == 0;
        });
        if (!replaced) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int log = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(in >= 0 ? in : null, STDIN_FILENO);
        ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
        ::dup2(log >= 0 ? log : null, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null);
    if (log >= 0) {
        ::close(log);
    }
    return pid;
}

void stopChild(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!waitForExit(pid, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

// Ends a process that is not our child (one the bus activated), waiting on
// its pidfd.
void stopOther(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    if (!waitForInput(fd)) {
        ::kill(pid, SIGKILL);
        (void)waitForInput(fd);
    }
    ::close(fd);
}

// The pid of the owner of `name` on the bus at `address`; 0 when none.
pid_t ownerPid(const std::string& address, const char* name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return 0;
    }
    pid_t pid = 0;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", nullptr, &reply, "s", name) >= 0) {
            uint32_t value = 0;
            if (sd_bus_message_read(reply, "u", &value) >= 0) {
                pid = static_cast<pid_t>(value);
            }
        }
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return pid;
}

} // namespace

std::string DesktopSession::busAddress() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string("unix:path=") + (runtime != nullptr ? runtime : "") + "/bus";
}

namespace {

// Whether `name` has an owner on the session bus.
bool owned(const char* name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return false;
    }
    int has = 0;
    if (sd_bus_set_address(bus, DesktopSession::busAddress().c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name) >= 0) {
            sd_bus_message_read(reply, "b", &has);
        }
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return has != 0;
}

} // namespace

bool DesktopSession::available(std::string& why) {
    for (const char* program : {kXvfb, kOpenbox, kDaemon, "/usr/bin/xrdb", "/usr/bin/gsettings",
                                "/usr/bin/wmctrl", "/usr/bin/xset", "/usr/libexec/dconf-service"}) {
        if (::access(program, X_OK) != 0) {
            why = std::string(program) + " is missing (scripts/setup installs it)";
            return false;
        }
    }
    return true;
}

std::string DesktopSession::start() {
    m_folder = rootFolder() + "/desktop";
    ::mkdir(m_folder.c_str(), 0755);
    const std::string runtime = rootFolder() + "/run/user/" + std::to_string(::getuid());
    ::mkdir((rootFolder() + "/run").c_str(), 0755);
    ::mkdir((rootFolder() + "/run/user").c_str(), 0755);
    ::mkdir(runtime.c_str(), 0700);
    // The user's settings where a program started in a session of the test
    // root reads them (XDG_CONFIG_HOME under the root, docs/sessions.md).
    const std::string home = rootFolder() + "/home/" + std::to_string(::getuid());
    const std::string config = home + "/.config";
    ::mkdir((rootFolder() + "/home").c_str(), 0755);
    ::mkdir(home.c_str(), 0700);
    ::mkdir(config.c_str(), 0700);
    const std::string log = m_folder + "/programs.log";

    const auto set = [&](const char* name, const char* value) {
        const char* previous = std::getenv(name);
        m_savedEnvironment.push_back({name, {previous != nullptr, previous != nullptr ? previous : ""}});
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    set("XDG_RUNTIME_DIR", runtime.c_str());
    set("XDG_CONFIG_HOME", config.c_str());
    set("GSETTINGS_BACKEND", "dconf");
    set("DBUS_SESSION_BUS_ADDRESS", nullptr);

    std::string failed = startDisplay();
    if (!failed.empty()) {
        return failed;
    }
    set("DISPLAY", (":" + m_displayNumber).c_str());

    const std::string started = startSessionBus();
    if (!started.empty()) {
        return started;
    }

    m_windowManager = spawn({kOpenbox, "--sm-disable"}, log);
    if (m_windowManager <= 0 || !waitForRootProperty("_NET_SUPPORTING_WM_CHECK", None)) {
        return "openbox did not take the display (see " + log + ")";
    }
    return {};
}

namespace {

// Display numbers are shared out among the tests by a name of their own in
// the abstract namespace, held for a session's life: an X server that is
// stopped and started again keeps its number, since no other test's Xvfb
// starts there meanwhile. (Xvfb's own search for a free number sees only
// the server's sockets, which are gone while it is stopped.)
constexpr int kFirstDisplay = 20;
constexpr int kDisplayTries = 64;

int holdDisplayNumber(int number) {
    const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tessaril-test-display-" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // abstract: sun_path[0] stays 0
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(held, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(held);
        return -1;
    }
    return held;
}

} // namespace

std::string DesktopSession::startDisplay() {
    if (m_displayNumber.empty()) {
        for (int number = kFirstDisplay; number < kFirstDisplay + kDisplayTries; ++number) {
            const int held = holdDisplayNumber(number);
            if (held < 0) {
                continue;
            }
            // A server outside the tests may have the number: Xvfb then
            // exits without showing it, and the next one is tried.
            if (launchDisplay(std::to_string(number))) {
                m_heldDisplay = held;
                m_displayNumber = std::to_string(number);
                break;
            }
            ::close(held);
        }
        if (m_displayNumber.empty()) {
            return "Xvfb did not start (see " + m_folder + "/programs.log)";
        }
    } else if (!launchDisplay(m_displayNumber)) {
        return "Xvfb did not start again at :" + m_displayNumber + " (see " + m_folder + "/programs.log)";
    }
    const std::string display = ":" + m_displayNumber;
    m_display = XOpenDisplay(display.c_str());
    if (m_display == nullptr) {
        return "cannot connect to " + display;
    }
    XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
    XSync(m_display, False);
    return {};
}

bool DesktopSession::launchDisplay(const std::string& number) {
    // Xvfb writes its number on its standard output once it accepts
    // connections; only the child's copy of the pipe's end is inheritable.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<std::string> args{kXvfb, ":" + number};
    for (const char* arg : {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}) {
        args.push_back(arg);
    }
    m_xvfb = spawn(args, m_folder + "/programs.log", ready[1]);
    ::close(ready[1]);
    // Read to the line's end: Xvfb fails when the pipe closes between its
    // writes of the number and of the newline.
    std::string shown;
    char chunk[16];
    ssize_t got = 0;
    while (m_xvfb > 0 && shown.find('\n') == std::string::npos &&
           waitForInput(ready[0], std::chrono::seconds(30)) &&
           (got = ::read(ready[0], chunk, sizeof chunk)) > 0) {
        shown.append(chunk, static_cast<size_t>(got));
    }
    ::close(ready[0]);
    const bool started = shown.find('\n') != std::string::npos;
    if (!started) {
        stopChild(m_xvfb);
    }
    return started;
}

std::string DesktopSession::restartDisplay() {
    if (m_xvfb > 0 || m_displayNumber.empty()) {
        return "the display was not stopped";
    }
    return startDisplay();
}

Window DesktopSession::rootWindowProperty(const char* name) {
    const Atom atom = XInternAtom(m_display, name, False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window value = None;
    if (XGetWindowProperty(m_display, DefaultRootWindow(m_display), atom, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
        value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) {
        XFree(data);
    }
    return value;
}

bool DesktopSession::waitForRootProperty(const char* name, Window expected) {
    // Woken by the connection's descriptor: a property change of the root
    // (whose events were selected) makes it readable.
    return pollUntil(
        [&] {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
            }
            const Window value = rootWindowProperty(name);
            return expected == None ? value != None : value == expected;
        },
        std::chrono::seconds(30), ConnectionNumber(m_display));
}

Window DesktopSession::showActiveWindow(const char* title) {
    const Window window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(m_display, window, title);
    XMapWindow(m_display, window);
    XSync(m_display, False);
    m_windows.push_back(window);
    // A window mapped while openbox still starts up is not focused: the
    // window asks to be activated, as a pager would, until it is.
    const Atom activate = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    const bool active = pollUntil(
        [&] {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
            }
            if (rootWindowProperty("_NET_ACTIVE_WINDOW") == window) {
                return true;
            }
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = window;
            request.xclient.message_type = activate;
            request.xclient.format = 32;
            request.xclient.data.l[0] = 2; // from a pager
            request.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_display, DefaultRootWindow(m_display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &request);
            XFlush(m_display);
            return false;
        },
        std::chrono::seconds(30), ConnectionNumber(m_display));
    return active ? window : None;
}

void DesktopSession::closeWindow(Window window) {
    const auto found = std::find(m_windows.begin(), m_windows.end(), window);
    if (found == m_windows.end()) {
        return;
    }
    m_windows.erase(found);
    XDestroyWindow(m_display, window);
    XSync(m_display, False);
}

int DesktopSession::run(const std::vector<std::string>& args, const std::string& input) {
    int in = -1;
    std::string inputFile;
    if (!input.empty()) {
        inputFile = m_folder + "/input";
        const int fd = ::open(inputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return -1;
        }
        ::close(fd);
        in = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    }
    pid_t pid = spawn(args, m_folder + "/programs.log", -1, in);
    if (in >= 0) {
        ::close(in);
    }
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    if (!waitForExit(pid, status, std::chrono::seconds(60))) {
        stopChild(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DesktopSession::startSessionBus() {
    // At the place a user session has it.
    const std::string log = m_folder + "/programs.log";
    const std::string runtime = rootFolder() + "/run/user/" + std::to_string(::getuid());
    int printed[2];
    if (::pipe2(printed, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    m_bus = spawn({kDaemon, "--session", "--address=unix:path=" + runtime + "/bus", "--nofork", "--nopidfile",
                   "--print-address=1"},
                  log, printed[1]);
    ::close(printed[1]);
    const bool listening = m_bus > 0 && waitForInput(printed[0]);
    ::close(printed[0]);
    if (!listening) {
        return "dbus-daemon did not start (see " + log + ")";
    }
    return {};
}

void DesktopSession::stopSessionBus() {
    if (m_bus <= 0) {
        return;
    }
    // dconf-service is the bus's child, not ours: found by its name.
    const pid_t dconf = ownerPid(busAddress(), kDconfName);
    // Killed, as a bus that crashes: its peers hear no name leave before
    // their connections close.
    ::kill(m_bus, SIGKILL);
    stopChild(m_bus);
    for (pid_t& mock : m_mocks) {
        stopChild(mock);
    }
    m_mocks.clear();
    if (dconf > 0) {
        stopOther(dconf);
    }
}

std::string DesktopSession::restartSessionBus() {
    return m_bus > 0 ? "the session bus still runs" : startSessionBus();
}

std::string DesktopSession::startMock(const std::vector<std::string>& args, const char* busName) {
    // python's D-Bus library is told the address outright.
    const pid_t mock =
        spawn(args, m_folder + "/programs.log", -1, -1, {"DBUS_SESSION_BUS_ADDRESS=" + busAddress()});
    if (mock <= 0) {
        return std::string("cannot start the stand-in of ") + busName;
    }
    m_mocks.push_back(mock);
    // No signal of the bus is at hand here: the name's owner is asked for.
    if (!pollUntil([&] { return owned(busName); }, std::chrono::seconds(30))) {
        return std::string("the stand-in did not take ") + busName;
    }
    return {};
}

std::string DesktopSession::startSessionMock(const std::string& templateName, const char* busName) {
    return startMock({kPython, "-m", "dbusmock", "--template", templateName}, busName);
}

std::string DesktopSession::startSessionObject(const char* busName, const char* path, const char* interface) {
    return startMock({kPython, "-m", "dbusmock", "--session", busName, path, interface}, busName);
}

bool DesktopSession::stopSessionMock(const char* busName) {
    const pid_t owner = ownerPid(busAddress(), busName);
    const auto found = std::find(m_mocks.begin(), m_mocks.end(), owner);
    if (owner <= 0 || found == m_mocks.end()) {
        return false;
    }
    pid_t mock = *found;
    m_mocks.erase(found);
    stopChild(mock);
    // The bus drops the name once it has read the connection's end, which
    // may come after the process is reaped.
    return pollUntil([&] { return !owned(busName); }, std::chrono::seconds(30));
}

bool DesktopSession::stopWindowManager() {
    stopChild(m_windowManager);
    // The server drops the manager's check window once it has read the
    // connection's end, which may come after the process is reaped. The
    // root's children are asked: a window that is gone raises no error there.
    return pollUntil(
        [&] {
            const Window check = rootWindowProperty("_NET_SUPPORTING_WM_CHECK");
            if (check == None) {
                return true;
            }
            Window root = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            bool listed = false;
            if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) != 0) {
                for (unsigned int i = 0; i < count; ++i) {
                    listed = listed || children[i] == check;
                }
            }
            if (children != nullptr) {
                XFree(children);
            }
            return !listed;
        },
        std::chrono::seconds(30));
}

void DesktopSession::stopDisplay() {
    if (m_display != nullptr) {
        XCloseDisplay(m_display);
        m_display = nullptr;
        m_windows.clear();
    }
    stopChild(m_windowManager);
    stopChild(m_xvfb);
}

void DesktopSession::restoreEnvironment() {
    for (auto it = m_savedEnvironment.rbegin(); it != m_savedEnvironment.rend(); ++it) {
        if (it->second.first) {
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    m_savedEnvironment.clear();
}

DesktopSession::~DesktopSession() {
    if (m_display != nullptr) {
        for (Window window : m_windows) {
            XDestroyWindow(m_display, window);
        }
        XCloseDisplay(m_display);
    }
    for (pid_t& mock : m_mocks) {
        stopChild(mock);
    }
    stopChild(m_windowManager);
    if (m_bus > 0) {
        // dconf-service is the bus's child, not ours: found by its name.
        const pid_t dconf = ownerPid(busAddress(), kDconfName);
        stopChild(m_bus);
        if (dconf > 0) {
            stopOther(dconf);
        }
    }
    stopChild(m_xvfb);
    if (m_heldDisplay >= 0) {
        ::close(m_heldDisplay);
    }
    restoreEnvironment();
}

void leaveWithoutDesktop(ScopedEnvironment& environment) {
    const std::string empty = rootFolder() + "/empty-runtime";
    ::mkdir(empty.c_str(), 0700);
    environment.set("DISPLAY", nullptr);
    environment.set("WAYLAND_DISPLAY", nullptr);
    environment.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    environment.set("XDG_RUNTIME_DIR", empty.c_str());
}

} // namespace Testing
