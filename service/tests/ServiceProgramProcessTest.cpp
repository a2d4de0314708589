// The program "TessarilService" as a shell and the service control manager
// run it. The program is copied with what it loads (the bus and supervisor
// libraries, the system monitor, the service supervisor, the probe module)
// into an install folder of the test root that the registry names as the
// install folder, so its module folder, "<install folder>/Modules", is this
// test's own. Its commands are run as processes and judged by their exit
// codes; the service runs under the supervisor and is watched from a bus peer
// process, from /proc and, where a test turns it on, from its debug output.
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "diagnostics/CLogging.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/LogindStandIn.h"
#include "testing/ProbeJournal.h"
#include "testing/ServiceInRoot.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using BusTesting::BusPeerProcess;

// How long a test waits for what a start of an ASan program brings about (the
// service loading its system monitor, a session host running, a process
// ending): many seconds on a loaded machine. What comes sooner is waited for
// no longer.
constexpr auto kStartWait = 120s;

constexpr const wchar_t* kDelayBootKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A process's arguments, argv[0] first.
std::vector<std::string> argumentsOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string argument;
    for (const char c : text) {
        if (c == '\0') {
            arguments.push_back(argument);
            argument.clear();
        } else {
            argument += c;
        }
    }
    return arguments;
}

// The processes running the program at `path`, with their arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> processesOf(const std::string& path) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        const fs::path image = fs::read_symlink(entry.path() / "exe", error);
        if (!error && image == path) {
            const pid_t pid = std::stoi(name);
            found.emplace_back(pid, argumentsOf(pid));
        }
    }
    return found;
}

pid_t parentOf(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stoi(line.substr(5)));
        }
    }
    return -1;
}

// Waits until process `pid`, not a child of this one, has ended: its pidfd
// turns readable then.
bool waitForEnd(pid_t pid, std::chrono::milliseconds timeout = kStartWait) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return errno == ESRCH;
    }
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = Testing::pollUntil([&] { return ::poll(&ended, 1, 0) == 1; }, timeout, pidfd);
    ::close(pidfd);
    return done;
}

class ServiceProgramProcessTest : public ServiceTesting::TessarilServiceProcessTest {
protected:
    // Opens table session `id`, active, for this test's own user.
    static bool openOwnSession(Testing::TableSessions& table, const std::string& id) {
        const passwd* me = ::getpwuid(::geteuid());
        return me != nullptr && table.write(id, std::string("user=") + me->pw_name + "\nstate=active\n");
    }
    static bool openNobodysSession(Testing::TableSessions& table, const std::string& id) {
        const passwd* nobody = ::getpwuid(65534);
        return nobody != nullptr &&
               table.write(id, std::string("user=") + nobody->pw_name + "\nstate=active\n");
    }
    // Registers the probe module for user sessions under a log group of its
    // own (`group`, for its journal); the command's exit code.
    int registerUserProbe(std::string& group) {
        group = ProbeJournal::uniqueLogGroup("user");
        m_groups.push_back(group);
        return run({"/register=UserProbe", "/userMode=true",
                    "/moduleConfigFile=" + writeProbeDefinition(L"UserProbe", group)});
    }
    // Why a test with a peer and a session of another user cannot run here;
    // null when it can.
    static const char* whyNoSessionOfAnotherUser() {
        if (::geteuid() != 0) {
            return "a peer and a session of another user need root";
        }
        if (Testing::inLogindSession()) {
            return "logind gives this test's children a session; the table cannot choose theirs";
        }
        return nullptr;
    }
    void SetUp() override {
        TessarilServiceProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(m_installed.prepare());
    }
    void TearDown() override {
        m_peer.reset();
        TessarilServiceProcessTest::TearDown();
        for (const std::string& group : m_groups) {
            ProbeJournal::clear(group);
        }
        stopLoggingToTheDebugOutput();
        m_installed.cleanUp();
    }

    std::string program() const { return m_installed.program(); }
    fs::path modules() const { return fs::path(m_installed.folder()) / "Modules"; }
    // The folder every user session's host watches.
    static fs::path userModules() { return Testing::ServiceInRoot::userModules(); }

    int run(const std::vector<std::string>& arguments) const { return m_installed.run(arguments); }

    // The running service: the program's process without arguments.
    pid_t servicePid() const {
        for (const auto& [pid, arguments] : processesOf(program())) {
            if (arguments.size() == 1) {
                return pid;
            }
        }
        return -1;
    }

    // Installs the service and starts it as a boot does ("install" locks
    // the service down, so an administrator's "start" is refused until a
    // "stop" has unlocked it), then waits until it answers.
    void installAndStart(const std::vector<std::string>& subscriptions = {}) {
        ASSERT_EQ(run({"/install"}), 0);
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_NO_FATAL_FAILURE(waitForAnswers(subscriptions));
    }
    // Starts a peer subscribed to `subscriptions` and waits until the
    // running service's system monitor answers it: the service has loaded
    // it, and the router holds the peer's subscriptions, which travelled
    // before the request. (A definition written before the service watches
    // its folder is read when the watch starts.)
    void waitForAnswers(const std::vector<std::string>& subscriptions = {}) {
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        m_peer = std::make_unique<BusPeerProcess>("Peer");
        ASSERT_TRUE(m_peer->start());
        for (size_t i = 0; i < subscriptions.size(); ++i) {
            ASSERT_EQ(m_peer->ask("subscribe " + subscriptions[i], "subscribed "),
                      "subscribed " + std::to_string(i + 1) + " 0");
        }
        // A request that no one subscribes to yet fails at once; nothing
        // tells this process when the system monitor has subscribed.
        std::string answer;
        ASSERT_TRUE(Testing::pollUntil(
            [&] {
                answer = request("Gorsey.Get.DelayStart.Status");
                return answer.rfind("reply ", 0) == 0;
            },
            kStartWait))
            << answer;
        // Passed, or Pending for a moment while the monitor's delay thread
        // has not yet compared the machine's time with the delay.
        const bool passed = answer.find(" 0 Gorsey.DelayStart.Status.Passed Gorsey ") != std::string::npos;
        const bool pending = answer.find(" 0 Gorsey.DelayStart.Status.Pending Gorsey ") != std::string::npos;
        EXPECT_TRUE(passed || pending) << answer;
        m_service = servicePid();
        ASSERT_GT(m_service, 0);
    }

    // The host of session `session` once it watches the user module folder,
    // and so confirms a registration for user sessions: the program with the
    // session's termination message as its only option; -1 when none came.
    pid_t waitForHost(const std::string& session) const {
        const std::vector<std::string> arguments{"TessarilService",
                                                 "/startUserModeHosting=" + session + "_TIME_TO_DIE"};
        pid_t host = -1;
        (void)Testing::pollUntil(
            [&] {
                for (const auto& [pid, running] : processesOf(program())) {
                    if (running == arguments && Testing::watchesFolder(pid, userModules())) {
                        host = pid;
                        return true;
                    }
                }
                return false;
            },
            kStartWait);
        return host;
    }

