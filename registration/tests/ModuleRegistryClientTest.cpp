/*
 * Exercises ModuleRegistryClient against real files in folders under the test root: the order of
 * checks in registerModule, the exact bytes it writes, refusals for taken names, unsafe names and
 * log groups, failed writes and races, unregistration, folder creation in initialize, reading a
 * definition back, and startTypeProofValue. Faults a real file system cannot give on demand come
 * from subclasses of PathHelpers, PathAPI and the XML parser handed to the client's constructor.
 * Most refusals are checked by comparing a snapshot of every file and folder before and after the
 * call, so a refusal must leave no trace.
 */
#include "registration/ModuleRegistryClient.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registration/Helpers.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/StartTypeProof.h"
#include "registration/tests/DefinitionTesting.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace Brevant::internal {
namespace {

namespace fs = std::filesystem;
using Client = ModuleRegistryClient;

std::wstring clientWide(const std::string& text) {
    return Platform::fromUtf8(text);
}

std::string narrow(const std::wstring& text) {
    return Platform::toUtf8(text);
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file and folder under `folder` with the bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        entries[entry.path().string()] = entry.is_regular_file() ? readBytes(entry.path()) : "<folder>";
    }
    return entries;
}

// Replaces "{dir}" by the case's folder.
std::wstring expand(std::wstring text, const std::wstring& dir) {
    // The search resumes past the inserted text, so a folder path that itself holds {dir} cannot
    // loop; 5 is the length of {dir}.
    for (size_t at = text.find(L"{dir}"); at != std::wstring::npos;
         at = text.find(L"{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

// Macro expansion never fails for real; this one fails for "$(Broken)".
class BreakablePathHelpers : public PathHelpers {
public:
    bool replace(std::wstring& text) override {
        // The check comes first and && stops at it, so the real expansion never sees text holding
        // $(Broken); every other text expands as usual.
        return text.find(L"$(Broken)") == std::wstring::npos && PathHelpers::replace(text);
    }
};

// A folder with a module binary, a configuration file and an empty module
// folder, under the test root.
struct CaseFolder {
    // Removing the folder first matters where one test builds several cases under one name, as the
    // loops over testName() without an index do, and after an earlier run.
    explicit CaseFolder(const std::string& name) : path(fs::path(Testing::rootFolder()) / "client" / name) {
        fs::remove_all(path);
        writeBytes(path / "bin" / "Probe.dll", "binary");
        writeBytes(path / "conf" / "probe.ini", "[probe]");
        fs::create_directories(path / "Modules");
    }
    std::wstring dir() const { return clientWide(path.string()); }
    std::wstring modules() const { return clientWide((path / "Modules").string()); }
    // Paths here are joined with a slash while the client joins folder and file with a backslash,
    // which is why the expected log lines mix both separators.
    ModuleDefinition probe() const {
        return ModuleDefinition(L"Probe", L"probe.ini", dir() + L"/conf", L"Probe.dll", dir() + L"/bin",
                                L"ProbeGroup", {}, {}, kStartTypeDelayed, false);
    }
    fs::path path;
};

// The running test's name, used for its folder so that tests never share one.
std::string testName() {
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct ValidationCase {
    const char* name;
    std::function<void(ModuleDefinition&)> change;
    Client::Result expected;
    // Each must be among the lines logged; "{dir}" is the case's folder.
    std::vector<const wchar_t*> lines;
    // Lines that must not be logged.
    std::vector<const wchar_t*> absent = {};
    // Plants Probe.xml before the call so the name counts as taken.
    bool alreadyRegistered = false;
};

TEST(ModuleRegistryClientTest, RegisterModuleValidatesInOrder) {
    const std::wstring kInvalidObject = L"Invalid Module Definition object";
    const std::wstring kDelayedOk = L"Valid StartType options detected (DELAYED OR DISABLED)";
    // Names of ASCII letters, digits and underscores pass up to 32 characters, while a hyphen, a
    // dot or a letter beyond ASCII fails; a taken name is reported before the binary is looked
    // for; the binary, and the configuration file when both its file and folder are named, must
    // exist after macro expansion; the start type must be delayed, disabled, ondemand or the proof
    // value of this very binary.
    const ValidationCase cases[] = {
        {"valid delayed definition", [](ModuleDefinition&) {}, Client::Success, {kDelayedOk.c_str()}},
        {"disabled",
         [](ModuleDefinition& d) { d.startType = kStartTypeDisabled; },
         Client::Success,
         {kDelayedOk.c_str()}},
        {"a name of 32 characters",
         [](ModuleDefinition& d) { d.name = std::wstring(30, L'a') + L"_9"; },
         Client::Success,
         {}},
        {"a name of 33 characters",
         [](ModuleDefinition& d) { d.name = std::wstring(33, L'a'); },
         Client::InvalidName,
         {L"Invalid parameters. Invalid module name. Name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa. Returning.",
          kInvalidObject.c_str()}},
        {"an empty name",
         [](ModuleDefinition& d) { d.name.clear(); },
         Client::InvalidName,
         {L"Invalid parameters. Invalid module name. Name: . Returning."}},
        {"a hyphen",
         [](ModuleDefinition& d) { d.name = L"Pro-be"; },
         Client::InvalidName,
         {L"Invalid parameters. Invalid module name. Name: Pro-be. Returning."}},
        {"a dot", [](ModuleDefinition& d) { d.name = L"Pro.be"; }, Client::InvalidName, {}},
        {"a letter beyond ASCII",
         [](ModuleDefinition& d) { d.name = L"Pr\u00f6be"; },
         Client::InvalidName,
         {}},
        {"already registered: decided before the binary is looked at",
         [](ModuleDefinition& d) { d.binaryFile = L"Missing.dll"; },
         Client::AlreadyRegistered,
         {L"Module already exists. Name: Probe. Returning.", kInvalidObject.c_str()},
         {L"Could not find binary file"},
         true},
        {"missing binary",
         [](ModuleDefinition& d) { d.binaryFile = L"Missing.dll"; },
         Client::InvalidBinaryFile,
         {L"Invalid parameters. Could not find binary file. Full Path: {dir}/bin\\Missing.dll. Returning."}},
        {"empty binary path: the file name alone after a separator",
         [](ModuleDefinition& d) { d.binaryPath.clear(); },
         Client::InvalidBinaryFile,
         {L"Invalid parameters. Could not find binary file. Full Path: \\Probe.dll. Returning."}},
        {"binary path whose macros cannot be expanded",
         [](ModuleDefinition& d) { d.binaryPath = L"$(Broken)\\x"; },
         Client::InvalidBinaryFile,
         {L"Invalid parameters. Could not resolve path placeholders in binary path. Path: $(Broken)\\x. "
          L"Returning."}},
        {"missing configuration file",
         [](ModuleDefinition& d) { d.configFile = L"missing.ini"; },
         Client::InvalidConfigFile,
         {L"Invalid parameters. Could not find config file. Full Path: {dir}/conf\\missing.ini. Returning."}},
        {"configuration path whose macros cannot be expanded",
         [](ModuleDefinition& d) { d.configPath = L"$(Broken)"; },
         Client::InvalidConfigFile,
         {L"Invalid parameters. Could not resolve path placeholders in config path. Path: $(Broken). "
          L"Returning."}},
        {"only the configuration file named: not checked",
         [](ModuleDefinition& d) {
             // A file name without a folder skips the configuration check, so the missing file
             // passes.
             d.configFile = L"missing.ini";
             d.configPath.clear();
         },
         Client::Success,
         {}},
        {"only the configuration folder named: not checked",
         [](ModuleDefinition& d) {
             // A folder without a file name is not checked either, so even $(Broken) passes.
             d.configFile.clear();
             d.configPath = L"$(Broken)";
         },
         Client::Success,
         {}},
        {"a trigger with start type delayed",
         [](ModuleDefinition& d) {
             // One subscription with trigger_load is enough to require ondemand; the other's false
             // flag does not lift that.
             d.subscriptions = {{L"Tessaril.Ping", false, false}, {L"Tessaril.Go", true, false}};
         },
         Client::InvalidStartType,
         {L"OnDemandTrigger flag(s) set to true and StartType is not set to ondemand. Returning."}},
        {"ondemand without a trigger",
         [](ModuleDefinition& d) {
             // ondemand needs at least one triggering subscription; one without the flag fails.
             d.subscriptions = {{L"Tessaril.Ping", false, false}};
             d.startType = kStartTypeOnDemand;
         },
         Client::InvalidStartType,
         {L"OnDemandTrigger flag(s) are all false. Returning."}},
        {"ondemand with a triggering regular expression",
         [](ModuleDefinition& d) {
             // A triggering regex subscription satisfies ondemand just as a plain one does.
             d.regexSubscriptions = {{L"Tessaril\\..*", true, false}};
             d.startType = kStartTypeOnDemand;
         },
         Client::Success,
         {L"OnDemandTrigger flag(s) set to true and StartType set to ondemand. Returning."}},
        {"a capital letter",
         [](ModuleDefinition& d) { d.startType = L"Delayed"; },
         Client::InvalidStartType,
         {L"Start Type cannot be validated. Returning."}},
        {"the module's proof value",
         [](ModuleDefinition& d) { d.startType = startTypeProofValue(d.binaryFile); },
         Client::Success,
         {}},
        {"another module's proof value",
         [](ModuleDefinition& d) { d.startType = startTypeProofValue(L"Other.dll"); },
         Client::InvalidStartType,
         {L"Start Type cannot be validated. Returning."}},
    };
    // Each case gets a folder of its own, the index keeping the names apart.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ValidationCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const CaseFolder folder(testName() + std::to_string(i));
        // BreakablePathHelpers makes $(Broken) fail to expand; every other path expands as the
        // real helpers do.
        Client client(folder.modules(), nullptr, nullptr, std::make_shared<BreakablePathHelpers>());
        ModuleDefinition definition = folder.probe();
        c.change(definition);
        if (c.alreadyRegistered) {
            // A file holding just <Module/>, not a full definition, is enough for the name to
            // count as taken.
            writeBytes(folder.path / "Modules" / "Probe.xml", "<Module/>");
        }
        const auto before = snapshot(folder.path);
        // A copy to prove that registerModule leaves the definition it was handed unchanged,
        // macros and all.
        const ModuleDefinition given = definition;

        Testing::LogCapture logs;
        EXPECT_EQ(client.registerModule(definition.name, definition), c.expected);

        EXPECT_EQ(definition, given);
        for (const wchar_t* line : c.lines) {
            EXPECT_TRUE(logs.contains(expand(line, folder.dir()))) << narrow(expand(line, folder.dir()));
        }
        for (const wchar_t* line : c.absent) {
            EXPECT_FALSE(logs.contains(line)) << narrow(line);
        }
        // A refused registration must leave every file and folder in the case folder as it was.
        if (c.expected != Client::Success) {
            EXPECT_EQ(snapshot(folder.path), before);
            continue;
        }
        std::wstring text;
        // On success the file holds exactly the printed definition as UTF-8.
        ModuleDefinitionXMLParser().stringify(definition, text);
        EXPECT_EQ(readBytes(folder.path / "Modules" / (narrow(definition.name) + ".xml")), narrow(text));
    }
}

// The binary lies under var/lib of the test root, where $(FOLDERID_ProgramData) must resolve for
// the binary check to pass; the file still holds the macro as written, and reading it back through
// a path with the same macro gives an equal definition.
TEST(ModuleRegistryClientTest, WrittenFileHoldsThePrintedBytesWithMacrosUnexpanded) {
    const fs::path programData = fs::path(Testing::rootFolder()) / "var" / "lib";
    fs::remove_all(programData / "golden");
    writeBytes(programData / "golden" / "bin" / "Golden.dll", "binary");
    const std::wstring modules = clientWide((programData / "golden" / "Modules").string());
    Client client(modules);
    ASSERT_EQ(client.initialize(), Client::Success);
    // A configuration file without its folder is not checked, so it may
    // carry what no name may: a letter beyond ASCII and a stray byte.
    const ModuleDefinition definition(L"Golden", L"Gr\u00fcn\xDD7F", L"", L"Golden.dll",
                                      L"$(FOLDERID_ProgramData)\\golden\\bin", L"GoldenGroup",
                                      {{L"A&B", true, false}}, {}, kStartTypeOnDemand, false);

    ASSERT_EQ(client.registerModule(L"Golden", definition), Client::Success);

    // ü becomes the UTF-8 bytes C3 BC and the stray byte kept as U+DD7F goes out as the single
    // byte FF; the ampersand is escaped as in any printed text.
    EXPECT_EQ(readBytes(programData / "golden" / "Modules" / "Golden.xml"),
              "<Module name=\"Golden\" binary_file=\"Golden.dll\" "
              "binary_path=\"$(FOLDERID_ProgramData)\\golden\\bin\" "
              "config_file=\"Gr\xC3\xBCn\xFF\" config_path=\"\" log_group_name=\"GoldenGroup\" "
              "start_type=\"ondemand\" "
              "factory_enabled=\"false\">\n"
              "\t<Subscription name=\"A&amp;B\" trigger_load=\"true\" session_filter=\"false\"/>\n"
              "</Module>\n\n");
    ModuleDefinition back;
    EXPECT_TRUE(
        client.getModuleDefinitionFromXML(L"$(FOLDERID_ProgramData)\\golden\\Modules\\Golden.xml", back));
    EXPECT_EQ(back, definition);
}

// The file is named from the first argument, not the definition's name Probe, so an existing
// Other.xml refuses it with the file-exists line rather than the line of the validation cases.
TEST(ModuleRegistryClientTest, RegisterUnderAnotherExistingFileName) {
    const CaseFolder folder(testName());
    Client client(folder.modules());
    writeBytes(folder.path / "Modules" / "Other.xml", "<Module/>");
    const auto before = snapshot(folder.path);
    Testing::LogCapture logs;

    EXPECT_EQ(client.registerModule(L"Other", folder.probe()), Client::AlreadyRegistered);

    EXPECT_TRUE(logs.contains(L"Failed to register module. File already exists. Full Path: " +
                              folder.modules() + L"\\Other.xml."));
    EXPECT_EQ(snapshot(folder.path), before);
}

// registerModule does not create the missing folder, so the write fails with two log lines and the
// folder stays absent.
TEST(ModuleRegistryClientTest, UnwritableFileGivesOne) {
    const CaseFolder folder(testName());
    const std::wstring missing = folder.dir() + L"/NotCreated";
    Client client(missing);
    Testing::LogCapture logs;

    EXPECT_EQ(client.registerModule(L"Probe", folder.probe()), Client::FileNotWritten);

    EXPECT_TRUE(logs.contains(L"Failed to write file. Full Path: " + missing + L"\\Probe.xml."));
    EXPECT_TRUE(logs.contains(L"Failed to create the module registration file. Returning."));
    EXPECT_FALSE(fs::exists(folder.path / "NotCreated"));
}

// A full disk cannot be had on demand without filling the test machine's:
// this file system takes the first half of the text, then reports the
// failure, as a write that ran out of room does.
class HalfWritingPathAPI : public PathAPI {
public:
    // Half the text really lands before failure is reported, so the client is left with a partial
    // file of its own to clean up.
    bool writeFile(const std::wstring& path, const std::wstring& text) override {
        (void)PathAPI::writeFile(path, text.substr(0, text.size() / 2));
        return false;
    }
};

TEST(ModuleRegistryClientTest, AFileWrittenOnlyInPartIsRemoved) {
    const CaseFolder folder(testName());
    Client client(folder.modules(), nullptr, std::make_shared<HalfWritingPathAPI>());
    ASSERT_EQ(client.initialize(), Client::Success);
    Testing::LogCapture logs;

    EXPECT_EQ(client.registerModule(L"Probe", folder.probe()), Client::FileNotWritten);

    EXPECT_TRUE(logs.contains(L"Failed to write file. Full Path: " + folder.modules() + L"\\Probe.xml."));
    // The partial file is removed, so the name is not left taken by a file with half a definition.
    EXPECT_FALSE(fs::exists(folder.path / "Modules" / "Probe.xml"));
    EXPECT_FALSE(client.isRegistered(L"Probe"));
}

// Another registrar (a second process: the command line, a request) writes
// the same name just before this one creates its file. Exactly one of them
// registers, and the file holds that one's definition.
class RacedPathAPI : public PathAPI {
public:
    // The other registrar runs once, at whichever of CreateFileW and writeFile the client calls
    // first.
    explicit RacedPathAPI(std::function<void()> otherRegistrar)
        : m_otherRegistrar(std::move(otherRegistrar)) {}
    HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                       DWORD flagsAndAttributes, HANDLE templateFile) override {
        race();
        return PathAPI::CreateFileW(fileName, desiredAccess, shareMode, securityAttributes,
                                    creationDisposition, flagsAndAttributes, templateFile);
    }
    bool writeFile(const std::wstring& path, const std::wstring& text) override {
        race();
        return PathAPI::writeFile(path, text);
    }

private:
    void race() {
        // std::exchange empties the hook before calling it, so the race runs once even if the
        // client calls both hooked functions.
        if (std::function<void()> other = std::exchange(m_otherRegistrar, nullptr)) {
            other();
        }
    }
    std::function<void()> m_otherRegistrar;
};

TEST(ModuleRegistryClientTest, OfTwoRegistrarsOfOneNameAtOnceExactlyOneRegisters) {
    const CaseFolder folder(testName());
    ModuleDefinition theirs = folder.probe();
    theirs.logGroupName = L"TheirGroup";
    // Preset to a failure, so a race that never ran fails the check that theirs succeeded.
    Client::Result theirResult = Client::FileNotWritten;
    Client client(folder.modules(), nullptr, std::make_shared<RacedPathAPI>([&] {
                      // A plain client of the same folder, with no hook of its own, so its write
                      // is not raced in turn.
                      theirResult = Client(folder.modules()).registerModule(L"Probe", theirs);
                  }));

    const Client::Result ourResult = client.registerModule(L"Probe", folder.probe());

    // Ours must report AlreadyRegistered rather than overwrite, and the file must hold their
    // definition, told apart by TheirGroup.
    EXPECT_EQ(theirResult, Client::Success);
    EXPECT_EQ(ourResult, Client::AlreadyRegistered);
    std::wstring text;
    ModuleDefinitionXMLParser().stringify(theirs, text);
    EXPECT_EQ(readBytes(folder.path / "Modules" / "Probe.xml"), narrow(text));
}

// Printing a definition fails only when memory runs out; this format always
// fails. The file made for the text goes with it.
class FailingParser : public ModuleDefinitionXMLParser {
public:
    MODULE_STATUS stringify(const ModuleDefinition&, std::wstring&) override {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
};

TEST(ModuleRegistryClientTest, ADefinitionThatCannotBePrintedLeavesNoFile) {
    const CaseFolder folder(testName());
    Client client(folder.modules(), std::make_shared<FailingParser>());

    EXPECT_EQ(client.registerModule(L"Probe", folder.probe()), Client::FileNotWritten);

    EXPECT_FALSE(fs::exists(folder.path / "Modules" / "Probe.xml"));
    EXPECT_FALSE(client.isRegistered(L"Probe"));
}

// Names that would reach outside the folder: a file is planted where each
// would lead, and none of them is seen, written or deleted.
TEST(ModuleRegistryClientTest, NameRuleGuardsEveryPath) {
    // isRegistered is false even though a file sits where each name would lead, unregisterModule
    // reports NotRegistered rather than InvalidName, and the unchanged snapshot shows the planted
    // file was neither replaced nor deleted.
    const struct {
        const wchar_t* name;
        const char* planted; // where the name would lead, relative to the module folder
    } cases[] = {
        {L"../x", "../x.xml"},    {L"a/b", "a/b.xml"},  {L"..", "...xml"},
        {L"/etc/x", "etc/x.xml"}, {L"a\\b", "a/b.xml"}, {L"", ".xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        const CaseFolder folder(testName());
        writeBytes(folder.path / "Modules" / c.planted, "<Module/>");
        Client client(folder.modules());
        const auto before = snapshot(folder.path);
        Testing::LogCapture logs;

        EXPECT_FALSE(client.isRegistered(c.name));
        EXPECT_EQ(client.unregisterModule(c.name), Client::NotRegistered);
        EXPECT_EQ(client.registerModule(c.name, folder.probe()), Client::InvalidName);

        EXPECT_TRUE(logs.contains(L"Invalid parameters. Invalid module name. Name: " + std::wstring(c.name) +
                                  L". Returning."));
        EXPECT_EQ(snapshot(folder.path), before);
    }
}

// The log group becomes the module's log folder: it follows the name rule,
// or is empty (the module keeps its own). A refused definition leaves every
// folder as it was.
TEST(ModuleRegistryClientTest, LogGroupFollowsTheNameRule) {
    // The snapshot covers the parent of the case folder, so a group such as ../x that wrote
    // outside it would still be seen.
    const struct {
        std::wstring group;
        Client::Result expected;
    } cases[] = {
        {L"../x", Client::InvalidName},
        {L"a/b", Client::InvalidName},
        {L"..", Client::InvalidName},
        {L"/etc/x", Client::InvalidName},
        {L"a\\b", Client::InvalidName},
        {std::wstring(33, L'g'), Client::InvalidName},
        {L"Gr\u00fcn", Client::InvalidName},
        {L"", Client::Success},
        {std::wstring(30, L'g') + L"_9", Client::Success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.group));
        const CaseFolder folder(testName());
        Client client(folder.modules());
        ModuleDefinition definition = folder.probe();
        definition.logGroupName = c.group;
        const auto before = snapshot(folder.path.parent_path());
        Testing::LogCapture logs;

        EXPECT_EQ(client.registerModule(definition.name, definition), c.expected);

        // The refusal line names the module and the group as given.
        EXPECT_EQ(logs.contains(L"Invalid parameters. Invalid log group name. Name: Probe. Log Group Name: " +
                                c.group + L". Returning."),
                  c.expected != Client::Success);
        if (c.expected != Client::Success) {
            EXPECT_EQ(snapshot(folder.path.parent_path()), before);
            continue;
        }
        ModuleDefinition written;
        // On success the group is kept as written, the empty one included.
        EXPECT_TRUE(client.getModuleDefinitionFromXML(folder.modules() + L"/Probe.xml", written));
        EXPECT_EQ(written, definition);
    }
}

// Deletion fails only for reasons the test cannot arrange as an unprivileged
// or privileged user alike; this file system refuses every deletion.
class UndeletablePathAPI : public PathAPI {
public:
    // getLastError supplies the code the log line must show, 5.
    BOOL deleteFile(const std::wstring&) override { return FALSE; }
    DWORD getLastError() override { return 5; }
};

TEST(ModuleRegistryClientTest, UnregisterModule) {
    const struct {
        const char* name;
        bool registered;
        bool undeletable;
        Client::Result expected;
        const wchar_t* line; // "{dir}" is the module folder
    } cases[] = {
        {"registered", true, false, Client::Success, nullptr},
        {"unknown", false, false, Client::NotRegistered,
         L"Failed to unregister module. File doesn't exists. Full Path: {dir}\\Probe.xml."},
        {"deletion fails", true, true, Client::FileNotDeleted,
         L"Failed to delete file. Full Path: {dir}\\Probe.xml. Windows Error Code: 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseFolder folder(testName());
        // Other.xml must survive every case, so unregistering touches only the named module's
        // file.
        writeBytes(folder.path / "Modules" / "Other.xml", "<Module/>");
        if (c.registered) {
            // A separate client registers Probe, so the client under test knows of it only from
            // the file in the folder.
            ASSERT_EQ(Client(folder.modules()).registerModule(L"Probe", folder.probe()), Client::Success);
        }
        Client client(folder.modules(), nullptr,
                      c.undeletable ? std::make_shared<UndeletablePathAPI>() : std::make_shared<PathAPI>());
        Testing::LogCapture logs;

        EXPECT_EQ(client.unregisterModule(L"Probe"), c.expected);

        // The file and isRegistered both remain only when deletion was refused, so registration
        // follows the file's presence.
        EXPECT_EQ(fs::exists(folder.path / "Modules" / "Probe.xml"), c.registered && c.undeletable);
        EXPECT_TRUE(fs::exists(folder.path / "Modules" / "Other.xml"));
        EXPECT_EQ(client.isRegistered(L"Probe"), c.registered && c.undeletable);
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(expand(c.line, folder.modules())));
        }
    }
}

// initialize makes the module folder with any missing parents, accepts one that exists, and fails
// with the directory log line when a file blocks the path.
TEST(ModuleRegistryClientTest, InitializeCreatesTheFolderWithItsParents) {
    const CaseFolder folder(testName());
    writeBytes(folder.path / "file", "not a folder");
    const struct {
        const char* name;
        std::string relative;
        Client::Result expected;
    } cases[] = {
        {"missing parents", "a/b/Modules", Client::Success},
        {"existing folder", "Modules", Client::Success},
        {"a file in the way", "file/Modules", Client::InvalidStartType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = clientWide((folder.path / c.relative).string());
        Testing::LogCapture logs;

        EXPECT_EQ(Client(path).initialize(), c.expected);

        EXPECT_EQ(fs::is_directory(folder.path / c.relative), c.expected == Client::Success);
        EXPECT_EQ(logs.contains(L"Failed to create module registry directory. Path: " + path + L"."),
                  c.expected != Client::Success);
    }
}

// A file that does not parse gives false, leaves the target's prior values and logs the path with
// the parser's status.
TEST(ModuleRegistryClientTest, UnparsableFileIsNotADefinition) {
    const CaseFolder folder(testName());
    writeBytes(folder.path / "Modules" / "Bad.xml", "not xml");
    Client client(folder.modules());
    ModuleDefinition target = folder.probe();
    Testing::LogCapture logs;

    EXPECT_FALSE(client.getModuleDefinitionFromXML(folder.modules() + L"/Bad.xml", target));

    EXPECT_EQ(target, folder.probe());
    EXPECT_TRUE(logs.contains(L"Failed to parse module xml. File Path: " + folder.modules() +
                              L"/Bad.xml. Error code: 2147483654."));
}

// Expected values are fixed 32-digit uppercase hex strings, and the empty binary name has one like
// any other.
TEST(ModuleRegistryClientTest, ProofValueIsMD5OfUtf16CodeUnits) {
    const struct {
        const wchar_t* binaryFile;
        const wchar_t* expected;
    } cases[] = {
        {L"x.dll", L"0578C3C3BD67358F57ED445AF9A13E0E"},
        {L"ProbeModule.dll", L"6C561E03938E80C70628C3CD8BB24BCC"},
        // One unit for U+0122, a surrogate pair for U+1F600.
        {L"\u0122\U0001F600.dll", L"742569B40DE0EEAAC434896346EC07E5"},
        {L"", L"BF063D9ADA345440351458268471D5CB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.binaryFile));
        EXPECT_EQ(startTypeProofValue(c.binaryFile), c.expected);
    }
}

} // namespace
} // namespace Brevant::internal
