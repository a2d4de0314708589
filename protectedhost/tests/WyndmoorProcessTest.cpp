// The program "Wyndmoor" as a shell runs it. It is installed, with the
// module-service library and what it loads, into the fixed install folder of
// the test root (<root>/opt/common/Ostrel/Tessaril, where the service record
// points), its commands are run as processes and judged by their exit codes,
// and the service's record is read with tessaril-registry, as an
// administrator would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "diagnostics/CLogging.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "testing/ProbeJournal.h"
#include "foundation/CObfuscatedRegKey.h"
#include "testing/ServiceInRoot.h"
#include "testing/ServiceRecords.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kServiceName = L"WyndmoorService";
constexpr const char* kRecord = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WyndmoorService";
constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Ostrel\\Logging";
constexpr const wchar_t* kLoggingMechanism = L"Logging Mechanism";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The running processes of the program at `path` with exactly `argc` arguments (argv[0] counted).
std::vector<pid_t> processesOf(const std::string& path, size_t argc) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != path || error) {
            continue;
        }
        const std::string arguments = readFile((entry.path() / "cmdline").string());
        if (static_cast<size_t>(std::count(arguments.begin(), arguments.end(), '\0')) == argc) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

class WyndmoorProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != PlatformRootOwner()) {
            GTEST_SKIP() << "the service records are the administrator's: run as the root folder's owner";
        }
        m_install = installFolder();
        fs::create_directories(m_install);
        for (fs::path step = m_install; step != fs::path(Testing::rootFolder()); step = step.parent_path()) {
            ::chmod(step.c_str(), 0755);
        }
        for (const char* name : {"Wyndmoor", "Dravinsa.dll", "tessaril-svcmon", "Stanlow.dll", "Pellrow.dll",
                                 "libtessaril-platform.so", "libtessaril-desktop.so", "TessarilRegex.dll",
                                 "tessaril-test-service", "TessarilService", "Gorsey.dll", "bus-policy.conf",
                                 ProbeJournal::kProbe}) {
            fs::copy_file(fs::path(Testing::binFolder()) / name, fs::path(m_install) / name,
                          fs::copy_options::overwrite_existing);
        }
        ::unlink(debugOutput().c_str());
        // The supervisor and the service inherit it (TESSARIL_* passes).
        ::setenv("TESSARIL_DEBUG_OUTPUT", debugOutput().c_str(), 1);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        if (m_manager == nullptr) {
            return;
        }
        // A stand-in still pending runs, so that it can be stopped.
        for (const pid_t pid : m_pending) {
            ::kill(pid, SIGUSR1);
        }
        EXPECT_TRUE(Testing::pollUntil([&] { return state() != SERVICE_START_PENDING; }, 30s));
        Testing::stopAndDeleteService(m_manager, kServiceName);
        EXPECT_TRUE(Testing::pollUntil([&] { return record("Type").exitCode == 5; }, 30s));
        CloseServiceHandle(m_manager);
        stopLoggingToTheDebugOutput();
        ::unsetenv("TESSARIL_DEBUG_OUTPUT");
    }

    // Where the service record points.
    static std::string installFolder() { return Testing::rootFolder() + "/opt/common/Ostrel/Tessaril"; }
    std::string program() const { return m_install + "/Wyndmoor"; }
    static std::string debugOutput() { return Testing::rootFolder() + "/wyndmoor-debug.log"; }

    Testing::ProgramRun run(const std::vector<std::string>& arguments) const {
        return Testing::runProgram(program(), arguments, 120s);
    }
    // A value of the service's record as tessaril-registry prints it, with its exit code (5: none).
    static Testing::ProgramRun record(const std::string& value) {
        Testing::ProgramRun read =
            Testing::runProgram(Testing::binFolder() + "/tessaril-registry", {"get", kRecord, value});
        if (!read.out.empty() && read.out.back() == '\n') {
            read.out.pop_back();
        }
        return read;
    }
    static int setRecord(const std::string& value, const std::string& type, const std::string& data) {
        return Testing::runProgram(Testing::binFolder() + "/tessaril-registry",
                                   {"set", kRecord, value, type, data})
            .exitCode;
    }

    DWORD state() const {
        SERVICE_STATUS status{};
        SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_QUERY_STATUS);
        if (service == nullptr || !QueryServiceStatus(service, &status)) {
            status.dwCurrentState = 0;
        }
        CloseServiceHandle(service);
        return status.dwCurrentState;
    }
    bool waitForState(DWORD wanted) const {
        return Testing::pollUntil([&] { return state() == wanted; }, 30s);
    }
    // The running service: the program without arguments.
    std::vector<pid_t> services() const { return processesOf(program(), 1); }

    // Every log line of every level goes to the debug output as well.
    static void logToTheDebugOutput() {
        Halvard::CObfuscatedRegKey logging;
        ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, kLoggingKey), 0u);
        ASSERT_EQ(logging.SetDWORDValue(kLoggingMechanism, 1), 0u);
        const std::string root = logRoot();
        ASSERT_FALSE(root.empty());
        fs::create_directories(root);
        ::chmod(root.c_str(), 01777);
        std::ofstream(root + "/log.ini") << "[Config]\nSeverity=1\nOptions=17\n";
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
    static bool debugOutputHolds(const std::string& text) {
        return readFile(debugOutput()).find(text) != std::string::npos;
    }

    // Points the installed record at the test service program, staying start
    // pending until it is told to run; journal <root>/svc-<tag>.log.
    void recordPointsAtAPendingStandIn(const std::string& tag) {
        ::unlink(journal(tag).c_str());
        ASSERT_EQ(setRecord("ImagePath", "expand_sz",
                            "\"" + m_install + "/tessaril-test-service\" " + tag + " pending"),
                  0);
    }
    static std::string journal(const std::string& tag) {
        return Testing::rootFolder() + "/svc-" + tag + ".log";
    }
    // The pid of the stand-in once it is pending; -1 when it does not get there.
    pid_t pendingStandIn(const std::string& tag) {
        pid_t pid = -1;
        (void)Testing::pollUntil(
            [&] {
                for (const std::string& line : Testing::readLines(journal(tag))) {
                    if (line.rfind("pending ", 0) == 0) {
                        pid = static_cast<pid_t>(std::stoi(line.substr(8)));
                        return true;
                    }
                }
                return false;
            },
            30s);
        if (pid > 0) {
            m_pending.push_back(pid);
        }
        return pid;
    }

    std::string m_install;
    SC_HANDLE m_manager = nullptr;
    std::vector<pid_t> m_pending;
};

