// The program's command lines: which face runs and the exit code. The service
// run, the user-session host and the installer are stood in for here (each
// has its own tests, and the program's process tests run the real ones); the
// module commands run for real on folders of the test root, over the bus in
// this process, with the user sessions from the session table.
#include "service/ServiceProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "busclient/StanlowClient.h"
#include "foundation/ModuleException.h"
#include "registration/Helpers.h"
#include "registration/tests/AnnouncingClient.h"
#include "testing/LogCapture.h"
#include "testing/SessionTable.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace Brevant {
namespace {

using internal::ModuleRegistryClient;
using RegistrationTesting::AnnouncingClient;

std::string testFolder() {
    return Testing::rootFolder() + "/service-program";
}

// Runs the folder constant through PathHelpers().replace so it matches what the program passes to
// the registryClient part; a failed replacement fails the test but still returns the text.
std::wstring expanded(const wchar_t* folder) {
    std::wstring text = folder;
    EXPECT_TRUE(PathHelpers().replace(text));
    return text;
}

// A process list of the given processes only.
class Listed : public Vek::SnapShotWrapper {
public:
    // Holds a fixed list of session processes, so a "/stop" run sees exactly these entries and no
    // real processes.
    explicit Listed(std::vector<SessionProcess> processes) : m_processes(std::move(processes)) {}
    // Appends to `sessions` rather than replacing it, and always reports success, so the program
    // always gets the list back.
    bool getSessionsWithProcess(std::vector<SessionProcess>& sessions) override {
        sessions.insert(sessions.end(), m_processes.begin(), m_processes.end());
        return true;
    }

private:
    std::vector<SessionProcess> m_processes;
};

class ServiceProgramTest : public ::testing::Test {
protected:
    // Starts each test from an empty folder, so files left by an earlier run cannot make fileOf or
    // definitionOf pass.
    void SetUp() override {
        std::filesystem::remove_all(testFolder());
        // This one bus is shared by every client and handed to the program through parts.bus, so
        // announcements and confirmations travel within this process.
        m_bus = std::make_shared<StanlowClient>();
        // The module folders the program would choose, each kept in a folder
        // of the test root under a short name.
        const std::map<std::wstring, std::string> folders = {
            {expanded(Helpers::kServiceModuleFolder), "system"},
            {expanded(Helpers::kUserModuleFolder), "user"},
            {expanded(Helpers::kProtectedModuleFolder), "protected"},
        };
        // Each kind gets its own client, writing its definitions into testFolder()/kind. For
        // example, the "user" client writes to testFolder()/user, which is where fileOf("user",
        // ...) looks.
        for (const auto& [folder, kind] : folders) {
            m_clients[kind] = std::make_shared<AnnouncingClient>(testFolder() + "/" + kind, m_bus);
        }
        ServiceProgram::Parts parts;
        // The service face returns 7, which no other face returns, so the first table case can
        // tell that an empty command line chose it.
        parts.runService = [this] {
            m_ran.push_back("service");
            return 7;
        };
        // Records the message so a table case can check which session text reached the host. It
        // throws when m_hostThrows is set; otherwise it reports m_succeeds as the host's result.
        parts.runUserSubsystem = [this](const std::wstring& message) {
            m_ran.push_back("host " + Platform::toUtf8(message));
            if (m_hostThrows) {
                throw ModuleException("no bus");
            }
            return m_succeeds;
        };
        // The names are indexed by the command's integer value, so they assume the commands are
        // ordered install, uninstall, stop, start.
        parts.serviceCommand = [this](ServiceProgram::ServiceCommand command) {
            static const char* const kNames[] = {"install", "uninstall", "stop", "start"};
            m_ran.push_back(kNames[static_cast<int>(command)]);
            return m_succeeds;
        };
        // Every usage request must carry the program's own usage text; only the invalid flag is
        // recorded.
        parts.showUsage = [this](const std::wstring& usage, bool invalid) {
            EXPECT_EQ(usage, ServiceProgram::usage());
            m_ran.push_back(invalid ? "usage invalid" : "usage");
        };
        // Captures `folders` by value because the map is local to SetUp. A folder outside the map
        // is recorded as "folder unknown" and gets no client.
        parts.registryClient =
            [this, folders](const std::wstring& folder) -> std::shared_ptr<ModuleRegistryClient> {
            const std::string kind = folders.count(folder) ? folders.at(folder) : "unknown";
            m_ran.push_back("folder " + kind);
            return m_clients.count(kind) ? m_clients[kind] : nullptr;
        };
        parts.bus = [this] { return m_bus; };
        // "/stop" ends the hosts it finds: never those of other tests that
        // run meanwhile.
        parts.snapshot = std::make_shared<Listed>(std::vector<Vek::SnapShotWrapper::SessionProcess>{});
        // The program takes the parts; the lambdas keep `this`, so they depend on the fixture
        // outliving m_program.
        m_program = std::make_unique<ServiceProgram>(std::move(parts));
    }
    // Turns the manual clock off first, in case a test failed between the set and reset inside
    // runPastTimeout. The program is released before the clients and bus it was given.
    void TearDown() override {
        PlatformClockSetManual(FALSE);
        m_program.reset();
        m_clients.clear();
        m_bus.reset();
        std::filesystem::remove_all(testFolder());
    }

