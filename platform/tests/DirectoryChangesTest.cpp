// Folder change reads and alertable waits against real folders and inotify.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TestSupport.h"
#include "testing/WatchedFolders.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

// Filter passed to every read in this file. It covers names, last writes and creations, but not
// folder names.
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// Real time a completion may take before a test gives up on it.
constexpr DWORD kPatienceMs = 10000;

// One decoded FILE_NOTIFY_INFORMATION entry. Equality checks both action and name, so comparing
// vectors checks the order of events as well as their content.
struct Record {
    DWORD action;
    std::wstring name;
    bool operator==(const Record& other) const { return action == other.action && name == other.name; }
};

// Found by gtest through argument-dependent lookup, so failing comparisons print readable records
// with names in UTF-8.
void PrintTo(const Record& r, std::ostream* os) {
    *os << "{" << r.action << ", " << Platform::toUtf8(r.name) << "}";
}

// One open folder and its reads; the routine finds its reader through the
// OVERLAPPED's event member, as the system's own callers do.
class Reader {
public:
    // Backup semantics let CreateFileW open a folder, and the overlapped flag is what the read
    // requires. A folder opened without it is refused in the first test. On failure the handle
    // stays INVALID_HANDLE_VALUE, and tests check handle() before use.
    explicit Reader(const std::wstring& folder, DWORD length = 16384) : m_buffer(length) {
        m_handle = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        // hEvent is not used by reads with a completion routine, so it carries this pointer back
        // to completed(). The Reader must therefore stay at one address while a read is pending.
        m_overlapped.hEvent = this;
    }
    ~Reader() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
            // The cancelled read's routine must not outlive the reader.
            while (m_inFlight && SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
            }
        }
    }
    HANDLE handle() const { return m_handle; }

    // Reads one level of the folder into the whole buffer. m_inFlight is set only when the call is
    // accepted, and only completed() clears it.
    BOOL issue() {
        const BOOL issued =
            ReadDirectoryChangesW(m_handle, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), FALSE,
                                  kFilter, nullptr, &m_overlapped, &Reader::completed);
        m_inFlight = issued != FALSE;
        return issued;
    }
    // Waits alertably until the pending read completes (false on time-out).
    bool awaitCompletion() {
        // The deadline is fixed once, so wake-ups that are not this read's completion do not
        // extend the total wait. Each alertable SleepEx lets the routine run on this thread.
        const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
        while (m_inFlight && GetTickCount64() < deadline) {
            SleepEx(static_cast<DWORD>(deadline - GetTickCount64()), TRUE);
        }
        return !m_inFlight;
    }
    // Reads until a record for `marker` arrives; the records before it.
    std::vector<Record> readUntil(const std::wstring& marker) {
        std::vector<Record> seen;
        for (;;) {
            // Stops on a refused issue, a time-out or any error, for example ERROR_NOTIFY_ENUM_DIR
            // after an overflow. Records after the marker in the same batch are dropped.
            if (!issue() || !awaitCompletion() || m_error != 0) {
                ADD_FAILURE() << "read ended with " << m_error;
                return seen;
            }
            for (const Record& r : m_records) {
                if (r.name == marker) {
                    return seen;
                }
                seen.push_back(r);
            }
        }
    }

    DWORD error() const { return m_error; }
    DWORD bytes() const { return m_bytes; }
    DWORD completions() const { return m_completions; }
    DWORD completingThread() const { return m_thread; }
    const std::vector<Record>& records() const { return m_records; }

private:
    // Runs on the issuing thread during one of its alertable waits. It records the outcome and
    // decodes the buffer only when error is 0 and bytes is non-zero, so a cancel or an overflow
    // leaves m_records empty. With a 12-byte header and 4-byte characters, the name "ab" makes a
    // 20-byte record, and two such records total 40 bytes.
    static void WINAPI completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
        auto* self = static_cast<Reader*>(overlapped->hEvent);
        self->m_error = error;
        self->m_bytes = bytes;
        self->m_thread = GetCurrentThreadId();
        ++self->m_completions;
        self->m_records.clear();
        for (size_t at = 0; error == 0 && bytes != 0;) {
            FILE_NOTIFY_INFORMATION info;
            // The raw bytes are copied into a local struct rather than cast, so records at any
            // offset are read safely. Only the fixed header is copied, because the name's length
            // varies.
            std::memcpy(&info, self->m_buffer.data() + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
            // FileNameLength counts bytes, not characters. The name is not NUL-terminated, so this
            // field alone gives its length.
            std::wstring name(info.FileNameLength / sizeof(WCHAR), L'\0');
            std::memcpy(name.data(), self->m_buffer.data() + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                        info.FileNameLength);
            self->m_records.push_back(Record{info.Action, name});
            // A zero offset marks the last record. Other offsets are relative to the current
            // record, which is why they are added to at.
            if (info.NextEntryOffset == 0) {
                break;
            }
            at += info.NextEntryOffset;
        }
        // Cleared last, so a waiter that sees the read finished also sees the records already
        // filled.
        self->m_inFlight = false;
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::vector<unsigned char> m_buffer;
    OVERLAPPED m_overlapped{};
    // True from an accepted issue() until completed() has run.
    bool m_inFlight = false;
    DWORD m_error = 0;
    DWORD m_bytes = 0;
    DWORD m_completions = 0;
    // Id of the thread that ran the routine, so tests can check it is the one that issued the
    // read.
    DWORD m_thread = 0;
    std::vector<Record> m_records;
};

