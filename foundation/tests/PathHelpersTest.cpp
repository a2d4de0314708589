/*
 * Tests the $(...) macro expansion of PathHelpers and CommonReplacements. The macros stand for the
 * program folder, binary, name and path, the platform, known folders, and an install folder read
 * from the registry. Unknown, wrongly cased, malformed or empty-expanding macros stay as written.
 * ScriptedOSInfo and FailingShlObjAPI are passed in through the PathHelpers constructor to supply
 * other platform and WOW64 answers and a failing known-folder lookup. setInstallDir writes or
 * deletes the registry value behind the install folder macro.
 */
#include "foundation/PathHelpers.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/CommonReplacements.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

std::wstring programFolder() {
    // App.Folder expands to this, ending in a forward slash.
    return Platform::fromUtf8(Testing::binFolder()) + L"/";
}
const std::wstring kProgram = L"tessaril_foundation_tests";

// Another platform code or a WOW64 process cannot be produced on this
// system: the real identity is always 64-bit Windows 10.
class ScriptedOSInfo : public OSInfo {
public:
    ScriptedOSInfo(DWORD platform, bool wow64) : m_platform(platform), m_wow64(wow64) {}
    // Only the platform and WOW64 answers are scripted; every other query still goes to the real
    // system.
    DWORD getPlatform() override { return m_platform; }
    bool isWow64Process() override { return m_wow64; }

private:
    DWORD m_platform;
    bool m_wow64;
};

// A failing known-folder lookup cannot be produced on demand.
class FailingShlObjAPI : public Halvard::ShlObjAPI {
public:
    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) override {
        *path = nullptr;
        return E_FAIL;
    }
};

void setInstallDir(const wchar_t* name, const wchar_t* value) {
    HKEY key = nullptr;
    // The key is created if it is missing, so both writing and deleting work on a fresh registry.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    if (value == nullptr) {
        RegDeleteValueW(key, name);
    } else {
        const std::wstring text(value);
        // REG_SZ data is stored as UTF-16LE bytes, and the size includes the terminating null.
        const std::string bytes = Platform::toUtf16Le(text + L'\0');
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  0);
    }
    RegCloseKey(key);
}

TEST(PathHelpersTest, CoreMacrosExpand) {
    const std::wstring folder = programFolder();
    const std::wstring programData = Platform::fromUtf8(Testing::rootFolder()) + L"/var/lib";
    struct Case {
        const wchar_t* input;
        std::wstring expected;
    };
    // App.Folder is joined to what follows with no separator added. App.Binary and App.Name both
    // give the program name, and App.Path is folder plus name. Macro names are case-sensitive, and
    // empty, unclosed or nested forms are left as written. In "$$(", the first $ stays and the
    // macro after it expands.
    const Case cases[] = {
        {L"$(App.Folder)Modules", folder + L"Modules"},
        {L"$(App.Folder)\\Modules", folder + L"\\Modules"},
        {L"$(App.Binary)", kProgram},
        {L"$(App.Name)", kProgram},
        {L"$(App.Path)", folder + kProgram},
        {L"$(App.Name)-$(OS.Platform)", kProgram + L"-x64"},
        {L"$(FOLDERID_ProgramData)\\Ostrel\\QVLOGS", programData + L"\\Ostrel\\QVLOGS"},
        {L"$(No.Such.Macro)\\rest", L"$(No.Such.Macro)\\rest"},
        {L"$(app.folder)x", L"$(app.folder)x"},
        {L"$()$(App.Folder", L"$()$(App.Folder"},
        {L"$(a(b))", L"$(a(b))"},
        {L"$$(App.Name)", L"$" + kProgram},
        {L"plain text", L"plain text"},
        {L"", L""},
    };
    Brevant::PathHelpers helpers;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.input)));
        std::wstring text = c.input;
        // replace returns true even when nothing was expanded.
        EXPECT_TRUE(helpers.replace(text));
        EXPECT_EQ(text, c.expected);
    }
}