    // The reply line to a request the peer sends (with `body`); the failure otherwise.
    std::string request(const std::string& name, const std::string& body = "") {
        const std::optional<std::string> requested =
            m_peer->ask("request " + name + (body.empty() ? "" : " " + body) + " 5000", "requested ");
        if (!requested || requested->substr(requested->rfind(' ') + 1) != "0") {
            return "not requested: " + requested.value_or("no answer");
        }
        const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
        return m_peer->waitForLine("reply " + tag + " ").value_or("no reply");
    }

    // A definition of the probe module named `name`, journalling under
    // `group`, written as a file for "/moduleConfigFile=".
    std::string writeProbeDefinition(const std::wstring& name, const std::string& group) const {
        const fs::path file = fs::path(Testing::rootFolder()) / (Platform::toUtf8(name) + "-definition.xml");
        const Brevant::ModuleDefinition definition(name, L"", L"", Platform::fromUtf8(ProbeJournal::kProbe),
                                                   Platform::fromUtf8(m_installed.folder()),
                                                   Platform::fromUtf8(group), {}, {}, L"delayed", false);
        std::wstring text;
        Brevant::ModuleDefinitionXMLParser().stringify(definition, text);
        std::ofstream(file, std::ios::binary) << Platform::toUtf8(text);
        return file.string();
    }

    // Starts the installed service as a boot does, from a thread in a time
    // namespace of its own whose boot time is now: the supervisor and the
    // service see a machine that has just started (the system monitor's
    // boot delay lies ahead), this process keeps its clocks.
    void startServiceAtBoot() {
        std::string failure;
        std::thread starter([&] {
            if (::unshare(CLONE_NEWTIME) != 0) {
                failure = std::string("no time namespace: ") + std::strerror(errno);
                return;
            }
            timespec now{};
            ::clock_gettime(CLOCK_BOOTTIME, &now);
            std::ofstream offsets("/proc/" + std::to_string(::gettid()) + "/timens_offsets");
            offsets << "boottime " << -static_cast<long long>(now.tv_sec) << " 0\n" << std::flush;
            if (!offsets) {
                failure = "the time namespace's boot time cannot be set";
                return;
            }
            startService();
        });
        starter.join();
        ASSERT_FALSE(HasFatalFailure()) << "the start failed on the starting thread";
        if (!failure.empty() && std::getenv("CI") == nullptr) {
            GTEST_SKIP() << failure;
        }
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Every log line of every level from the service and its modules goes to
    // the debug output as well, one write each, so their order is kept.
    // At `severity` (the shipped one is Information, 3).
    static void logToTheDebugOutput(int severity = 1) {
        Halvard::CObfuscatedRegKey logging;
        ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, kLoggingKey), 0u);
        ASSERT_EQ(logging.SetDWORDValue(kLoggingMechanism, 1), 0u);
        const std::string root = logRoot();
        ASSERT_FALSE(root.empty());
        ::mkdir(fs::path(root).parent_path().c_str(), 0755);
        ::mkdir(root.c_str(), 01777);
        ::chmod(root.c_str(), 01777);
        std::ofstream(root + "/log.ini") << "[Config]\nSeverity=" << severity << "\nOptions=17\n";
    }
    static void stopLoggingToTheDebugOutput() {
        Halvard::CObfuscatedRegKey logging;
        if (logging.Open(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            logging.DeleteValue(kLoggingMechanism);
        }
        const std::string root = logRoot();
        if (!root.empty()) {
            fs::remove(root + "/log.ini");
        }
    }
    static std::string logRoot() {
        ETWLogging::CLogging logger;
        wchar_t folder[4096];
        return logger.GetCommonDataFolder(folder, 4096) == 0
                   ? Platform::nativePath(std::wstring(folder) + L"\\Ostrel\\QVLOGS")
                   : std::string();
    }
    // The index of the first debug output line holding `text`; npos when none does.
    size_t debugLine(const std::string& text) const {
        const std::vector<std::string> lines = Testing::readLines(supervisorLogPath());
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return i;
            }
        }
        return std::string::npos;
    }
    size_t debugLines(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : Testing::readLines(supervisorLogPath())) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    static constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Ostrel\\Logging";
    static constexpr const wchar_t* kLoggingMechanism = L"Logging Mechanism";

    // Korvane.dll and the bus peer and probe run from the install folder.
    Testing::ServiceInRoot m_installed{{{"Korvane.dll", "BusPeer", ProbeJournal::kProbe}}};
    pid_t m_service = -1;
    std::unique_ptr<BusPeerProcess> m_peer; // a new one for each start
    std::vector<std::string> m_groups;      // the probe's journals, removed at the end
};

// Command lines that end without a service, each with the code a shell sees.
TEST_F(ServiceProgramProcessTest, CommandLinesEndWithTheirExitCodes) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"no argument outside the supervisor", {}, 1},
        {"help", {"-?"}, 0},
        {"help with another command", {"/?", "/install"}, 0},
        {"unknown option", {"/bogus"}, 1},
        {"unknown option after a valid one", {"/moduleStatus=Nope", "-bogus"}, 1},
        {"status of a module without a file", {"/moduleStatus=Nope"}, 185},
        {"unregister of a module without a file", {"/unregister=Nope"}, 209},
        {"unregister of a path", {"/unregister=../x"}, 209},
        {"status of a path", {"/moduleStatus=..\\x"}, 185},
        {"register without a binary path", {"/register=M", "/binaryFile=ProbeModule.dll"}, 234},
        {"register from a missing file", {"/register=M", "/moduleConfigFile=/nonexistent.xml"}, 236},
        {"register of an invalid name", {"/register=bad-name", "/binaryFile=a", "/binaryPath=b"}, 237},
        {"user mode not exactly true", {"/userMode=TRUE", "/moduleStatus=X"}, 1},
        {"user mode and protected", {"/userMode=true", "/protected=false", "/moduleStatus=X"}, 1},
        {"factory flag not true or false",
         {"/register=M", "/binaryFile=a", "/binaryPath=b", "/factoryEnabled=yes"},
         1},
        {"no command", {"/binaryFile=a"}, 1},
        {"stop of a service that is not installed", {"/stop"}, 0},
        {"start of a service that is not installed", {"/start"}, 1},
        {"uninstall of a service that is not installed", {"/uninstall"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.arguments), c.exitCode);
    }
    // Help is the usage on stdout: "name - help" per option, in table order
    // (the help of "register" holds a line break of its own).
    const Testing::ProgramRun help = Testing::runProgram(program(), {"-?"});
    EXPECT_EQ(help.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream text(help.out);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 20u) << help.out;
    EXPECT_EQ(lines.front(), "? - Displays help.");
    EXPECT_EQ(lines[1], "install - Installs the Tessaril service.");
    EXPECT_EQ(lines.back(), "protected - Run module in protected (PPL) mode (true) or not (false)");
    // None of them wrote a definition, nor a file beside the folder.
    EXPECT_FALSE(fs::exists(modules() / "M.xml"));
    EXPECT_FALSE(fs::exists(fs::path(m_installed.folder()) / "x.xml"));
}

