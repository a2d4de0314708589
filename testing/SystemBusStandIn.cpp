/*
 * Runs a private system bus for tests: a dbus-daemon on a socket under <root>/dbus, dbusmock
 * templates on that bus, and the test's own connection to it. start() writes a configuration that
 * allows everything, points DBUS_SYSTEM_BUS_ADDRESS at the socket and calls launch(). launch()
 * spawns the daemon, waits until it prints its address, connects and subscribes to
 * NameOwnerChanged. startTemplate() spawns a template and waits until its bus name has an owner.
 * stopBus() kills the daemon and the templates; restartBus() launches again with the same
 * configuration; the destructor stops what is left and restores the variable.
 */
#include "testing/SystemBusStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/TestSupport.h"

// Children get the current environment, including the address start() set, so spawned templates
// reach the private bus.
extern char** environ;

namespace Testing {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kTemplates = "/usr/lib/python3/dist-packages/dbusmock/templates/";

// Runs `args` with stdin from /dev/null, stdout to `out` (or /dev/null) and
// stderr appended to `errorLog`.
pid_t spawn(const std::vector<std::string>& args, int out, const std::string& errorLog) {
    // The file actions apply in the child only; stderr is opened for appending so several
    // processes can share one log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number on failure, so any failure is mapped to pid -1 here.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends SIGTERM first; a process that waitForExit() reports as still running is killed and reaped
// with a blocking waitpid. pid becomes -1, so a second call does nothing.
void stop(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!Testing::waitForExit(pid, status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

} // namespace

bool SystemBusStandIn::available(const std::string& templateName, std::string& why) {
    const std::string script = kTemplates + templateName + ".py";
    // Needs both the daemon and the template script; otherwise `why` gets the reason.
    if (::access(kDaemon, X_OK) == 0 && ::access(script.c_str(), R_OK) == 0) {
        return true;
    }
    why = "dbus-daemon or python3-dbusmock is missing (scripts/setup installs them)";
    return false;
}

std::string SystemBusStandIn::folder() const {
    return Testing::rootFolder() + "/dbus";
}

std::string SystemBusStandIn::start() {
    const std::string dir = folder();
    ::mkdir(dir.c_str(), 0755);
    const std::string socket = dir + "/system_bus_socket";
    ::unlink(socket.c_str());
    const std::string config = dir + "/system.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    if (file == nullptr) {
        return "cannot write the bus configuration";
    }
    std::fprintf(file,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n  <type>system</type>\n  <listen>unix:path=%s</listen>\n"
                 "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n  </policy>\n</busconfig>\n",
                 socket.c_str());
    std::fclose(file);
    // The earlier address is saved before it is overwritten; m_addressSet makes the destructor
    // restore it even when launch() fails.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    m_hadAddress = previous != nullptr;
    m_previousAddress = m_hadAddress ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    m_addressSet = true;
    return launch();
}

std::string SystemBusStandIn::launch() {
    const std::string dir = folder();
    const std::string config = dir + "/system.conf";
    int ready[2];
    // O_CLOEXEC keeps the pipe out of other children; the dup2 onto the daemon's stdout gives that
    // copy no close-on-exec flag.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const std::string errorLog = dir + "/" + std::to_string(::getpid()) + ".log";
    m_daemon = spawn({kDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                     ready[1], errorLog);
    ::close(ready[1]);
    // The daemon prints its address once it listens.
    const bool listening = m_daemon > 0 && Testing::waitForInput(ready[0]);
    ::close(ready[0]);
    if (!listening) {
        return "dbus-daemon did not start";
    }
    // sd_bus_open_system() follows DBUS_SYSTEM_BUS_ADDRESS, which start() pointed at this daemon's
    // socket.
    if (sd_bus_open_system(&m_bus) < 0) {
        return "cannot connect to the private bus";
    }
    // Listen for names before any owner starts, so an arrival is not missed.
    if (sd_bus_match_signal(m_bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", nullptr, nullptr) < 0) {
        return "cannot listen for names";
    }
    return {};
}

std::string SystemBusStandIn::startTemplate(const std::string& templateName, const char* busName,
                                            const std::string& callLog) {
    std::vector<std::string> args = {kPython, "-m", "dbusmock", "--system", "--template", templateName};
    if (!callLog.empty()) {
        args.insert(args.end(), {"-l", callLog});
    }
    pid_t mock = spawn(args, -1, folder() + "/" + std::to_string(::getpid()) + ".log");
    if (mock <= 0) {
        return "cannot start the " + templateName + " stand-in";
    }
    // The pid is recorded before waiting, so stopTemplate() ends the template even when it never
    // takes its name.
    m_mocks.push_back(mock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // What was read already is handled before asking: a name change
        // consumed here would not wake the wait below.
        while (sd_bus_process(m_bus, nullptr) > 0) {
        }
        if (nameOwned(busName)) {
            return {};
        }
        int status = 0;
        // A template that has already exited is reaped here; it is the last one pushed, so it is
        // dropped, and stop() never signals a reaped pid.
        if (::waitpid(mock, &status, WNOHANG) == mock) {
            m_mocks.pop_back();
            return "the " + templateName + " stand-in ended (see " + folder() + ")";
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::seconds(0)) {
            return "the " + templateName + " stand-in did not take its name";
        }
        // Sleeps until bus traffic arrives or the deadline passes; with 12.5 s left the wait is
        // 12500000 microseconds.
        sd_bus_wait(m_bus, static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
}

void SystemBusStandIn::stopBus() {
    if (m_bus != nullptr) {
        // m_bus is set to null so launch() opens a new connection after a restart.
        sd_bus_flush_close_unref(m_bus);
        m_bus = nullptr;
    }
    // The bus dies first, as a crashed one does: a daemon told to end
    // would first tell its peers of every name that leaves, and they would
    // hear those before their connections close. Its socket file stays.
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGKILL);
        int status = 0;
        if (!Testing::waitForExit(m_daemon, status)) {
            ::waitpid(m_daemon, &status, 0);
        }
        m_daemon = -1;
    }
    // The templates lose their bus with the daemon, so they are ended too.
    stopTemplate();
}

std::string SystemBusStandIn::restartBus() {
    // Works only after stopBus(); launch() reuses the same configuration and socket path.
    if (m_daemon > 0) {
        return "the bus still runs";
    }
    return launch();
}

void SystemBusStandIn::stopTemplate() {
    for (pid_t& mock : m_mocks) {
        stop(mock);
    }
    m_mocks.clear();
}

// stop() does nothing for a daemon stopBus() already ended, because m_daemon is then -1.
SystemBusStandIn::~SystemBusStandIn() {
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
    stopTemplate();
    stop(m_daemon);
    if (m_addressSet) {
        if (m_hadAddress) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previousAddress.c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
}

bool SystemBusStandIn::send(sd_bus_message* m) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A timeout of 0 means the sd-bus default; a failed call adds a non-fatal test failure with
    // the bus error's message.
    const int r = sd_bus_call(m_bus, m, 0, &error, nullptr);
    if (r < 0) {
        ADD_FAILURE() << (error.message != nullptr ? error.message : "call failed");
    }
    sd_bus_error_free(&error);
    return r >= 0;
}

bool SystemBusStandIn::nameOwned(const char* name) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name) >= 0) {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

std::vector<std::string> processConnections(sd_bus* bus) {
    // The connections this test process holds, apart from the one passed.
    return processConnections(bus, ::getpid());
}

// Lists every name on the bus and keeps the unique ones (starting with ':'), other than `bus`'s
// own, whose process ID is `pid`. It frees each string and the array that read_strv allocated. A
// failed listing adds a test failure and returns nothing. With pid 4242, ":1.7" held by 4242 is
// kept and ":1.9" held by 5000 is dropped.
std::vector<std::string> processConnections(sd_bus* bus, pid_t pid) {
    constexpr const char* kDriver = "org.freedesktop.DBus";
    std::vector<std::string> out;
    const char* own = nullptr;
    sd_bus_message* reply = nullptr;
    char** names = nullptr;
    if (sd_bus_get_unique_name(bus, &own) < 0 ||
        sd_bus_call_method(bus, kDriver, "/org/freedesktop/DBus", kDriver, "ListNames", nullptr, &reply, "") <
            0 ||
        sd_bus_message_read_strv(reply, &names) < 0) {
        ADD_FAILURE() << "ListNames failed";
        sd_bus_message_unref(reply);
        return out;
    }
    sd_bus_message_unref(reply);
    for (char** name = names; *name != nullptr; ++name) {
        uint32_t owner = 0;
        reply = nullptr;
        // The && order skips the process ID query for well-known names and for this connection's
        // own name.
        if ((*name)[0] == ':' && std::string(*name) != own &&
            sd_bus_call_method(bus, kDriver, "/org/freedesktop/DBus", kDriver, "GetConnectionUnixProcessID",
                               nullptr, &reply, "s", *name) >= 0 &&
            sd_bus_message_read(reply, "u", &owner) >= 0 && owner == static_cast<uint32_t>(pid)) {
            out.emplace_back(*name);
        }
        sd_bus_message_unref(reply);
        std::free(*name);
    }
    std::free(names);
    return out;
}

} // namespace Testing
