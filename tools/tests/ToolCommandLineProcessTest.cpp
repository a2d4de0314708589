// The command lines of the three administration tools, run as programs:
// help and version on stdout, one exit code scheme, errors that name what
// failed and why, and files that are no regular files refused at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Recorded.h"
#include "testing/TestSupport.h"
#include "win32/Paths.h"

namespace {

namespace fs = std::filesystem;

// The outcome of one tool run, with the exit code and the two output streams kept apart so that
// each test can check them separately.
struct NamedToolRun {
    int exitCode = -1; // -1: killed by a signal or by the deadline
    std::string out;
    std::string err;
};

// Runs a built tool with stdout and stderr collected apart, killing it when
// it has not ended within ten seconds.
NamedToolRun runNamedTool(const std::string& name, const std::vector<std::string>& args) {
    // The tool is looked up by name in the build's bin folder. The ten-second deadline keeps a
    // tool that blocks, for example on a FIFO, from hanging the whole test run.
    const Testing::ProgramRun run =
        Testing::runProgramCapturing(Testing::binFolder() + "/" + name, args, std::chrono::seconds(10));
    return {run.exitCode, run.out, run.err};
}

const char* const kTools[] = {"tessaril-registry", "tessaril-sign", "tessaril-trace"};

// Each test gets its own scratch folder. Teardown deletes that folder and the registry key that
// the registry test writes.
class ToolCommandLineProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps two test processes that run at the same time out
        // of each other's folders.
        m_dir = Testing::rootFolder() + "/tool-command-line-" + std::to_string(::getpid());
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // The error_code overload of remove_all reports failure through the code instead of
        // throwing, so a folder that is already gone cannot make teardown throw.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
        // This runs after every test and its result is ignored, so it does no harm when the key
        // was never created.
        runNamedTool("tessaril-registry", {"delete-key", "HKCU\\Software\\TessarilTool"});
    }
    std::string m_dir;
};

// Both spellings of the help option are checked for each of the three tools.
TEST_F(ToolCommandLineProcessTest, HelpGoesToStdoutWithTheExitCodesAndTheRoot) {
    for (const char* tool : kTools) {
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(tool) + " " + option);
            const NamedToolRun run = runNamedTool(tool, {option});
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.err, "");
            // An rfind starting at position 0 can only match at the very start, so this checks
            // that stdout begins with "usage: <tool>".
            EXPECT_EQ(run.out.rfind(std::string("usage: ") + tool, 0), 0u) << run.out;
            for (const char* text :
                 {"TESSARIL_ROOT", "\"/\", the real machine", "Exit codes: 0 done, 1 usage error, 3 refused",
                  "5 not found", "2 comes from the runtime library"}) {
                EXPECT_NE(run.out.find(text), std::string::npos) << text;
            }
        }
    }
}

// The output must be exactly one line, the tool name, a space and the project version, with
// nothing else on stdout.
TEST_F(ToolCommandLineProcessTest, VersionIsTheProjectVersion) {
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const NamedToolRun run = runNamedTool(tool, {"--version"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, std::string(tool) + " " + TESSARIL_VERSION + "\n");
    }
}

// A root that is no absolute path to a folder ends a tool with 2 once it
// reaches a machine folder; help, version and a usage error reach none and
// answer under any root.
TEST_F(ToolCommandLineProcessTest, UnderABadRootOnlyWhatReachesAMachineFolderEndsWith2) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int exitCode;
    };
    std::vector<Case> cases;
    // Help, version and an unknown command are expected to give 0, 0 and 1 under the bad root,
    // because none of them reaches a machine folder.
    for (const char* tool : kTools) {
        cases.push_back({tool, {"--help"}, 0});
        cases.push_back({tool, {"--version"}, 0});
        cases.push_back({tool, {"frob"}, 1});
    }
    // These two commands do reach a machine folder, so they are the only cases expected to end
    // with 2.
    cases.push_back({"tessaril-registry", {"list", "HKLM\\SOFTWARE"}, 2});
    cases.push_back({"tessaril-trace", {"list"}, 2});
    Testing::ScopedEnvironment environment;
    // A relative path breaks the rule that the root must be an absolute path.
    environment.set("TESSARIL_ROOT", "relative/root");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
        const NamedToolRun run = runNamedTool(c.tool, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The root message is only checked where the run is expected to fail on the root itself.
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("TESSARIL_ROOT must be an absolute path to an existing folder"),
                      std::string::npos)
                << run.err;
        }
    }
}