// With no service to confirm it, a registration still writes the definition
// file and then fails once the confirmation wait (5 s) has passed.
TEST_F(ServiceProgramProcessTest, RegisterWithoutTheServiceWritesTheFileAndFailsAfterTheWait) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"/register=Probe", "/binaryFile=ProbeModule.dll", "/binaryPath=" + m_installed.folder()}),
              1);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 5s);
    const std::string definition = readFile((modules() / "Probe.xml").string());
    EXPECT_NE(definition.find("name=\"Probe\""), std::string::npos) << definition;
    EXPECT_NE(definition.find("delayed"), std::string::npos) << definition;
    EXPECT_EQ(run({"/moduleStatus=Probe"}), 0);
    // Registered already: the file stays as it is.
    EXPECT_EQ(run({"/register=Probe", "/binaryFile=ProbeModule.dll", "/binaryPath=" + m_installed.folder()}),
              233);
}

// The service hosts the system monitor from the install folder, answers a
// peer's delayed-start request, loads a module registered on the command
// line and unloads it when it is unregistered; each command is confirmed.
// A module that has asked its host to unload it (as the settings store does
// when its database does not open) is no longer hosted; unregistering it
// still removes its definition and is confirmed, on the command line and by
// a bus request alike.
TEST_F(ServiceProgramProcessTest, TheServiceHostsAModuleRegisteredOnTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const std::set<std::string> before = Testing::trustedCopies(m_service);

    ASSERT_EQ(run({"/register=Probe", "/binaryFile=ProbeModule.dll", "/binaryPath=" + m_installed.folder()}),
              0);
    std::set<std::string> loaded;
    ASSERT_TRUE(Testing::pollUntil([&] {
        loaded = Testing::trustedCopies(m_service);
        return loaded.size() == before.size() + 1;
    }));
    EXPECT_TRUE(std::includes(loaded.begin(), loaded.end(), before.begin(), before.end()));
    EXPECT_EQ(run({"/moduleStatus=Probe"}), 0);

    ASSERT_EQ(run({"/unregister=Probe"}), 0);
    EXPECT_TRUE(Testing::pollUntil([&] { return Testing::trustedCopies(m_service) == before; }));
    EXPECT_EQ(run({"/moduleStatus=Probe"}), 185);
    EXPECT_FALSE(fs::exists(modules() / "Probe.xml"));

    const struct {
        const char* name;
        bool byBus;
    } cases[] = {{"command line", false}, {"bus request", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string group = ProbeJournal::uniqueLogGroup(c.name);
        m_groups.push_back(group);
        ASSERT_TRUE(ProbeJournal::writeControl(
            group, {"subscribe=Probe.Unload.Now", "unloadOnMessage=Probe.Unload.Now"}));
        ASSERT_EQ(
            run({"/register=GoneProbe", "/moduleConfigFile=" + writeProbeDefinition(L"GoneProbe", group)}),
            0);
        ASSERT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
        ASSERT_EQ(m_peer->ask("publish Probe.Unload.Now bye", "published "), "published 0");
        ASSERT_TRUE(ProbeJournal::waitForLine(group, "DestroyModule"));

        if (c.byBus) {
            const std::string reply = request("Tessaril.Unregister.Module", "{\"name\":\"GoneProbe\"}");
            EXPECT_NE(reply.find(" Tessaril.Module.Unregistered "), std::string::npos) << reply;
        } else {
            EXPECT_EQ(run({"/unregister=GoneProbe"}), 0);
        }
        EXPECT_EQ(run({"/moduleStatus=GoneProbe"}), 185);
        EXPECT_FALSE(fs::exists(modules() / "GoneProbe.xml"));
    }
}

// A definition file is registered only under the name it gives its module.
// Under another name the command is refused at once with 1005 (237 in a
// shell), and nothing is registered: the module folder is as it was, neither
// name has a definition and the running service loads nothing. Under its own
// name the same file registers, is confirmed, and the module starts.
TEST_F(ServiceProgramProcessTest, ADefinitionFileRegistersOnlyUnderItsOwnName) {
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const std::set<std::string> loadedBefore = Testing::trustedCopies(m_service);
    const std::string group = ProbeJournal::uniqueLogGroup("named");
    m_groups.push_back(group);
    const std::string definition = writeProbeDefinition(L"NamedProbe", group);
    const auto listing = [&] {
        std::set<std::string> names;
        std::error_code error; // no folder: no names
        // Files only: the protected host makes its subfolder whenever it gets to it.
        for (const auto& entry : fs::directory_iterator(modules(), error)) {
            if (entry.is_regular_file()) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    };
    const std::set<std::string> folderBefore = listing();

    for (const std::string other : {"OtherProbe", "namedprobe", "NamedProbe_"}) {
        SCOPED_TRACE(other);
        // The code as a shell reports it.
        const Testing::ProgramRun shell =
            Testing::runProgram("/bin/sh", {"-c", "\"$0\" \"$@\"; echo $?", program(), "/register=" + other,
                                            "/moduleConfigFile=" + definition});
        EXPECT_EQ(shell.out, "237\n");
        EXPECT_EQ(listing(), folderBefore);
        EXPECT_EQ(run({"/moduleStatus=" + other}), 185);
        EXPECT_EQ(run({"/moduleStatus=NamedProbe"}), 185);
    }
    EXPECT_TRUE(ProbeJournal::readJournal(group).empty());
    EXPECT_EQ(Testing::trustedCopies(m_service), loadedBefore);

    ASSERT_EQ(run({"/register=NamedProbe", "/moduleConfigFile=" + definition}), 0);
    EXPECT_TRUE(fs::exists(modules() / "NamedProbe.xml"));
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));
    EXPECT_EQ(run({"/moduleStatus=NamedProbe"}), 0);
    ASSERT_EQ(run({"/unregister=NamedProbe"}), 0);
    EXPECT_EQ(listing(), folderBefore);
}

