#include "uwpshim/tests/AppServiceBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "testing/TestSupport.h"

// posix_spawn takes the environment explicitly; passing environ gives the daemon this process's
// own environment.
extern char** environ;

namespace Testing {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
const std::string kStandIn = Testing::pathIn(TESSARIL_UWPSHIM_TESTS_DIR, "standin_app.py");

std::string escape(const std::string& name) {
    if (name.empty()) {
        // An empty name escapes to "_".
        return "_";
    }
    std::string out;
    char hex[4];
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Letters pass through, and digits too except in first place; anything else, '_' included,
        // becomes '_' and two hex digits, so "9a.b" gives "_39a_2eb".
        if (std::isalpha(c) != 0 || (std::isdigit(c) != 0 && i > 0)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof(hex), "_%02x", c);
            out += hex;
        }
    }
    return out;
}

// One argument of a service file's Exec line, which the bus splits as a
// shell would: in single quotes, a single quote as '\''; the file's own
// escapes then double every backslash. The stand-in lies in the source tree,
// whose folder may hold a space.
std::string execArgument(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        // A value of it's is written as 'it'\\''s', which the file's own backslash escapes turn
        // back into 'it'\''s' before the shell-style split.
        out += c == '\'' ? std::string("'\\\\''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return out + "'";
}

void writeFile(const std::string& path, const std::string& text) {
    // Overwrites any existing file; a failure to open it goes unreported.
    std::ofstream(path) << text;
}

// Ends a process that is not this one's child: SIGTERM, then SIGKILL when it
// has not ended in time; waits on its pidfd.
void endProcess(pid_t pid) {
    // A pidfd lets this process wait for one that is not its child, which waitpid cannot do.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return; // gone already
    }
    ::kill(pid, SIGTERM);
    // The pidfd turns readable when the process ends; false means it had not ended within
    // waitForInput's wait.
    if (!waitForInput(fd)) {
        ::kill(pid, SIGKILL);
        waitForInput(fd);
    }
    ::close(fd);
}

} // namespace

bool AppServiceBus::available(std::string& why) {
    if (::access(kDaemon, X_OK) == 0 &&
        runProgram(kPython, {"-c", "import dbus, dbus.service, dbus.mainloop.glib, gi"}).exitCode == 0) {
        return true;
    }
    why = "dbus-daemon or python3-dbus/python3-gi is missing (scripts/setup installs them)";
    return false;
}

std::string AppServiceBus::busName(const std::string& packageFamilyName) {
    return "com.ostrel.Tessaril.Pkg." + escape(packageFamilyName);
}

std::string AppServiceBus::objectPath(const std::string& appServiceName) {
    return "/com/ostrel/Tessaril/AppService/" + escape(appServiceName);
}

std::string AppServiceBus::start(bool everyUser, unsigned authTimeoutMs) {
    // mkdir errors are ignored, so a second start on the same root reuses the existing folders.
    m_folder = rootFolder() + "/appservices";
    ::mkdir(m_folder.c_str(), 0755);
    ::mkdir((m_folder + "/services").c_str(), 0755);
    const std::string socket = m_folder + "/bus";
    ::unlink(socket.c_str());
    // everyUser adds an allow for any user, and a nonzero authTimeoutMs adds the auth_timeout
    // limit that waitForAuthTimeout depends on.
    writeFile(m_folder + "/session.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                  socket + "</listen>\n  <servicedir>" + m_folder +
                  "/services</servicedir>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n" +
                  (everyUser ? "    <allow user=\"*\"/>\n" : "") +
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n  </policy>\n" +
                  (authTimeoutMs != 0
                       ? "  <limit name=\"auth_timeout\">" + std::to_string(authTimeoutMs) + "</limit>\n"
                       : std::string()) +
                  "</busconfig>\n");
    const std::string why = spawnDaemon();
    if (!why.empty()) {
        return why;
    }
    // The previous address is saved before it is overwritten, so the destructor can restore it or
    // unset the variable.
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    m_hadAddress = previous != nullptr;
    m_previousAddress = m_hadAddress ? previous : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    // The destructor touches the variable only once this flag is set.
    m_addressSet = true;
    return {};
}

std::string AppServiceBus::restart() {
    // The daemon is stopped and its socket removed before a new one is spawned with the same
    // config.
    stopDaemon();
    ::unlink((m_folder + "/bus").c_str());
    return spawnDaemon();
}

