// The registrar over the real registry store of the test root: tables of
// scripts registered and unregistered, compared with what the store holds
// afterwards; malformed scripts and a failing write leave nothing behind.
#include "win32/Registrar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/RegistryDump.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Lines = std::vector<std::string>;

// The subtree that the tests clear, plant under and dump, below each root.
const std::wstring kClasses = L"Software\\Classes";

// Both roots are cleared so every case starts empty; the results are ignored because the tree may
// not exist yet.
void clearClasses() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClasses.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, kClasses.c_str());
}

Lines machineClasses() {
    return Testing::dumpRegistry(HKEY_LOCAL_MACHINE, kClasses);
}

// Creates `path` under the machine's classes with a default text value.
void plant(const std::wstring& path, const std::wstring& text = L"planted") {
    // RegCreateKeyExW also creates any missing keys along the path, so a nested path can be
    // planted in one call.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kClasses + L"\\" + path).c_str(), 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is passed as UTF-16LE bytes with the terminating null included in the size.
    const std::string bytes = Platform::toUtf16Le(text + L'\0');
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The table ends with a null pair. The MODULE text holds blanks, a quote and braces, and the
// expected dump shows it stored word for word, so replaced text is not read again as script.
const _ATL_REGMAP_ENTRY kReplacements[] = {
    {L"MODULE", L"/opt/a dir/it's } { here.dll"},
    {L"CLSID", L"{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}"},
    {nullptr, nullptr},
};

const wchar_t kServerScript[] = LR"(HKCR
{
    Thing.One.1 = s 'Thing Class'
    {
        CLSID = s '%CLSID%'
    }
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'Thing Class'
        {
            ForceRemove Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
)";

// The dump's format: a key is its path below the classes key, and a value is "path
// [name]=type:data", with an empty name for the default value.
const Lines kServerKeys = {
    "CLSID",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24} []=s:Thing Class",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}\\InprocServer32",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}\\InprocServer32 [ThreadingModel]=s:Apartment",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}\\InprocServer32 []=s:/opt/a dir/it's } { here.dll",
    "CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}\\Programmable",
    "Thing.One.1",
    "Thing.One.1 []=s:Thing Class",
    "Thing.One.1\\CLSID",
    "Thing.One.1\\CLSID []=s:{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}",
};

TEST(RegistrarTest, RegisteringWritesTheScriptsKeysAndUnregisteringTakesThemBack) {
    struct Case {
        const char* name;
        std::vector<std::wstring> planted; // keys under the machine's classes before
        const wchar_t* script;
        bool doRegister;
        Lines after;
    };
    const Case cases[] = {
        {"register a server's keys", {}, kServerScript, true, kServerKeys},
        {"register over a stale subkey: ForceRemove drops it",
         {L"CLSID\\{6F1A3C52-8E47-4B9D-A2C6-3D5E7F901B24}\\Junk"},
         kServerScript,
         true,
         kServerKeys},
        {"unregister: the NoRemove key stays, the rest goes", {}, kServerScript, false, {"CLSID"}},
        {"unregister keeps a key that holds keys of others and the NoRemove key's other keys",
         {L"Thing.One.1\\Other", L"CLSID\\{00000000-0000-0000-0000-000000000001}"},
         kServerScript,
         false,
         {"CLSID", "CLSID\\{00000000-0000-0000-0000-000000000001}",
          "CLSID\\{00000000-0000-0000-0000-000000000001} []=s:planted", "Thing.One.1",
          "Thing.One.1 []=s:Thing Class", "Thing.One.1\\Other", "Thing.One.1\\Other []=s:planted"}},
        {"values of each type, %% and quoted names",
         {},
         LR"(HKEY_CLASSES_ROOT { 'A Key' = s '100%% it''s' { val Count = d '0x1F' val Small = d 7 val Raw = b '00FF7a' } })",
         true,
         {"A Key", "A Key [Count]=d:31", "A Key [Raw]=b:00FF7A", "A Key [Small]=d:7",
          "A Key []=s:100% it's"}},
        {"Delete removes a key and writes nothing under it",
         {L"Old\\Deeper"},
         L"HKCR { Delete Old { Inner = s 'never' } Kept = s 'yes' }",
         true,
         {"Kept", "Kept []=s:yes"}},
        {"unregister skips keys already gone and leaves Delete keys alone",
         {L"Old"},
         L"HKCR { Delete Old Missing { Deeper } }",
         false,
         {"Old", "Old []=s:planted"}},
        {"unregister removes the named values it lists from a key that stays",
         {L"Keep\\Other"},
         L"HKCR { Keep { val Listed = s 'x' } }",
         false,
         {"Keep", "Keep\\Other", "Keep\\Other []=s:planted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearClasses();
        // Unregister cases first register the script, so there is something to take back, and only
        // then plant keys that belong to others.
        if (!c.doRegister) {
            ASSERT_EQ(PlatformRegistrarRun(c.script, kReplacements, TRUE, FALSE), S_OK);
        }
        for (const std::wstring& key : c.planted) {
            plant(key);
        }
        // For the Listed case, confirms that the value exists before unregistering, so its absence
        // afterwards proves that unregistering removed it.
        if (!c.doRegister && std::wstring(c.script).find(L"Listed") != std::wstring::npos) {
            // The listed value was written by the registration above.
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kClasses + L"\\Keep").c_str(), 0, KEY_READ, &key),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegQueryValueExW(key, L"Listed", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
            RegCloseKey(key);
        }
        EXPECT_EQ(PlatformRegistrarRun(c.script, kReplacements, c.doRegister, FALSE), S_OK);
        EXPECT_EQ(machineClasses(), c.after);
        // The per-machine runs must leave the user's classes empty.
        EXPECT_TRUE(Testing::dumpRegistry(HKEY_CURRENT_USER, kClasses).empty());
    }
}

// With the per-user flag, HKCR maps to the current user's classes, and unregistering leaves only
// the NoRemove key there.
TEST(RegistrarTest, PerUserRegistrationWritesTheUsersClassesOnly) {
    clearClasses();
    ASSERT_EQ(PlatformRegistrarRun(kServerScript, kReplacements, TRUE, TRUE), S_OK);
    EXPECT_EQ(Testing::dumpRegistry(HKEY_CURRENT_USER, kClasses), kServerKeys);
    EXPECT_TRUE(machineClasses().empty());
    ASSERT_EQ(PlatformRegistrarRun(kServerScript, kReplacements, FALSE, TRUE), S_OK);
    EXPECT_EQ(Testing::dumpRegistry(HKEY_CURRENT_USER, kClasses), Lines{"CLSID"});
}

// An explicit HKLM root is written to the machine even with the per-user flag set; the dump's
// leading blank is the path of the dumped key itself.
TEST(RegistrarTest, OtherRootsAreWrittenAsNamed) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\RegistrarTest");
    ASSERT_EQ(PlatformRegistrarRun(L"HKLM { NoRemove Software { RegistrarTest { val On = d 1 } } }", nullptr,
                                   TRUE, TRUE),
              S_OK);
    EXPECT_EQ(Testing::dumpRegistry(HKEY_LOCAL_MACHINE, L"Software\\RegistrarTest"), Lines{" [On]=d:1"});
}