// "stop" stops the running service, leaves it disabled and exits 0; started again from the
// command line, the service ends cleanly when its supervisor is told to end
// (SIGTERM): stopped with exit code 0, not restarted, its session host gone.
TEST_F(ServiceProgramProcessTest, StopAndTheSupervisorsEndStopTheServiceCleanly) {
    // Where logind chooses this test's children's sessions, the table cannot
    // give the second start a session whose host must go with the service.
    const bool withHost = !Testing::inLogindSession();
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const pid_t first = m_service;
    EXPECT_EQ(run({"/stop"}), 0);
    EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(recordDword(L"Start"), static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_TRUE(waitForEnd(first));

    // Installed and locked down: an administrator's start is refused.
    ASSERT_EQ(run({"/install"}), 0);
    EXPECT_EQ(run({"/start"}), 1);
    // Unlocked by "stop", the service starts from the command line.
    EXPECT_EQ(run({"/stop"}), 0);
    if (withHost) {
        ASSERT_TRUE(openOwnSession(table, "7"));
    }
    ASSERT_EQ(run({"/start"}), 0);
    ASSERT_NO_FATAL_FAILURE(waitForAnswers());
    const pid_t host = withHost ? waitForHost("7") : 0;
    if (withHost) {
        ASSERT_GT(host, 0);
    }
    const pid_t supervisor = parentOf(m_service);
    ASSERT_GT(supervisor, 1);
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(waitForEnd(supervisor));
    EXPECT_TRUE(waitForEnd(m_service));
    if (withHost) {
        EXPECT_TRUE(waitForEnd(host)) << "the session host outlived the service's stop";
    }
    const SERVICE_STATUS last = status();
    EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(last.dwWin32ExitCode, 0u);
    EXPECT_EQ(servicePid(), -1);
}

// "start" exits 1 when the service did not start: when the supervisor finds
// no program where the record points, and when the program ends before its
// dispatcher connects. Nothing runs afterwards.
TEST_F(ServiceProgramProcessTest, StartExitsOneWhenTheServiceDidNotStart) {
    ASSERT_EQ(run({"/install"}), 0);
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"no program at the path", m_installed.folder() + "/NoSuchProgram"},
        {"a program that ends at once", "/bin/true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "stop" unlocks the service, so that its record takes the change.
        ASSERT_EQ(run({"/stop"}), 0);
        SC_HANDLE service = OpenServiceW(m_manager, ServiceTesting::kServiceName, SERVICE_CHANGE_CONFIG);
        ASSERT_NE(service, nullptr) << GetLastError();
        EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         Platform::fromUtf8(c.image).c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
        CloseServiceHandle(service);
        EXPECT_EQ(run({"/start"}), 1);
        EXPECT_TRUE(waitForState(SERVICE_STOPPED));
        EXPECT_EQ(servicePid(), -1);
    }
}

// A bus pipe that cannot be made (here a file where the pipe folder belongs;
// a root too deep for a socket address fails the same way): the service fails
// its start at once, with one Error line naming the pipe and the error, and
// reports stopped with an error; its supervisor ends without being told, and
// a stop finds nothing to wait for.
TEST_F(ServiceProgramProcessTest, AServiceWhoseBusPipeCannotBeMadeFailsItsStart) {
    const fs::path pipes = fs::path(PlatformRuntimeFolder()) / "pipe";
    struct Unblock {
        fs::path path;
        ~Unblock() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } unblock{pipes};
    std::error_code error;
    fs::remove_all(pipes, error);
    ASSERT_FALSE(error) << error.message();
    for (const fs::path& folder : {pipes.parent_path().parent_path(), pipes.parent_path()}) {
        fs::create_directory(folder, error);
        fs::permissions(folder, fs::perms(0755), error);
        ASSERT_FALSE(error) << error.message();
    }
    std::ofstream(pipes) << "not a folder\n";
    ASSERT_TRUE(fs::is_regular_file(pipes));
    ASSERT_NO_FATAL_FAILURE(logToTheDebugOutput());

    ASSERT_EQ(run({"/install"}), 0);
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(Testing::pollUntil([&] { return debugLine("the service has ended") != std::string::npos; },
                                   kStartWait))
        << "the service never ended";
    EXPECT_NE(debugLine("the service has ended: it stopped with error 1064"), std::string::npos);
    EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    const size_t refused =
        debugLine("Failed to create the server pipe \\\\.\\pipe\\calderwyn_tovik_ipc_server");
    ASSERT_NE(refused, std::string::npos);
    const std::string line = Testing::readLines(supervisorLogPath())[refused];
    EXPECT_NE(line.find("Error"), std::string::npos) << line;
    EXPECT_NE(line.find(". Error code: 5. The server does not start."), std::string::npos) << line;
    EXPECT_EQ(debugLines("Failed to create the server pipe "), 1u);
    EXPECT_EQ(servicePid(), -1);
    EXPECT_EQ(run({"/stop"}), 0);
}

// Each session open when the service starts gets a host, the program again
// with the session's termination message. A module registered for user
// sessions is confirmed by every host and starts in each; a session's logoff
// ends its host through its termination message, which it answers.
// Unregistered with no session left, no host confirms: the file goes, and the
// command fails.
TEST_F(ServiceProgramProcessTest, AUserSessionGetsAHostThatItsLogoffEnds) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_TRUE(openOwnSession(table, "8"));
    ASSERT_NO_FATAL_FAILURE(installAndStart({"UserSubsystem.Unload.Response"}));

    const pid_t host = waitForHost("7");
    ASSERT_GT(host, 0);
    const pid_t otherHost = waitForHost("8");
    ASSERT_GT(otherHost, 0);

    // The host confirms once it watches the user module folder, which it
    // does after it subscribed to its termination message. The definition
    // comes from a file, with a log group for the probe's journal.
    std::string group;
    ASSERT_EQ(registerUserProbe(group), 0);
    EXPECT_TRUE(fs::exists(userModules() / "UserProbe.xml"));
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule", 2));

    ASSERT_TRUE(table.remove("7"));
    EXPECT_TRUE(m_peer->waitForLine("received 1 UserSubsystem.Unload.Response TessarilService ").has_value())
        << m_peer->transcript();
    EXPECT_TRUE(waitForEnd(host));
    EXPECT_EQ(ProbeJournal::countLines(group, "UninitializeModule"), 1u);
    ASSERT_TRUE(table.remove("8"));
    EXPECT_TRUE(waitForEnd(otherHost));
    EXPECT_EQ(ProbeJournal::countLines(group, "UninitializeModule"), 2u);

    EXPECT_EQ(run({"/unregister=UserProbe", "/userMode=true"}), 1);
    EXPECT_FALSE(fs::exists(userModules() / "UserProbe.xml"));
}

