/*
 * Tests the DLL loader against a real Test.dll, copied into a fresh folder named after each test.
 * A counting seam forwards to the real calls so tests can see how many loads reached the platform.
 * This shows that a path or open file already loaded is not loaded again, while a file replaced at
 * the same path is. Further cases show that each load must be freed on its own, that a null output
 * pointer and a missing export are refused with log lines, and that exceptions from the seam
 * become failures.
 */
#include "foundation/DllLoader.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

namespace fs = std::filesystem;

// Forwards to the real calls and counts the trusted loads: whether a trust
// check ran leaves no other trace a test could see.
class CountingDllAPI : public Brevant::DllAPI {
public:
    // Counting happens before forwarding, so a failed load is counted too.
    bool loadLibrary(const std::wstring& path, HMODULE* module) override {
        ++loads;
        return Brevant::DllAPI::loadLibrary(path, module);
    }
    bool loadLibraryFromFile(HANDLE file, HMODULE* module) override {
        ++loads;
        return Brevant::DllAPI::loadLibraryFromFile(file, module);
    }
    // Atomic so the count stays exact if the loader calls the seam from other threads.
    std::atomic<int> loads{0};
};

// A seam that throws: no real load can be made to throw on demand.
class ThrowingDllAPI : public Brevant::DllAPI {
public:
    // Only these two calls throw; the rest use the base behaviour.
    bool loadLibrary(const std::wstring&, HMODULE*) override { throw std::runtime_error("seam failure"); }
    FARPROC getProcAddress(HMODULE, const char*) override { throw std::runtime_error("seam failure"); }
};

class DllLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path folder = fs::path(Testing::rootFolder()) / "dllloader" /
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clearing first matters: copy_file fails by default when the destination already exists,
        // for example after an earlier run.
        fs::remove_all(folder);
        fs::create_directories(folder);
        m_nativePath = (folder / "Test.dll").string();
        fs::copy_file(Testing::binFolder() + "/Test.dll", m_nativePath);
        // The loader takes the wide form; filesystem calls use the narrow one.
        m_path = Platform::fromUtf8(m_nativePath);
    }

    // Trusted loads map a sealed copy, so ask the platform's module records.
    bool stillLoaded() const { return GetModuleHandleW(m_path.c_str()) != nullptr; }

    std::string m_nativePath;
    std::wstring m_path;
};

TEST_F(DllLoaderTest, AnAlreadyLoadedModuleIsNotCheckedAgain) {
    auto api = std::make_shared<CountingDllAPI>();
    Brevant::DllLoader loader(api);
    HMODULE first = nullptr;
    ASSERT_TRUE(loader.loadDLL(m_path, &first));
    HMODULE second = nullptr;
    // The second load must reuse the first module without a second load through the seam, so loads
    // stays 1.
    ASSERT_TRUE(loader.loadDLL(m_path, &second));
    EXPECT_EQ(api->loads, 1);
    EXPECT_EQ(first, second);
    EXPECT_NE(loader.getProcAddress(first, "GetVersionNum"), nullptr);

    // Each load holds its own reference.
    EXPECT_TRUE(loader.freeLibrary(first));
    EXPECT_TRUE(stillLoaded());
    // Only the second free unloads, because each successful loadDLL took a reference.
    EXPECT_TRUE(loader.freeLibrary(second));
    EXPECT_FALSE(stillLoaded());
}

TEST_F(DllLoaderTest, AnOpenFileIsLoadedOnceAndAReplacedFileAfresh) {
    auto api = std::make_shared<CountingDllAPI>();
    Brevant::DllLoader loader(api);
    HANDLE file = loader.openDLL(m_path);
    ASSERT_NE(file, nullptr);
    HMODULE first = nullptr;
    ASSERT_TRUE(loader.loadDLL(file, &first));
    HMODULE again = nullptr;
    ASSERT_TRUE(loader.loadDLL(file, &again));
    // Closing the file handle does not unload the modules loaded from it.
    loader.closeDLL(file);
    EXPECT_EQ(api->loads, 1);
    EXPECT_EQ(first, again);

    // Another file at the same path is not the module loaded from the first.
    const std::string replacement = m_nativePath + ".new";
    fs::copy_file(m_nativePath, replacement);
    // rename replaces the file at the same path with a distinct copy, which must count as a new
    // load.
    fs::rename(replacement, m_nativePath);
    HANDLE other = loader.openDLL(m_path);
    ASSERT_NE(other, nullptr);
    HMODULE second = nullptr;
    ASSERT_TRUE(loader.loadDLL(other, &second));
    loader.closeDLL(other);
    EXPECT_EQ(api->loads, 2);
    EXPECT_NE(first, second);
    // first and again are the same module but were two loads, so it is freed twice.
    for (HMODULE module : {first, again, second}) {
        EXPECT_TRUE(loader.freeLibrary(module));
    }
}

TEST_F(DllLoaderTest, NullHandleIsRefused) {
    Testing::LogCapture capture;
    auto api = std::make_shared<CountingDllAPI>();
    Brevant::DllLoader loader(api);
    // The null output pointer is refused before any seam call, so loads stays 0.
    EXPECT_FALSE(loader.loadDLL(m_path, nullptr));
    EXPECT_EQ(api->loads, 0);
    EXPECT_TRUE(capture.contains(L"Invalid pHandle specified. Exiting."));
    EXPECT_FALSE(stillLoaded());
}

TEST_F(DllLoaderTest, MissingExportGivesNullAndAWarning) {
    Testing::LogCapture capture;
    // Default construction, with no seam passed in.
    Brevant::DllLoader loader;
    HMODULE module = nullptr;
    ASSERT_TRUE(loader.loadDLL(m_path, &module));
    EXPECT_EQ(loader.getProcAddress(module, "NoSuchExport"), nullptr);
    bool warned = false;
    for (const Testing::LogLine& line : capture.lines()) {
        // Both the Warning level and the exact text must match on the same line.
        warned = warned || (line.level == static_cast<DWORD>(ETWLogging::Warning) &&
                            line.text == L"getProcAddress was unsuccessful in finding the handle's address");
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(loader.freeLibrary(module));
}

TEST_F(DllLoaderTest, ThrowingSeamBecomesAFailure) {
    Testing::LogCapture capture;
    Brevant::DllLoader loader(std::make_shared<ThrowingDllAPI>());
    // The preset 0x1 checks that a failed load leaves the output untouched.
    HMODULE module = reinterpret_cast<HMODULE>(0x1);
    EXPECT_FALSE(loader.loadDLL(m_path, &module));
    EXPECT_EQ(module, reinterpret_cast<HMODULE>(0x1)) << "written on success only";
    EXPECT_TRUE(capture.contains(
        L"Failed to load library. Error code: MODULE_STATUS_UNKNOWN_EXCEPTION(2147483663)."));
    // The throwing getProcAddress must also come back as null instead of propagating.
    EXPECT_EQ(loader.getProcAddress(reinterpret_cast<HMODULE>(0x1), "CreateObject"), nullptr);
}

} // namespace
