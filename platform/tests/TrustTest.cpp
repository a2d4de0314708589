/*
 * Tests the trust layer, in which a file opened for checking keeps the bytes it had at the open
 * for reads, content paths, version queries and library loads. It also covers module loads from
 * such handles, refusal of oversized files, FIFOs and unsafe lock locations, the walk over a
 * process's executable mappings, and signature results kept per file version and anchor set. Each
 * fixture test works in a folder named for the process id and the test, removed on teardown, and
 * copies the built probe library into it. Signature tests read Platform::signatureChecksRun before
 * and after an open, so a count of zero means a kept result was reused. One test reruns this
 * program as a child, and the last test calls the maps-line parser directly.
 */
#include "win32/Trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"
#include "trust/ProcessMaps.h"
#include "trust/TrustInternal.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Process.h"
#include "win32/Strings.h"
#include "win32/Version.h"

namespace {

namespace fs = std::filesystem;

using ProbeValueFn = int (*)();

// The trust and module entry points take wide paths, so every UTF-8 path built by the tests passes
// through Platform::fromUtf8 here.
std::wstring trustWide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// Path of the built probe library; probeCopy copies this file, and the version size read from it
// is the reference value in the first test.
std::string builtProbe() {
    return Testing::builtFile("ModuleProbe.dll");
}

// Keeps the setuid, setgid and sticky bits with the permissions (mask 07777) and returns 0 when
// stat fails, so a missing file never matches an expected mode such as 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fixture giving each test its own folder; the name joins the process id and the test name, so
// runs in separate processes and separate tests never share copies.
class TrustTest : public testing::Test {
protected:
    void SetUp() override {
        // For example, process 1234 running the test named Twice gets
        // rootFolder()/trust-1234-Twice.
        m_folder = Testing::rootFolder() + "/trust-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_folder);
        // The mode is set explicitly rather than left to the umask, because the lock and
        // system-file tests judge files by who may write their folders.
        fs::permissions(m_folder, fs::perms(0755));
    }
    // Removes the folder with every copy, FIFO and link a test left in it, including after a
    // failed assertion.
    void TearDown() override { fs::remove_all(m_folder); }

    // Each name gives a separate file with its own inode, so loads and kept checks of one copy are
    // never shared with another; an existing file of that name is overwritten.
    std::string probeCopy(const std::string& name) {
        const std::string path = m_folder + "/" + name;
        fs::copy_file(builtProbe(), path, fs::copy_options::overwrite_existing);
        return path;
    }

    std::string m_folder;
};

// What a writer does to the file in place (same inode) after the trusted open.
void overwriteWithZeros(const std::string& path) {
    // The stream opened for both input and output does not truncate, so all size bytes are
    // overwritten in the same inode.
    const auto size = fs::file_size(path);
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(std::string(size, '\0').data(), static_cast<std::streamsize>(size));
}
void truncateToNothing(const std::string& path) {
    // An ASSERT in a void helper ends only this helper on failure; the calling test goes on with
    // its next step.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
}
void appendJunk(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // Grows the file by 1 << 20 = 1 MiB of 'x' through an append to the same inode.
    out << std::string(1 << 20, 'x');
}

// Each case changes the file in place after PlatformOpenFileForTrust and then checks that reads,
// the content path, the version query and the load all still see the bytes as they were at the
// open.
TEST_F(TrustTest, AFileChangedInPlaceAfterTheOpenIsLoadedAsChecked) {
    struct Case {
        const char* name;
        void (*change)(const std::string&);
    } const cases[] = {
        {"overwritten with zeros", overwriteWithZeros},
        {"truncated", truncateToNothing},
        {"grown", appendJunk},
    };
    // The size is taken by path from the untouched built file, so it is the value the handle must
    // report for the bytes of the open.
    const DWORD probeVersionSize = GetFileVersionInfoSizeW(trustWide(builtProbe()).c_str(), nullptr);
    ASSERT_GT(probeVersionSize, 0u);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per case, Changed0.dll, Changed1.dll and Changed2.dll, so no case opens a
        // file an earlier case changed or loaded.
        const std::string path = probeCopy("Changed" + std::to_string(index++) + ".dll");
        // The first four bytes are read before the open and the change, as the value all later
        // views of the handle must match.
        std::string header(4, '\0');
        std::ifstream(path, std::ios::binary).read(header.data(), 4);
        HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
        ASSERT_NE(file, nullptr) << GetLastError();
        c.change(path);

        char read[4] = {};
        DWORD n = 0;
        ASSERT_TRUE(PlatformReadTrustFile(file, 0, read, 4, &n));
        EXPECT_EQ(std::string(read, n), header) << "reads see the bytes of the open";
        // The content path must fit in 64 wide characters; the test fails if the call returns 0.
        wchar_t contentPath[64] = {};
        ASSERT_GT(PlatformGetTrustFileContentPath(file, contentPath, 64), 0u);
        std::string viaPath(4, '\0');
        std::ifstream(Platform::toUtf8(contentPath), std::ios::binary).read(viaPath.data(), 4);
        EXPECT_EQ(viaPath, header) << "the content path opens the bytes of the open";
        EXPECT_EQ(PlatformGetFileVersionInfoSizeFromHandle(file), probeVersionSize)
            << "the version is read from the bytes of the open";
        // Before any load no module belongs to the handle, and the lookup reports
        // ERROR_MOD_NOT_FOUND rather than a bare null.
        EXPECT_EQ(PlatformGetLoadedModuleForHandle(file), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        HMODULE module = PlatformLoadLibraryFromHandle(file, nullptr);
        ASSERT_NE(module, nullptr) << GetLastError();
        HMODULE loaded = PlatformGetLoadedModuleForHandle(file);
        EXPECT_EQ(loaded, module) << "the module loaded from this very file";
        // The test treats the successful lookup as holding a reference of its own: after this free
        // the module stays loaded, its export is called below and the final FreeLibrary(module)
        // must still succeed.
        FreeLibrary(loaded);
        // The handle is closed before the module is used, so the loaded module must not depend on
        // the handle staying open.
        CloseHandle(file);
        auto value = Platform::procAddress<ProbeValueFn>(module, "ProbeValue");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value(), 42);
        wchar_t name[4096] = {};
        ASSERT_GT(GetModuleFileNameW(module, name, 4096), 0u);
        // Although the code came from the bytes of the open, the module's recorded file name is
        // the canonical path of the copy.
        EXPECT_EQ(Platform::toUtf8(name), fs::canonical(path).string()) << "the record keeps the real path";
        EXPECT_TRUE(FreeLibrary(module));
    }
}