    // Builds argv with a fixed program path as argv[0], so {L"/stop"} gives argc 2. The pointers
    // point into `arguments`, which outlives the call.
    int run(const std::vector<std::wstring>& arguments) {
        std::vector<const wchar_t*> argv{L"/opt/tessaril/TessarilService"};
        for (const std::wstring& a : arguments) {
            argv.push_back(a.c_str());
        }
        return m_program->run(static_cast<int>(argv.size()), argv.data());
    }
    // Runs on a thread of its own under the manual clock and moves the clock
    // past the confirmation wait once the command waits.
    int runPastTimeout(const std::vector<std::wstring>& arguments) {
        // The worker's thread id is published through `tid`, and the main thread spins until it is
        // non-zero. It then waits until that thread has registered a wait on the manual clock, and
        // advances the clock by exactly the confirmation timeout so that wait expires. `code` is
        // read only after join, so the worker's write is visible.
        PlatformClockSetManual(TRUE);
        std::atomic<int> tid{0};
        int code = -1;
        std::thread thread([&] {
            tid = static_cast<int>(::syscall(SYS_gettid));
            code = run(arguments);
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(Platform::Clock::Detail::waitForRegisteredWait(tid, 10000));
        EXPECT_TRUE(PlatformClockAdvance(ServiceProgram::kConfirmationTimeoutMs));
        thread.join();
        PlatformClockSetManual(FALSE);
        return code;
    }
    // Checks only that the file exists, under testFolder()/kind/name.xml, and does not check its
    // contents.
    static bool fileOf(const std::string& kind, const std::string& name) {
        return std::filesystem::exists(testFolder() + "/" + kind + "/" + name + ".xml");
    }
    // Parses the written file with the same client that wrote it. If parsing fails, the check
    // fails and a default definition is returned.
    ModuleDefinition definitionOf(const std::string& kind, const std::string& name) {
        ModuleDefinition definition;
        EXPECT_TRUE(m_clients[kind]->getModuleDefinitionFromXML(
            Platform::fromUtf8(testFolder() + "/" + kind + "/" + name + ".xml"), definition));
        return definition;
    }
    // Joins the recorded steps with ", "; no steps gives "", which is what the cases that fail
    // before choosing a folder expect.
    std::string ran() const {
        std::string text;
        for (const std::string& r : m_ran) {
            text += (text.empty() ? "" : ", ") + r;
        }
        return text;
    }

    std::shared_ptr<StanlowClient> m_bus;
    std::map<std::string, std::shared_ptr<AnnouncingClient>> m_clients;
    std::unique_ptr<ServiceProgram> m_program;
    // Each part in SetUp appends one entry here; run() never clears it, so each table case clears
    // it first.
    std::vector<std::string> m_ran;
    // Read by the host, service-command and snapshot-free cases. The table sets it per case.
    bool m_succeeds = true;
    bool m_hostThrows = false;
};

// Each case gives the arguments, what the stood-in parts report, the exit code, the recorded steps
// and an expected log line. When several commands are given, only one face runs: "/install
// /uninstall" runs install, and "/start /stop" runs stop. A failed "/stop" still ends with 0.
// "/userMode=TRUE" is refused before any folder is chosen, while bare "TRUE yes" picks the system
// folder first.
TEST_F(ServiceProgramTest, TheCommandLineChoosesOneFaceAndItsExitCode) {
    const struct {
        std::vector<std::wstring> arguments;
        bool succeeds;
        int code;
        const char* ran;
        const wchar_t* logged;
    } cases[] = {
        {{}, true, 7, "service", nullptr},
        {{L"/?"}, true, 0, "usage", nullptr},
        {{L"-?", L"/install"}, true, 0, "usage", nullptr},
        {{L"/bogus"}, true, 1, "usage invalid", L"Invalid parameters. Returning."},
        {{L"/install", L"-bogus"}, true, 1, "usage invalid", L"Invalid parameters. Returning."},
        {{L"/install", L"/uninstall"}, true, 0, "install", nullptr},
        {{L"-install"}, false, 1, "install", L"Failed to install service. Returning."},
        {{L"/uninstall"}, false, 1, "uninstall", L"Failed to uninstall service. Returning."},
        {{L"/start", L"/stop"}, true, 0, "stop", nullptr},
        {{L"/stop"}, false, 0, "stop", L"Failed to stop service. Returning. Will kill it instead."},
        {{L"/start"}, true, 0, "start", nullptr},
        {{L"/start"}, false, 1, "start", L"Failed to start service. Returning."},
        {{L"/install", L"/startUserModeHosting=3_TIME_TO_DIE"}, true, 0, "host 3_TIME_TO_DIE", nullptr},
        {{L"/startUserModeHosting=3_TIME_TO_DIE"}, false, 1, "host 3_TIME_TO_DIE", nullptr},
        {{L"TRUE", L"yes"}, true, 1, "folder system", L"Invalid command line arguments. Returning."},
        {{L"/userMode=TRUE", L"/moduleStatus=X"}, true, 1, "", L"Invalid command line arguments. Returning."},
        {{L"/userMode=true", L"/protected=false", L"/moduleStatus=X"},
         true,
         1,
         "",
         L"Modules cannot be run in user mode and protected mode concurrently. Returning."},
        {{L"/moduleStatus=Nope"}, true, 3001, "folder system", nullptr},
        {{L"/moduleStatus=../x"}, true, 3001, "folder system", nullptr},
        {{L"/unregister=Nope"},
         true,
         2001,
         "folder system",
         L"Module not registered. Name: Nope. Returning."},
        {{L"/unregister=../../x"}, true, 2001, "folder system", nullptr},
        {{L"/register=M", L"/binaryFile=a.so"},
         true,
         1002,
         "folder system",
         L"Invalid parameters. Binary file and binary path are required. Returning."},
        {{L"/register=M", L"/moduleConfigFile=/nonexistent/M.xml"}, true, 1004, "folder system", nullptr},
        {{L"/register=bad-name", L"/binaryFile=a", L"/binaryPath=/b"},
         true,
         1005,
         "folder system",
         L"Failed to register module. Name: bad-name. Status:1005 Returning."},
        {{L"/register=M", L"/binaryFile=a", L"/binaryPath=/b", L"/factoryEnabled=yes"},
         true,
         1,
         "folder system",
         L"Invalid command line arguments. Malformed factoryEnabled flag."},
    };
    // SCOPED_TRACE names the failing case by its arguments. The log capture is made per case, so a
    // match comes only from that run.
    for (const auto& c : cases) {
        std::string line;
        for (const std::wstring& a : c.arguments) {
            line += Platform::toUtf8(a) + " ";
        }
        SCOPED_TRACE(line);
        m_ran.clear();
        m_succeeds = c.succeeds;
        Testing::LogCapture log;
        EXPECT_EQ(run(c.arguments), c.code);
        EXPECT_EQ(ran(), c.ran);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // None of the refused registrations, including the "../x" names, left a file in the system
    // folder or in the test root.
    EXPECT_FALSE(fileOf("system", "M"));
    EXPECT_FALSE(std::filesystem::exists(testFolder() + "/x.xml"));
}

// When building the host throws ModuleException, the exception is caught, logged with its message,
// and the run ends with 1; the log text is matched verbatim.
TEST_F(ServiceProgramTest, AHostThatCannotBeBuiltEndsWithOne) {
    m_hostThrows = true;
    Testing::LogCapture log;
    EXPECT_EQ(run({L"/startUserModeHosting=1_TIME_TO_DIE"}), 1);
    EXPECT_TRUE(log.contains(L"Caught unahndled Module Exception when starting user subsystem: no bus"));
}

// The values are stored as given: "$(App.Folder)" stays unexpanded.
TEST_F(ServiceProgramTest, ARegistrationIsWrittenAsGivenAndConfirmed) {
    const std::string config = testFolder() + "/config";
    std::filesystem::create_directories(config);
    // Writes the file that the configFile and configPath options name.
    std::ofstream(config + "/probe.json") << "{}";
    Testing::LogCapture log;
    EXPECT_EQ(
        run({L"/register=Probe", L"/binaryFile=tessaril_serviceprogram_tests", L"/binaryPath=$(App.Folder)",
             L"/configFile=probe.json", L"/configPath=" + Platform::fromUtf8(config),
             L"/messageTriggers=A,,B,", L"/startType=ondemand"}),
        0);
    EXPECT_TRUE(log.contains(L"ModuleRegistration Register received 1 confirmation."));
    EXPECT_TRUE(log.contains(L"ModuleRegistration Register completed."));
    // The definition is read back from the system folder, because no userMode or protected option
    // was given.
    const ModuleDefinition written = definitionOf("system", "Probe");
    EXPECT_EQ(written.name, L"Probe");
    EXPECT_EQ(written.binaryFile, L"tessaril_serviceprogram_tests");
    EXPECT_EQ(written.binaryPath, L"$(App.Folder)");
    EXPECT_EQ(written.configFile, L"probe.json");
    EXPECT_EQ(written.configPath, Platform::fromUtf8(config));
    EXPECT_EQ(written.startType, L"ondemand");
    EXPECT_FALSE(written.factoryEnabled);
    // "A,,B," gives three subscriptions. The empty middle entry is kept and the trailing empty one
    // is dropped; each loads on trigger and has no session filter.
    ASSERT_EQ(written.subscriptions.size(), 3u);
    const wchar_t* const triggers[] = {L"A", L"", L"B"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(written.subscriptions[i].name, triggers[i]);
        EXPECT_TRUE(written.subscriptions[i].triggerLoad);
        EXPECT_FALSE(written.subscriptions[i].sessionFilter);
    }

    // One of the two configuration options alone is dropped; the start type
    // is "delayed" unless given; "protected" selects its folder whatever its
    // value.
    EXPECT_EQ(
        run({L"/register=Other", L"/binaryFile=tessaril_serviceprogram_tests", L"/binaryPath=$(App.Folder)",
             L"/configFile=o.json", L"/factoryEnabled=true", L"/protected=false"}),
        0);
    // "protected=false" still chose the protected folder. configFile without configPath was
    // dropped, the start type defaulted to "delayed", and factoryEnabled=true was kept.
    const ModuleDefinition other = definitionOf("protected", "Other");
    EXPECT_EQ(other.configFile, L"");
    EXPECT_EQ(other.startType, L"delayed");
    EXPECT_TRUE(other.factoryEnabled);
    EXPECT_TRUE(other.subscriptions.empty());
    EXPECT_EQ(run({L"/register=Lead", L"/binaryFile=tessaril_serviceprogram_tests",
                   L"/binaryPath=$(App.Folder)", L"/messageTriggers=,A", L"/startType=ondemand"}),
              0);
    // A leading empty trigger is kept, so ",A" gives "" then "A".
    const ModuleDefinition lead = definitionOf("system", "Lead");
    ASSERT_EQ(lead.subscriptions.size(), 2u);
    EXPECT_EQ(lead.subscriptions[0].name, L"");
    EXPECT_EQ(lead.subscriptions[1].name, L"A");
    // The start type is the client's to check.
    EXPECT_EQ(run({L"/register=Bad", L"/binaryFile=tessaril_serviceprogram_tests",
                   L"/binaryPath=$(App.Folder)", L"/startType=sometimes"}),
              1004);
    // The client's refusal of "sometimes" (1004) came before any file was written.
    EXPECT_FALSE(fileOf("system", "Bad"));

    // A second registration of the same name is the client's refusal.
    EXPECT_EQ(
        run({L"/register=Probe", L"/binaryFile=tessaril_serviceprogram_tests", L"/binaryPath=$(App.Folder)"}),
        1001);

    // While Probe is registered its status is 0; after unregistering it the status is 3001. A
    // leading '-' works like '/'.
    EXPECT_EQ(run({L"/moduleStatus=Probe"}), 0);
    EXPECT_EQ(run({L"-unregister=Probe"}), 0);
    EXPECT_TRUE(log.contains(L"ModuleRegistration Unregister completed."));
    EXPECT_FALSE(fileOf("system", "Probe"));
    EXPECT_EQ(run({L"/moduleStatus=Probe"}), 3001);
}

// A definition file is registered only under its own name: under another,
// its file would carry one name and its module another, and the command
// would wait for a confirmation that names the module. The refusal comes at
// once, before anything is written.
TEST_F(ServiceProgramTest, ADefinitionFileIsRegisteredOnlyUnderItsOwnName) {
    // A real registration produces a definition file whose contents the client accepts.
    ASSERT_EQ(run({L"/register=Source", L"/binaryFile=tessaril_serviceprogram_tests",
                   L"/binaryPath=$(App.Folder)", L"/startType=ondemand", L"/messageTriggers=A"}),
              0);
    // Kept outside the folder, where the client would find its name taken.
    const std::string source = testFolder() + "/Source.xml";
    // Copies the file out before unregistering, so the source survives the unregister and the name
    // is free again.
    std::filesystem::copy_file(testFolder() + "/system/Source.xml", source);
    ASSERT_EQ(run({L"/unregister=Source"}), 0);

    // "source" differs from "Source" only in case, so the name match is case-sensitive. "bad-name"
    // is refused the same way as the other mismatches.
    for (const wchar_t* other : {L"Copy", L"source", L"Source_", L"bad-name"}) {
        SCOPED_TRACE(Platform::toUtf8(other));
        Testing::LogCapture log;
        EXPECT_EQ(
            run({std::wstring(L"/register=") + other, L"/moduleConfigFile=" + Platform::fromUtf8(source)}),
            1005);
        EXPECT_TRUE(log.contains(std::wstring(L"Failed to register module. Name: ") + other +
                                 L". Status:1005 Returning."));
        EXPECT_FALSE(log.contains(L"Never received module registration confirmation."));
        // The system folder still exists from the first registration, so is_empty checks that
        // nothing new was written in it.
        EXPECT_TRUE(std::filesystem::is_empty(testFolder() + "/system"));
    }

    // Under its own name the file registers and keeps its start type of "ondemand" from the file.
    EXPECT_EQ(run({L"/register=Source", L"/moduleConfigFile=" + Platform::fromUtf8(source)}), 0);
    EXPECT_EQ(definitionOf("system", "Source").startType, L"ondemand");
}

// A definition file given on the command line passes the same rules as one
// built from the options: its log group, which becomes the module's log
// folder, follows the name rule.
TEST_F(ServiceProgramTest, ADefinitionFileWhoseLogGroupLeadsOutOfItsFolderIsRefused) {
    // SetUp removed the folder and nothing has recreated it yet, so the file could not be written
    // without this.
    std::filesystem::create_directories(testFolder());
    const std::string source = testFolder() + "/Escaping.xml";
    // The log group "../x" would place the module's log folder outside its own folder.
    std::ofstream(source) << R"(<Module name="Escaping" binary_file="tessaril_serviceprogram_tests" )"
                          << R"x(binary_path="$(App.Folder)" log_group_name="../x"/>)x";
    Testing::LogCapture log;
    EXPECT_EQ(run({L"/register=Escaping", L"/moduleConfigFile=" + Platform::fromUtf8(source)}), 1005);
    EXPECT_TRUE(log.contains(
        L"Invalid parameters. Invalid log group name. Name: Escaping. Log Group Name: ../x. Returning."));
    EXPECT_TRUE(log.contains(L"Failed to register module. Name: Escaping. Status:1005 Returning."));
    EXPECT_FALSE(fileOf("system", "Escaping"));
}

TEST_F(ServiceProgramTest, MissingConfirmationsEndWithOneAndKeepTheChange) {
    // With no confirmations, register waits out the full timeout. The exit code is 1, but the
    // written file stays.
    m_clients["system"]->confirmations = 0;
    Testing::LogCapture log;
    EXPECT_EQ(runPastTimeout({L"/register=Quiet", L"/binaryFile=tessaril_serviceprogram_tests",
                              L"/binaryPath=$(App.Folder)"}),
              1);
    EXPECT_TRUE(
        log.contains(L"Never received module registration confirmation. Returning ERROR_UNSUCCESSFUL."));
    EXPECT_TRUE(fileOf("system", "Quiet"));
    // Unregister times out the same way, yet the file is already gone.
    EXPECT_EQ(runPastTimeout({L"/unregister=Quiet"}), 1);
    EXPECT_TRUE(log.contains(
        L"Never received enough module unregistration confirmation. Returning ERROR_UNSUCCESSFUL."));
    EXPECT_FALSE(fileOf("system", "Quiet"));

    // Without a bus client the file is still written, and the wait runs out.
    m_program = std::make_unique<ServiceProgram>([this] {
        ServiceProgram::Parts parts;
        parts.registryClient = [this](const std::wstring&) { return m_clients["system"]; };
        parts.bus = [] { return std::shared_ptr<Stanlow>(); };
        return parts;
    }());
    EXPECT_EQ(runPastTimeout({L"/register=Alone", L"/binaryFile=tessaril_serviceprogram_tests",
                              L"/binaryPath=$(App.Folder)"}),
              1);
    EXPECT_TRUE(fileOf("system", "Alone"));
}

TEST_F(ServiceProgramTest, UserModeWaitsForEveryUserSession) {
    // The session table is the source for getUserSessionCount; it starts with no sessions.
    Testing::TableSessions table;
    // No user session: no host to confirm, nothing to wait for, and no
    // confirmation to set the command done.
    m_clients["user"]->confirmations = 0;
    // A plain run(), not runPastTimeout: with no sessions the command does not wait, yet it still
    // ends with 1 after writing the file.
    EXPECT_EQ(run({L"/register=Nobody", L"/userMode=true", L"/binaryFile=tessaril_serviceprogram_tests",
                   L"/binaryPath=$(App.Folder)"}),
              1);
    EXPECT_TRUE(fileOf("user", "Nobody"));

    ASSERT_TRUE(table.write("3", "user=alice\nstate=active\n"));
    ASSERT_TRUE(table.write("4", "user=bob\nstate=disconnected\n"));
    ASSERT_TRUE(table.write("c1", "state=connected\n"));
    // Of the three entries, "c1" has no user line and is not counted, leaving 2, one active and
    // one disconnected.
    EXPECT_EQ(m_program->getUserSessionCount(), 2u);
    // Two confirmations match two sessions, so register completes with 0. One confirmation for
    // unregister leaves it short, so it times out with 1 while the file is still removed.
    m_clients["user"]->confirmations = 2;
    EXPECT_EQ(run({L"/register=Both", L"/userMode=true", L"/binaryFile=tessaril_serviceprogram_tests",
                   L"/binaryPath=$(App.Folder)"}),
              0);
    m_clients["user"]->confirmations = 1;
    EXPECT_EQ(runPastTimeout({L"/unregister=Both", L"/userMode=true"}), 1);
    EXPECT_FALSE(fileOf("user", "Both"));
}

// A shell that waits for a line on its input; `tag` ends its command line.
struct Waiting {
    // The shell's process id, for waiting on or killing it.
    pid_t pid = -1;
    // The write end of the shell's input pipe; closing it lets `read` see end of input.
    int input = -1;
};

// Both pipe ends are close-on-exec. dup2 onto descriptor 0 gives the child a copy without that
// flag, so the shell keeps only its input, and the parent closes the read end it no longer needs.
Waiting startWaiting(const char* tag) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // With `sh -c`, the argument after the script becomes $0, so `tag` appears in the process's
    // command line without being run.
    const char* const argv[] = {"/bin/sh", "-c", "read line", tag, nullptr};
    Waiting child;
    EXPECT_EQ(
        ::posix_spawn(&child.pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    child.input = fds[1];
    return child;
}

// The service command fails, so "/stop" falls back to ending processes from the snapshot. Session
// 5 is a shell whose command line carries startUserModeHosting, session 6 one without it, and
// session 7 a process id that names no process. The run still ends with 0.
TEST_F(ServiceProgramTest, StopEndsOnlyLeftOverHostsAndAlwaysSucceeds) {
    const Waiting host = startWaiting("startUserModeHosting=5_TIME_TO_DIE");
    const Waiting other = startWaiting("somethingElse");
    // The snapshot is stood in for: these children are not copies of the
    // program in user sessions. A process id above the kernel's limit names
    // no process.
    m_program = std::make_unique<ServiceProgram>([&] {
        ServiceProgram::Parts parts;
        parts.serviceCommand = [](ServiceProgram::ServiceCommand) { return false; };
        parts.snapshot = std::make_shared<Listed>(std::vector<Vek::SnapShotWrapper::SessionProcess>{
            {5, static_cast<DWORD>(host.pid)}, {6, static_cast<DWORD>(other.pid)}, {7, 0x7ffffff0}});
        return parts;
    }());
    Testing::LogCapture log;
    EXPECT_EQ(run({L"/stop"}), 0);
    int status = 0;
    // If the host never exits, the failure message lists every captured log line.
    ASSERT_TRUE(Testing::waitForExit(host.pid, status)) << [&] {
        std::wstring lines;
        for (const Testing::LogLine& line : log.lines()) {
            lines += line.text + L"\n";
        }
        return lines;
    }();
    // The host was ended by a signal; it never read a line.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(log.contains(L"Failed to stop service. Returning. Will kill it instead."));
    EXPECT_TRUE(
        log.contains(L"Terminated TessarilService process " + std::to_wstring(host.pid) +
                     L" in session 5 (cmdline /bin/sh -c read line startUserModeHosting=5_TIME_TO_DIE)"));
    // The id 0x7ffffff0 is logged in decimal as 2147483632, and its lookup failure does not stop
    // the run.
    EXPECT_TRUE(
        log.contains(L"Failed to get handle for existing process for sessionId 7, process id 2147483632"));
    // The other shell still waits for its line.
    EXPECT_EQ(::waitpid(other.pid, &status, WNOHANG), 0);
    ::close(other.input);
    // Closing its input let `read` return, so this shell exits normally rather than by a signal.
    ASSERT_TRUE(Testing::waitForExit(other.pid, status));
    EXPECT_TRUE(WIFEXITED(status));
    ::close(host.input);
}

} // namespace
} // namespace Brevant