// On a machine whose logind answers on the system bus, the sessions are
// logind's: a session it lists at the service's start gets a host, and its
// removal (logind's SessionRemoved, relayed to the service as a logoff) ends
// the host.
TEST_F(ServiceProgramProcessTest, ALogindSessionGetsAHostThatItsRemovalEnds) {
    std::string why;
    if (!Testing::SystemBusStandIn::available("logind", why)) {
        // scripts/setup installs both; a CI run without them is broken.
        if (std::getenv("CI") != nullptr) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; its stand-in cannot choose theirs";
    }
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    Testing::LogindStandIn logind; // before the start: the supervisor inherits the bus address it sets
    const std::string failure = logind.start();
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(logind.addSession("5", "seat0", me->pw_uid, me->pw_name, true));
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const pid_t host = waitForHost("5");
    ASSERT_GT(host, 0);

    ASSERT_TRUE(logind.removeSession("5"));
    ASSERT_TRUE(logind.announce("SessionRemoved", "5"));
    EXPECT_TRUE(waitForEnd(host));
}

// A user who logs on while the boot delay runs: the service started just
// after the machine did, and the logon's session change reaches it during the
// delay. Its logon message is published only once the system monitor has
// seen the delay pass, and neither of the service's waits for the delay
// (the session events' and the callback worker's) gave up for an immediate
// start because it asked before the monitor was loaded.
TEST_F(ServiceProgramProcessTest, ALogonDuringTheBootDelayIsPublishedOnlyAfterIt) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    // Long enough for the service and the peer to start and the logon to
    // arrive first, even on a loaded machine where each of the two ASan
    // programs takes many seconds to start.
    constexpr DWORD kBootDelayMs = 30000;
    const std::string timerFired = "Received boot delay timer event";
    const std::string logonQueued = "Queued WTSSESSSION_NOTIFICATION event ctrl : 14 type : 5";
    Halvard::CRegKey delay;
    ASSERT_EQ(delay.Create(HKEY_LOCAL_MACHINE, kDelayBootKey), 0u);
    ASSERT_EQ(delay.SetDWORDValue(L"BootInitialDelay", kBootDelayMs), 0u);
    ASSERT_NO_FATAL_FAILURE(logToTheDebugOutput());
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets

    ASSERT_EQ(run({"/install"}), 0);
    ASSERT_NO_FATAL_FAILURE(startServiceAtBoot());
    if (IsSkipped()) {
        return;
    }
    ASSERT_NO_FATAL_FAILURE(waitForAnswers({"Gorsey.UserSession.Logon"}));
    const std::string answer = request("Gorsey.Get.DelayStart.Status");
    ASSERT_NE(answer.find(" 0 Gorsey.DelayStart.Status.Pending Gorsey "), std::string::npos) << answer;

    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_TRUE(Testing::pollUntil([&] { return debugLine(logonQueued) != std::string::npos; }, 30s))
        << "the logon's session change never reached the service";
    ASSERT_EQ(debugLine(timerFired), std::string::npos)
        << "the service took longer than the boot delay to start; the logon came after it";

    const std::optional<std::string> logon =
        m_peer->waitForLine("received 1 Gorsey.UserSession.Logon TessarilService {\"sessionId\":7}",
                            std::chrono::milliseconds(kBootDelayMs) + kStartWait);
    ASSERT_TRUE(logon.has_value()) << m_peer->transcript();
    const size_t fired = debugLine(timerFired);
    EXPECT_NE(fired, std::string::npos) << "the logon was published before the boot delay passed";
    EXPECT_LT(debugLine(logonQueued), fired);
    EXPECT_EQ(debugLines("Fallback to immediate start."), 0u);
}

// A session host outlives a service that crashed with its supervisor; "stop"
// finds it among the program's processes by its command line, ends it, and
// exits 0 although no service ran to be stopped.
TEST_F(ServiceProgramProcessTest, StopEndsTheSessionHostsACrashedServiceLeftBehind) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const pid_t host = waitForHost("7");
    ASSERT_GT(host, 0);

    const pid_t supervisor = parentOf(m_service);
    ASSERT_GT(supervisor, 1);
    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitForEnd(supervisor));
    (void)::kill(m_service, SIGKILL);
    ASSERT_TRUE(waitForEnd(m_service));
    ASSERT_FALSE(waitForEnd(host, 0ms)) << "the host ended with the service";

    EXPECT_EQ(run({"/stop"}), 0);
    EXPECT_TRUE(waitForEnd(host));
    EXPECT_EQ(servicePid(), -1);
}

// A module that faults in its message callback takes the service down with
// it: the fault is reported for the module and for the service, the process
// dies of SIGSEGV and its supervisor restarts it. The restarted service
// adopts the session host that outlived it rather than launching another,
// and loads the module again.
TEST_F(ServiceProgramProcessTest, AModuleCrashRestartsTheServiceWhichAdoptsTheSessionHost) {
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    TelemetryTesting::TelemetryRecorder telemetry("service-program-crash"); // before the start: inherited
    ASSERT_TRUE(telemetry.registered());
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const pid_t host = waitForHost("7");
    ASSERT_GT(host, 0);
    const pid_t crashed = m_service;

    const std::string group = ProbeJournal::uniqueLogGroup("crash");
    m_groups.push_back(group);
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=Probe.Crash.Now", "crash.Message=1"}));
    ASSERT_EQ(
        run({"/register=CrashProbe", "/moduleConfigFile=" + writeProbeDefinition(L"CrashProbe", group)}), 0);
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "StartModule"));

    // The probe subscribed at its start, before the journal line: the
    // router holds its subscription when the peer publishes.
    ASSERT_EQ(m_peer->ask("publish Probe.Crash.Now boom", "published "), "published 0");
    ASSERT_TRUE(ProbeJournal::waitForLine(group, "Message|Probe.Crash.Now|boom"));
    // The probe read its control before it wrote that line: switching the
    // fault off now leaves this one alone and spares the restarted probe.
    ASSERT_TRUE(ProbeJournal::writeControl(group, {"subscribe=Probe.Crash.Now"}));
    ASSERT_TRUE(waitForEnd(crashed));
    ASSERT_TRUE(Testing::pollUntil([&] { return supervisorSaid("(signal 11); failure 1: restart in"); }, 30s))
        << readFile(supervisorLogPath());

    // The restarted service answers a new peer (the router went with the
    // crashed one) and starts the module again.
    ASSERT_NO_FATAL_FAILURE(waitForAnswers());
    EXPECT_NE(m_service, crashed);
    EXPECT_TRUE(ProbeJournal::waitForLine(group, "StartModule", 2));
    EXPECT_EQ(ProbeJournal::countLines(group, "Message|Probe.Crash.Now|boom"), 1u);

    const std::vector<std::string> hostArguments{"TessarilService", "/startUserModeHosting=7_TIME_TO_DIE"};
    std::vector<pid_t> hosts;
    for (const auto& [pid, arguments] : processesOf(program())) {
        if (arguments == hostArguments) {
            hosts.push_back(pid);
        }
    }
    EXPECT_EQ(hosts, std::vector<pid_t>{host});

    const auto moduleCrashes = TelemetryTesting::eventsNamed(telemetry.file(), "Vek.Module.Crash");
    // Every guard frame the fault passes through reports it, so there may be
    // more than one report: each names the probe and the fault.
    ASSERT_FALSE(moduleCrashes.empty());
    for (const auto& fields : moduleCrashes) {
        EXPECT_EQ(fields.at("Event.Label"), ProbeJournal::kProbe);
        EXPECT_EQ(fields.at("Hit.Result"), "EXCEPTION_ACCESS_VIOLATION");
    }
    const auto serviceCrashes = TelemetryTesting::eventsNamed(telemetry.file(), "Vek.TessarilService.Crash");
    ASSERT_EQ(serviceCrashes.size(), 1u);
    EXPECT_EQ(serviceCrashes[0].at("Hit.Result"), "EXCEPTION_ACCESS_VIOLATION");
}