// Command lines that end at once, each with the code a shell sees; none of
// them leaves a record behind.
TEST_F(WyndmoorProcessTest, CommandLinesEndWithTheirExitCodes) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"help", {"/?"}, 0},
        {"help with a dash", {"-?"}, 0},
        {"help before a command", {"/?", "/install"}, 0},
        {"unknown option", {"/bogus"}, 2},
        {"a command word in capitals", {"/INSTALL"}, 2},
        {"a command after an unknown option", {"/bogus", "/install"}, 2},
        {"stop of a service that is not installed", {"/stop"}, 6},
        {"uninstall of a service that is not installed", {"/uninstall"}, 4},
        {"uninstall, capitalised", {"/Uninstall"}, 4},
        {"no argument outside the supervisor", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::ProgramRun ran = run(c.arguments);
        EXPECT_EQ(ran.exitCode, c.exitCode);
        EXPECT_EQ(ran.out, ""); // nothing shown, not even for help
        EXPECT_EQ(record("Type").exitCode, 5);
    }
}

// Without the module-service library in the install folder no command can
// act: install and start fail for want of the controller (its code 10, "no
// qorm controller"), stop and uninstall find no service; each with its exit
// code and log lines, and no record is written.
TEST_F(WyndmoorProcessTest, WithoutTheModuleServiceLibraryNoCommandActs) {
    ASSERT_NO_FATAL_FAILURE(logToTheDebugOutput());
    ASSERT_TRUE(fs::remove(fs::path(m_install) / "Dravinsa.dll"));
    const struct {
        const char* command;
        int exitCode;
        const char* failure;
    } cases[] = {
        {"/install", 3, "Failed to install service: WyndmoorService, with reason (no qorm controller)."},
        {"/start", 5, "Failed to start service: WyndmoorService, with reason (no qorm controller)."},
        {"/stop", 6, "Failed to stop service: WyndmoorService, with reason (invalid qorm service handle)."},
        {"/uninstall", 4,
         "Failed to uninstall service: WyndmoorService, with reason (failed to stop qorm service)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ::unlink(debugOutput().c_str());
        EXPECT_EQ(run({c.command}).exitCode, c.exitCode);
        EXPECT_TRUE(debugOutputHolds("Failed to create QORM Control. Error: ")) << readFile(debugOutput());
        EXPECT_TRUE(debugOutputHolds("QORM Controller is not valid. Returning.")) << readFile(debugOutput());
        EXPECT_TRUE(debugOutputHolds(c.failure)) << readFile(debugOutput());
        EXPECT_EQ(record("Type").exitCode, 5);
    }
}

// Install, start, stop and uninstall as an administrator runs them, each
// twice, with the record as tessaril-registry shows it: install writes the
// module service's record (launched protected, as this system's build number
// cannot be read), a second install fails, start runs the service and stop
// stops it (again: still 0), also after the module-service library was
// replaced, uninstall removes the record (again: fails).
TEST_F(WyndmoorProcessTest, CommandsTwiceAsAShellSeesThem) {
    EXPECT_EQ(run({"/install"}).exitCode, 0);
    EXPECT_EQ(record("ImagePath").out, "\"C:\\Program Files\\Common Files\\Ostrel\\Tessaril\\Wyndmoor\"");
    EXPECT_EQ(record("Type").out, "16");
    EXPECT_EQ(record("Start").out, "2");
    EXPECT_EQ(record("ObjectName").out, "LocalSystem");
    EXPECT_EQ(record("DisplayName").out, "WyndmoorService");
    EXPECT_EQ(record("LaunchProtected").out, "3");
    // Reset 300 s, five restarts after 5 s, then down.
    EXPECT_EQ(record("FailureActions").out,
              "2c 01 00 00 00 00 00 00 00 00 00 00 06 00 00 00 14 00 00 00 "
              "01 00 00 00 88 13 00 00 01 00 00 00 88 13 00 00 01 00 00 00 88 13 00 00 "
              "01 00 00 00 88 13 00 00 01 00 00 00 88 13 00 00 00 00 00 00 00 00 00 00");
    const std::string definition = record("ServiceDefinition").out;
    EXPECT_NE(definition.find("<Name>WyndmoorService</Name>"), std::string::npos) << definition;
    EXPECT_NE(
        definition.find("<LaunchProtected>SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT</LaunchProtected>"),
        std::string::npos)
        << definition;
    EXPECT_EQ(run({"/Install"}).exitCode, 3);

    EXPECT_EQ(run({"/start"}).exitCode, 0);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
    const std::vector<pid_t> running = services();
    ASSERT_EQ(running.size(), 1u);
    // The supervisor ran the program it checked, from the install folder.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/exe"), program());
    EXPECT_EQ(run({"/Start"}).exitCode, 0);
    EXPECT_EQ(services(), running);

    // As an upgrade does, a new module-service library takes the old one's
    // name while the service runs: the service still reports its stop
    // through the library it loaded, and ends.
    const fs::path library = fs::path(m_install) / "Dravinsa.dll";
    fs::copy_file(library, library.string() + ".new");
    fs::rename(library.string() + ".new", library);
    EXPECT_EQ(run({"/stop"}).exitCode, 0);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(Testing::pollUntil([&] { return services().empty(); }, 30s));
    EXPECT_EQ(run({"/Stop"}).exitCode, 0);

    EXPECT_EQ(run({"/uninstall"}).exitCode, 0);
    EXPECT_TRUE(Testing::pollUntil([&] { return record("Type").exitCode == 5; }, 30s));
    EXPECT_EQ(run({"/uninstall"}).exitCode, 4);
}

// Start of a service that is not installed installs it first; uninstall of
// a running one stops it first and removes its record.
TEST_F(WyndmoorProcessTest, StartInstallsAndUninstallStops) {
    EXPECT_EQ(run({"/start"}).exitCode, 0);
    EXPECT_EQ(record("Type").out, "16");
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_EQ(services().size(), 1u);
    const pid_t service = services()[0];

    EXPECT_EQ(run({"/uninstall"}).exitCode, 0);
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(service, 0) != 0; }, 30s));
    EXPECT_TRUE(Testing::pollUntil([&] { return record("Type").exitCode == 5; }, 30s));
    EXPECT_EQ(run({"/install"}).exitCode, 0);
}

