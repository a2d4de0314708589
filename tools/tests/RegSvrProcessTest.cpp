// tessaril-regsvr run as a program over a stand-in server that records its
// calls in the registry store: the calls and their order for each option,
// regsvr32's exit codes, messages on stdout and stderr unless /s, and no code
// of an untrusted library run.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// Per-user key where the probe library records, in call order, each entry point it ran, and from
// whose Fail value it learns which entry point to fail. SetUp, TearDown and each loop pass delete
// it, so a case sees only its own run's calls.
const wchar_t kProbeKey[] = L"Software\\RegsvrProbe";

// Runs the built tool with a 20-second limit and keeps stdout and stderr apart, so a test can
// check which stream each message went to.
Testing::ProgramRun regsvr(const std::vector<std::string>& args) {
    return Testing::runProgramCapturing(Testing::binFolder() + "/tessaril-regsvr", args,
                                        std::chrono::seconds(20));
}

// The tool's messages quote this path exactly as it was passed, so the expected texts are built
// from the same string.
std::string probe() {
    return Testing::binFolder() + "/RegsvrProbe.dll";
}

// What the probe recorded (the registry keeps text as UTF-16LE with a NUL unit).
std::string calls() {
    // A missing key reads as the empty string. This is what a run that never reached any of the
    // probe's code leaves behind.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProbeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "";
    }
    // The size is given in bytes and comes back as the stored length, which counts the terminating
    // NUL unit.
    char bytes[2048] = {};
    DWORD size = sizeof bytes;
    const bool read = RegQueryValueExW(key, L"Calls", nullptr, nullptr, reinterpret_cast<BYTE*>(bytes),
                                       &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    // Drops the two bytes of the NUL unit before decoding, and a failed read or a value under two
    // bytes gives "". For example, "register;" is stored as 20 bytes, and 18 of them decode to its
    // nine characters.
    return read && size >= 2 ? Platform::toUtf8(Platform::fromUtf16Le(std::string(bytes, size - 2))) : "";
}

// Names the one entry point the probe should report as failed. The case for a failing
// DllRegisterServer relies on this to stop the sequence early.
void failEntry(const std::wstring& entry) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kProbeKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Appending L'\0' stores the terminating unit inside the REG_SZ data, the same layout that
    // calls() strips on reading.
    const std::string bytes = Platform::toUtf16Le(entry + L'\0');
    RegSetValueExW(key, L"Fail", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
}

class RegSvrProcessTest : public ::testing::Test {
protected:
    // Starts and ends each test with no recorded calls and no Fail value, so one test's failure
    // setting cannot leak into the next.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kProbeKey); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kProbeKey); }
};