// Two opens and loads of one file give one module with two references, found both by its full path
// and by its file name.
TEST_F(TrustTest, TheSameFileOpenedTwiceIsOneModule) {
    const std::string path = probeCopy("Twice.dll");
    HMODULE modules[2] = {};
    for (HMODULE& module : modules) {
        HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
        ASSERT_NE(file, nullptr);
        module = PlatformLoadLibraryFromHandle(file, nullptr);
        CloseHandle(file);
        ASSERT_NE(module, nullptr);
    }
    EXPECT_EQ(modules[0], modules[1]);
    EXPECT_EQ(GetModuleHandleW(trustWide(path).c_str()), modules[0]) << "found under its real path";
    // The lookup by L"twice.dll" finds the copy named Twice.dll, so a lookup by file name ignores
    // case here.
    EXPECT_EQ(GetModuleHandleW(L"twice.dll"), modules[0]) << "and under its file name";
    EXPECT_TRUE(FreeLibrary(modules[0]));
    // After one free the second reference keeps the module; only the second free removes it, and
    // the lookup by path then returns null.
    EXPECT_EQ(GetModuleHandleW(trustWide(path).c_str()), modules[0]) << "one reference is left";
    EXPECT_TRUE(FreeLibrary(modules[1]));
    EXPECT_EQ(GetModuleHandleW(trustWide(path).c_str()), nullptr);
}

// A library that stays mapped once loaded (linked "nodelete") is one object
// for the life of the process: freed by its last holder and loaded again, it
// is the same module with the same code, not a second copy beside the first.
TEST_F(TrustTest, ALibraryThatStaysMappedIsTakenAgainAfterItsLastFree) {
    // ModuleProbePinned.dll is the build linked "nodelete", copied under its own name into the
    // test folder.
    const std::string path = m_folder + "/Pinned.dll";
    fs::copy_file(Testing::builtFile("ModuleProbePinned.dll"), path);
    // Uses EXPECT rather than ASSERT because the lambda returns a value; a failed open gives a
    // null module without a load.
    const auto load = [&] {
        HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
        EXPECT_NE(file, nullptr);
        HMODULE module = file == nullptr ? nullptr : PlatformLoadLibraryFromHandle(file, nullptr);
        CloseHandle(file);
        return module;
    };
    // Counts objects in the dynamic linker's list whose name starts with /proc/self/fd/ and that
    // export both probe symbols, which are the trusted loads of a probe build.
    const auto copies = [] {
        int count = 0;
        dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void* data) {
                // RTLD_NOLOAD returns a handle only for an object already loaded, so this takes a
                // reference without loading anything, and the dlclose below drops it; the empty
                // name of the main program is skipped.
                void* handle = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                                   ? ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD)
                                   : nullptr;
                if (handle != nullptr) {
                    if (::dlsym(handle, "ProbeValue") != nullptr &&
                        ::dlsym(handle, "ProbeLastError") != nullptr &&
                        std::string(info->dlpi_name).rfind("/proc/self/fd/", 0) == 0) {
                        ++*static_cast<int*>(data);
                    }
                    ::dlclose(handle);
                }
                // Returning 0 lets dl_iterate_phdr go on to the next object.
                return 0;
            },
            &count);
        return count;
    };
    // The baseline counts copies already present, so the final check measures only what this test
    // adds.
    const int before = copies();
    HMODULE first = load();
    ASSERT_NE(first, nullptr);
    const FARPROC value = GetProcAddress(first, "ProbeValue");
    ASSERT_NE(value, nullptr);
    // This free drops the last holder, yet the nodelete object stays mapped for the rounds below.
    EXPECT_TRUE(FreeLibrary(first));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HMODULE again = load();
        ASSERT_NE(again, nullptr);
        // Each reload must return the same handle and export address as the first load, not a new
        // object.
        EXPECT_EQ(again, first);
        EXPECT_EQ(GetProcAddress(again, "ProbeValue"), value) << "the same code, not a new copy";
        EXPECT_TRUE(FreeLibrary(again));
    }
    // Four loads in all, yet exactly one more copy is mapped than before the test.
    EXPECT_EQ(copies(), before + 1) << "one copy mapped, however often it was loaded";
}

// A load under a given path succeeds only when that path names the opened file; a symbolic link
// resolving to it is accepted, and the other paths fail with ERROR_INVALID_PARAMETER.
TEST_F(TrustTest, ALoadUnderAGivenPathNeedsThePathOfTheOpenedFile) {
    const std::string path = probeCopy("Opened.dll");
    const std::string other = probeCopy("Other.dll");
    const std::string link = m_folder + "/link.dll";
    fs::create_symlink(path, link);
    HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
    ASSERT_NE(file, nullptr);
    struct Case {
        const char* name;
        std::wstring path;
        bool loads;
    } const cases[] = {
        {"another file", trustWide(other), false},
        {"relative path", L"Opened.dll", false},
        {"missing file", trustWide(m_folder + "/gone.dll"), false},
        {"a link to the file", trustWide(link), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the error first keeps a value left by an earlier case from satisfying the check
        // below.
        SetLastError(0);
        HMODULE module = PlatformLoadLibraryFromHandle(file, c.path.c_str());
        EXPECT_EQ(module != nullptr, c.loads);
        if (module != nullptr) {
            EXPECT_TRUE(FreeLibrary(module));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
    CloseHandle(file);
}

// A file larger than a signed file may be is refused from its size: nothing
// of it is copied (a sparse file costs its maker no disk, a copy would cost
// the checker its memory), whether opened by path or as a running image.
TEST_F(TrustTest, AFileLargerThanASignedFileMayBeIsRefusedBeforeAnyCopy) {
    const std::string sparse = m_folder + "/sparse.bin";
    { std::ofstream out(sparse, std::ios::binary); }
    // Truncate extends the empty file with a hole to one byte past PLATFORM_SIGNED_FILE_MAX_SIZE,
    // so the size exceeds the limit while almost no disk is used.
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(PLATFORM_SIGNED_FILE_MAX_SIZE + 1)), 0);
    EXPECT_EQ(PlatformOpenFileForTrust(trustWide(sparse).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED));

    // A program stays runnable with 4 GiB of holes after its end.
    const std::string program = m_folder + "/sleeper";
    // std::filesystem::copy_file carries the permissions over, so the copy keeps the execute bits
    // of the system's sleep.
    fs::copy_file("/usr/bin/sleep", program);
    // 4ull << 30 is 4 GiB.
    ASSERT_EQ(::truncate(program.c_str(), static_cast<off_t>(4ull << 30)), 0);
    int ready[2];
    // With O_CLOEXEC the child's copy of the write end closes at a successful exec, so end of
    // input on the read end tells the parent the new program is running.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs sleeper 60; if exec fails it leaves with _exit(127), which skips the test
    // framework's exit handling in the forked copy.
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    EXPECT_TRUE(Testing::waitForInput(ready[0])); // closed by the exec
    ::close(ready[0]);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    // The running image is refused from its size alone, with the same error as the open by path.
    EXPECT_EQ(PlatformOpenProcessImageForTrust(process), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED));
    CloseHandle(process);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_TRUE(Testing::waitForExit(child, status));
}