// What the shipped bus policy keeps for the administrator, seen from a peer of
// another user: a signed program like the administrator's own, admitted to the
// bus, whose registration, session-host and settings-writing messages go
// nowhere, while that user's own session host still confirms a user-mode
// registration.
TEST_F(ServiceProgramProcessTest, AnotherUsersPeerIsRefusedWhatThePolicyKeepsForTheAdministrator) {
    if (const char* why = whyNoSessionOfAnotherUser()) {
        GTEST_SKIP() << why;
    }
    Testing::TableSessions table; // before the start: the supervisor inherits the bus address it sets
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_TRUE(openNobodysSession(table, "9"));
    ASSERT_NO_FATAL_FAILURE(installAndStart({"7_TIME_TO_DIE", "Gorsey.UserSession.Logoff",
                                             "Gorsey.UserSession.Logon", "Hethra.Get.Test.Marker"}));
    const pid_t host = waitForHost("7");
    ASSERT_GT(host, 0);
    ASSERT_GT(waitForHost("9"), 0);
    ASSERT_EQ(run({"/register=Korvane", "/binaryFile=Korvane.dll", "/binaryPath=" + m_installed.folder()}),
              0);

    BusPeerProcess other("Other", m_installed.folder() + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(other.start()) << other.transcript();

    // Requests it may not send have nobody to answer them; one it may send is answered.
    const std::string refused = std::to_string(MODULE_STATUS_NO_SUBSCRIBERS);
    const struct {
        const char* name;
        const char* body;
    } requests[] = {
        {"Tessaril.Register.Module",
         "{\"name\":\"Evil\",\"binaryFile\":\"ProbeModule.dll\",\"binaryPath\":\"/tmp\"}"},
        {"Tessaril.Unregister.Module", "{\"name\":\"Korvane\"}"},
        {"KORVANE_SET_PROPERTY", "{\"name\":\"secret\",\"value\":\"forged\"}"},
    };
    int tag = 0;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(other.ask(std::string("request ") + r.name + " " + r.body + " 5000", "requested "),
                  "requested " + std::to_string(++tag) + " " + refused);
    }
    ASSERT_EQ(other.ask("request Gorsey.Get.DelayStart.Status {} 5000", "requested "),
              "requested " + std::to_string(++tag) + " 0");
    ASSERT_TRUE(other.waitForLine("reply " + std::to_string(tag) + " 0 Gorsey.DelayStart.Status."));

    // The session-host messages it publishes go nowhere; its marker after them arrives.
    for (const char* line :
         {"publish 7_TIME_TO_DIE {}", "publish Gorsey.UserSession.Logoff {\"sessionId\":7}",
          "publish Gorsey.UserSession.Logon {\"sessionId\":7,\"forceStart\":true}",
          "publish Hethra.Get.Test.Marker {}"}) {
        ASSERT_EQ(other.ask(line, "published "), "published 0");
    }
    ASSERT_TRUE(m_peer->waitForLine("received 4 Hethra.Get.Test.Marker Other {}")) << m_peer->transcript();
    for (const char* alias : {"received 1 ", "received 2 ", "received 3 "}) {
        EXPECT_TRUE(m_peer->linesStarting(alias).empty()) << m_peer->transcript();
    }
    EXPECT_EQ(::kill(host, 0), 0);
    EXPECT_FALSE(fs::exists(modules() / "Evil.xml"));

    EXPECT_EQ(other.finish(), 0);

    // That user's own session host confirms a user-mode registration as the administrator's does.
    std::string group;
    EXPECT_EQ(registerUserProbe(group), 0);
}

// The command line counts a registration's confirmations from the session
// hosts alone: another user's peer that keeps announcing the module's
// unregistration while no host is left to confirm it does not make the
// command succeed.
TEST_F(ServiceProgramProcessTest, AnotherUsersPeerCannotConfirmARegistrationChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a peer of another user needs root";
    }
    if (Testing::inLogindSession()) {
        GTEST_SKIP() << "logind gives this test's children a session; the table cannot choose theirs";
    }
    Testing::TableSessions table;
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    const pid_t host = waitForHost("7");
    ASSERT_GT(host, 0);
    std::string group;
    ASSERT_EQ(registerUserProbe(group), 0);
    ASSERT_TRUE(table.remove("7"));
    ASSERT_TRUE(waitForEnd(host));

    BusPeerProcess forger("Forger", m_installed.folder() + "/BusPeer", std::string());
    forger.runAs(65534);
    ASSERT_TRUE(forger.start()) << forger.transcript();
    auto unregistered = std::async(std::launch::async, [&] {
        return run({"/unregister=UserProbe", "/userMode=true"});
    });
    // Announced until the command has ended, which it does within its confirmation time.
    while (unregistered.wait_for(20ms) != std::future_status::ready) {
        ASSERT_EQ(forger.ask("publish Gorsey.ModuleRegistration.Unregistered UserProbe", "published "),
                  "published 0");
    }
    EXPECT_EQ(unregistered.get(), 1);
    EXPECT_FALSE(fs::exists(userModules() / "UserProbe.xml"));
}

