/*
 * Tests the runtime's Win32 module layer against real shared objects: copies of a built probe
 * library in a folder of each test, the runtime itself, and the test program. Loads by name, by
 * path, from a descriptor and from a trust file are checked for the handle they give, the file
 * name it reports, the entries it resolves and the reference count behind it. Each failing call is
 * paired with the last-error it must leave, set beforehand so a stale code cannot pass. The
 * dynamic linker is asked directly, with dlopen and RTLD_NOLOAD, whether a file is still loaded,
 * and plain dlopen loads are mixed with the runtime's to check that both reach one object.
 */
#include "win32/Modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"
#include "win32/Trust.h"

namespace {

namespace fs = std::filesystem;

using ProbeValueFn = int (*)();
using ProbePrivateAddressFn = const void* (*)();

// Tests copy this file or read its bytes rather than load it, so each load is a file, and so an
// object, of its own.
std::string builtProbe() {
    return Testing::builtFile("ModuleProbe.dll");
}

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

// /proc/self/exe resolves to the program's real file, the name the runtime is expected to report
// for it.
std::string selfExe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// The file name GetModuleFileNameW reports, as UTF-8.
std::string fileNameOf(HMODULE module) {
    // The count GetModuleFileNameW returns excludes the terminator, so only the name is copied; a
    // failed call gives 0 and so an empty string.
    wchar_t buffer[4096];
    const DWORD n = GetModuleFileNameW(module, buffer, 4096);
    return Platform::toUtf8(std::wstring(buffer, n));
}

std::string pathFromAddress(const void* address) {
    wchar_t buffer[4096];
    // A failure is rendered as "error N" with the last error, so a test can compare it with an
    // expected text like any path.
    if (!PlatformModulePathFromAddress(address, buffer, 4096)) {
        return "error " + std::to_string(GetLastError());
    }
    return Platform::toUtf8(buffer);
}

// Whether the dynamic linker still holds the file (without loading it).
bool stillLoaded(const std::string& path) {
    // RTLD_NOLOAD gives a handle only for an object already loaded, and that handle holds a
    // reference, which dlclose gives back so the check changes no count.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

class ModulesTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests out of each other's files;
        // TearDown removes the whole folder.
        m_folder = Testing::rootFolder() + "/modules-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // A copy of the probe with a file (and so an object) of its own.
    std::string probeCopy(const std::string& name) {
        const std::string path = m_folder + "/" + name;
        // overwrite_existing replaces a copy already at that name instead of throwing.
        fs::copy_file(builtProbe(), path, fs::copy_options::overwrite_existing);
        return path;
    }

    std::string m_folder;
};

TEST_F(ModulesTest, SystemLibraryNamesGiveTheRuntime) {
    // nativePath gives the host folder standing for the System folder; names built from it check
    // host spellings with either separator.
    const std::string systemFolder = Platform::nativePath(L"C:\\Windows\\System32");
    const std::wstring names[] = {
        L"kernel32.dll",
        L"KERNEL32.DLL",
        L"kernel32",
        L"C:\\Windows\\System32\\kernel32.dll",
        L"c:/windows/system32/Advapi32.dll",
        wide(systemFolder + "/ole32.dll"),
        wide(systemFolder + "\\shell32.dll"),
        L"ntdll.dll",
    };
    for (const std::wstring& name : names) {
        SCOPED_TRACE(Platform::toUtf8(name));
        // Every spelling, whether exact, upper case, without extension, a full Windows path,
        // forward slashes in lower case or another system library, resolves to the runtime:
        // GetLastError found through it is the runtime's own function.
        HMODULE module = LoadLibraryW(name.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "GetLastError")),
                  reinterpret_cast<void*>(&GetLastError));
        // The same name looked up without loading gives the same handle.
        EXPECT_EQ(GetModuleHandleW(name.c_str()), module);
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST_F(ModulesTest, SystemLibraryAnswersOnlyTheRuntimesOwnEntries) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    // Names the runtime does not export as Win32 entries, including C library symbols present in
    // the process, must not resolve.
    const char* missing[] = {"NoSuchEntry", "malloc", "getpid"};
    for (const char* name : missing) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(kernel32, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    SetLastError(0);
    // An ordinal is passed as a small integer in place of a name pointer.
    EXPECT_EQ(GetProcAddress(kernel32, reinterpret_cast<LPCSTR>(1)), nullptr) << "ordinals are not supported";
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModulesTest, SystemNameInAnotherFolderIsNoSystemLibrary) {
    SetLastError(0);
    // A system library's name in a folder other than the System folder is looked up as an ordinary
    // file, which does not exist.
    EXPECT_EQ(LoadLibraryW(wide(m_folder + "/kernel32.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModulesTest, LibraryLoadedByPathExportsItsOwnEntriesOnly) {
    const std::string path = probeCopy("Probe.dll");
    HMODULE module = LoadLibraryW(wide(path).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // procAddress casts what GetProcAddress gives to the function type asked for.
    auto value = Platform::procAddress<ProbeValueFn>(module, "ProbeValue");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_NE(GetProcAddress(module, "ProbeData"), nullptr);

    // Symbols of the runtime or the C library visible to the process are not the probe's own
    // exports, so lookup through the probe's handle fails.
    const char* notItsOwn[] = {"GetLastError", "malloc", "NoSuchEntry"};
    for (const char* name : notItsOwn) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    // The reported name is the canonical path, so links in the test folder's path are resolved.
    EXPECT_EQ(fileNameOf(module), fs::canonical(path).string());
    EXPECT_TRUE(FreeLibrary(module));
    // One load and one free, so the file has left the process.
    EXPECT_FALSE(stillLoaded(path));
}

TEST_F(ModulesTest, NarrowLoadTakesAUtf8PathAsTheWideLoadDoes) {
    // A non-ASCII letter spelled in UTF-8; the literal is split so the hex escape stops before
    // "be", which would otherwise be read as more hex digits.
    const std::string path = probeCopy("Pr\xC3\xB6"
                                       "be.dll");
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // The wide load of the same path gives the same handle and a second reference, hence two frees
    // below.
    EXPECT_EQ(LoadLibraryW(wide(path).c_str()), module);
    EXPECT_EQ(fileNameOf(module), fs::canonical(path).string());
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(stillLoaded(path));
    EXPECT_EQ(LoadLibraryA((m_folder + "/Missing.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, LoadFailuresAreToldApart) {
    const std::string garbage = m_folder + "/Garbage.dll";
    // A text file whose name ends in .dll.
    std::ofstream(garbage) << "this is no library";
    const std::string folder = m_folder + "/Folder.dll";
    fs::create_directories(folder);
    // The dynamic linker's messages name the file: folders named with its
    // words must not change what a failure is told to be.
    const std::string wordyFolder = m_folder + "/No such file; Permission denied; undefined symbol";
    fs::create_directories(wordyFolder);
    const std::string wordyGarbage = wordyFolder + "/Garbage.dll";
    fs::copy_file(garbage, wordyGarbage);
    // A copy of the probe that needs a library nobody has: the name of the
    // runtime it needs is overwritten in place, keeping its length.
    const std::string needsMissing = wordyFolder + "/NeedsMissing.dll";
    {
        std::ifstream in(builtProbe(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 25 bytes with both NULs match the whole entry; the replacement has the same length, so
        // the file's size and offsets stay as they were.
        const std::string needed("\0libtessaril-platform.so\0", 25);
        const size_t at = bytes.find(needed);
        // Without the runtime's name in the probe there is nothing to overwrite and the case
        // cannot be built.
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, needed.size(), std::string("\0libtessaril-missing0.so\0", 25));
        std::ofstream(needsMissing, std::ios::binary) << bytes;
    }
    struct Case {
        const char* name;
        std::wstring file;
        DWORD error;
    } const cases[] = {
        {"missing file", wide(m_folder + "/Missing.dll"), ERROR_MOD_NOT_FOUND},
        {"missing folder", wide(m_folder + "/Missing/Missing.dll"), ERROR_MOD_NOT_FOUND},
        {"a file as a folder", wide(garbage + "/Missing.dll"), ERROR_MOD_NOT_FOUND},
        {"not a library", wide(garbage), ERROR_BAD_EXE_FORMAT},
        {"not a library, in a folder named like the linker's messages", wide(wordyGarbage),
         ERROR_BAD_EXE_FORMAT},
        {"a program", wide(Testing::binFolder() + "/tessaril-registry"), ERROR_BAD_EXE_FORMAT},
        {"a library whose library is missing", wide(needsMissing), ERROR_MOD_NOT_FOUND},
        {"a folder", wide(folder), ERROR_BAD_EXE_FORMAT},
        {"drive outside the known folders", L"D:\\x\\y.dll", ERROR_MOD_NOT_FOUND},
        // The dynamic linker would find this one on its own search path: a
        // name without a folder is looked for in the System folder only.
        {"bare name outside the System folder", L"libc.so.6", ERROR_MOD_NOT_FOUND},
        {"empty name", L"", ERROR_INVALID_PARAMETER},
    };
    // A missing file, folder or dependency gives ERROR_MOD_NOT_FOUND; a file that exists but is no
    // loadable library, a program or a folder included, gives ERROR_BAD_EXE_FORMAT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.file.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    // A null name is refused like an empty one.
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A library the caller may not read.
    const std::string closed = probeCopy("Closed.dll");
    // Mode 0600 leaves the copy readable by its owner only; runAsNobody runs the load as another
    // user and returns its last error, or 0 if the load succeeded.
    ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
    EXPECT_EQ(Testing::runAsNobody([&] {
                  return LoadLibraryW(wide(closed).c_str()) == nullptr ? static_cast<int>(GetLastError()) : 0;
              }),
              static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST_F(ModulesTest, LoadFlagsTheRuntimeCannotHonourAreRefused) {
    const std::wstring path = wide(probeCopy("Probe.dll"));
    struct Case {
        const char* name;
        HANDLE reserved;
        DWORD flags;
        DWORD error;
    } const cases[] = {
        {"reserved handle", reinterpret_cast<HANDLE>(0x4), 0, ERROR_INVALID_PARAMETER},
        {"as data file", nullptr, LOAD_LIBRARY_AS_DATAFILE, ERROR_CALL_NOT_IMPLEMENTED},
        {"unknown flag", nullptr, 0x00100000u, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        // The reserved handle must be null, the data-file flag is known but not implemented, and
        // an unknown flag is invalid.
        EXPECT_EQ(LoadLibraryExW(path.c_str(), c.reserved, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // LOAD_WITH_ALTERED_SEARCH_PATH is accepted with a full path and loads as usual.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModulesTest, BareNameIsFoundInTheSystemFolder) {
    const std::string system = Platform::nativePath(L"C:\\Windows\\System32");
    // The host folder for the System folder may not exist yet in the test tree.
    fs::create_directories(system);
    const std::string path = system + "/SystemProbe.dll";
    fs::copy_file(builtProbe(), path, fs::copy_options::overwrite_existing);
    // A bare name is looked for in the System folder, where the copy was placed.
    HMODULE module = LoadLibraryW(L"SystemProbe.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(fileNameOf(module), fs::canonical(path).string());
    EXPECT_TRUE(FreeLibrary(module));
    // The System folder lies outside m_folder, so TearDown would leave this copy behind.
    fs::remove(path);
}

TEST_F(ModulesTest, ReferencesAreCountedLikeWindows) {
    const std::string path = probeCopy("Counted.dll");
    HMODULE first = LoadLibraryW(wide(path).c_str());
    ASSERT_NE(first, nullptr);
    // Two loads of one file give one handle holding two references.
    HMODULE second = LoadLibraryW(wide(path).c_str());
    EXPECT_EQ(second, first) << "one module, one handle";
    const void* inside = reinterpret_cast<const void*>(GetProcAddress(first, "ProbeValue"));

    HMODULE borrowed = nullptr;
    // With FROM_ADDRESS the name argument carries an address; UNCHANGED_REFCOUNT makes the lookup
    // take no reference.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(inside), &borrowed));
    EXPECT_EQ(borrowed, first);
    // File names match without regard to case.
    EXPECT_EQ(GetModuleHandleW(L"counted.DLL"), first) << "a name without a folder matches the file name";

    HMODULE counted = nullptr;
    // Flags 0 take a reference: the count is now 3, two loads and this one.
    ASSERT_TRUE(GetModuleHandleExW(0, wide(path).c_str(), &counted));
    EXPECT_EQ(counted, first);

    // Two frees bring 3 references down to 1, so the file stays; the third free unloads it.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(stillLoaded(path)) << "the reference GetModuleHandleExW took still holds it";
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_FALSE(stillLoaded(path));

    SetLastError(0);
    // After unloading, the old handle names no module, for FreeLibrary and GetProcAddress alike.
    EXPECT_FALSE(FreeLibrary(first)) << "the freed handle is no module any more";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "ProbeValue"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModulesTest, ModuleFromAddressNamesTheFileThatHoldsIt) {
    int onTheHeap = 0;
    // A heap object belongs to no module.
    auto* heap = new int(1);
    struct Case {
        const char* name;
        const void* address;
        std::string expected; // empty: in no module
    } const cases[] = {
        {"test program code", reinterpret_cast<const void*>(&selfExe), selfExe()},
        {"runtime code", reinterpret_cast<const void*>(&GetLastError),
         fs::canonical(Testing::builtFile("libtessaril-platform.so")).string()},
        {"heap", heap, ""},
        {"stack", &onTheHeap, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE module = nullptr;
        SetLastError(0);
        // Without UNCHANGED_REFCOUNT a found module gets a reference, given back by FreeLibrary
        // below.
        const BOOL found = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                              reinterpret_cast<LPCWSTR>(c.address), &module);
        if (c.expected.empty()) {
            EXPECT_FALSE(found);
            EXPECT_EQ(module, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
            // Outside any module the path lookup fails with a code of its own, not
            // GetModuleHandleExW's ERROR_MOD_NOT_FOUND.
            EXPECT_EQ(pathFromAddress(c.address), "error 87");
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(fileNameOf(module), c.expected);
            EXPECT_EQ(pathFromAddress(c.address), c.expected);
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
    delete heap;
    // A null handle names the program's own file.
    EXPECT_EQ(fileNameOf(nullptr), selfExe());
}

TEST_F(ModulesTest, FileNameIsCutTheWin32Way) {
    HMODULE module = LoadLibraryW(wide(probeCopy("Truncated.dll")).c_str());
    ASSERT_NE(module, nullptr);
    const std::wstring full = wide(fs::canonical(m_folder + "/Truncated.dll").string());
    // The length counts characters without the terminator.
    const DWORD length = static_cast<DWORD>(full.size());
    struct Case {
        const char* name;
        DWORD size;
        DWORD result;
        DWORD error;
        std::wstring text;
    } const cases[] = {
        {"fits", length + 1, length, ERROR_SUCCESS, full},
        {"one short", length, length, ERROR_INSUFFICIENT_BUFFER, full.substr(0, length - 1)},
        {"tiny", 5, 5, ERROR_INSUFFICIENT_BUFFER, full.substr(0, 4)},
        {"empty", 0, 0, ERROR_INSUFFICIENT_BUFFER, L""},
    };
    // With length L: size L+1 fits and returns L; size L returns L with L-1 characters and a
    // terminator; size 5 returns 5 with 4 characters; size 0 writes nothing and returns 0. Every
    // cut sets ERROR_INSUFFICIENT_BUFFER.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one extra '#' past c.size shows that writes stay within the size and that the
        // terminator is the call's own.
        std::vector<wchar_t> buffer(c.size + 1, L'#');
        // A nonzero code preset, so the fitting case shows the call set ERROR_SUCCESS itself.
        SetLastError(ERROR_INVALID_DATA);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        // At size 0 nothing is written, not even a terminator, so the buffer holds only '#' and
        // cannot be read as a string.
        if (c.size > 0) {
            EXPECT_EQ(std::wstring(buffer.data()), c.text) << "cut and terminated";
        }
    }
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModulesTest, LibraryLoadedFromDescriptorReportsItsRealName) {
    const std::string path = probeCopy("FromFd.dll");
    const std::string link = m_folder + "/link.dll";
    // The load is named by a link, but every name reported below is the real file's.
    fs::create_symlink(path, link);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is closed right after the load and the module keeps working.
    HMODULE module = PlatformLoadLibraryFromFd(fd, wide(link).c_str());
    ::close(fd);
    ASSERT_NE(module, nullptr) << GetLastError();

    const std::string real = fs::canonical(path).string();
    auto privateAddress = Platform::procAddress<ProbePrivateAddressFn>(module, "ProbePrivateAddress");
    ASSERT_NE(privateAddress, nullptr);
    EXPECT_EQ(fileNameOf(module), real);
    // A private static is no export, yet its address still leads to the module.
    EXPECT_EQ(pathFromAddress(privateAddress()), real) << "an address inside it, not an export";
    // PlatformModuleFromAddress takes a reference of its own, freed before the module's.
    HMODULE fromAddress = PlatformModuleFromAddress(privateAddress());
    EXPECT_EQ(fromAddress, module);
    EXPECT_EQ(fileNameOf(fromAddress), real);
    // Looked up by the real file's name, not the link's.
    EXPECT_EQ(GetModuleHandleW(L"fromfd.dll"), module);
    EXPECT_TRUE(FreeLibrary(fromAddress));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(stillLoaded(path));
}

// The dynamic linker matches a load by name before it looks at the file, so
// the name /proc/self/fd/N of an object still loaded must not be reused for
// another file that later gets the same descriptor number.
TEST_F(ModulesTest, DescriptorNameOfALoadedLibraryIsNotReused) {
    const std::string first = probeCopy("First.dll");
    const std::string second = probeCopy("Second.dll");
    const int fd1 = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd1, 0);
    HMODULE one = PlatformLoadLibraryFromFd(fd1, wide(first).c_str());
    ::close(fd1);
    ASSERT_NE(one, nullptr);

    // With fd1 closed, its number is the lowest free one, so fd2 gets it and the second load's
    // descriptor name equals the first's.
    const int fd2 = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(fd2, fd1) << "the test relies on the lowest free descriptor being reused";
    HMODULE two = PlatformLoadLibraryFromFd(fd2, wide(second).c_str());
    ::close(fd2);
    ASSERT_NE(two, nullptr);
    // A different handle and different code addresses show two objects, not the first one found
    // again by name.
    EXPECT_NE(two, one);
    EXPECT_EQ(fileNameOf(two), fs::canonical(second).string());
    EXPECT_NE(GetProcAddress(one, "ProbeValue"), GetProcAddress(two, "ProbeValue"));

    EXPECT_TRUE(FreeLibrary(two));
    EXPECT_TRUE(FreeLibrary(one));
    EXPECT_FALSE(stillLoaded(first));
    EXPECT_FALSE(stillLoaded(second));
}

TEST_F(ModulesTest, DescriptorLoadRefusesAPathOfAnotherFile) {
    const std::string path = probeCopy("Verified.dll");
    const std::string other = probeCopy("Other.dll");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        int fd;
        std::wstring path;
    } const cases[] = {
        {"path of another file", fd, wide(other)},
        {"relative path", fd, L"Verified.dll"},
        {"missing path", fd, wide(m_folder + "/gone.dll")},
        {"closed descriptor", 1000, wide(path)},
        {"negative descriptor", -1, wide(path)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        // Every refusal is ERROR_INVALID_PARAMETER: the path must be an absolute one naming the
        // very file open on a valid descriptor.
        EXPECT_EQ(PlatformLoadLibraryFromFd(c.fd, c.path.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(PlatformLoadLibraryFromFd(fd, nullptr), nullptr);
    ::close(fd);
    // None of the refused loads left the file loaded.
    EXPECT_FALSE(stillLoaded(path));
}

// The trusted load through either entry: from a descriptor of the file, and
// from a trust file (which loads a sealed copy of the content).
HMODULE loadFromDescriptor(const std::string& path) {
    // A failed open gives null, as a failed load does.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    HMODULE module = fd < 0 ? nullptr : PlatformLoadLibraryFromFd(fd, wide(path).c_str());
    if (fd >= 0) {
        ::close(fd);
    }
    return module;
}

HMODULE loadFromTrustFile(const std::string& path) {
    HANDLE file = PlatformOpenFileForTrust(wide(path).c_str());
    HMODULE module = file == nullptr ? nullptr : PlatformLoadLibraryFromHandle(file, nullptr);
    CloseHandle(file);
    return module;
}

// A program that loaded a library by path itself (plain dlopen) and then has
// the same file loaded through the trusted entries holds one object, not the
// file and a copy beside it: the copy's statics would be a second set.
TEST_F(ModulesTest, AFileLoadedByPlainDlopenIsTheObjectTheTrustedLoadGives) {
    struct Case {
        const char* name;
        const char* built;
        HMODULE (*load)(const std::string&);
        // staysMapped marks a probe linked nodelete, which stays mapped after its last reference
        // ends.
        bool staysMapped;
    } const cases[] = {
        {"from a descriptor", "ModuleProbe.dll", loadFromDescriptor, false},
        {"from a trust file", "ModuleProbe.dll", loadFromTrustFile, false},
        {"linked nodelete, from a descriptor", "ModuleProbePinned.dll", loadFromDescriptor, true},
        {"linked nodelete, from a trust file", "ModuleProbePinned.dll", loadFromTrustFile, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder + "/ByPath" + std::to_string(index++) + ".dll";
        fs::copy_file(Testing::builtFile(c.built), path);
        // The test's own dlopen reference, kept until dlclose at the end of the case.
        void* plain = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plain, nullptr) << ::dlerror();
        void* value = ::dlsym(plain, "ProbeValue");
        auto privateAddress = reinterpret_cast<ProbePrivateAddressFn>(::dlsym(plain, "ProbePrivateAddress"));
        ASSERT_NE(privateAddress, nullptr);

        HMODULE module = c.load(path);
        ASSERT_NE(module, nullptr) << GetLastError();
        // The same code address shows the trusted load reached the object the plain dlopen mapped.
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "ProbeValue")), value) << "the same code";
        const std::string real = fs::canonical(path).string();
        EXPECT_EQ(fileNameOf(module), real);
        EXPECT_EQ(pathFromAddress(privateAddress()), real);
        EXPECT_EQ(PlatformModuleFromAddress(privateAddress()), module);
        HMODULE again = c.load(path);
        EXPECT_EQ(again, module);
        // Three references were taken, by the load, by PlatformModuleFromAddress and by the second
        // load, and each is freed.
        EXPECT_TRUE(FreeLibrary(module)); // the reference PlatformModuleFromAddress took
        EXPECT_TRUE(FreeLibrary(again));
        EXPECT_TRUE(FreeLibrary(module));
        // With every runtime reference freed, the plain handle still resolves the same code.
        EXPECT_EQ(::dlsym(plain, "ProbeValue"), value) << "the program's own reference still holds it";

        // A fresh trusted load still finds the program's object rather than mapping a copy.
        HMODULE afterFree = c.load(path);
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(afterFree, "ProbeValue")), value)
            << "loaded again: still the program's object";
        EXPECT_TRUE(FreeLibrary(afterFree));
        ::dlclose(plain);
        // After the plain reference ends the file is unloaded, unless it is linked nodelete.
        EXPECT_EQ(stillLoaded(path), c.staysMapped);
    }
}

// A name whose file was replaced after the plain load names another file
// than the one mapped: the trusted load of the new file maps the new file.
TEST_F(ModulesTest, AFileReplacedAfterAPlainDlopenIsNotTheOldObject) {
    const std::string path = probeCopy("Replaced.dll");
    void* plain = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plain, nullptr) << ::dlerror();
    const std::string fresh = probeCopy("Fresh.dll");
    // The rename puts a new file at the name, while the mapped object remains the old file.
    fs::rename(fresh, path);

    for (HMODULE (*load)(const std::string&) : {loadFromDescriptor, loadFromTrustFile}) {
        HMODULE module = load(path);
        ASSERT_NE(module, nullptr) << GetLastError();
        // Different code addresses show the new file was mapped, not the old object reused.
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(module, "ProbeValue")),
                  ::dlsym(plain, "ProbeValue"));
        EXPECT_TRUE(FreeLibrary(module));
    }
    ::dlclose(plain);
}

TEST_F(ModulesTest, BadModuleHandleArgumentsAreRefused) {
    // Preset non-null, so the loop checks that each failure writes null.
    HMODULE module = reinterpret_cast<HMODULE>(0x1);
    struct Case {
        const char* name;
        DWORD flags;
        LPCWSTR name2;
        DWORD error;
    } const cases[] = {
        {"pin with unchanged count",
         GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"kernel32.dll",
         ERROR_INVALID_PARAMETER},
        {"unknown flag", 0x100, L"kernel32.dll", ERROR_INVALID_PARAMETER},
        {"not loaded", 0, L"/no/such/Library.dll", ERROR_MOD_NOT_FOUND},
        {"no loaded file of that name", 0, L"NoSuchLibrary.dll", ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(GetModuleHandleExW(c.flags, c.name2, &module));
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    // A null out pointer is refused.
    EXPECT_FALSE(GetModuleHandleExW(0, L"kernel32.dll", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // The address of a local as a handle: the answer is ERROR_MOD_NOT_FOUND rather than a buffer
    // error, so the handle is rejected even with no buffer.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&module), nullptr, 0), 0u) << "an invented handle";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModulesTest, OnlyTheSystemFolderSearchPolicyExists) {
    struct Case {
        DWORD flags;
        BOOL result;
    } const cases[] = {
        {LOAD_LIBRARY_SEARCH_SYSTEM32, TRUE},
        {0, FALSE},
        {0x00001000u, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        SetLastError(0);
        // Only LOAD_LIBRARY_SEARCH_SYSTEM32 is accepted; 0 and another flag value are refused with
        // ERROR_INVALID_PARAMETER.
        EXPECT_EQ(SetDefaultDllDirectories(c.flags), c.result);
        EXPECT_EQ(GetLastError(), c.result ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    }
    // The start-up sequence of every program: find the entry, call it.
    auto setDirectories =
        Platform::procAddress<BOOL (*)(DWORD)>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    ASSERT_NE(setDirectories, nullptr);
    EXPECT_EQ(setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), 1);
}

TEST_F(ModulesTest, ConcurrentLoadsAndFreesKeepTheCount) {
    const std::string path = probeCopy("Shared.dll");
    const std::wstring name = wide(path);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads each load, look up, call and free the probe 50 times; every free must succeed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                HMODULE module = LoadLibraryW(name.c_str());
                auto value =
                    module == nullptr ? nullptr : Platform::procAddress<ProbeValueFn>(module, "ProbeValue");
                if (value == nullptr || value() != 42 || !FreeLibrary(module)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // With all 200 loads freed no reference may remain, so the file is unloaded only if the count
    // never lost or gained one.
    EXPECT_FALSE(stillLoaded(path));
}

} // namespace