// System files are those only uid 0 can have put in place.
TEST_F(TrustTest, ASystemFileIsUidZerosInFoldersOnlyUidZeroWrites) {
    struct stat run {};
    // Skips unless the process runs as uid 0 and /run is owned by uid 0 with no group or other
    // write bit (mask 022).
    if (::geteuid() != 0 || ::stat("/run", &run) != 0 || run.st_uid != 0 || (run.st_mode & 022) != 0) {
        GTEST_SKIP() << "needs root and a /run only root writes";
    }
    // The test root lies under /tmp, which everyone may write: these
    // folders lie where only uid 0 writes.
    std::string closed = "/run/tessaril-trust-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of the string, and it
    // creates the folder with mode 0700.
    ASSERT_NE(::mkdtemp(closed.data()), nullptr);
    // 0755 lets others read and enter the folder while only uid 0 may write it.
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    const std::string open = closed + "/open";
    fs::create_directories(open);
    // 01777 is world-writable with the sticky bit, the same kind of folder as /tmp.
    fs::permissions(open, fs::perms(01777));
    struct Case {
        const char* name;
        std::string path;
        uid_t owner;
        mode_t mode;
        BOOL expected;
    };
    // Only the first case is a system file; the rest each break one rule: owner 65534 instead of
    // 0, mode 0666 letting others write, a parent folder mode 01777, or a path under the test root
    // in /tmp.
    const Case cases[] = {
        {"uid 0's file in folders only uid 0 writes", closed + "/system.so", 0, 0644, TRUE},
        {"a file of another user", closed + "/other.so", 65534, 0644, FALSE},
        {"a file others may write", closed + "/writable.so", 0, 0666, FALSE},
        {"uid 0's file in a folder everyone writes", open + "/planted.so", 0, 0644, FALSE},
        {"uid 0's file under the test root", m_folder + "/under-tmp.so", 0, 0644, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is created by uid 0 with one byte, then given the case's owner, group and mode
        // before it is opened.
        std::ofstream(c.path) << "x";
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        HANDLE file = PlatformOpenFileForTrust(trustWide(c.path).c_str());
        ASSERT_NE(file, nullptr) << GetLastError();
        EXPECT_EQ(PlatformIsSystemTrustFile(file), c.expected);
        CloseHandle(file);
    }
    // A null handle gives FALSE.
    EXPECT_FALSE(PlatformIsSystemTrustFile(nullptr));
    fs::remove_all(closed);
}

// The files a process maps executable, its image aside: each once, the
// libraries this program links among them, and then 18.
TEST_F(TrustTest, MappedFilesOfAProcessAreEachOpenedOnceAfterItsImage) {
    std::vector<std::string> paths;
    // The walk asks for index 0, 1, 2 and so on until a null handle, which must carry
    // ERROR_NO_MORE_FILES.
    for (DWORD index = 0;; ++index) {
        HANDLE file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(), index);
        if (file == nullptr) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
            break;
        }
        wchar_t path[4096] = {};
        ASSERT_GT(PlatformGetTrustFilePath(file, path, 4096), 0u);
        paths.push_back(Platform::toUtf8(path));
        CloseHandle(file);
        // A bound of 1000 files stops a walk that never ends.
        ASSERT_LT(index, 1000u);
    }
    char self[4096] = {};
    // readlink writes no terminating zero; the zero-filled buffer and the size less one leave one
    // in place.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string runtime = fs::canonical(Testing::builtFile("libtessaril-platform.so")).string();
    // The program's own image is never among the mapped files; PlatformOpenProcessImageForTrust
    // opens it separately.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(self)), 0);
    // A library mapped in several segments must appear exactly once; the platform runtime and libc
    // are each counted.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), runtime), 1);
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                            [](const std::string& p) { return p.find("/libc.so.6") != std::string::npos; }),
              1);
}

// An enumeration walks the files mapped when it began: a library unloaded
// part-way through lets no other file go unseen (the files after it would
// otherwise move up one place under the index the caller asks next).
TEST_F(TrustTest, ALibraryUnloadedDuringAnEnumerationLetsNoOtherFileGoUnseen) {
    // Each entry keeps the canonical path of a copy and its module, so the walk can recognise the
    // copy and free it.
    std::vector<std::pair<std::string, HMODULE>> copies;
    for (const char* name : {"WalkA.dll", "WalkB.dll", "WalkC.dll"}) {
        const std::string path = probeCopy(name);
        // These copies are loaded through LoadLibraryW by path, not through a trusted handle.
        HMODULE module = LoadLibraryW(trustWide(path).c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        copies.emplace_back(fs::canonical(path).string(), module);
    }
    // With unloadTheFirstCopy true the walk frees the first Walk copy right after its path is
    // returned and then goes on asking for the next index; the result must equal the walk with no
    // unload.
    const auto walk = [&](bool unloadTheFirstCopy) {
        std::vector<std::string> paths;
        for (DWORD index = 0; index < 1000; ++index) {
            HANDLE file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(), index);
            if (file == nullptr) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
                break;
            }
            wchar_t path[4096] = {};
            EXPECT_GT(PlatformGetTrustFilePath(file, path, 4096), 0u);
            CloseHandle(file);
            paths.push_back(Platform::toUtf8(path));
            for (auto& [copy, module] : copies) {
                if (unloadTheFirstCopy && module != nullptr && copy == paths.back()) {
                    EXPECT_TRUE(FreeLibrary(module));
                    module = nullptr;
                    // Clearing the flag limits each walk to one unload.
                    unloadTheFirstCopy = false;
                }
            }
        }
        return paths;
    };
    // The walk without an unload must see all three copies, so the later comparison covers a copy
    // that precedes others.
    const std::vector<std::string> all = walk(false);
    ASSERT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& p) { return p.find("/Walk") != std::string::npos; }),
              3);
    EXPECT_EQ(walk(true), all);
    // Frees the two copies still loaded; the one freed during the walk is already null.
    for (const auto& [copy, module] : copies) {
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
}

