// Orrimel.dll registered from outside as administrators do, with
// tessaril-regsvr run as a program, and read back with tessaril-registry:
// exactly the class's keys machine-wide, or per user with the install
// command line, and nothing but the shared CLSID key after unregistering.
// Script hosts as programs: a signed one creates COrrimel by its
// registration through the secure factory, an unsigned copy is refused.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The subtree under `key` as tessaril-registry lists it, one line per key
// ("Sub\Key") and per value ("Sub\Key <name> <type> = <data>"), sorted.
void listTree(const std::string& key, const std::string& relative, Lines& out) {
    const Testing::ProgramRun run = Testing::runProgram(bin("tessaril-registry"), {"list", key});
    if (run.exitCode != 0) {
        return;
    }
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            const std::string sub = line.substr(1, line.size() - 2);
            const std::string path = relative.empty() ? sub : relative + "\\" + sub;
            out.push_back(path);
            listTree(key + "\\" + sub, path, out);
        } else if (!line.empty()) {
            out.push_back(relative + " " + line);
        }
    }
}

// The tree under `key`; with `script` only what a registry script writes
// (the type library's TypeLib and Interface keys left out), else only those.
Lines tree(const std::string& key, bool script = true) {
    Lines all;
    listTree(key, "", all);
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
        "Orrimel.COrrimel.1 (default) REG_SZ = Orrimel Class",
        "Orrimel.COrrimel.1\\CLSID",
        "Orrimel.COrrimel.1\\CLSID (default) REG_SZ = " + kClsid,
        "Orrimel.COrrimel",
        "Orrimel.COrrimel (default) REG_SZ = Orrimel Class",
        "Orrimel.COrrimel\\CurVer",
        "Orrimel.COrrimel\\CurVer (default) REG_SZ = Orrimel.COrrimel.1",
        "CLSID",
        c,
        c + " (default) REG_SZ = Orrimel Class",
        c + "\\ProgID",
        c + "\\ProgID (default) REG_SZ = Orrimel.COrrimel.1",
        c + "\\VersionIndependentProgID",
        c + "\\VersionIndependentProgID (default) REG_SZ = Orrimel.COrrimel",
        c + "\\Programmable",
        c + "\\InprocServer32",
        c + "\\InprocServer32 (default) REG_SZ = " + fs::canonical(bin("Orrimel.dll")).string(),
        c + "\\InprocServer32 ThreadingModel REG_SZ = Apartment",
        c + "\\TypeLib",
        c + "\\TypeLib (default) REG_SZ = " + kLibid,
        c + "\\Version",
        c + "\\Version (default) REG_SZ = 1.0",
    };
    std::sort(lines.begin(), lines.end());
    return lines;
}

Testing::ProgramRun host(const std::string& program, const std::string& mode) {
    return Testing::runProgramCapturing(program, {mode}, std::chrono::seconds(30));
}

// A few of the type library's keys, which its own tests cover in full.
void expectTypeLibrary(const std::string& key) {
    const Lines library = tree(key, false);
    const std::string path = fs::canonical(bin("Orrimel.dll")).string();
    for (const std::string& line :
         {"TypeLib\\" + kLibid + "\\1.0 (default) REG_SZ = Ostrel Orrimel, a Stanlow Wrapper for JavaScript",
          "TypeLib\\" + kLibid + "\\1.0\\409\\win64 (default) REG_SZ = " + path,
          std::string("Interface\\{2D7B9E41-6A35-4C8F-B1D2-9E4F6A3C7B58} (default) REG_SZ = IOrrimel"),
          std::string(
              "Interface\\{E9B4716C-3D82-4A5F-9C1E-7A6B2D8F3E45} (default) REG_SZ = IQvStanwickHook")}) {
        EXPECT_NE(std::find(library.begin(), library.end(), line), library.end()) << line;
    }
}

TEST(OrrimelProcessTest, RegsvrWritesExactlyTheClassKeysAndRemovesThem) {
    Testing::ProgramRun run = regsvr({});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "DllRegisterServer in \"" + bin("Orrimel.dll") + "\" succeeded.\n");
    EXPECT_EQ(tree("HKLM\\Software\\Classes"), classKeys());
    expectTypeLibrary("HKLM\\Software\\Classes");
    EXPECT_EQ(tree("HKCU\\Software\\Classes"), Lines{});

    run = regsvr({"/u"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree("HKLM\\Software\\Classes"), Lines{"CLSID"});
    EXPECT_EQ(tree("HKLM\\Software\\Classes", false), (Lines{"Interface", "TypeLib"}));
}

TEST(OrrimelProcessTest, RegsvrInstallForTheUserWritesTheUsersClasses) {
    Testing::ProgramRun run = regsvr({"/i:user", "/n"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree("HKCU\\Software\\Classes"), classKeys());
    expectTypeLibrary("HKCU\\Software\\Classes");
    EXPECT_EQ(tree("HKLM\\Software\\Classes"), Lines{});
    EXPECT_EQ(tree("HKLM\\Software\\Classes", false), Lines{});

    run = regsvr({"/u", "/i:user", "/n"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(tree("HKCU\\Software\\Classes"), Lines{"CLSID"});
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