TEST(PathHelpersTest, InstallFolderComesFromTheRegistry) {
    Brevant::PathHelpers helpers;
    // With no value in the registry, the macro stays as written.
    setInstallDir(L"Install Dir", nullptr);
    std::wstring text = L"$(Tessaril.InstallDir)\\Stanlow.dll";
    helpers.replace(text);
    EXPECT_EQ(text, L"$(Tessaril.InstallDir)\\Stanlow.dll") << "missing value";

    setInstallDir(L"Install Dir", L"C:\\Program Files\\Ostrel\\Tesrin");
    text = L"$(Tessaril.InstallDir)\\Stanlow.dll";
    helpers.replace(text);
    EXPECT_EQ(text, L"C:\\Program Files\\Ostrel\\Tesrin\\Stanlow.dll");

    // A WOW64 process on platform 1 reads "Install Dir32" instead of "Install Dir".
    setInstallDir(L"Install Dir32", L"C:\\Program Files (x86)\\Ostrel\\Tesrin");
    Brevant::PathHelpers wow64(nullptr, std::make_shared<ScriptedOSInfo>(1, true));
    text = L"$(Tessaril.InstallDir)";
    wow64.replace(text);
    EXPECT_EQ(text, L"C:\\Program Files (x86)\\Ostrel\\Tesrin");

    setInstallDir(L"Install Dir", L"");
    text = L"$(Tessaril.InstallDir)";
    helpers.replace(text);
    EXPECT_EQ(text, L"$(Tessaril.InstallDir)") << "an empty expansion stays as written";
}

TEST(PathHelpersTest, PlatformMacroFollowsThePlatformCode) {
    struct Case {
        DWORD platform;
        const wchar_t* expected;
    };
    // Platform code 0 gives win32, 1 gives x64 and 2 gives PlatformUnknown; any other code leaves
    // the macro as written.
    const Case cases[] = {{0, L"win32"}, {1, L"x64"}, {2, L"PlatformUnknown"}, {7, L"$(OS.Platform)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        Brevant::PathHelpers helpers(nullptr, std::make_shared<ScriptedOSInfo>(c.platform, false));
        std::wstring text = L"$(OS.Platform)";
        helpers.replace(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(PathHelpersTest, FailingKnownFolderStaysAsWritten) {
    Brevant::PathHelpers helpers(std::make_shared<FailingShlObjAPI>());
    std::wstring text = L"$(FOLDERID_ProgramData)\\x $(App.Name)";
    helpers.replace(text);
    // The failing known folder stays as written, while the other macros in the same text still
    // expand.
    EXPECT_EQ(text, L"$(FOLDERID_ProgramData)\\x " + kProgram);
}

TEST(CommonReplacementsTest, CountsFoundAndReplaced) {
    Halvard::CommonReplacements replacements;
    struct Case {
        const wchar_t* input;
        uint64_t found;
        uint64_t replaced;
    };
    // found counts every $(...) seen and replaced counts those expanded; the install-folder macro
    // is found but not replaced here.
    const Case cases[] = {
        {L"$(App.Name)-$(No.Such)", 2, 1},
        {L"$(Tessaril.InstallDir)", 1, 0},
        {L"$(OS.Platform)$(App.Binary)$(FOLDERID_ProgramFiles)", 3, 3},
        {L"nothing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.input)));
        std::wstring text = c.input;
        EXPECT_TRUE(replacements.Replace(text));
        // The counters cover only the latest Replace call.
        EXPECT_EQ(replacements.GetCounters(), std::make_pair(c.found, c.replaced));
    }
}

TEST(CommonReplacementsTest, ExtraMacrosTakePrecedenceAndAreNotRescanned) {
    Halvard::CommonReplacements replacements;
    // Extras override a built-in macro of the same name. Their results are not scanned again, so
    // $(Indirect) leaves a literal $(App.Name). An empty result leaves the macro as written, which
    // is why the count is 4 found and 3 replaced.
    const Halvard::CommonReplacements::ExtraMacros extras = {
        {L"$(App.Folder)", [] { return std::wstring(L"/override/"); }},
        {L"$(Indirect)", [] { return std::wstring(L"$(App.Name)"); }},
        {L"$(Empty)", [] { return std::wstring(); }},
    };
    std::wstring text = L"$(App.Folder)x $(Indirect) $(Empty) $(App.Name)";
    EXPECT_TRUE(replacements.Replace(text, extras));
    EXPECT_EQ(text, L"/override/x $(App.Name) $(Empty) " + kProgram);
    EXPECT_EQ(replacements.GetCounters(), std::make_pair(uint64_t{4}, uint64_t{3}));

    text = L"$(App.Folder)";
    replacements.Replace(text);
    // Extras apply only to the call they are passed to, so App.Folder has its built-in meaning
    // again.
    EXPECT_EQ(text, programFolder()) << "extras hold for one call";
    EXPECT_EQ(replacements.GetCounters(), std::make_pair(uint64_t{1}, uint64_t{1}));
}

} // namespace