TEST_F(RegSvrProcessTest, OptionsCallTheEntryPointsAsRegsvr32Does) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string calls;
        std::string out;
    };
    // The order of calls is the point of these cases. With /i, DllRegisterServer runs before
    // DllInstall(1,…); with /u, DllInstall(0,…) runs before DllUnregisterServer. /n skips the
    // register or unregister call, and a bare /i passes a null command line.
    const Case cases[] = {
        {"register", {}, "register;", "DllRegisterServer in \"" + probe() + "\" succeeded.\n"},
        {"unregister", {"/u"}, "unregister;", "DllUnregisterServer in \"" + probe() + "\" succeeded.\n"},
        {"install: register first",
         {"/i:per user"},
         "register;install(1,per user);",
         "DllRegisterServer and DllInstall in \"" + probe() + "\" succeeded.\n"},
        {"uninstall: unregister last",
         {"/u", "/i:x"},
         "install(0,x);unregister;",
         "DllUnregisterServer and DllInstall in \"" + probe() + "\" succeeded.\n"},
        {"install alone, no command line",
         {"/i", "/n"},
         "install(1,null);",
         "DllInstall in \"" + probe() + "\" succeeded.\n"},
        {"options in any case and with -",
         {"-N", "-I:USER"},
         "install(1,USER);",
         "DllInstall in \"" + probe() + "\" succeeded.\n"},
        {"silent", {"/s", "/i:user", "/n"}, "install(1,user);", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole loop, so each case clears the probe's record itself.
        RegDeleteTreeW(HKEY_CURRENT_USER, kProbeKey);
        std::vector<std::string> args = c.options;
        args.push_back(probe());
        const Testing::ProgramRun run = regsvr(args);
        // The stderr text is streamed into the failure message, which shows why a run gave a
        // nonzero code.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(run.out, c.out);
        // A successful run writes nothing to stderr, and /s also leaves stdout empty.
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(RegSvrProcessTest, AFailingEntryGivesFiveAndStopsTheSequence) {
    // With /i the tool would call DllInstall after registering. The recorded "register;" alone
    // shows that the failure stopped the sequence.
    failEntry(L"DllRegisterServer");
    Testing::ProgramRun run = regsvr({"/i:user", probe()});
    // Exit code 5 is the one expected for an entry point that reports failure.
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(calls(), "register;");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tessaril-regsvr: DllRegisterServer in \"" + probe() + "\" failed with 0x80070005\n");

    // A silent run keeps the same exit code and prints nothing on either stream.
    run = regsvr({"/s", probe()});
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(run.out + run.err, "");
}

TEST_F(RegSvrProcessTest, LoadAndArgumentFailuresGiveRegsvr32Codes) {
    // The folder name carries the process id, so test runs in parallel do not share the stripped
    // copy.
    const std::string folder = Testing::rootFolder() + "/regsvr-" + std::to_string(::getpid());
    fs::create_directories(folder);
    const std::string unsignedCopy = folder + "/RegsvrProbe.dll";
    fs::copy_file(probe(), unsignedCopy, fs::copy_options::overwrite_existing);
    // The stripped copy keeps the probe's code but loses its signature. The tool must refuse to
    // load it, which the empty calls() check below confirms.
    ASSERT_EQ(Testing::runProgram(Testing::binFolder() + "/tessaril-sign", {"strip", unsignedCopy}).exitCode,
              0);
    // The same ending is expected for a "/x" word, because a word that starts with / but is no
    // option is taken as the library's path.
    const std::string missing = "could not be loaded: The specified module could not be found (126)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string why; // how the message ends, when it matters
    };
    // Per the table, bad arguments give 1, a library that cannot be loaded gives 3, and a missing
    // entry point gives 4. An empty why accepts any message ending.
    const Case cases[] = {
        {"no library", {"/u"}, 1, ""},
        {"unknown option", {"-x", probe()}, 1, ""},
        {"a / word that is no option is a path", {"/x"}, 3, missing},
        {"/n without /i", {"/n", probe()}, 1, ""},
        {"two libraries", {probe(), probe()}, 1, ""},
        {"missing library", {folder + "/Missing.dll"}, 3, missing},
        {"missing folder", {folder + "/Missing/Missing.dll"}, 3, missing},
        {"untrusted library", {unsignedCopy}, 3, "could not be loaded: Access is denied (5)\n"},
        {"not a library", {Testing::binFolder() + "/tessaril-regsvr"}, 3, ""},
        {"no DllRegisterServer", {Testing::binFolder() + "/ModuleProbe.dll"}, 4, ""},
        {"no DllInstall", {"/i", "/n", Testing::binFolder() + "/ModuleProbe.dll"}, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::ProgramRun run = regsvr(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.out, "");
        // Every error message, whatever its cause, carries the tool's name as its prefix.
        EXPECT_NE(run.err.find("tessaril-regsvr: "), std::string::npos);
        // ends_with("") is always true, so cases with an empty why check only the exit code and
        // the prefix.
        EXPECT_TRUE(run.err.ends_with(c.why)) << run.err;
        EXPECT_EQ(calls(), ""); // the untrusted copy's code never ran
    }
    fs::remove_all(folder);
}

TEST_F(RegSvrProcessTest, HelpListsTheExitCodes) {
    const Testing::ProgramRun run = regsvr({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // rfind with position 0 can match only at offset 0, so this checks that the usage line comes
    // first.
    EXPECT_EQ(run.out.rfind("usage: tessaril-regsvr [/u] [/s] [/i[:cmdline]] [/n] LIBRARY\n", 0), 0u);
    EXPECT_NE(run.out.find("Exit codes: 0 done, 1 bad arguments, 2 the apartment"), std::string::npos);
}

} // namespace