// A peer of another user cannot take a session monitor's place nor speak for
// a session that is not its own: a question to the session monitors reaches
// a session's host only, never a process of that user that subscribes to it
// and would answer; a message of that user's process is stamped with its own
// session (none for a process in no session), whatever XDG_SESSION_ID it
// names, so a subscription of root's session 7 filtered by session never
// takes it. The administrator's own message for session 7 still arrives.
TEST_F(ServiceProgramProcessTest, AnotherUsersPeerNeitherAnswersForNorSpeaksForAnotherSession) {
    if (const char* why = whyNoSessionOfAnotherUser()) {
        GTEST_SKIP() << why;
    }
    Testing::TableSessions table;
    ASSERT_TRUE(openOwnSession(table, "7"));
    ASSERT_TRUE(openNobodysSession(table, "9"));
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    ASSERT_GT(waitForHost("7"), 0);
    ASSERT_GT(waitForHost("9"), 0);

    // The would-be monitor: subscribed to a session monitor's question, ready to answer it.
    BusPeerProcess monitor("Forger", m_installed.folder() + "/BusPeer");
    monitor.runAs(65534);
    ASSERT_TRUE(monitor.start()) << monitor.transcript();
    ASSERT_EQ(monitor.ask("subscribe Hethra.Get.Test.State", "subscribed "), "subscribed 1 0");
    ASSERT_TRUE(monitor.send("reply-with forged"));
    BusPeerProcess asker("Asker", m_installed.folder() + "/BusPeer", std::string("7"));
    ASSERT_TRUE(asker.start()) << asker.transcript();
    EXPECT_EQ(asker.ask("request Hethra.Get.Test.State {} 3000", "requested "),
              "requested 1 " + std::to_string(MODULE_STATUS_NO_SUBSCRIBERS));
    EXPECT_TRUE(asker.linesStarting("reply 1 ").empty()) << asker.transcript();

    // Session 7's listener: the marker for its session only, then a plain name.
    BusPeerProcess listener("Listener", m_installed.folder() + "/BusPeer", std::string("7"));
    ASSERT_TRUE(listener.start()) << listener.transcript();
    ASSERT_EQ(listener.ask("subscribe-session Hethra.Get.Test.Marker", "subscribed "), "subscribed 1 0");
    ASSERT_EQ(listener.ask("subscribe Hethra.Get.Test.After", "subscribed "), "subscribed 2 0");
    const struct {
        const char* name;
        std::string session; // its XDG_SESSION_ID, empty for none
    } speakers[] = {
        {"naming root's session", std::string("7")},
        {"in no session", std::string()},
        {"in its own session", std::string("9")},
    };
    size_t after = 0;
    for (const auto& c : speakers) {
        SCOPED_TRACE(c.name);
        BusPeerProcess speaker("Speaker", m_installed.folder() + "/BusPeer", c.session);
        speaker.runAs(65534);
        ASSERT_TRUE(speaker.start()) << speaker.transcript();
        ASSERT_EQ(speaker.ask("publish Hethra.Get.Test.Marker {}", "published "), "published 0");
        ASSERT_EQ(speaker.ask("publish Hethra.Get.Test.After {}", "published "), "published 0");
        ++after;
        ASSERT_TRUE(Testing::pollUntil([&] { return listener.linesStarting("received 2 ").size() == after; }))
            << listener.transcript();
        EXPECT_TRUE(listener.linesStarting("received 1 ").empty()) << listener.transcript();
    }
    BusPeerProcess administrator("Admin", m_installed.folder() + "/BusPeer", std::string("7"));
    ASSERT_TRUE(administrator.start()) << administrator.transcript();
    ASSERT_EQ(administrator.ask("publish Hethra.Get.Test.Marker {}", "published "), "published 0");
    EXPECT_TRUE(listener.waitForLine("received 1 Hethra.Get.Test.Marker Admin {}")) << listener.transcript();
    EXPECT_EQ(listener.linesStarting("received 1 ").size(), 1u) << listener.transcript();
    EXPECT_TRUE(monitor.linesStarting("received ").empty()) << monitor.transcript();
}