// A FIFO where a checked file should be is refused at once: the checker must
// never wait for a writer that its planter controls (a peer that replaced a
// library it maps would stall the check of it for good).
TEST_F(TrustTest, AFifoInPlaceOfACheckedFileIsRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        DWORD expected;
        // Leaves a FIFO at `fifo` and opens it through the entry under test.
        std::function<HANDLE(const std::string& fifo)> open;
    };
    const Case cases[] = {
        {"a FIFO at the path of a file to check", static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN),
         [](const std::string& fifo) -> HANDLE {
             // The FIFO is created with no writer, so a plain open for reading would block.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             HANDLE file = nullptr;
             // The helper runs the open while no writer opens the FIFO, and the open must return
             // rather than wait.
             EXPECT_TRUE(Testing::returnsWithoutAWriter(
                 fifo, [&] { file = PlatformOpenFileForTrust(trustWide(fifo).c_str()); }));
             return file;
         }},
        {"a FIFO at the path of a file the process maps", ERROR_FILE_NOT_FOUND,
         [this](const std::string& fifo) -> HANDLE {
             // The file after another one in the map, so that the walk
             // reaches it by continuing rather than by a fresh reading.
             const std::string path = probeCopy("Mapped.dll");
             const std::string before = probeCopy("Before.dll");
             // An 8192-byte PROT_NONE reservation holds two adjacent pages, so Before.dll is
             // placed directly ahead of Mapped.dll in address order.
             auto* region =
                 static_cast<char*>(::mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
             EXPECT_NE(region, MAP_FAILED);
             if (region == MAP_FAILED) {
                 return nullptr;
             }
             bool mapped = true;
             for (const auto& [file, at] : {std::pair{before, region}, std::pair{path, region + 4096}}) {
                 const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                 // Once one step fails, the later ones are skipped; each descriptor is closed
                 // right after its mmap, since a mapping keeps its file without it.
                 mapped = mapped && fd >= 0 &&
                          ::mmap(at, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 0) == at;
                 ::close(fd);
             }
             EXPECT_TRUE(mapped);
             if (!mapped) {
                 ::munmap(region, 8192);
                 return nullptr;
             }
             // Returns the path at an index, or an empty string when the walk has ended or the
             // path cannot be read.
             const auto pathAt = [](DWORD index) {
                 HANDLE file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(), index);
                 wchar_t text[4096] = {};
                 if (file == nullptr || PlatformGetTrustFilePath(file, text, 4096) == 0) {
                     CloseHandle(file);
                     return std::string();
                 }
                 CloseHandle(file);
                 return Platform::toUtf8(text);
             };
             const std::string canonical = fs::canonical(path).string();
             std::vector<std::string> walked;
             // Walks until Mapped.dll is reached or the walk ends, so walked.size() - 1 is its
             // index.
             for (DWORD index = 0; index < 1000; ++index) {
                 walked.push_back(pathAt(index));
                 if (walked.back().empty() || walked.back() == canonical) {
                     break;
                 }
             }
             EXPECT_EQ(walked.back(), canonical);
             // At least one file, such as Before.dll, must come ahead of Mapped.dll.
             EXPECT_GE(walked.size(), 2u);
             // Walk again up to it, then put the FIFO in its place: the
             // mapping is gone, so only the path can reach the file.
             for (DWORD index = 0; index + 1 < walked.size(); ++index) {
                 EXPECT_EQ(pathAt(index), walked[index]);
             }
             // Held open, the removed file keeps its inode number from the FIFO.
             const int removed = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             ::munmap(region + 4096, 4096);
             // The copy's path now holds a FIFO; the canonical path equals the shared fifo path,
             // since both end in Mapped.dll under the canonical folder.
             EXPECT_EQ(::unlink(path.c_str()), 0);
             EXPECT_EQ(::mkfifo(canonical.c_str(), 0644), 0);
             HANDLE file = nullptr;
             // The next index is requested within the same walk and must fail with
             // ERROR_FILE_NOT_FOUND without waiting on the FIFO.
             EXPECT_TRUE(Testing::returnsWithoutAWriter(fifo, [&] {
                 file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(),
                                                              static_cast<DWORD>(walked.size() - 1));
             }));
             ::munmap(region, 8192);
             ::close(removed);
             return file;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases create the FIFO at this path, and it is unlinked after each case.
        const std::string fifo = fs::canonical(m_folder).string() + "/Mapped.dll";
        HANDLE file = c.open(fifo);
        // The error is read at once, before the checks or the CloseHandle below can change it.
        const DWORD error = GetLastError();
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(error, c.expected);
        CloseHandle(file);
        ::unlink(fifo.c_str());
    }
}

// ---- checks kept per version of a file ------------------------------------