bool AppServiceBus::waitForAuthTimeout() const {
    const std::string socket = m_folder + "/bus";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminator, so a path as long as the array is refused.
    if (socket.size() >= sizeof(address.sun_path)) {
        return false;
    }
    socket.copy(address.sun_path, socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A client that never authenticates is dropped when the limit passes;
    // the bus's answer to it is the end of the stream.
    char byte = 0;
    // Connect, wait for readability, then a read of zero bytes means the bus closed the stream;
    // data, an error or a failed connect all count as false.
    const bool closed = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                        waitForInput(fd) && ::read(fd, &byte, 1) == 0;
    ::close(fd);
    return closed;
}

void AppServiceBus::stopDaemon() {
    // m_daemon is -1 when no daemon runs, so a second stop does nothing.
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGTERM);
        int status = 0;
        // A daemon that does not exit after SIGTERM within waitForExit is killed and reaped with a
        // blocking waitpid.
        if (!waitForExit(m_daemon, status)) {
            ::kill(m_daemon, SIGKILL);
            ::waitpid(m_daemon, &status, 0);
        }
        m_daemon = -1;
    }
}

std::string AppServiceBus::spawnDaemon() {
    int ready[2];
    // O_CLOEXEC keeps the pipe's original ends out of the daemon; the dup2 gives it the write end
    // as stdout only.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    const std::string log = m_folder + "/bus.log";
    // stderr is appended to bus.log, so output from earlier starts is kept.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    const std::string config = "--config-file=" + m_folder + "/session.conf";
    char* argv[] = {const_cast<char*>(kDaemon),
                    const_cast<char*>(config.c_str()),
                    const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address=1"),
                    nullptr};
    // On spawn failure m_daemon is set to -1, so listening is false and stopDaemon skips it.
    if (::posix_spawn(&m_daemon, kDaemon, &actions, nullptr, argv, environ) != 0) {
        m_daemon = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The daemon prints its address once it listens.
    const bool listening = m_daemon > 0 && waitForInput(ready[0]);
    ::close(ready[0]);
    // The error message points to bus.log, where the daemon's stderr went.
    if (!listening) {
        return "dbus-daemon did not start (see " + log + ")";
    }
    return {};
}

void AppServiceBus::install(const std::string& family, const std::string& service, const std::string& mode,
                            const std::string& saltHex) {
    const std::string name = busName(family);
    writeFile(m_folder + "/services/" + name + ".service",
              "[D-BUS Service]\nName=" + name + "\nExec=" + kPython + " " + execArgument(kStandIn) + " " +
                  name + " " + objectPath(service) + " " + execArgument(m_folder + "/records") + " " +
                  saltHex + " " + mode + "\n");
}

void AppServiceBus::installBroken(const std::string& family) {
    const std::string name = busName(family);
    // The activated program exits at once without taking the bus name.
    writeFile(m_folder + "/services/" + name + ".service",
              "[D-BUS Service]\nName=" + name + "\nExec=/bin/false\n");
}

// A missing records file gives an empty list.
std::vector<std::string> AppServiceBus::records() const {
    std::vector<std::string> lines;
    std::ifstream in(m_folder + "/records");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<pid_t> AppServiceBus::appPids() const {
    std::vector<pid_t> pids;
    const std::regex pidField("pid=([0-9]+)");
    for (const std::string& line : records()) {
        std::smatch match;
        if (std::regex_search(line, match, pidField)) {
            const pid_t pid = static_cast<pid_t>(std::stol(match[1]));
            // Only consecutive repeats are dropped; a pid that comes back after another pid is
            // listed again.
            if (pids.empty() || pids.back() != pid) {
                pids.push_back(pid);
            }
        }
    }
    return pids;
}

AppServiceBus::~AppServiceBus() {
    // Records are read only when start has set the folder.
    if (!m_folder.empty()) {
        // Every recorded app pid is ended before the daemon is stopped.
        for (pid_t pid : appPids()) {
            endProcess(pid);
        }
    }
    stopDaemon();
    if (m_addressSet) {
        if (m_hadAddress) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress.c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
}

// A pid whose pidfd cannot be opened counts as already ended.
bool AppServiceBus::waitForAppEnd(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return true;
    }
    const bool ended = waitForInput(fd);
    ::close(fd);
    return ended;
}

} // namespace Testing
