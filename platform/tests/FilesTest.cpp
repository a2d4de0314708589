// File entries against real folders under the run's root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Pipes.h"
#include "win32/Registry.h"
#include "win32/Security.h"
#include "win32/Strings.h"

namespace {

// Fixture that gives each test a fresh folder of its own under Testing::rootFolder(). It offers
// two spellings of every entry: a native POSIX path, used to set up and inspect state directly,
// and a Windows-shaped path, used for the calls under test.
class FilesTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the trailing XXXXXX inside templ's own buffer, so after a successful call
    // templ holds the name of the folder it created. A failed ASSERT here ends the test before it
    // runs.
    void SetUp() override {
        std::string templ = Testing::rootFolder() + "/files-XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override {
        // Owner write bits are restored first so that read-only files left by tests, such as a
        // 0400 file, do not stop the removal. The && runs rm only when chmod succeeded, and the
        // single quotes keep the folder one shell word even if it has spaces.
        std::system(("chmod -R u+w '" + m_dir + "' && rm -rf '" + m_dir + "'").c_str());
    }

    // Plain POSIX path, used for direct system calls that arrange or check what the Win32 layer
    // should see.
    std::string native(const std::string& name) const { return m_dir + "/" + name; }
    // Windows-shaped, with backslashes inside the test folder.
    std::wstring path(const std::string& name) const {
        // The name may itself hold backslashes, as in "missing\\f", which gives a nested
        // Windows-style path below the test folder.
        return Platform::fromUtf8(m_dir) + L"\\" + Platform::fromUtf8(name);
    }
    void writeNative(const std::string& name, const std::string& content) const {
        // The temporary stream is written and closed at the end of this full expression, so the
        // file is complete before the next call. Binary mode keeps the content byte for byte.
        std::ofstream(native(name), std::ios::binary) << content;
    }

    // Folder made by SetUp and removed by TearDown.
    std::string m_dir;
};

TEST_F(FilesTest, CreateFileFollowsTheDispositions) {
    struct Case {
        const char* name;
        bool exists;
        DWORD access;
        DWORD disposition;
        bool opens;
        DWORD error;
    };
    // The error column is checked on success too. CREATE_ALWAYS and OPEN_ALWAYS on an existing
    // file succeed yet report ERROR_ALREADY_EXISTS, and every other success expects 0, so the last
    // error must be cleared. TRUNCATE_EXISTING needs write access, and 9 is not a known
    // disposition.
    const Case cases[] = {
        {"create new on missing", false, GENERIC_WRITE, CREATE_NEW, true, 0},
        {"create new on existing", true, GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"create always on missing", false, GENERIC_WRITE, CREATE_ALWAYS, true, 0},
        {"create always on existing", true, GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"open existing on missing", false, GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"open existing on existing", true, GENERIC_READ, OPEN_EXISTING, true, 0},
        {"open always on missing", false, GENERIC_READ, OPEN_ALWAYS, true, 0},
        {"open always on existing", true, GENERIC_READ, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"truncate existing", true, GENERIC_WRITE, TRUNCATE_EXISTING, true, 0},
        {"truncate without write access", true, GENERIC_READ, TRUNCATE_EXISTING, false,
         ERROR_INVALID_PARAMETER},
        {"unknown disposition", true, GENERIC_READ, 9, false, ERROR_INVALID_PARAMETER},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name (f0, f1, …), so a file created by one case never counts as
        // existing for the next.
        const std::string name = "f" + std::to_string(index++);
        if (c.exists) {
            writeNative(name, "old");
        }
        HANDLE file = CreateFileW(path(name).c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        // Checked whether or not the open succeeded, because the table pins the exact code left by
        // both outcomes.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(file));
        }
    }
}