std::string pkiText(const std::string& name) {
    // Reads a whole file from the test PKI folder into a string; a missing file gives an empty
    // string.
    std::ifstream in(Testing::pathIn(TESSARIL_TEST_PKI_DIR, name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The build's test anchors, and the same roots in other texts.
struct TestAnchors {
    std::string roots = pkiText("roots.pem");
    std::string tsaRoots = pkiText("tsa-roots.pem");
    std::string rootsAgain = roots + "\n";
    PLATFORM_TRUST_ANCHORS anchors{roots.data(), roots.size(), tsaRoots.data(), tsaRoots.size()};
    PLATFORM_TRUST_ANCHORS otherTexts{rootsAgain.data(), rootsAgain.size(), tsaRoots.data(), tsaRoots.size()};
};

// Waits until the kernel's file clock has moved past the file's change time,
// so a change from now on gives the file another version.
bool waitUntilSettled(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    // Compares the coarse realtime clock with the file's change time, first by seconds and then by
    // nanoseconds.
    const auto passed = [&] {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec ||
               (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    };
    // Round r sleeps until change time plus 2 ms times (r + 1); for example, a change at
    // nanosecond 999000000 gives 1001000000, which becomes one second more at nanosecond 1000000.
    for (int round = 0; round < 1000 && !passed(); ++round) {
        struct timespec until = st.st_ctim;
        until.tv_nsec += 2000000 * (round + 1);
        until.tv_sec += until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr);
    }
    // Returns false if the clock has still not passed the change time after 1000 rounds or if stat
    // fails.
    return passed();
}

// Outcome of one check; the E_FAIL defaults remain when no signer was read.
struct TrustCheck {
    bool opened = false;
    HRESULT content = E_FAIL;
    HRESULT chain = E_FAIL;
    uint64_t checksRun = 0; // full checks this one took
    DWORD error = 0;        // when no signature handle opened
    std::string header;     // the first bytes of the content checked
};

// Takes ownership of file and closes it; the check count is the rise of signatureChecksRun across
// the signature open alone, and the header is read afterwards from the same handle.
TrustCheck checkFile(HANDLE file, const PLATFORM_TRUST_ANCHORS& anchors) {
    TrustCheck result;
    // A null handle gives the default result, with opened false and checksRun 0.
    if (file == nullptr) {
        return result;
    }
    const uint64_t before = Platform::signatureChecksRun();
    HANDLE signature = PlatformOpenSignatureFromHandle(file, &anchors);
    result.error = signature == nullptr ? GetLastError() : 0;
    result.checksRun = Platform::signatureChecksRun() - before;
    PLATFORM_SIGNER_INFO signer{};
    // Only signer 0 is read, and opened becomes true only when both the signature handle and that
    // signer were obtained.
    if (signature != nullptr && PlatformGetSignatureSigner(signature, 0, &signer)) {
        result.opened = true;
        result.content = signer.ContentStatus;
        result.chain = signer.ChainStatus;
    }
    char header[8] = {};
    DWORD n = 0;
    if (PlatformReadTrustFile(file, 0, header, sizeof header, &n)) {
        result.header.assign(header, n);
    }
    CloseHandle(signature);
    CloseHandle(file);
    return result;
}

// Each call opens the path anew, so every call sees the file's current version.
TrustCheck checkPath(const std::string& path, const PLATFORM_TRUST_ANCHORS& anchors) {
    return checkFile(PlatformOpenFileForTrust(trustWide(path).c_str()), anchors);
}

// O_WRONLY without O_TRUNC changes one byte in the same inode and leaves the size as it is.
void pwriteAt(const std::string& path, off_t offset, char byte) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
}

// Returns 0 when the seek or the read fails.
char byteAt(const std::string& path, off_t offset) {
    char byte = 0;
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    in.read(&byte, 1);
    return byte;
}

// The offset at which the version tests flip a byte; a flipped byte there is expected to give
// TRUST_E_BAD_DIGEST.
constexpr off_t kChangedOffset = 64;

TEST_F(TrustTest, AnUnchangedFileIsCopiedAndCheckedOncePerProcess) {
    const TestAnchors anchors;
    const std::string path = probeCopy("Unchanged.dll");
    // Waiting until the change time has passed lets the results below be kept; a check of a
    // version still within the current clock tick may be run again.
    ASSERT_TRUE(waitUntilSettled(path));

    const TrustCheck first = checkPath(path, anchors.anchors);
    ASSERT_TRUE(first.opened);
    EXPECT_EQ(first.content, S_OK);
    EXPECT_EQ(first.chain, S_OK);
    EXPECT_EQ(first.checksRun, 1u);
    for (int again = 0; again < 3; ++again) {
        const TrustCheck next = checkPath(path, anchors.anchors);
        ASSERT_TRUE(next.opened);
        EXPECT_EQ(next.content, S_OK);
        EXPECT_EQ(next.chain, S_OK);
        // The same version against the same anchors reuses the kept result, and the header still
        // matches.
        EXPECT_EQ(next.checksRun, 0u) << "the same version against the same anchors";
        EXPECT_EQ(next.header, first.header);
    }
    const TrustCheck otherAnchors = checkPath(path, anchors.otherTexts);
    EXPECT_EQ(otherAnchors.content, S_OK);
    // The newline-extended roots count as other anchors: one full check, then kept for the next
    // call.
    EXPECT_EQ(otherAnchors.checksRun, 1u) << "other anchors are another check";
    EXPECT_EQ(checkPath(path, anchors.otherTexts).checksRun, 0u);

    // A handle open on the version keeps its content when the file changes.
    HANDLE held = PlatformOpenFileForTrust(trustWide(path).c_str());
    ASSERT_NE(held, nullptr);
    const char original = byteAt(path, kChangedOffset);
    // The byte is flipped through a new write after the handle was opened.
    pwriteAt(path, kChangedOffset, static_cast<char>(~original));
    char seen = 0;
    DWORD n = 0;
    ASSERT_TRUE(PlatformReadTrustFile(held, kChangedOffset, &seen, 1, &n));
    EXPECT_EQ(seen, original);
    // The held handle still reads the original byte and still reuses the result kept for its
    // version, with no new check.
    const TrustCheck heldCheck = checkFile(held, anchors.anchors);
    EXPECT_EQ(heldCheck.content, S_OK);
    EXPECT_EQ(heldCheck.checksRun, 0u);
}

// Every change makes another version, which is copied and checked anew,
// also when it leaves the bytes or the modification time as they were.
TEST_F(TrustTest, AFileChangedAfterItsCheckIsCheckedAgain) {
    const TestAnchors anchors;
    struct Case {
        const char* name;
        void (*change)(const std::string& path, const std::string& folder);
        HRESULT content;
    } const cases[] = {
        {"one byte flipped in place",
         [](const std::string& path, const std::string&) {
             pwriteAt(path, kChangedOffset, static_cast<char>(~byteAt(path, kChangedOffset)));
         },
         TRUST_E_BAD_DIGEST},
        {"a byte flipped and the modification time set back",
         [](const std::string& path, const std::string&) {
             // The times are read before the change and restored afterwards; utimensat still moves
             // the change time, so the file gets another version.
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             pwriteAt(path, kChangedOffset, static_cast<char>(~byteAt(path, kChangedOffset)));
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         TRUST_E_BAD_DIGEST},
        {"the same byte written again",
         [](const std::string& path, const std::string&) {
             // Writing the same byte leaves the content valid, yet it is still another version
             // that costs one check.
             pwriteAt(path, kChangedOffset, byteAt(path, kChangedOffset));
         },
         S_OK},
        {"its mode changed",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); },
         S_OK},
        {"replaced by a changed copy",
         [](const std::string& path, const std::string& folder) {
             // The changed copy is renamed over the path, so the path names a new inode.
             const std::string other = folder + "/replacement.dll";
             fs::copy_file(path, other, fs::copy_options::overwrite_existing);
             pwriteAt(other, kChangedOffset, static_cast<char>(~byteAt(other, kChangedOffset)));
             ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
         },
         TRUST_E_BAD_DIGEST},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = probeCopy("Versions" + std::to_string(index++) + ".dll");
        ASSERT_TRUE(waitUntilSettled(path));
        const TrustCheck before = checkPath(path, anchors.anchors);
        ASSERT_EQ(before.content, S_OK);
        // A second check of the settled, unchanged copy must be kept.
        ASSERT_EQ(checkPath(path, anchors.anchors).checksRun, 0u) << "kept";

        c.change(path, m_folder);
        const TrustCheck changed = checkPath(path, anchors.anchors);
        EXPECT_TRUE(changed.opened);
        EXPECT_EQ(changed.content, c.content);
        // Each change costs exactly one new check, whatever its content result.
        EXPECT_EQ(changed.checksRun, 1u);

        // The new version is kept in turn once it has settled (it may have
        // been by the check above already).
        ASSERT_TRUE(waitUntilSettled(path));
        // This check may or may not run again, depending on whether the check above was kept; the
        // one after must be kept.
        EXPECT_LE(checkPath(path, anchors.anchors).checksRun, 1u);
        const TrustCheck settled = checkPath(path, anchors.anchors);
        EXPECT_EQ(settled.content, c.content);
        EXPECT_EQ(settled.checksRun, 0u);
    }
}

// A signer whose chain was checked at the current time (no time stamp) may
// not chain tomorrow: such a result is never kept.
TEST_F(TrustTest, ACheckWithoutATimeStampIsMadeEachTime) {
    const TestAnchors anchors;
    const std::string path = probeCopy("NotStamped.dll");
    const std::string pki = TESSARIL_TEST_PKI_DIR;
    // Signs the copy with the test signer, key and chain and no time stamp; a failing exit code
    // reports the program's output.
    const Testing::ProgramRun sign = Testing::runProgramCapturing(
        Testing::binFolder() + "/tessaril-sign", {"sign", path, "--cert", pki + "/signer.pem", "--key",
                                                  pki + "/signer.key", "--chain", pki + "/chain.pem"});
    ASSERT_EQ(sign.exitCode, 0) << sign.out << sign.err;
    ASSERT_TRUE(waitUntilSettled(path));
    for (int round = 0; round < 2; ++round) {
        const TrustCheck check = checkPath(path, anchors.anchors);
        EXPECT_EQ(check.content, S_OK);
        EXPECT_EQ(check.chain, S_OK);
        // Both rounds run one full check.
        EXPECT_EQ(check.checksRun, 1u);
    }
}

// A file without a signature is that for as long as it is the same version.
TEST_F(TrustTest, AFileWithoutASignatureIsReadOncePerVersion) {
    const TestAnchors anchors;
    const std::string path = probeCopy("Unsigned.dll");
    // The strip command removes the signature from the copy.
    const Testing::ProgramRun strip =
        Testing::runProgramCapturing(Testing::binFolder() + "/tessaril-sign", {"strip", path});
    ASSERT_EQ(strip.exitCode, 0) << strip.out << strip.err;
    ASSERT_TRUE(waitUntilSettled(path));
    // The first check reads the file and finds no signature; the next two reuse that finding, with
    // the error TRUST_E_NOSIGNATURE each time.
    for (const uint64_t expectedChecks : {1u, 0u, 0u}) {
        const TrustCheck check = checkPath(path, anchors.anchors);
        EXPECT_FALSE(check.opened);
        EXPECT_EQ(check.error, static_cast<DWORD>(TRUST_E_NOSIGNATURE));
        EXPECT_EQ(check.checksRun, expectedChecks);
    }
}

// The image and the libraries a process maps are read as they are; each
// version is checked once.
TEST_F(TrustTest, TheFilesAProcessMapsAreCheckedOncePerVersion) {
    const TestAnchors anchors;
    const std::string runtime = fs::canonical(Testing::builtFile("libtessaril-platform.so")).string();
    // Walks the mapped files to the canonical path of the platform runtime and returns that handle
    // open, closing each other handle on the way.
    const auto openRuntime = [&]() -> HANDLE {
        for (DWORD index = 0; index < 1000; ++index) {
            HANDLE file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(), index);
            if (file == nullptr) {
                return nullptr;
            }
            wchar_t path[4096] = {};
            if (PlatformGetTrustFilePath(file, path, 4096) > 0 && Platform::toUtf8(path) == runtime) {
                return file;
            }
            CloseHandle(file);
        }
        return nullptr;
    };
    const std::function<HANDLE()> opens[] = {
        [] { return PlatformOpenProcessImageForTrust(GetCurrentProcess()); },
        openRuntime,
    };
    for (const auto& open : opens) {
        const TrustCheck first = checkFile(open(), anchors.anchors);
        ASSERT_TRUE(first.opened);
        EXPECT_EQ(first.content, S_OK);
        // At most one check, since an earlier test in this process may already have checked this
        // version.
        EXPECT_LE(first.checksRun, 1u);
        const TrustCheck again = checkFile(open(), anchors.anchors);
        EXPECT_EQ(again.content, S_OK);
        EXPECT_EQ(again.checksRun, 0u);
    }
}