// A script of `levels` keys, each inside the one before, under HKCR.
std::wstring nestedScript(size_t levels) {
    // For levels = 3, this builds "HKCR { Good = s 'x' K { K { K } } }": the key Good, then three
    // K keys, each inside the one before.
    std::wstring script = L"HKCR { Good = s 'x' ";
    for (size_t i = 1; i < levels; ++i) {
        script += L"K { ";
    }
    script += L"K ";
    for (size_t i = 1; i < levels; ++i) {
        script += L"} ";
    }
    return script + L"}";
}

// Each script fails with DISP_E_EXCEPTION and leaves the store empty even though Good comes before
// the error, so the whole script is read before anything is written.
TEST(RegistrarTest, MalformedScriptsFailAndWriteNothing) {
    struct Case {
        const char* name;
        std::wstring script;
    };
    // Each starts with keys that would be written if the registrar wrote as it read.
    const Case cases[] = {
        {"unknown root", L"HKCR { Good = s 'x' } HKXX { Bad }"},
        {"missing closing brace", L"HKCR { Good = s 'x' { Inner }"},
        {"quote not closed", L"HKCR { Good = s 'x' Bad = s 'open }"},
        {"unknown replacement", L"HKCR { Good = s 'x' Bad = s '%NOSUCH%' }"},
        {"a % not closed", L"HKCR { Good = s 'x' Bad = s '50% off' }"},
        {"number out of range", L"HKCR { Good = s 'x' { val N = d '4294967296' } }"},
        {"number with a letter", L"HKCR { Good = s 'x' { val N = d '12a' } }"},
        {"odd binary digits", L"HKCR { Good = s 'x' { val N = b '123' } }"},
        {"unquoted text value", L"HKCR { Good = s 'x' Bad = s bare }"},
        {"unknown value type", L"HKCR { Good = s 'x' Bad = m 'a' }"},
        {"a key name holding a backslash", L"HKCR { Good = s 'x' 'Two\\Levels' }"},
        {"a flag without a key", L"HKCR { Good = s 'x' ForceRemove }"},
        {"a value without a name", L"HKCR { Good { val = s 'x' } }"},
        {"braces without blanks", L"HKCR {Good}"},
        // Deeper than the registry holds keys; the parser's stack would not
        // hold the deepest.
        {"keys nested past the deepest level", nestedScript(513)},
        {"keys nested a hundred thousand levels", nestedScript(100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearClasses();
        EXPECT_EQ(PlatformRegistrarRun(c.script.c_str(), kReplacements, TRUE, FALSE), DISP_E_EXCEPTION);
        EXPECT_TRUE(machineClasses().empty());
    }
    // A null script is refused with E_INVALIDARG before any parsing.
    EXPECT_EQ(PlatformRegistrarRun(nullptr, nullptr, TRUE, FALSE), E_INVALIDARG);
    // The deepest level the registry holds is read; none of it is there to remove.
    EXPECT_EQ(PlatformRegistrarRun(nestedScript(512).c_str(), kReplacements, FALSE, FALSE), S_OK);
}

// A failing third top-level key makes the run return the store's error as an HRESULT and remove
// First and Inner along with Second, while Kept, which existed before the run and is marked
// NoRemove, stays with its planted value.
TEST(RegistrarTest, AFailedWriteTakesBackWhatWasWritten) {
    clearClasses();
    plant(L"Kept");
    // The store refuses key names over 255 characters: the third key fails.
    const std::wstring script =
        L"HKCR { First = s 'a' { Inner } NoRemove Kept { Second } '" + std::wstring(300, L'x') + L"' }";
    EXPECT_EQ(PlatformRegistrarRun(script.c_str(), nullptr, TRUE, FALSE),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(machineClasses(), (Lines{"Kept", "Kept []=s:planted"}));
}

} // namespace