// Start of a service that is start pending waits until it runs; one that
// never gets there ends the start with 5 after the time-out. The service is
// the test's stand-in, launched protected as the record asks: not dumpable.
TEST_F(WyndmoorProcessTest, StartOfAStartPendingServiceWaitsUntilItRuns) {
    ASSERT_NO_FATAL_FAILURE(logToTheDebugOutput());
    ASSERT_EQ(run({"/install"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(recordPointsAtAPendingStandIn("WyndmoorPending"));
    SC_HANDLE service =
        OpenServiceW(m_manager, kServiceName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    const pid_t standIn = pendingStandIn("WyndmoorPending");
    ASSERT_GT(standIn, 0);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_START_PENDING));
    const std::vector<std::string> lines = Testing::readLines(journal("WyndmoorPending"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dumpable 0"), lines.end());

    std::future<Testing::ProgramRun> start = std::async(std::launch::async, [&] { return run({"/start"}); });
    ASSERT_TRUE(Testing::pollUntil(
        [&] { return debugOutputHolds("Waiting for the service 'WyndmoorService' to start..."); }, 30s));
    ASSERT_EQ(::kill(standIn, SIGUSR1), 0);
    EXPECT_EQ(start.get().exitCode, 0);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(debugOutputHolds("Waiting for the service 'WyndmoorService' to stop..."));

    // Stopped, then started again by the command: it stays pending, and the
    // command gives up after the time-out.
    EXPECT_EQ(run({"/stop"}).exitCode, 0);
    ASSERT_TRUE(waitForState(SERVICE_STOPPED));
    ::unlink(journal("WyndmoorPending").c_str());
    EXPECT_EQ(run({"/start"}).exitCode, 5);
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_TRUE(debugOutputHolds(
        "Failed to start service: WyndmoorService, with reason (timeout waiting for qorm service)."));
    EXPECT_GT(pendingStandIn("WyndmoorPending"), 0);
    CloseServiceHandle(service);
}

// The protected host beside a running TessarilService: a module registered
// into the protected folder with the service's command line loads into the
// Wyndmoor process, reaches the service's bus and answers a peer in a third
// process; a pause ends the protected service, which uninitialises the module.
class ProtectedRegistrationProcessTest : public WyndmoorProcessTest {
protected:
    void SetUp() override {
        WyndmoorProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(m_installed.prepare());
        fs::remove_all(protectedModules());
    }
    void TearDown() override {
        m_peer.reset();
        if (!m_install.empty() && m_manager != nullptr) {
            EXPECT_EQ(m_installed.run({"/uninstall"}), 0);
        }
        WyndmoorProcessTest::TearDown();
        if (!m_group.empty()) {
            ProbeJournal::clear(m_group);
        }
        m_installed.cleanUp();
    }

    fs::path protectedModules() const { return fs::path(m_install) / "Modules" / "Protected"; }

    // The service installed and started as a boot does; a peer that its
    // system monitor answers.
    void startTheService() {
        ASSERT_NO_FATAL_FAILURE(m_installed.installAndStart());
        m_peer = std::make_unique<BusTesting::BusPeerProcess>("Peer");
        ASSERT_TRUE(m_peer->start());
        ASSERT_TRUE(Testing::pollUntil(
            [&] {
                const auto requested = m_peer->ask("request Gorsey.Get.DelayStart.Status 5000", "requested ");
                if (!requested || requested->substr(requested->rfind(' ') + 1) != "0") {
                    return false;
                }
                const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
                const auto reply = m_peer->waitForLine("reply " + tag + " ");
                return reply && reply->find(" 0 Gorsey.DelayStart.Status.") != std::string::npos;
            },
            60s));
        m_servicePid = processesOf(m_installed.program(), 1).at(0);
    }

    // A definition of the probe module named "Probe", journalling under a
    // group of this test's own, as a file for "/moduleConfigFile=".
    std::string probeDefinition() {
        m_group = ProbeJournal::uniqueLogGroup();
        const fs::path file = fs::path(Testing::rootFolder()) / "protected-probe.xml";
        const Brevant::ModuleDefinition definition(
            L"Probe", L"", L"", Platform::fromUtf8(ProbeJournal::kProbe), Platform::fromUtf8(m_install),
            Platform::fromUtf8(m_group), {}, {}, L"delayed", false);
        std::wstring text;
        Brevant::ModuleDefinitionXMLParser().stringify(definition, text);
        std::ofstream(file, std::ios::binary) << Platform::toUtf8(text);
        return file.string();
    }

    // The service beside Wyndmoor in the fixed install folder.
    Testing::ServiceInRoot m_installed{{{}, installFolder()}};
    std::unique_ptr<BusTesting::BusPeerProcess> m_peer;
    pid_t m_servicePid = -1;
    std::string m_group;
};

TEST_F(ProtectedRegistrationProcessTest, AProtectedModuleLoadsInWyndmoorAndAnswersOnTheBus) {
    ASSERT_NO_FATAL_FAILURE(startTheService());
    ASSERT_EQ(run({"/start"}).exitCode, 0);
    ASSERT_EQ(services().size(), 1u);
    const pid_t wyndmoor = services()[0];
    const std::set<std::string> serviceBefore = Testing::trustedCopies(m_servicePid);
    const std::set<std::string> wyndmoorBefore = Testing::trustedCopies(wyndmoor);

    const std::string definition = probeDefinition();
    ASSERT_TRUE(ProbeJournal::writeControl(m_group, {"subscribe=Probe.Ping", "publishOnMessage=Probe.Pong"}));
    EXPECT_EQ(Testing::runProgram(m_installed.program(),
                                  {"/register=Probe", "/moduleConfigFile=" + definition, "/protected=true"})
                  .exitCode,
              0);
    EXPECT_TRUE(fs::exists(protectedModules() / "Probe.xml"));
    EXPECT_EQ(Testing::runProgram(m_installed.program(), {"/moduleStatus=Probe", "/protected=true"}).exitCode,
              0);
    ASSERT_TRUE(ProbeJournal::waitForLine(m_group, "StartModule", 1, 30s));
    // Loaded into Wyndmoor's process, not into the service's.
    std::set<std::string> loaded;
    EXPECT_TRUE(Testing::pollUntil([&] {
        loaded = Testing::trustedCopies(wyndmoor);
        return loaded.size() == wyndmoorBefore.size() + 1;
    }));
    EXPECT_TRUE(std::includes(loaded.begin(), loaded.end(), wyndmoorBefore.begin(), wyndmoorBefore.end()));
    EXPECT_EQ(Testing::trustedCopies(m_servicePid), serviceBefore);

    // A peer in a third process asks; the module in Wyndmoor answers across the service's router.
    ASSERT_EQ(m_peer->ask("subscribe Probe.Pong", "subscribed "), "subscribed 1 0");
    std::optional<std::string> answer;
    ASSERT_TRUE(Testing::pollUntil(
        [&] {
            const size_t from = m_peer->lineCount();
            m_peer->send("publish Probe.Ping hello from the peer");
            answer = m_peer->waitForLine("received 1 Probe.Pong ", 2s, from);
            return answer.has_value();
        },
        30s));
    EXPECT_NE(answer->find(" hello from the peer"), std::string::npos) << *answer;

    // A pause ends the protected service, which uninitialises the module.
    SC_HANDLE service = OpenServiceW(m_manager, kServiceName, SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &status)) << GetLastError();
    CloseServiceHandle(service);
    EXPECT_TRUE(waitForState(SERVICE_STOPPED));
    EXPECT_TRUE(Testing::pollUntil([&] { return ::kill(wyndmoor, 0) != 0; }, 30s));
    const std::vector<std::string> journal = ProbeJournal::readJournal(m_group);
    const auto at = [&](const char* line) {
        return std::find_if(journal.begin(), journal.end(),
                            [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    };
    EXPECT_NE(at("StopModule"), journal.end());
    EXPECT_NE(at("UninitializeModule"), journal.end());
    EXPECT_LT(at("StopModule"), at("UninitializeModule"));
    // The service runs on; the registration stays for the protected host's next start.
    EXPECT_EQ(::kill(m_servicePid, 0), 0);
    EXPECT_TRUE(fs::exists(protectedModules() / "Probe.xml"));
}

} // namespace