// A library loaded from its checked copy maps the copy itself; checking the
// process as a peer reaches that mapping, whose content is the sealed copy
// already checked. A sealed memory file with the same bytes that is not one
// of the process's copies is checked as any other file.
TEST_F(TrustTest, AMappedCopyOfTheProcessHasTheChecksOfTheCopy) {
    const TestAnchors anchors;
    const std::string path = probeCopy("MappedCopy.dll");
    ASSERT_TRUE(waitUntilSettled(path));
    // The device and inode of the descriptor behind a trust handle identify the exact file that is
    // open.
    const auto identity = [](HANDLE file) {
        struct stat st {};
        EXPECT_TRUE(Platform::withTrustFileDescriptor(file, [&](int fd) { ::fstat(fd, &st); }));
        return std::make_pair(st.st_dev, st.st_ino);
    };
    // Returns the mapped file with the wanted identity, or null when the walk ends first.
    const auto openMapped = [&](std::pair<dev_t, ino_t> wanted) -> HANDLE {
        for (DWORD index = 0; index < 1000; ++index) {
            HANDLE file = PlatformOpenProcessMappedFileForTrust(GetCurrentProcess(), index);
            if (file == nullptr || identity(file) == wanted) {
                return file;
            }
            CloseHandle(file);
        }
        return nullptr;
    };

    // This handle is kept for the load; the second open is checked and then closed by checkFile.
    HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
    ASSERT_NE(file, nullptr);
    const TrustCheck copyCheck =
        checkFile(PlatformOpenFileForTrust(trustWide(path).c_str()), anchors.anchors);
    ASSERT_TRUE(copyCheck.opened);
    EXPECT_EQ(copyCheck.checksRun, 1u);
    // The identity of the opened handle, which the later load maps, is used to find that mapping
    // among the mapped files.
    const std::pair<dev_t, ino_t> copy = identity(file);
    HMODULE module = PlatformLoadLibraryFromHandle(file, nullptr);
    CloseHandle(file);
    ASSERT_NE(module, nullptr);
    const TrustCheck mapped = checkFile(openMapped(copy), anchors.anchors);
    ASSERT_TRUE(mapped.opened) << "the loaded copy is among the mapped files";
    EXPECT_EQ(mapped.content, S_OK);
    EXPECT_EQ(mapped.chain, S_OK);
    // The mapping found by the walk reuses the check made for the copy.
    EXPECT_EQ(mapped.checksRun, 0u) << "the copy's own check";
    const TrustCheck otherAnchors = checkFile(openMapped(copy), anchors.otherTexts);
    EXPECT_EQ(otherAnchors.content, S_OK);
    EXPECT_EQ(otherAnchors.checksRun, 1u) << "other anchors are another check";
    EXPECT_TRUE(FreeLibrary(module));

    // The same bytes in a sealed memory file of the test's own, mapped executable.
    const int own = ::memfd_create("trust-test-same-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(own, 0);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(::write(own, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The seals stop writes, shrinking and growing, so the content can no longer change.
    ASSERT_EQ(::fcntl(own, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), 0);
    // Mapped with PROT_EXEC so that it is among the executable mappings the walk returns.
    void* view = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, own, 0);
    ASSERT_NE(view, MAP_FAILED);
    struct stat st {};
    ASSERT_EQ(::fstat(own, &st), 0);
    const TrustCheck same = checkFile(openMapped({st.st_dev, st.st_ino}), anchors.anchors);
    EXPECT_TRUE(same.opened);
    EXPECT_EQ(same.content, S_OK);
    EXPECT_EQ(same.checksRun, 1u) << "not one of the process's copies";
    ::munmap(view, bytes.size());
    ::close(own);
}

