/*
 * These tests read version strings from plug-ins built for the tests and from a file in the System
 * folder. FileVersionInfo::Load reads one file per object, and GetString returns empty text for
 * any string that was not found or when nothing was loaded. A failed Load writes one log line
 * carrying the file name and an error code. SystemFileVersionInfo resolves a bare name in the
 * System folder, which it gets through an injectable ShlObjAPI. A scripted fake of that API lets a
 * test make the lookup fail and then check that the next Load asks again.
 */
#include "foundation/FileVersionInfo.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// Wide form of the path that Testing::builtFile gives for a build output.
std::wstring binFile(const char* name) {
    return Platform::fromUtf8(Testing::builtFile(name));
}

// The expected version comes from a build-time macro, so it tracks the build. A second Load on an
// object that already holds data fails.
TEST(FileVersionInfoTest, PluginBuiltByTheHelperReportsItsVersion) {
    Halvard::FileVersionInfo info;
    ASSERT_TRUE(info.Load(binFile("VersionedPlugin.dll")));
    EXPECT_EQ(info.GetString(L"FileVersion"), Platform::fromUtf8(TESSARIL_TEST_FILE_VERSION));
    EXPECT_EQ(info.GetString(L"ProductVersion"), Platform::fromUtf8(TESSARIL_TEST_FILE_VERSION));
    EXPECT_EQ(info.GetString(L"OriginalFilename"), L"VersionedPlugin.dll");
    EXPECT_EQ(info.GetString(L"FileDescription"), L"Version note test plug-in");
    EXPECT_EQ(info.GetString(L"NoSuchString"), L"");
    EXPECT_FALSE(info.Load(binFile("VersionedPlugin.dll"))) << "loaded already";
}

// GetString is empty before any Load and stays empty after a failed one.
TEST(FileVersionInfoTest, FileWithoutTheNoteHasNoVersion) {
    Halvard::FileVersionInfo info;
    EXPECT_EQ(info.GetString(L"FileVersion"), L"");
    EXPECT_FALSE(info.Load(binFile("PlainPlugin.dll")));
    EXPECT_EQ(info.GetString(L"FileVersion"), L"");
}

// The log text carries the error code of each failure, so both cases are checked word for word.
TEST(FileVersionInfoTest, FileWithoutVersionInformationIsLogged) {
    const std::wstring plain = binFile("PlainPlugin.dll");
    const std::wstring missing = binFile("NoSuchPlugin.dll");
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring text;
    };
    const Case cases[] = {
        {"no version note", plain, L"No version information in \"" + plain + L"\" (error 1813)."},
        {"missing file", missing, L"No version information in \"" + missing + L"\" (error 2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::LogCapture capture;
        Halvard::FileVersionInfo info;
        EXPECT_FALSE(info.Load(c.path));
        std::vector<Testing::LogLine> lines;
        for (auto& line : capture.lines()) {
            if (line.file == L"Foundation\\FileVersionInfo") {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4u);
        EXPECT_EQ(lines[0].function, L"Halvard::FileVersionInfo::Load");
        EXPECT_EQ(lines[0].text, c.text);
    }
}

// Prefixes of a real plug-in, from empty up to 1000 bytes, must all fail to load and give no
// strings. The assertion on the source size guarantees that every prefix really is shorter than
// the whole file. trunc rewrites the target on each round.
TEST(FileVersionInfoTest, TruncatedPluginHasNoVersion) {
    const std::string source = Testing::builtFile("VersionedPlugin.dll");
    std::ifstream in(source, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(bytes.size(), 4096u);
    const std::string target = Testing::rootFolder() + "/truncated.dll";
    for (const size_t length : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, size_t{200}, size_t{1000}}) {
        SCOPED_TRACE(length);
        std::ofstream(target, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(length));
        Halvard::FileVersionInfo info;
        EXPECT_FALSE(info.Load(Platform::fromUtf8(target)));
        EXPECT_EQ(info.GetString(L"FileVersion"), L"");
    }
    fs::remove(target);
}

// Answers the System folder from a table, failing the first `failures`
// calls: the real known-folder lookup cannot be made to fail on demand.
class ScriptedShlObjAPI : public Halvard::ShlObjAPI {
public:
    ScriptedShlObjAPI(std::wstring folder, int failures)
        : m_folder(std::move(folder)), m_failures(failures) {}
    // The fake checks that it is asked only for the System folder, with no flags and no token.
    // *path is set to null first so a scripted failure leaves nothing to free. On success the copy
    // is allocated with CoTaskMemAlloc, as callers of the real call free it with CoTaskMemFree.
    // The byte count includes the terminator: a 10-character folder needs 22 bytes.
    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) override {
        ++calls;
        EXPECT_TRUE(id == FOLDERID_System);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(token, nullptr);
        *path = nullptr;
        if (m_failures > 0) {
            --m_failures;
            return E_FAIL;
        }
        const size_t bytes = (m_folder.size() + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
        std::wmemcpy(*path, m_folder.c_str(), m_folder.size() + 1);
        return S_OK;
    }
    // Number of lookups made, which the test compares against the number of Load calls.
    int calls = 0;

private:
    std::wstring m_folder;
    // Calls left to fail; each failure uses one up.
    int m_failures;
};

// With one scripted failure, the first Load fails and the second succeeds. Two lookups show that a
// failed lookup is not remembered. The copy is named Probe.dll, so OriginalFilename proves that
// the bare name was resolved in the scripted folder.
TEST(FileVersionInfoTest, SystemFolderLookupIsRetriedUntilItSucceeds) {
    const std::string folder = Testing::rootFolder() + "/system-copy";
    fs::create_directories(folder);
    fs::copy_file(Testing::builtFile("VersionedPlugin.dll"), folder + "/Probe.dll",
                  fs::copy_options::overwrite_existing);
    auto api = std::make_shared<ScriptedShlObjAPI>(Platform::fromUtf8(folder), 1);
    Halvard::SystemFileVersionInfo info(api);
    EXPECT_FALSE(info.Load(L"Probe.dll")) << "no System folder yet";
    EXPECT_TRUE(info.Load(L"Probe.dll"));
    EXPECT_EQ(api->calls, 2);
    EXPECT_EQ(info.GetString(L"OriginalFilename"), L"VersionedPlugin.dll");
    fs::remove_all(folder);
}

// The default constructor uses the real folder lookup. The host's kernel library must report the
// Windows version the host emulates.
TEST(FileVersionInfoTest, SystemKernelLibraryGivesTheEmulatedWindowsVersion) {
    Halvard::SystemFileVersionInfo info;
    ASSERT_TRUE(info.Load(L"kernel32.dll"));
    EXPECT_EQ(info.GetString(L"ProductVersion"), L"10.0.19045.0");
}

} // namespace