TEST_F(ToolCommandLineProcessTest, BadCommandLinesSayWhatIsWrong) {
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* said;
    };
    // More providers than a descriptor that processes read can hold.
    std::vector<std::string> manyProviders{"start", "crowded"};
    // The same provider entry is repeated 1000 times, so the argument list after "start crowded"
    // holds 1000 providers.
    for (int i = 0; i < 1000; ++i) {
        manyProviders.push_back("2b1d6c40-7a55-4c8e-910f-5236a811d001,5,0xFFFFFFFFFFFFFFFF,0x1");
    }
    const Case cases[] = {
        {"tessaril-registry", {"frob", "HKCU\\Software"}, "unknown command 'frob'"},
        {"tessaril-registry", {"get", "--frob", "HKCU\\Software", "a"}, "unknown option --frob"},
        {"tessaril-sign", {"frob", "x"}, "unknown command 'frob'"},
        {"tessaril-sign", {"strip", "x", "--roots", "y"}, "unknown option --roots for strip"},
        {"tessaril-sign", {"verify", "x"}, "verify needs --roots"},
        {"tessaril-trace", {"frob"}, "unknown command 'frob'"},
        {"tessaril-trace", {"list", "--all"}, "unknown option --all"},
        {"tessaril-trace", manyProviders, "too many providers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
        const NamedToolRun run = runNamedTool(c.tool, c.args);
        // Every bad command line in this list must give the usage-error code 1, whichever tool it
        // was given to.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    // A start that went ahead regardless leaves a session to stop.
    if (fs::exists(std::string(PlatformRuntimeFolder()) + "/trace/crowded.session")) {
        ADD_FAILURE() << "the crowded session was started";
        runNamedTool("tessaril-trace", {"stop", "crowded"});
    }
}

TEST_F(ToolCommandLineProcessTest, RegistryFailuresNameTheKeyTheValueAndTheReason) {
    const NamedToolRun key =
        runNamedTool("tessaril-registry", {"get", "HKCU\\Software\\TessarilNoSuchKey", "Port"});
    // The code 5 is the "not found" code listed in the help text.
    EXPECT_EQ(key.exitCode, 5);
    EXPECT_EQ(key.err, "tessaril-registry: opening key HKCU\\Software\\TessarilNoSuchKey failed: The system "
                       "cannot find the file specified (error 2)\n");
    // Setting a different value creates the key, so the next get fails on the missing value rather
    // than on the missing key. If the set itself fails, ASSERT stops the test here.
    ASSERT_EQ(
        runNamedTool("tessaril-registry", {"set", "HKCU\\Software\\TessarilTool", "Other", "dword", "1"})
            .exitCode,
        0);
    const NamedToolRun value =
        runNamedTool("tessaril-registry", {"get", "HKCU\\Software\\TessarilTool", "TessarilNoSuchValue"});
    EXPECT_EQ(value.exitCode, 5);
    EXPECT_EQ(
        value.err,
        "tessaril-registry: reading value \"TessarilNoSuchValue\" of HKCU\\Software\\TessarilTool failed: "
        "The system cannot find the file specified (error 2)\n");
}

TEST_F(ToolCommandLineProcessTest, SignRefusesFifosAndLinksAtOnceAndLeavesThemAlone) {
    const std::string fifo = m_dir + "/fifo";
    const std::string target = m_dir + "/target.dll";
    const std::string link = m_dir + "/link.dll";
    // The FIFO is created without ever opening it, so it has no writer, and a tool that opened it
    // would block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(target) << "content"; }
    // The link points at a regular file, so any refusal must come from the link itself and not
    // from its target.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* said;
    };
    // The plain target file also stands in for the roots, cert and key arguments, so those
    // arguments cannot be the cause of a refusal.
    const Case cases[] = {
        {"verify a FIFO", {"verify", fifo, "--roots", target}, "not a regular file"},
        {"strip a FIFO", {"strip", fifo}, "not a regular file"},
        {"strip a link", {"strip", link}, "symbolic link"},
        {"sign a link", {"sign", link, "--cert=" + target, "--key=" + target}, "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NamedToolRun run = runNamedTool("tessaril-sign", c.args);
        // The code 3 is the "refused" code from the help text.
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // After each case, lstat confirms that the link is still a link and the FIFO is still a
        // FIFO, meaning the tool neither replaced nor removed either of them.
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST_F(ToolCommandLineProcessTest, TracePrintRefusesRecordsThatAreNoRegularFile) {
    // The print command takes a bare name and looks for <name>.records in this trace folder, which
    // is why the FIFO and the link are placed here.
    const std::string trace = std::string(PlatformRuntimeFolder()) + "/trace";
    fs::create_directories(trace);
    const std::string target = m_dir + "/target.records";
    { std::ofstream(target) << "content"; }
    struct Case {
        const char* name;
        const char* said;
    };
    const Case cases[] = {
        {"fifo", "not a regular file"}, // a FIFO without a writer blocks a plain open for ever
        {"link", "symbolic link"},
    };
    ASSERT_EQ(::mkfifo((trace + "/fifo.records").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(target.c_str(), (trace + "/link.records").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the record name, so "fifo" opens fifo.records and "link" opens
        // link.records.
        const NamedToolRun run = runNamedTool("tessaril-trace", {"print", c.name});
        EXPECT_EQ(run.exitCode, 3);
        // A refused file must produce no output at all on stdout.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        ::unlink((trace + "/" + c.name + ".records").c_str());
    }
}

} // namespace