class DirectoryChangesTest : public Testing::WatchedFolders {
protected:
    DirectoryChangesTest() : WatchedFolders("changes") {}

    static void write(const std::string& path, const std::string& text) {
        // The temporary stream is destroyed at the end of the statement, which closes the file.
        // That close is what produces the "modified on close" event the tests expect.
        std::ofstream(path, std::ios::binary) << text;
    }
};

// Each case changes one argument of an otherwise valid call, and the call must refuse it at once
// with the listed error. The cases show that only a non-recursive read with both an OVERLAPPED and
// a routine is accepted, and only on a folder opened for overlapped use. The closing CancelIoEx
// finds nothing to cancel, since no read was ever started, so it fails with ERROR_NOT_FOUND.
TEST_F(DirectoryChangesTest, CallsTheReadCannotServeFail) {
    Reader reader(watched());
    ASSERT_NE(reader.handle(), INVALID_HANDLE_VALUE);
    write(inWatched("plain"), "x");
    HANDLE file = CreateFileW(Platform::fromUtf8(inWatched("plain")).c_str(), GENERIC_READ, 7, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE plainFolder = CreateFileW(watched().c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(plainFolder, INVALID_HANDLE_VALUE);
    unsigned char buffer[256];
    OVERLAPPED overlapped{};
    // A captureless lambda converts to the routine pointer type. It never runs, because every call
    // here is refused.
    auto routine = [](DWORD, DWORD, LPOVERLAPPED) {};
    struct Case {
        const char* name;
        HANDLE handle;
        void* buffer;
        BOOL subtree;
        LPOVERLAPPED overlapped;
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
        DWORD error;
    };
    const Case cases[] = {
        {"subfolders", reader.handle(), buffer, TRUE, &overlapped, routine, ERROR_CALL_NOT_IMPLEMENTED},
        {"without overlapped", reader.handle(), buffer, FALSE, nullptr, routine, ERROR_CALL_NOT_IMPLEMENTED},
        {"without routine", reader.handle(), buffer, FALSE, &overlapped, nullptr, ERROR_CALL_NOT_IMPLEMENTED},
        {"without buffer", reader.handle(), nullptr, FALSE, &overlapped, routine, ERROR_INVALID_PARAMETER},
        {"a file", file, buffer, FALSE, &overlapped, routine, ERROR_INVALID_PARAMETER},
        {"a folder not opened for overlapped use", plainFolder, buffer, FALSE, &overlapped, routine,
         ERROR_INVALID_PARAMETER},
        {"no handle", nullptr, buffer, FALSE, &overlapped, routine, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ReadDirectoryChangesW(c.handle, c.buffer, sizeof buffer, c.subtree, kFilter, nullptr,
                                           c.overlapped, c.routine));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(CancelIoEx(reader.handle(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(file);
    CloseHandle(plainFolder);
}

TEST_F(DirectoryChangesTest, ChangesBecomeRecords) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> change;
        std::vector<Record> expected;
    };
    // before runs ahead of opening the Reader, so its events are not expected. change runs after
    // the open but before the first issue. Renames across folders appear as a single ADDED or
    // REMOVED, and the "folders" case expects nothing at all.
    const Case cases[] = {
        {"create",
         [] {},
         [&] { ::close(::open(inWatched("a").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644)); },
         {{FILE_ACTION_ADDED, L"a"}}},
        {"create and write",
         [] {},
         [&] { write(inWatched("b"), "xy"); },
         {{FILE_ACTION_ADDED, L"b"}, {FILE_ACTION_MODIFIED, L"b"}, {FILE_ACTION_MODIFIED, L"b"}}},
        {"delete",
         [&] { write(inWatched("c"), "x"); },
         [&] { ::unlink(inWatched("c").c_str()); },
         {{FILE_ACTION_REMOVED, L"c"}}},
        {"rename inside",
         [&] { write(inWatched("d"), "x"); },
         [&] { ::rename(inWatched("d").c_str(), inWatched("e").c_str()); },
         {{FILE_ACTION_RENAMED_OLD_NAME, L"d"}, {FILE_ACTION_RENAMED_NEW_NAME, L"e"}}},
        {"move in",
         [&] { write(native("elsewhere/f"), "x"); },
         [&] { ::rename(native("elsewhere/f").c_str(), inWatched("f").c_str()); },
         {{FILE_ACTION_ADDED, L"f"}}},
        {"move out",
         [&] { write(inWatched("g"), "x"); },
         [&] { ::rename(inWatched("g").c_str(), native("elsewhere/g").c_str()); },
         {{FILE_ACTION_REMOVED, L"g"}}},
        {"folders",
         [] {},
         [&] {
             ::mkdir(inWatched("sub").c_str(), 0755);
             // Not expected either, since reads do not descend into subfolders.
             write(inWatched("sub/h"), "x");
             ::rename(inWatched("sub").c_str(), inWatched("sub2").c_str());
             ::unlink(inWatched("sub2/h").c_str());
             ::rmdir(inWatched("sub2").c_str());
         },
         {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        Reader reader(watched());
        ASSERT_NE(reader.handle(), INVALID_HANDLE_VALUE);
        c.change(); // collected from the open on
        ASSERT_TRUE(reader.issue());
        // Each case gets its own marker because earlier files stay in the folder. The marker is
        // created after the issue, and its record ends the case's events.
        const std::string marker = "marker" + std::to_string(index++);
        ::close(::open(inWatched(marker).c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
        std::vector<Record> seen;
        ASSERT_TRUE(reader.awaitCompletion());
        bool found = false;
        // The first batch may already hold the marker. Records before it are kept, and readUntil
        // continues only when it was absent.
        for (const Record& r : reader.records()) {
            found = found || r.name == Platform::fromUtf8(marker);
            if (!found) {
                seen.push_back(r);
            }
        }
        if (!found) {
            const std::vector<Record> rest = reader.readUntil(Platform::fromUtf8(marker));
            seen.insert(seen.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(seen, c.expected);
        // The routine ran inside awaitCompletion's alertable sleeps on this thread.
        EXPECT_EQ(reader.completingThread(), GetCurrentThreadId());
    }
}

TEST_F(DirectoryChangesTest, RecordsHaveTheWindowsLayoutWithFourByteCharacters) {
    Reader reader(watched());
    // Both changes wait for the first read.
    write(inWatched("ab"), "");
    ASSERT_TRUE(reader.issue());
    ASSERT_TRUE(reader.awaitCompletion());
    // Added "ab" (12 + 2 * 4 bytes), then modified "ab" when closed.
    EXPECT_EQ(reader.bytes(), 40u);
    EXPECT_EQ(reader.records(),
              (std::vector<Record>{{FILE_ACTION_ADDED, L"ab"}, {FILE_ACTION_MODIFIED, L"ab"}}));
}

// A 16-byte buffer holds 12 header bytes plus one 4-byte character. "long-name" needs 12 + 9 * 4 =
// 48 bytes, so it can never fit.
TEST_F(DirectoryChangesTest, RecordsABufferCannotTakeWaitForTheNextRead) {
    write(inWatched("a"), "x");
    // Room for one record with a one-character name: the rename's two halves
    // arrive in two reads.
    Reader reader(watched(), 16);
    ASSERT_TRUE(reader.issue());
    ::rename(inWatched("a").c_str(), inWatched("b").c_str());
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.records(), (std::vector<Record>{{FILE_ACTION_RENAMED_OLD_NAME, L"a"}}));
    ASSERT_TRUE(reader.issue());
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.records(), (std::vector<Record>{{FILE_ACTION_RENAMED_NEW_NAME, L"b"}}));
    // A record no read of this size can take is lost as in an overflow.
    write(inWatched("long-name"), "");
    ASSERT_TRUE(reader.issue());
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.error(), ERROR_NOTIFY_ENUM_DIR);
    EXPECT_EQ(reader.bytes(), 0u);
}

TEST_F(DirectoryChangesTest, ChangesBetweenReadsWaitForTheNextOne) {
    Reader reader(watched());
    ASSERT_TRUE(reader.issue());
    // After a cancelled read the watch goes on: a change made between reads reaches the next read.
    ASSERT_EQ(CancelIoEx(reader.handle(), nullptr), TRUE);
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.error(), ERROR_OPERATION_ABORTED);
    write(inWatched("between"), "");
    ASSERT_TRUE(reader.issue());
    ASSERT_TRUE(reader.awaitCompletion());
    ASSERT_FALSE(reader.records().empty());
    EXPECT_EQ(reader.records().front(), (Record{FILE_ACTION_ADDED, L"between"}));
}

TEST_F(DirectoryChangesTest, OverflowCompletesWithNoBytes) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // Skips when the limit is unreadable or above 100000, which bounds the number of files
    // created. With a limit of 16384, 8193 files give 16386 events, two more than the queue holds.
    if (!(limitFile >> limit) || limit <= 0 || limit > 100000) {
        GTEST_SKIP() << "the kernel's inotify queue limit is unknown or too large to fill here";
    }
    Reader reader(watched());
    // Each file gives two events (created, closed after writing).
    for (long i = 0; i <= limit / 2; ++i) {
        ::close(::open(inWatched("o" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    // What the kernel kept comes first, then the overflow.
    for (long read = 0; read < limit && reader.error() != ERROR_NOTIFY_ENUM_DIR; ++read) {
        ASSERT_TRUE(reader.issue());
        ASSERT_TRUE(reader.awaitCompletion());
    }
    EXPECT_EQ(reader.error(), ERROR_NOTIFY_ENUM_DIR);
    EXPECT_EQ(reader.bytes(), 0u);
    // Watching goes on.
    ASSERT_TRUE(reader.issue());
    write(inWatched("after"), "");
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.error(), 0u);
}

TEST_F(DirectoryChangesTest, CancelFromAnotherThreadEndsTheAlertableWait) {
    Reader reader(watched());
    ASSERT_TRUE(reader.issue());
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The cancel happens on another thread, but the routine is queued to the issuing thread. That
    // thread's alertable wait on an event that is never set returns WAIT_IO_COMPLETION instead of
    // timing out.
    std::thread canceller([&] { EXPECT_TRUE(CancelIoEx(reader.handle(), nullptr)); });
    EXPECT_EQ(WaitForSingleObjectEx(never, kPatienceMs, TRUE), WAIT_IO_COMPLETION);
    canceller.join();
    EXPECT_EQ(reader.error(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(reader.completingThread(), GetCurrentThreadId());
    EXPECT_EQ(reader.completions(), 1u);
    CloseHandle(never);
}

TEST_F(DirectoryChangesTest, RoutinesRunOnlyInAlertableWaits) {
    Reader reader(watched());
    ASSERT_TRUE(reader.issue());
    ASSERT_TRUE(CancelIoEx(reader.handle(), nullptr));
    // Manual-reset and already set, so the non-alertable waits below return WAIT_OBJECT_0 at once.
    HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Queued, but neither a plain wait nor a plain sleep delivers it.
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObjectEx(set, 0, FALSE), WAIT_OBJECT_0);
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(reader.completions(), 0u);
    // An alertable wait runs it before looking at the objects.
    EXPECT_EQ(WaitForMultipleObjectsEx(1, &set, TRUE, 0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(reader.completions(), 1u);
    // The queue is empty now, so a zero alertable sleep returns 0.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    CloseHandle(set);
}

TEST_F(DirectoryChangesTest, ClosingTheHandleCancelsTheRead) {
    auto reader = std::make_unique<Reader>(watched());
    ASSERT_TRUE(reader->issue());
    ASSERT_TRUE(CloseHandle(reader->handle()));
    // One alertable sleep of up to kPatienceMs must be cut short by the cancelled read's routine.
    EXPECT_EQ(SleepEx(kPatienceMs, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(reader->error(), ERROR_OPERATION_ABORTED);
}

TEST_F(DirectoryChangesTest, DeletedFolderCompletesNothingMore) {
    Reader reader(watched());
    ASSERT_TRUE(reader.issue());
    // The watched folder is removed while a read is pending, and no routine is queued for it.
    ASSERT_EQ(::rmdir(native("watched").c_str()), 0);
    // Nothing completes: a short alertable sleep runs out.
    EXPECT_EQ(SleepEx(50, TRUE), 0u);
    EXPECT_EQ(reader.completions(), 0u);
    // The pending read can still be cancelled, and it then completes as aborted.
    ASSERT_TRUE(CancelIoEx(reader.handle(), nullptr));
    ASSERT_TRUE(reader.awaitCompletion());
    EXPECT_EQ(reader.error(), ERROR_OPERATION_ABORTED);
}

} // namespace