// A missing folder partway along the path gives ERROR_PATH_NOT_FOUND, while a missing last
// component gives ERROR_FILE_NOT_FOUND. Both CreateFileW and GetFileAttributesW must keep the two
// apart.
TEST_F(FilesTest, MissingFolderOnTheWayIsPathNotFound) {
    HANDLE file =
        CreateFileW(path("missing\\f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(path("missing\\f").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(path("f").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, WrittenBytesReadBackWithSizeAndOffsets) {
    HANDLE file =
        CreateFileW(path("data").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const char text[] = "0123456789";
    DWORD done = 0;
    // Without an OVERLAPPED, the write goes to the current position, which for a new file is its
    // start.
    ASSERT_TRUE(WriteFile(file, text, 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);
    // high is preset to 7 so the check proves GetFileSize overwrites it with 0 for a 10-byte file.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), 10u);
    EXPECT_EQ(high, 0u);

    // On this handle the OVERLAPPED only supplies the offset. Reading at 4 of 10 bytes into a
    // 16-byte buffer returns the remaining 6, "456789", and the count also appears in
    // InternalHigh.
    OVERLAPPED at{};
    at.u.s.Offset = 4;
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, &at));
    EXPECT_EQ(std::string(buffer, done), "456789");
    EXPECT_EQ(at.InternalHigh, 6u);
    // An offset equal to the size is the end of the file: the read succeeds and delivers 0 bytes.
    at.u.s.Offset = 10;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, &at));
    EXPECT_EQ(done, 0u) << "reading at the end succeeds with nothing";
    ASSERT_TRUE(CloseHandle(file));

    // The handle value is reused after CloseHandle, and the call must reject it with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, QueryOnlyHandleRefusesReads) {
    writeNative("f", "abc");
    // An access mask of 0 opens the file for queries only. Its size is readable, but a read is
    // refused with ERROR_ACCESS_DENIED.
    HANDLE file = CreateFileW(path("f").c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(file, nullptr), 3u);
    char buffer[4];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);
}

