// Orrimel.dll registered from outside as administrators do, with
// tessaril-regsvr run as a program, and read back from the registry store:
// exactly the class's keys machine-wide, or per user with the install
// command line, and nothing but the shared CLSID key after unregistering.
// Script hosts as programs: a signed one creates COrrimel by its
// registration through the secure factory, an unsigned copy is refused.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/RegistryDump.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kClsid = "{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}";
const std::string kLibid = "{A84E2D17-5C93-4F0B-9E6A-1B7C3D5F8E92}";

std::string bin(const std::string& name) {
    return Testing::binFolder() + "/" + name;
}

Testing::ProgramRun regsvr(std::vector<std::string> options) {
    options.push_back(bin("Orrimel.dll"));
    return Testing::runProgramCapturing(bin("tessaril-regsvr"), options, std::chrono::seconds(30));
}

// The tree under `key`; with `script` only what a registry script writes
// (the type library's TypeLib and Interface keys left out), else only those.
// The lines are those of Testing::dumpRegistry. Read in this process: each
// key read by a program of its own cost a sanitizer program's start.
Lines tree(HKEY hive, bool script = true) {
    const Lines all = Testing::dumpRegistry(hive, L"Software\\Classes");
    Lines out;
    for (const std::string& line : all) {
        const bool library = line.rfind("TypeLib", 0) == 0 || line.rfind("Interface", 0) == 0;
        if (library != script) {
            out.push_back(line);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Lines classKeys() {
    const std::string c = "CLSID\\" + kClsid;
    Lines lines = {
        "Orrimel.COrrimel.1",
        "Orrimel.COrrimel.1 []=s:Orrimel Class",
        "Orrimel.COrrimel.1\\CLSID",
        "Orrimel.COrrimel.1\\CLSID []=s:" + kClsid,
        "Orrimel.COrrimel",
        "Orrimel.COrrimel []=s:Orrimel Class",
        "Orrimel.COrrimel\\CurVer",
        "Orrimel.COrrimel\\CurVer []=s:Orrimel.COrrimel.1",
        "CLSID",
        c,
        c + " []=s:Orrimel Class",
        c + "\\ProgID",
        c + "\\ProgID []=s:Orrimel.COrrimel.1",
        c + "\\VersionIndependentProgID",
        c + "\\VersionIndependentProgID []=s:Orrimel.COrrimel",
        c + "\\Programmable",
        c + "\\InprocServer32",
        c + "\\InprocServer32 []=s:" + fs::canonical(bin("Orrimel.dll")).string(),
        c + "\\InprocServer32 [ThreadingModel]=s:Apartment",
        c + "\\TypeLib",
        c + "\\TypeLib []=s:" + kLibid,
        c + "\\Version",
        c + "\\Version []=s:1.0",
    };
    std::sort(lines.begin(), lines.end());
    return lines;
}

Testing::ProgramRun host(const std::string& program, const std::string& mode) {
    return Testing::runProgramCapturing(program, {mode}, std::chrono::seconds(30));
}

// A few of the type library's keys, which its own tests cover in full.
void expectTypeLibrary(HKEY hive) {
    const Lines library = tree(hive, false);
    const std::string path = fs::canonical(bin("Orrimel.dll")).string();
    for (const std::string& line :
         {"TypeLib\\" + kLibid + "\\1.0 []=s:Ostrel Orrimel, a Stanlow Wrapper for JavaScript",
          "TypeLib\\" + kLibid + "\\1.0\\409\\win64 []=s:" + path,
          std::string("Interface\\{2D7B9E41-6A35-4C8F-B1D2-9E4F6A3C7B58} []=s:IOrrimel"),
          std::string("Interface\\{E9B4716C-3D82-4A5F-9C1E-7A6B2D8F3E45} []=s:IQvStanwickHook")}) {
        EXPECT_NE(std::find(library.begin(), library.end(), line), library.end()) << line;
    }
}

TEST(OrrimelProcessTest, RegsvrWritesExactlyTheClassKeysAndRemovesThem) {
    Testing::ProgramRun run = regsvr({});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "DllRegisterServer in \"" + bin("Orrimel.dll") + "\" succeeded.\n");
    EXPECT_EQ(tree(HKEY_LOCAL_MACHINE), classKeys());
    expectTypeLibrary(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(tree(HKEY_CURRENT_USER), Lines{});

    run = regsvr({"/u"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree(HKEY_LOCAL_MACHINE), Lines{"CLSID"});
    EXPECT_EQ(tree(HKEY_LOCAL_MACHINE, false), (Lines{"Interface", "TypeLib"}));
}

TEST(OrrimelProcessTest, RegsvrInstallForTheUserWritesTheUsersClasses) {
    Testing::ProgramRun run = regsvr({"/i:user", "/n"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree(HKEY_CURRENT_USER), classKeys());
    expectTypeLibrary(HKEY_CURRENT_USER);
    EXPECT_EQ(tree(HKEY_LOCAL_MACHINE), Lines{});
    EXPECT_EQ(tree(HKEY_LOCAL_MACHINE, false), Lines{});

    run = regsvr({"/u", "/i:user", "/n"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree(HKEY_CURRENT_USER), Lines{"CLSID"});
}

TEST(OrrimelProcessTest, OnlyASignedHostCreatesThroughTheSecureFactory) {
    // An unsigned copy of the host beside the runtime library it loads.
    const fs::path folder = fs::path(Testing::rootFolder()) / ("unsigned-host-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path unsignedHost = folder / "orrimel-host";
    fs::copy_file(bin("orrimel-host"), unsignedHost, fs::copy_options::overwrite_existing);
    fs::create_symlink(bin("libtessaril-platform.so"), folder / "libtessaril-platform.so");
    ASSERT_EQ(Testing::runProgram(bin("tessaril-sign"), {"strip", unsignedHost.string()}).exitCode, 0);

    struct Case {
        const char* name;
        bool registered;
        std::string program;
        const char* mode;
        std::string out;
    };
    const Case cases[] = {
        {"not registered", false, bin("orrimel-host"), "trusted", "create 0x80040154\n"},
        {"signed host", true, bin("orrimel-host"), "trusted",
         "create 0x00000000\nhook vt 9\ndispatch 0x00000000 id 1\ninvoke 0x00000000 vt 9\n"},
        {"unsigned host", true, unsignedHost.string(), "trusted", "create 0x80070005\n"},
        {"plain COM activation", true, bin("orrimel-host"), "plain", "create 0x80004002\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.registered) {
            ASSERT_EQ(regsvr({"/s"}).exitCode, 0);
        }
        const Testing::ProgramRun run = host(c.program, c.mode);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    regsvr({"/u", "/s"});
    fs::remove_all(folder);
}

} // namespace