// Every name the platform's own modules, the service, the session hosts and
// the demonstration subscribe to or announce, sent by a peer of another user
// under the shipped policy: what docs/bus-policy.md lists as that user's
// flows travels, nothing else does; in particular nobody but the
// administrator's processes announces for the settings store or the system
// monitor. Each refusal is logged once as a Warning at the shipped log level.
TEST_F(ServiceProgramProcessTest, AnotherUsersPeerSendsOnlyTheFlowsThePolicyLists) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a peer of another user needs root";
    }
    const struct {
        const char* name;
        bool allowed;
    } names[] = {
        // A session host's own messages: only a host the service runs speaks them.
        {"Gorsey.ModuleRegistration.Registered", false},
        {"Gorsey.ModuleRegistration.Unregistered", false},
        {"Hethra.UserSession.Locked", false},
        {"Hethra.ScreenSaver.Started", false},
        {"Hethra.UserSession.State", false},
        {"Hethra.Get.EnvironmentValues.Reply", false},
        // The questions to a session monitor.
        {"Hethra.Get.EnvironmentValues", true},
        {"Hethra.Get.NotificationState", true},
        {"Hethra.Get.FullScreenState", true},
        {"Hethra.Get.MetroMode.State", true},
        {"Hethra.Get.UserSession.State", true},
        {"Hethra.Get.ScreenSaver.State", true},
        // Reads of the settings.
        {"KORVANE_GET_PROPERTY", true},
        {"Korvane.GetProperties.Request", true},
        // The modules' public requests.
        {"Gorsey.Get.Oobe.Status", true},
        {"Gorsey.Get.OobeDelay.Status", true},
        {"Gorsey.Get.NetworkStatus", true},
        {"Gorsey.Get.RetailMode.Status", true},
        {"Gorsey.WiFiStatus.Query", true},
        {"Gorsey.ConnectedStandby.Status.Request", true},
        {"Tessaril.Get.ModuleStatus", true},
        {"Demo.Module.Hello", true},
        // The administrator's requests.
        {"Tessaril.Register.Module", false},
        {"Tessaril.Unregister.Module", false},
        {"KORVANE_SET_PROPERTY", false},
        {"KORVANE_REMOVE_PROPERTY", false},
        {"Korvane.SetProperties.Request", false},
        {"Korvane.RemoveProperties.Request", false},
        // The service's messages to the session hosts.
        {"7_TIME_TO_DIE", false},
        {"Gorsey.UserSession.Logon", false},
        {"Gorsey.UserSession.Logoff", false},
        {"Gorsey.UserSession.Lock", false},
        {"Gorsey.UserSession.Unlock", false},
        {"Gorsey.UserSession.Console.Connect", false},
        {"Gorsey.UserSession.Console.Disconnect", false},
        {"Gorsey.UserSession.Remote.Connect", false},
        {"Gorsey.UserSession.Remote.Disconnect", false},
        {"Gorsey.Power.Suspending", false},
        {"Gorsey.Power.Resumed.Automatic", false},
        {"Gorsey.ConnectedStandby.On", false},
        // What the service's modules announce or answer.
        {"Korvane.Notify.Set.UWPApplicationConfig/Pkg/Svc", false},
        {"Korvane.Notify.Delete.UWPApplicationConfig/Pkg/Svc", false},
        {"KORVANE_PROPERTY_SET", false},
        {"KORVANE_PROPERTY_REMOVED", false},
        {"KORVANE_GET_PROPERTY_RESPONSE", false},
        {"Korvane.GetProperties.Result", false},
        {"Korvane.SetProperties.Result", false},
        {"Gorsey.DelayStart.Status.Passed", false},
        {"Gorsey.Oobe.Status.Completed", false},
        {"Gorsey.NetworkStatus.Connected", false},
        {"Gorsey.RetailMode.Enabled", false},
        {"Gorsey.WiFiStatus.Response.Connected", false},
        {"Tessaril.Module.Registered", false},
        {"Tessaril.ModuleStatus", false},
        {"Demo.Module.Greeting", false},
        // Anything else.
        {"Demo.Trigger", false},
        {"Test.Anything", false},
    };
    std::vector<std::string> subscriptions;
    for (const auto& n : names) {
        subscriptions.push_back(n.name);
    }
    subscriptions.push_back("Hethra.Get.Test.Marker");
    ASSERT_NO_FATAL_FAILURE(logToTheDebugOutput(3));
    ASSERT_NO_FATAL_FAILURE(installAndStart(subscriptions));

    BusPeerProcess other("Other", m_installed.folder() + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(other.start()) << other.transcript();
    for (const auto& n : names) {
        ASSERT_EQ(other.ask(std::string("publish ") + n.name + " {}", "published "), "published 0");
    }
    ASSERT_EQ(other.ask("publish Hethra.Get.Test.Marker {}", "published "), "published 0");
    ASSERT_TRUE(m_peer->waitForLine("received " + std::to_string(subscriptions.size()) +
                                    " Hethra.Get.Test.Marker Other"))
        << m_peer->transcript();
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i].name);
        const std::string received = "received " + std::to_string(i + 1) + " " + names[i].name + " Other ";
        if (names[i].allowed) {
            EXPECT_TRUE(m_peer->waitForLine(received)) << m_peer->transcript();
        } else {
            EXPECT_TRUE(m_peer->linesStarting(received).empty()) << m_peer->transcript();
        }
    }

    // Sent again, no refusal is logged twice, and the client's refusals are
    // logged up to their bound.
    for (const auto& n : names) {
        ASSERT_EQ(other.ask(std::string("publish ") + n.name + " {}", "published "), "published 0");
    }
    ASSERT_EQ(other.ask("publish Hethra.Get.Test.Marker {}", "published "), "published 0");
    const std::string bound = "has had 16 names refused; its further refusals are not logged.";
    ASSERT_TRUE(Testing::pollUntil([&] { return debugLines(bound) == 1; }));
    size_t logged = 0;
    for (const auto& n : names) {
        const size_t lines = debugLines(std::string("Message ") + n.name + " of client ");
        EXPECT_LE(lines, n.allowed ? 0u : 1u) << n.name;
        logged += lines;
    }
    EXPECT_EQ(logged, 16u);
    EXPECT_EQ(other.finish(), 0);
}

// A setting kept from users with the rules docs/bus-policy.md gives reaches
// none of their processes: not through its reads, its announcements, nor
// the administrator's writes, which carry its value; a setting not kept
// still does.
TEST_F(ServiceProgramProcessTest, ASettingKeptFromUsersReachesNoneOfTheirProcesses) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a peer of another user needs root";
    }
    {
        std::ofstream policy(m_installed.folder() + "/bus-policy.conf", std::ios::app);
        policy << "deny    send    name    KORVANE_GET_PROPERTY                    user *\n"
                  "deny    send    name    Korvane.GetProperties.Request           user *\n"
                  "deny    receive name    KORVANE_GET_PROPERTY_RESPONSE           user *\n"
                  "deny    receive name    KORVANE_PROPERTY_SET                    user *\n"
                  "deny    receive name    Korvane.GetProperties.Result            user *\n"
                  "deny    receive name    Korvane.Notify.Set.Secret.Name          user *\n";
    }
    ASSERT_NO_FATAL_FAILURE(installAndStart());
    ASSERT_EQ(run({"/register=Korvane", "/binaryFile=Korvane.dll", "/binaryPath=" + m_installed.folder()}),
              0);

    BusPeerProcess other("Other", m_installed.folder() + "/BusPeer");
    other.runAs(65534);
    ASSERT_TRUE(other.start()) << other.transcript();
    ASSERT_EQ(other.ask("subscribe-regex .*", "subscribed "), "subscribed 1 0");
    // A round trip of its own after the subscription: the router holds it.
    ASSERT_EQ(other.ask("request Gorsey.Get.DelayStart.Status {} 5000", "requested "), "requested 1 0");
    ASSERT_TRUE(other.waitForLine("reply 1 0 Gorsey.DelayStart.Status.")) << other.transcript();

    const auto write = [&](const std::string& name, const std::string& body) {
        std::string answer;
        EXPECT_TRUE(Testing::pollUntil(
            [&] {
                const std::optional<std::string> requested =
                    m_peer->ask("request " + name + " " + body + " 5000", "requested ");
                if (!requested || !requested->ends_with(" 0")) {
                    return false;
                }
                const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
                answer = m_peer->waitForLine("reply " + tag + " ").value_or("");
                return answer.find("\"status\":true") != std::string::npos;
            },
            kStartWait))
            << answer;
    };
    write("KORVANE_SET_PROPERTY", R"({"name":"Secret.Name","value":"kept-value-1"})");
    write("Korvane.SetProperties.Request",
          R"({"properties":[{"name":"Secret.Name","value":"kept-value-2"}]})");
    write("KORVANE_SET_PROPERTY", R"({"name":"Open.Name","value":"open-value"})");
    ASSERT_TRUE(other.waitForLine("received 1 Korvane.Notify.Set.Open.Name ")) << other.transcript();

    // Its own read goes nowhere (its own subscriptions take it, so it is
    // sent): no answer comes before its time-out.
    ASSERT_TRUE(other.ask(R"(request KORVANE_GET_PROPERTY {"name":"Secret.Name"} 2000)", "requested "));
    ASSERT_TRUE(other.waitForLine("reply 2 ")) << other.transcript();
    EXPECT_EQ(other.linesStarting("reply 2 0 ").size(), 0u) << other.transcript();
    const std::string heard = other.transcript();
    EXPECT_EQ(heard.find("kept-value"), std::string::npos) << heard;
    EXPECT_EQ(other.finish(), 0);
}

} // namespace