TEST_F(FilesTest, FolderOpensOnlyWithBackupSemantics) {
    ASSERT_EQ(::mkdir(native("d").c_str(), 0755), 0);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened and reports
    // ERROR_ACCESS_DENIED. With the flag it opens, yet reading it as a file fails with
    // ERROR_INVALID_FUNCTION.
    EXPECT_EQ(CreateFileW(path("d").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE dir = CreateFileW(path("d").c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(dir, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(CloseHandle(dir));
}

// A FIFO under a file's name opens at once, as any path does on Windows,
// whether or not its other end is open; one without a reader cannot be
// opened for writing. Should an open wait all the same, the test opens the
// other end itself once its patience is over, so that it still ends.
TEST_F(FilesTest, AFifoOpensWithoutWaitingForItsOtherEnd) {
    ASSERT_EQ(::mkfifo(native("fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        DWORD access;
        int otherEnd; // what the test opens should the call wait
        bool opens;
    } cases[] = {
        {"for reading", GENERIC_READ, O_WRONLY, true},
        {"for writing", GENERIC_WRITE, O_RDONLY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The open runs on its own thread so that a blocking open can be timed out instead of
        // hanging the test. The last error is read in that same thread, right after CreateFileW,
        // so it is the code that call left.
        std::future<std::pair<HANDLE, DWORD>> opened = std::async(std::launch::async, [&] {
            HANDLE file = CreateFileW(path("fifo").c_str(), c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return std::make_pair(file, GetLastError());
        });
        const bool inTime = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(inTime) << "the open waited for the FIFO's other end";
        // Only after a timeout is the opposite end opened, to release a waiting open. O_NONBLOCK
        // keeps this open itself from waiting.
        const int otherEnd =
            inTime ? -1 : ::open(native("fifo").c_str(), c.otherEnd | O_NONBLOCK | O_CLOEXEC);
        // get() waits for the worker, which by now has either returned or been released by the end
        // opened above.
        const auto [file, error] = opened.get();
        // The releasing end is closed only after the worker's open has completed while it was
        // held.
        if (otherEnd >= 0) {
            ::close(otherEnd);
        }
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (file == INVALID_HANDLE_VALUE) {
            // Opening for writing with no reader fails with ERROR_PIPE_NOT_CONNECTED, and nothing
            // else is checked for that case.
            EXPECT_EQ(error, ERROR_PIPE_NOT_CONNECTED);
            continue;
        }
        EXPECT_EQ(GetFileType(file), static_cast<DWORD>(FILE_TYPE_PIPE));
        char buffer[4];
        // Preset to 7 so the check proves the read sets the count to 0.
        DWORD done = 7;
        // With no writer at all, a read ends at once as end of data: TRUE with 0 bytes, not a
        // wait.
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr))
            << "no writer: the end of the data";
        EXPECT_EQ(done, 0u);
        EXPECT_TRUE(CloseHandle(file));
    }
}

// A writer that sends less than the reader's buffer and keeps its end open:
// the read returns what came, as on any descriptor, rather than wait for a
// full buffer that may never come.
TEST_F(FilesTest, AFifoReadReturnsWhatHasCome) {
    ASSERT_EQ(::mkfifo(native("fifo").c_str(), 0600), 0);
    // The read end opens before any writer exists, as the previous test requires.
    HANDLE file = CreateFileW(path("fifo").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // This blocking open for writing returns because the handle above already holds the reader
    // side.
    const int writer = ::open(native("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Three bytes go into a pipe that the reader will read with a 16-byte buffer.
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    char buffer[16] = {};
    DWORD done = 0;
    // The read runs on a worker so that a read waiting for all 16 bytes shows up as a timeout
    // rather than a hang.
    std::future<BOOL> read =
        std::async(std::launch::async, [&] { return ReadFile(file, buffer, sizeof buffer, &done, nullptr); });
    const bool inTime = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the read waited for a full buffer";
    ::close(writer); // ends a read still waiting
    // If the read was still waiting, closing the writer above gave it end of data, so get() always
    // returns.
    EXPECT_TRUE(read.get());
    // Only done bytes are valid; the check expects exactly the 3 written.
    EXPECT_EQ(std::string(buffer, done), "abc");
    EXPECT_TRUE(CloseHandle(file));
}

// A FIFO whose reader has gone: the write fails with 109, as a write to a
// broken pipe does, and the writer lives on (SIGPIPE would end it). Written
// in a child of the test, which the signal would end instead of the test.
TEST_F(FilesTest, AFifoWriteAfterItsReaderLeftFailsWithoutEndingTheWriter) {
    ASSERT_EQ(::mkfifo(native("fifo").c_str(), 0600), 0);
    // Both paths are built in the parent, and the child uses its copies after the fork.
    const std::wstring fifo = path("fifo");
    const std::string fifoNative = native("fifo");
    // The write happens in the child, so a SIGPIPE would end only the child; the parent judges the
    // outcome from the child's exit status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A reader is opened first, without blocking, so that the GENERIC_WRITE open finds one.
        // Without a reader it would fail with ERROR_PIPE_NOT_CONNECTED, as the earlier FIFO test
        // shows.
        const int reader = ::open(fifoNative.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        HANDLE file = CreateFileW(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Exit code 2 marks a setup failure, apart from 1 for a wrong result. _exit skips atexit
        // handlers and stdio flushing in the child.
        if (reader < 0 || file == INVALID_HANDLE_VALUE) {
            ::_exit(2);
        }
        ::close(reader);
        // Once the only reader is closed, the FIFO has a writer and no reader. done is preset to 7
        // to see it cleared.
        DWORD done = 7;
        const BOOL wrote = WriteFile(file, "abc", 3, &done, nullptr);
        const DWORD error = GetLastError();
        sigset_t pending;
        // A SIGPIPE raised while the signal is blocked would sit pending instead of ending the
        // child, so a pending SIGPIPE also counts as failure.
        const bool leftPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        ::_exit(!wrote && error == ERROR_BROKEN_PIPE && done == 0 && !leftPending ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(pid, status));
    // A child ended by a signal, such as SIGPIPE from the write, is reported with the signal's
    // number.
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Exit status 0 means the write failed with ERROR_BROKEN_PIPE, wrote 0 bytes and left no
    // SIGPIPE pending.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FilesTest, FileTypeNamesWhatTheHandleLeadsTo) {
    writeNative("f", "abc");
    ASSERT_EQ(::mkdir(native("d").c_str(), 0755), 0);
    // The process id in the pipe name keeps separate runs of this test from sharing one pipe.
    const std::wstring pipeName = L"\\\\.\\pipe\\FilesTest.FileType." + std::to_wstring(::getpid());
    SECURITY_DESCRIPTOR open{}; // an empty access list: anyone may connect
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    // A present but null access list, which the descriptor's comment above describes as letting
    // anyone connect.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open, FALSE};
    struct Case {
        const char* name;
        HANDLE handle;
        DWORD type;
        DWORD error;
    };
    // The handles are created while the table is built. The loop closes every one except
    // INVALID_HANDLE_VALUE.
    const Case cases[] = {
        {"regular file", CreateFileW(path("f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
         FILE_TYPE_DISK, ERROR_SUCCESS},
        {"folder",
         CreateFileW(path("d").c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr),
         FILE_TYPE_DISK, ERROR_SUCCESS},
        {"character device", CreateFileW(L"/dev/null", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
         FILE_TYPE_CHAR, ERROR_SUCCESS},
        {"pipe",
         CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                          &attributes),
         FILE_TYPE_PIPE, ERROR_SUCCESS},
        {"event", CreateEventW(nullptr, TRUE, FALSE, nullptr), FILE_TYPE_UNKNOWN, ERROR_INVALID_HANDLE},
        {"no handle", INVALID_HANDLE_VALUE, FILE_TYPE_UNKNOWN, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last error is set to a sentinel beforehand, so the check proves GetFileType writes
        // it every time. For example, a regular file gives FILE_TYPE_DISK with ERROR_SUCCESS,
        // while an event, which is not a file, gives FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE.
        SetLastError(12345);
        EXPECT_EQ(GetFileType(c.handle), c.type);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(c.handle));
        }
    }
}

TEST_F(FilesTest, MoveFollowsTheFlags) {
    struct Case {
        const char* name;
        bool targetExists;
        DWORD flags;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {"plain move", false, 0, TRUE, 0},
        {"target exists", true, 0, FALSE, ERROR_ALREADY_EXISTS},
        {"target replaced", true, MOVEFILE_REPLACE_EXISTING, TRUE, 0},
        // Recorded for the next start; nothing moves now.
        {"delayed until reboot", false, MOVEFILE_DELAY_UNTIL_REBOOT, TRUE, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two declarators are initialised in order, so both use the same index before it is
        // incremented: the first case moves from0 to to0.
        const std::string from = "from" + std::to_string(index), to = "to" + std::to_string(index++);
        writeNative(from, "moved");
        if (c.targetExists) {
            writeNative(to, "old");
        }
        EXPECT_EQ(MoveFileExW(path(from).c_str(), path(to).c_str(), c.flags), c.result);
        // Only failed moves are checked for their code. An existing target without
        // MOVEFILE_REPLACE_EXISTING gives ERROR_ALREADY_EXISTS.
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        } else if ((c.flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
            // A delayed move leaves the source in place and creates no target. The rename recorded
            // in PendingFileRenameOperations is then deleted, and ERROR_SUCCESS proves the move
            // wrote that value.
            EXPECT_TRUE(std::ifstream(native(from)).good());
            EXPECT_FALSE(std::ifstream(native(to)).good());
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                                    KEY_READ | KEY_WRITE, &key),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteValueW(key, L"PendingFileRenameOperations"), ERROR_SUCCESS);
            RegCloseKey(key);
        } else {
            // Reading "moved" proves the source's data now sits under the target name, replacing
            // "old" in the replace case.
            std::ifstream in(native(to));
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "moved");
        }
    }
    // Moving a missing source fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(MoveFileW(path("nothing").c_str(), path("x").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, DeletionsGiveWindowsCodes) {
    ASSERT_EQ(::mkdir(native("d").c_str(), 0755), 0);
    writeNative("d/f", "x");
    // Each call is paired with its code: DeleteFileW on a folder gives ERROR_ACCESS_DENIED, a
    // non-empty folder gives ERROR_DIR_NOT_EMPTY, and RemoveDirectoryW on a file gives
    // ERROR_DIRECTORY.
    EXPECT_FALSE(DeleteFileW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RemoveDirectoryW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(path("d\\f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_TRUE(DeleteFileW(path("d\\f").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(path("d").c_str()));
    // Once the folder is gone, deleting the name again gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(DeleteFileW(path("d").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CreateDirectoryW(path("n").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(path("n").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // CreateDirectoryW makes no intermediate folders, so a missing "a" gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(path("a\\b").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, LinksAreReportedAndRemovedThemselves) {
    // A folder outside the test folder, reached through a link inside it.
    std::string outside = Testing::rootFolder() + "/outside-XXXXXX";
    // The folder lies outside m_dir, so TearDown never reaches it; it is removed by hand at the
    // end.
    ASSERT_NE(::mkdtemp(outside.data()), nullptr);
    std::ofstream(outside + "/keep") << "keep";
    // The target is made read-only so that any change of mode passed through the link would show
    // in its stat.
    ASSERT_EQ(::chmod((outside + "/keep").c_str(), 0444), 0);
    ASSERT_EQ(::symlink(outside.c_str(), native("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), native("filelink").c_str()), 0);

    // A link to a folder reports both the reparse-point and directory bits.
    const DWORD dirLink = GetFileAttributesW(path("dirlink").c_str());
    EXPECT_EQ(dirLink & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    // Clearing read-only through the file link must leave the target at 0444, so the call does not
    // change the target's mode.
    EXPECT_TRUE(SetFileAttributesW(path("filelink").c_str(), FILE_ATTRIBUTE_NORMAL));
    struct stat st;
    ASSERT_EQ(::stat((outside + "/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "the link's target keeps its mode";

    // Removing the folder link and deleting the file link remove only the links: keep still
    // exists, and lstat of dirlink fails.
    EXPECT_TRUE(RemoveDirectoryW(path("dirlink").c_str()));
    EXPECT_TRUE(DeleteFileW(path("filelink").c_str()));
    EXPECT_EQ(::access((outside + "/keep").c_str(), F_OK), 0);
    EXPECT_NE(::lstat(native("dirlink").c_str(), &st), 0);
    std::system(("rm -rf '" + outside + "'").c_str());
}

TEST_F(FilesTest, ReadOnlyIsTheOwnerWriteBit) {
    writeNative("f", "x");
    EXPECT_EQ(GetFileAttributesW(path("f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Read-only maps to the owner write bit: setting the attribute clears S_IWUSR, and
    // FILE_ATTRIBUTE_NORMAL sets it back.
    ASSERT_TRUE(SetFileAttributesW(path("f").c_str(), FILE_ATTRIBUTE_READONLY));
    struct stat st;
    ASSERT_EQ(::stat(native("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    EXPECT_NE(GetFileAttributesW(path("f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(SetFileAttributesW(path("f").c_str(), FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(::stat(native("f").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);

    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The standard attribute data reports the 1-byte size of "x" and no directory bit.
    ASSERT_TRUE(GetFileAttributesExW(path("f").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FilesTest, DescriptorWithoutAccessListMakesAnOwnerOnlyFile) {
    SECURITY_DESCRIPTOR everyone{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&everyone, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&everyone, TRUE, nullptr, FALSE));
    SECURITY_DESCRIPTOR noList{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&noList, SECURITY_DESCRIPTOR_REVISION));
    SECURITY_ATTRIBUTES everyoneAttributes{sizeof(SECURITY_ATTRIBUTES), &everyone, FALSE};
    SECURITY_ATTRIBUTES noListAttributes{sizeof(SECURITY_ATTRIBUTES), &noList, FALSE};
    struct Case {
        const char* name;
        SECURITY_ATTRIBUTES* attributes;
        DWORD flags;
        unsigned mode;
    };
    // A known umask makes the expected modes exact: 0666 with 022 masked gives 0644. The old mask
    // is restored after the cases.
    const mode_t mask = ::umask(022);
    // Without attributes, or with the null access list, the file follows the umask (0644). A
    // descriptor with no access list set gives 0600, owner only, and adding
    // FILE_ATTRIBUTE_READONLY gives 0400.
    const Case cases[] = {
        {"no attributes", nullptr, 0, 0644},
        {"everyone", &everyoneAttributes, 0, 0644},
        {"no list", &noListAttributes, 0, 0600},
        {"no list, read-only", &noListAttributes, FILE_ATTRIBUTE_READONLY, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the file name, so each case creates a new file.
        HANDLE file =
            CreateFileW(path(c.name).c_str(), GENERIC_WRITE, 0, c.attributes, CREATE_NEW, c.flags, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        struct stat st;
        ASSERT_EQ(::stat(native(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    // An existing file keeps its mode.
    HANDLE file = CreateFileW(path("no attributes").c_str(), GENERIC_WRITE, 0, &noListAttributes, OPEN_ALWAYS,
                              0, nullptr);
    // OPEN_ALWAYS on the existing 0644 file with the owner-only descriptor leaves its mode
    // unchanged.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    struct stat st;
    ASSERT_EQ(::stat(native("no attributes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::umask(mask);
}

TEST_F(FilesTest, AdministratorFolderIsOwnedAndClosedToOthers) {
    ASSERT_EQ(::mkdir(native("closed").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(native("group").c_str(), 0775), 0);
    // chmod after mkdir sets the exact mode, because mkdir's mode is reduced by the umask.
    ASSERT_EQ(::chmod(native("group").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir(native("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(native("open").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(native("closed").c_str(), native("link").c_str()), 0);
    writeNative("file", "");
    // "closed" (0755, owned by whoever runs the test) is accepted only when the effective user is
    // PlatformRootOwner(). Folders writable by group or others, links, plain files and missing
    // names are refused in every run.
    const bool administrator = ::geteuid() == PlatformRootOwner();
    struct Case {
        const char* name;
        BOOL expected;
        DWORD error;
    };
    const Case cases[] = {
        {"closed", administrator ? TRUE : FALSE, administrator ? ERROR_SUCCESS : ERROR_ACCESS_DENIED},
        {"group", FALSE, ERROR_ACCESS_DENIED},
        {"open", FALSE, ERROR_ACCESS_DENIED},
        {"link", FALSE, ERROR_ACCESS_DENIED},
        {"file", FALSE, ERROR_ACCESS_DENIED},
        {"missing", FALSE, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel makes a success set ERROR_SUCCESS explicitly.
        SetLastError(12345);
        EXPECT_EQ(PlatformIsAdministratorFolder(path(c.name).c_str()), c.expected);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(FilesTest, SearchFollowsWin32Wildcards) {
    for (const char* name : {"Makefile", "a.txt", "b.TXT", "abc.log", "x.y.z"}) {
        writeNative(name, "");
    }
    ASSERT_EQ(::mkdir(native("sub").c_str(), 0755), 0);
    struct Case {
        const char* pattern;
        std::set<std::wstring> names; // "." and ".." left out
    };
    // Matching follows Win32 rules. "*.*" also matches names without a dot, like Makefile and sub,
    // while "*." matches only those. Case is ignored ("?.TXT", "makefile"), and "x.*" matches
    // x.y.z.
    const Case cases[] = {
        {"*.*", {L"Makefile", L"a.txt", L"b.TXT", L"abc.log", L"x.y.z", L"sub"}},
        {"*", {L"Makefile", L"a.txt", L"b.TXT", L"abc.log", L"x.y.z", L"sub"}},
        {"*.txt", {L"a.txt", L"b.TXT"}},
        {"?.TXT", {L"a.txt", L"b.TXT"}},
        {"a*", {L"a.txt", L"abc.log"}},
        {"*.", {L"Makefile", L"sub"}},
        {"makefile", {L"Makefile"}},
        {"x.*", {L"x.y.z"}},
        {"sub", {L"sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        WIN32_FIND_DATAW data;
        // A pattern without matches fails the open, so every listed pattern must find at least one
        // entry.
        HANDLE find = FindFirstFileW(path(c.pattern).c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        std::set<std::wstring> seen;
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") {
                seen.insert(name);
                // Only sub carries the directory attribute.
                EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, name == L"sub");
            }
        } while (FindNextFileW(find, &data));
        // The loop stops when FindNextFileW fails, and that failure must be ERROR_NO_MORE_FILES,
        // not some other error.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(find));
        EXPECT_EQ(seen, c.names);
    }
    WIN32_FIND_DATAW data;
    // No match in an existing folder gives ERROR_FILE_NOT_FOUND; a missing folder gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFileW(path("*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(path("missing\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, TextAnswersUseWin32Sizing) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::wstring expected = Platform::fromUtf8(cwd);
    // Win32 sizing: a buffer that is too small returns the size needed including the terminator,
    // and a large enough one returns the length without it. A 12-character folder gives 13, then
    // 12.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), expected.size() + 1);
    std::wstring buffer(expected.size() + 1, L'\0');
    EXPECT_EQ(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), expected.size());
    // c_str() stops at the written terminator, so only the returned text is compared.
    EXPECT_EQ(buffer.c_str(), expected);

    writeNative("f", "");
    const std::wstring file = path("f");
    std::wstring longName(file.size() + 1, L'\0');
    // A 2-character buffer is too small, so the call returns the needed size file.size()+1. The
    // full call returns file.size() and gives back the same path.
    EXPECT_EQ(GetLongPathNameW(file.c_str(), longName.data(), 2), file.size() + 1);
    EXPECT_EQ(GetLongPathNameW(file.c_str(), longName.data(), static_cast<DWORD>(longName.size())),
              file.size());
    EXPECT_EQ(longName.c_str(), file);
    // A missing file gives 0 with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLongPathNameW(path("none").c_str(), longName.data(), static_cast<DWORD>(longName.size())),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, FileNamePartOfPaths) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    };
    // The name starts after the last '\\' or '/', or after a drive colon. A trailing backslash
    // keeps the last component along with its separator ("dir\\"), and an empty path gives an
    // empty name.
    const Case cases[] = {
        {L"C:\\dir\\file.txt", L"file.txt"},
        {L"/usr/lib/x.so", L"x.so"},
        {L"file", L"file"},
        {L"C:\\dir\\", L"dir\\"},
        {L"C:file", L"file"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // PrintToString makes the wide path readable in the failure trace.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        EXPECT_STREQ(PathFindFileNameW(c.path), c.name);
    }
}

} // namespace

// What the tools' native opens refuse, with the cause they report: a FIFO
// or folder never blocks or reads, a link only when links are refused.
TEST_F(FilesTest, NativeOpenForReadingTakesOnlyRegularFiles) {
    writeNative("plain", "content");
    ASSERT_EQ(::symlink(native("plain").c_str(), native("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(native("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(native("folder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        BOOL followLinks;
        DWORD error; // 0: opens
        int errnoValue;
    };
    // An unfollowed link fails with ELOOP, whose Win32 code comes from PlatformErrnoToWin32. A
    // FIFO or folder is refused with ERROR_BAD_FILE_TYPE and EINVAL, so the FIFO, which has no
    // writer, is never waited on.
    const Case cases[] = {
        {"plain", FALSE, 0, 0},
        {"link", TRUE, 0, 0},
        {"link", FALSE, PlatformErrnoToWin32(ELOOP), ELOOP},
        {"fifo", TRUE, ERROR_BAD_FILE_TYPE, EINVAL},
        {"folder", TRUE, ERROR_BAD_FILE_TYPE, EINVAL},
        {"missing", TRUE, ERROR_FILE_NOT_FOUND, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.followLinks ? " followed" : " not followed"));
        // errno is cleared so that a stale value cannot satisfy the check.
        errno = 0;
        const int fd = PlatformOpenFileForReading(native(c.name).c_str(), c.followLinks);
        // errno is saved at once, before GetLastError or the gtest macros can change it.
        const int err = errno;
        // For the cases that open, c.error is 0, so the open must leave the last error cleared.
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, c.errnoValue);
            continue;
        }
        ASSERT_GE(fd, 0);
        char buffer[16];
        SIZE_T read = 0;
        // Up to 16 bytes are read; the file holds the 7 bytes of "content".
        EXPECT_TRUE(PlatformReadFromFd(fd, buffer, sizeof buffer, &read));
        EXPECT_EQ(std::string(buffer, read), "content");
        EXPECT_TRUE(PlatformCloseFd(fd));
    }
}

// A new file gets its mode whatever the umask, never replaces an entry and
// is published under a second name only where none exists.
TEST_F(FilesTest, NativeCreateAndLinkNeverReplaceAnEntryButARenameDoes) {
    // Creating under umask 077 and still getting 0644 proves the mode is applied regardless of the
    // umask. The mask is restored before any assertion can end the test.
    const mode_t oldMask = ::umask(077);
    const int fd = PlatformCreateFileForWriting(native("new").c_str(), 0644);
    ::umask(oldMask);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(PlatformWriteAllToFd(fd, "abc", 3));
    EXPECT_TRUE(PlatformSyncFd(fd));
    EXPECT_TRUE(PlatformCloseFd(fd));
    BOOL regular = FALSE;
    DWORD mode = 0;
    ASSERT_TRUE(PlatformGetFileMode(native("new").c_str(), &regular, &mode));
    EXPECT_TRUE(regular);
    EXPECT_EQ(mode, 0644u);

    errno = 0;
    // Creation is exclusive: an existing name fails with EEXIST.
    EXPECT_EQ(PlatformCreateFileForWriting(native("new").c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::symlink(native("elsewhere").c_str(), native("dangling").c_str()), 0);
    errno = 0;
    // A dangling link also counts as an existing entry. The create fails with EEXIST, and no file
    // appears at the link's target.
    EXPECT_EQ(PlatformCreateFileForWriting(native("dangling").c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(::access(native("elsewhere").c_str(), F_OK), 0); // nothing made through the link

    writeNative("other", "x");
    errno = 0;
    // Linking onto an existing name fails with EEXIST, while a free name such as "second"
    // succeeds.
    EXPECT_FALSE(PlatformLinkFile(native("new").c_str(), native("other").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(PlatformLinkFile(native("new").c_str(), native("second").c_str()));
    // The call succeeds on the dangling link and reports it as not regular, so it describes the
    // link itself, since its target does not exist.
    ASSERT_TRUE(PlatformGetFileMode(native("dangling").c_str(), &regular, &mode));
    EXPECT_FALSE(regular);

    std::string templ = native("temp.XXXXXX");
    // The template is rewritten in place, so templ afterwards names the created file without
    // XXXXXX.
    const int temporary = PlatformCreateTemporaryFile(templ.data());
    ASSERT_GE(temporary, 0);
    EXPECT_EQ(templ.find("XXXXXX"), std::string::npos);
    // The mode is set through the descriptor (0640) and then through the path (0600), and each is
    // read back.
    EXPECT_TRUE(PlatformSetFdMode(temporary, 0640));
    EXPECT_TRUE(PlatformCloseFd(temporary));
    ASSERT_TRUE(PlatformGetFileMode(templ.c_str(), &regular, &mode));
    EXPECT_EQ(mode, 0640u);
    EXPECT_TRUE(PlatformSetFileMode(templ.c_str(), 0600));
    ASSERT_TRUE(PlatformGetFileMode(templ.c_str(), &regular, &mode));
    EXPECT_EQ(mode, 0600u);

    // A rename, unlike the two above, replaces what the name held.
    EXPECT_TRUE(PlatformRenameFile(templ.c_str(), native("new").c_str()));
    // The rename replaced the earlier 0644 "new" with the temporary file's 0600, and the old name
    // now gives ENOENT.
    ASSERT_TRUE(PlatformGetFileMode(native("new").c_str(), &regular, &mode));
    EXPECT_EQ(mode, 0600u);
    errno = 0;
    EXPECT_FALSE(PlatformGetFileMode(templ.c_str(), &regular, &mode));
    EXPECT_EQ(errno, ENOENT);
}