TEST_F(TrustTest, TheInstallLockIsAPrivateFileInAPrivateFolder) {
    const std::string lock = m_folder + "/trusted.lock";
    // TRUE is the installer's mode; the later test shows that FALSE takes no lock.
    HANDLE handle = PlatformLockFile(trustWide(lock).c_str(), TRUE);
    ASSERT_NE(handle, nullptr) << GetLastError();
    EXPECT_EQ(modeOf(lock), 0600u);
    CloseHandle(handle);

    // The lock file is widened to 0644, and the next lock narrows it back to 0600.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    handle = PlatformLockFile(trustWide(lock).c_str(), TRUE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(modeOf(lock), 0600u) << "an old readable lock file is narrowed";
    CloseHandle(handle);

    const std::string open = m_folder + "/open";
    fs::create_directories(open);
    const std::string target = m_folder + "/elsewhere.lock";
    // A regular file elsewhere, with linked.lock as a symbolic link to it.
    std::ofstream(target).put('x');
    fs::create_symlink(target, m_folder + "/linked.lock");
    struct Case {
        const char* name;
        std::string folder;
        mode_t mode;
        std::string path;
        DWORD error;
    } const cases[] = {
        {"a folder others may write", open, 0777, open + "/trusted.lock", ERROR_ACCESS_DENIED},
        {"a folder its group may write", open, 0775, open + "/trusted.lock", ERROR_ACCESS_DENIED},
        {"a link in place of the file", m_folder, 0755, m_folder + "/linked.lock", ERROR_ACCESS_DENIED},
        {"a missing folder", m_folder, 0755, m_folder + "/none/trusted.lock", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its folder's mode first: 0777 and 0775 for open, 0755 for the test
        // folder.
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        SetLastError(0);
        EXPECT_EQ(PlatformLockFile(trustWide(c.path).c_str(), TRUE), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // No refused lock left a file behind in the open folder.
    EXPECT_FALSE(fs::exists(open + "/trusted.lock"));
}

TEST_F(TrustTest, AHeldInstallLockEndsTheWaitInsteadOfHanging) {
    const std::string lock = m_folder + "/trusted.lock";
    // Another holder: flock locks belong to the open file, so a second open of
    // the same file conflicts even inside this process.
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    SetLastError(0);
    // A timeout of 0 returns at once with WAIT_TIMEOUT while the other open holds the lock.
    EXPECT_EQ(PlatformLockFileWithin(trustWide(lock).c_str(), TRUE, 0), nullptr);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

    HANDLE shared = PlatformLockFile(trustWide(lock).c_str(), FALSE);
    EXPECT_NE(shared, nullptr) << "readers take no lock, so a holder cannot stop them";
    CloseHandle(shared);
    // With FALSE even a missing lock file gives a handle, and no file is created.
    HANDLE missing = PlatformLockFile(trustWide(m_folder + "/none.lock").c_str(), FALSE);
    EXPECT_NE(missing, nullptr);
    CloseHandle(missing);
    EXPECT_FALSE(fs::exists(m_folder + "/none.lock")) << "a reader creates nothing";

    // A holder that lets go while an installer waits: the installer gets it.
    std::atomic<HANDLE> granted{nullptr};
    std::atomic<bool> done{false};
    // The thread waits with INFINITE, so only the holder letting go can end its wait.
    std::thread installer([&] {
        granted = PlatformLockFileWithin(trustWide(lock).c_str(), TRUE, INFINITE);
        done = true;
    });
    EXPECT_FALSE(done.load());
    ::close(holder);
    EXPECT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    installer.join();
    EXPECT_NE(granted.load(), nullptr);
    CloseHandle(granted.load());
}

// Runs TrustChildProcessTest.`name` in a fresh copy of this program.
bool runTrustChild(const std::string& name) {
    const std::string filter = "--gtest_filter=TrustChildProcessTest." + name;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TESSARIL_TEST_TRUST_CHILD", "1", 1);
        // /proc/self/exe names this test program, and the filter runs the single child test.
        const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // A failed fork gives a negative pid and so false.
    return child > 0 && Testing::waitForExit(child, status, std::chrono::seconds(120)) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class TrustProcessTest : public TrustTest {};

// Each trusted load gives the dynamic linker a name /proc/self/fd/N; the
// names of unloaded objects must come free again, or a process runs out
// after as many loads as it may hold descriptors. The limit is lowered in a
// child of its own.
TEST_F(TrustProcessTest, LoadingAndFreeingMoreTimesThanDescriptorsKeepsWorking) {
    EXPECT_TRUE(runTrustChild("LoadsAndFreesPastTheDescriptorLimit"));
}

// A fixture of its own so the filter can select the child test apart from the parent's.
class TrustChildProcessTest : public TrustTest {};

TEST_F(TrustChildProcessTest, LoadsAndFreesPastTheDescriptorLimit) {
    // In an ordinary run the variable is unset and the test is skipped; only the copy started by
    // runTrustChild runs it.
    if (std::getenv("TESSARIL_TEST_TRUST_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of TrustProcessTest";
    }
    const std::string path = probeCopy("Repeated.dll");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowers the soft limit to 64 descriptors and leaves the hard limit as it was.
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // 3 * 64 = 192 load and free rounds, so a descriptor or name kept per load would exhaust the
    // limit well before the end.
    for (int i = 0; i < 3 * 64; ++i) {
        HANDLE file = PlatformOpenFileForTrust(trustWide(path).c_str());
        ASSERT_NE(file, nullptr) << "round " << i << ": " << GetLastError();
        HMODULE module = PlatformLoadLibraryFromHandle(file, nullptr);
        CloseHandle(file);
        ASSERT_NE(module, nullptr) << "round " << i << ": " << GetLastError();
        auto value = Platform::procAddress<ProbeValueFn>(module, "ProbeValue");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value(), 42);
        ASSERT_TRUE(FreeLibrary(module));
    }
}

// The memory map's lines as the kernel writes them, and lines that are not:
// the check may pass over a mapping only when it read the line, so any line
// it cannot read fails the whole map.
TEST(ProcessMapsTest, EachLineIsReadWholeOrTheMapIsRefused) {
    struct Case {
        const char* name;
        const char* line;
        bool readable;
        // Everything after the inode column, blanks and " (deleted)" included, is the path; an
        // anonymous line has an empty path.
        const char* path; // of a readable line
    };
    const Case cases[] = {
        {"a library", "7f1c2a100000-7f1c2a121000 r-xp 00000000 fd:01 1835999    /usr/lib/libm.so.6", true,
         "/usr/lib/libm.so.6"},
        {"a path with blanks", "7f1c2a000000-7f1c2a021000 r-xp 00000000 08:1f 42   /opt/a b/x.so (deleted)",
         true, "/opt/a b/x.so (deleted)"},
        {"an anonymous mapping", "7ffd1c5e0000-7ffd1c601000 rw-p 00000000 00:00 0", true, ""},
        {"a special mapping",
         "7ffd1c7f4000-7ffd1c7f6000 r-xp 00000000 00:00 0                          [vdso]", true, "[vdso]"},
        {"an empty line", "", false, ""},
        {"no inode", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01", false, ""},
        {"a range without an end", "7f1c2a000000- r-xp 00002000 fd:01 1835123 /usr/lib/x.so", false, ""},
        {"a range not in hex", "7f1c2a00000g-7f1c2a021000 r-xp 00002000 fd:01 1835123 /usr/lib/x.so", false,
         ""},
        {"short perms", "7f1c2a000000-7f1c2a021000 r-x 00002000 fd:01 1835123 /usr/lib/x.so", false, ""},
        {"an offset not in hex", "7f1c2a000000-7f1c2a021000 r-xp 0000z000 fd:01 1835123 /usr/lib/x.so", false,
         ""},
        {"a device without a minor", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd: 1835123 /usr/lib/x.so",
         false, ""},
        {"a device without a colon", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd01 1835123 /usr/lib/x.so",
         false, ""},
        {"a signed inode", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01 -1835123 /usr/lib/x.so", false, ""},
        {"an inode past 64 bits", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01 99999999999999999999 /x.so",
         false, ""},
        {"an inode in hex", "7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01 1a2b /usr/lib/x.so", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Platform::MapsLine> line = Platform::parseMapsLine(c.line);
        ASSERT_EQ(line.has_value(), c.readable);
        if (line) {
            EXPECT_EQ(line->path, c.path);
        }
        // Behind a line the check would take, the unreadable one fails the map.
        const std::string maps =
            std::string("7f1c2a000000-7f1c2a021000 r-xp 00002000 fd:01 1835123    /usr/lib/libc.so.6\n") +
            c.line + "\n";
        std::string badLine;
        const auto files = Platform::executableMappings(maps, badLine);
        ASSERT_EQ(files.has_value(), c.readable);
        if (files) {
            // Two files when the case's path begins with '/', otherwise one; anonymous and [vdso]
            // lines add no file.
            const size_t expected = std::string_view(c.path).starts_with('/') ? 2 : 1;
            EXPECT_EQ(files->size(), expected);
            // The first entry comes from the libc line: device fd:01 is makedev(0xfd, 0x01), and
            // its inode is 1835123.
            EXPECT_EQ(files->front().device, ::makedev(0xfd, 0x01));
            EXPECT_EQ(files->front().inode, 1835123u);
        } else {
            // The failure reports the unreadable line's text, an empty string in the case of the
            // empty line.
            EXPECT_EQ(badLine, c.line);
        }
    }
}

} // namespace
