// The directory monitor on real folders and inotify; a scripted file-system
// seam only for the reads a real folder cannot be made to give.
#include "registration/DirectoryMonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "testing/WatchedFolders.h"
#include "win32/Paths.h"
#include "win32/Strings.h"

namespace {

using Brevant::internal::DirectoryMonitor;
using Action = DirectoryMonitor::Action;
using Event = std::pair<Action, std::wstring>;

// Shared deadline for takeUntil and for the log waits. When it passes they report failure, so a
// missing report fails the test instead of hanging it.
constexpr auto kMonitorPatience = std::chrono::seconds(10);

// What the callback was told, for the test thread to wait on.
class MonitorSeen {
public:
    // Appends under the lock and notifies after releasing it, so a woken takeUntil does not block
    // again on the mutex.
    void add(Action action, const std::wstring& path) {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_events.emplace_back(action, path);
        }
        m_changed.notify_all();
    }
    // Waits until `path` was reported; the events before it, which are then
    // forgotten with it.
    std::optional<std::vector<Event>> takeUntil(const std::wstring& path) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto has = [&] {
            for (const Event& e : m_events) {
                if (e.second == path) {
                    return true;
                }
            }
            return false;
        };
        // The predicate rescans the whole list on every wake, so events that arrived before the
        // wait began also count.
        if (!m_changed.wait_for(lock, kMonitorPatience, has)) {
            return std::nullopt;
        }
        // Copies the events ahead of the first one for `path`. The loop needs no bound, since the
        // predicate proved that such an event exists.
        std::vector<Event> before;
        size_t i = 0;
        while (m_events[i].second != path) {
            before.push_back(m_events[i++]);
        }
        // Also skips every consecutive report of `path` itself, so the erase drops them together.
        // Example: [Add a, Add m, Modify m, Add x] taken until m returns [Add a] and leaves [Add
        // x].
        while (i < m_events.size() && m_events[i].second == path) {
            ++i;
        }
        m_events.erase(m_events.begin(), m_events.begin() + static_cast<std::ptrdiff_t>(i));
        return before;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Forwards to the real calls, except the change reads it is told to script:
// a read that fails with a code, or one that completes with a code and a byte
// count at the monitor thread's next alertable wait. Short names map to long
// ones as the table says.
class ScriptedPathAPI : public Brevant::PathAPI {
public:
    // With `fails` set, the read returns FALSE and sets `error` as the last error. Otherwise the
    // read is accepted, and `error` and `bytes` are delivered to the completion routine at the
    // next alertable wait.
    struct Step {
        bool fails;
        DWORD error;
        DWORD bytes;
    };
    // Replaces any earlier script. Once the steps are used up, every read goes to the real call.
    void script(std::vector<Step> steps) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_script.assign(steps.begin(), steps.end());
    }
    void mapLongName(const std::wstring& shortPath, const std::wstring& longPath) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_longNames[shortPath] = longPath;
    }

    // A scripted success writes nothing into `buffer` or `bytesReturned`. It only stores the
    // routine and the overlapped pointer so the next alertable wait can complete the read.
    BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter,
                               LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                               LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_script.empty()) {
                const Step step = m_script.front();
                m_script.pop_front();
                if (step.fails) {
                    SetLastError(step.error);
                    return FALSE;
                }
                m_completion = Completion{routine, overlapped, step.error, step.bytes};
                return TRUE;
            }
        }
        return PathAPI::ReadDirectoryChangesW(directory, buffer, length, subtree, filter, bytesReturned,
                                              overlapped, routine);
    }
    // A stored completion runs the routine on the calling thread and returns WAIT_IO_COMPLETION
    // without waiting on `object`, as a queued completion would end a real alertable wait.
    DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) override {
        std::optional<Completion> completion;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            completion.swap(m_completion);
        }
        if (alertable && completion) {
            completion->routine(completion->error, completion->bytes, completion->overlapped);
            return WAIT_IO_COMPLETION;
        }
        return PathAPI::WaitForSingleObjectEx(object, milliseconds, alertable);
    }
    // Only mapped names succeed; any other name fails with ERROR_FILE_NOT_FOUND. The buffer must
    // hold the name and its terminator: a 2-character long name needs length 3 and returns 2.
    DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD length) override {
        const std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_longNames.find(shortPath);
        if (found == m_longNames.end() || found->second.size() + 1 > length) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        std::wmemcpy(longPath, found->second.c_str(), found->second.size() + 1);
        return static_cast<DWORD>(found->second.size());
    }

private:
    struct Completion {
        LPOVERLAPPED_COMPLETION_ROUTINE routine;
        LPOVERLAPPED overlapped;
        DWORD error;
        DWORD bytes;
    };
    std::mutex m_mutex;
    std::deque<Step> m_script;
    std::optional<Completion> m_completion;
    std::map<std::wstring, std::wstring> m_longNames;
};

// Holds the monitor thread before its first change read until the test has
// made its changes, so that one read brings them all; tells when a stop has
// been asked for (the stop cancels the read).
class HeldFirstReadPathAPI : public Brevant::PathAPI {
public:
    // Gates the forwarded read until the test has made all its changes.
    std::atomic<bool> released{false};
    // Set once the monitor cancels its pending read, which marks a stop under way.
    std::atomic<bool> stopping{false};

    // Every read call polls `released`, but after release the poll returns at once. The poll
    // result is ignored, so a read goes ahead even if the poll gives up.
    BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter,
                               LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                               LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
        (void)Testing::pollUntil([&] { return released.load(); });
        return PathAPI::ReadDirectoryChangesW(directory, buffer, length, subtree, filter, bytesReturned,
                                              overlapped, routine);
    }
    BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) override {
        stopping = true;
        return PathAPI::CancelIoEx(file, overlapped);
    }
};

class DirectoryMonitorTest : public Testing::WatchedFolders {
protected:
    DirectoryMonitorTest() : WatchedFolders("monitor") {}

    // The path in the form the monitor reports it: the watched folder, "/" and the name, as a wide
    // string.
    std::wstring reported(const std::string& name) const {
        return watched() + L"/" + Platform::fromUtf8(name);
    }
    // Creates the file if it is missing and writes nothing. On an existing file it only opens and
    // closes it.
    static void touch(const std::string& path) {
        ::close(::open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644));
    }
    // The ASSERT here returns only from this helper. The calling test goes on and fails later when
    // the expected report never comes.
    static void writeOnce(const std::string& path) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    DirectoryMonitor::Callback recorder() {
        return [this](Action action, const std::wstring& path) { m_seen.add(action, path); };
    }

    Testing::LogCapture m_log;
    MonitorSeen m_seen;
};

// Every `before` runs before the monitor starts, so the files they create give no reports. After
// each change a fresh marker file is touched, and takeUntil returns exactly what arrived ahead of
// it. The write of one byte is expected to give two Modify reports. The rename inside the folder
// is reported once, under the new name. The subfolder case expects nothing, neither for the folder
// nor for the file inside it.
TEST_F(DirectoryMonitorTest, ReportsTheChangesOfTheFolderItself) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> change;
        std::vector<Event> expected;
    };
    const Case cases[] = {
        {"create", [] {}, [&] { touch(inWatched("a.xml")); }, {{DirectoryMonitor::Add, reported("a.xml")}}},
        {"write",
         [&] { touch(inWatched("b.xml")); },
         [&] { writeOnce(inWatched("b.xml")); },
         {{DirectoryMonitor::Modify, reported("b.xml")}, {DirectoryMonitor::Modify, reported("b.xml")}}},
        {"delete",
         [&] { touch(inWatched("c.xml")); },
         [&] { ::unlink(inWatched("c.xml").c_str()); },
         {{DirectoryMonitor::Remove, reported("c.xml")}}},
        {"rename inside",
         [&] { touch(inWatched("d.tmp")); },
         [&] { ::rename(inWatched("d.tmp").c_str(), inWatched("d.xml").c_str()); },
         {{DirectoryMonitor::Rename, reported("d.xml")}}},
        {"move in",
         [&] { touch(native("elsewhere/e.xml")); },
         [&] { ::rename(native("elsewhere/e.xml").c_str(), inWatched("e.xml").c_str()); },
         {{DirectoryMonitor::Add, reported("e.xml")}}},
        {"move out",
         [&] { touch(inWatched("f.xml")); },
         [&] { ::rename(inWatched("f.xml").c_str(), native("elsewhere/f.xml").c_str()); },
         {{DirectoryMonitor::Remove, reported("f.xml")}}},
        {"subfolder",
         [] {},
         [&] {
             ::mkdir(inWatched("sub").c_str(), 0755);
             writeOnce(inWatched("sub/g.xml"));
         },
         {}},
    };
    for (const auto& c : cases) {
        c.before();
    }
    DirectoryMonitor monitor;
    ASSERT_EQ(monitor.start(watched(), recorder()), MODULE_STATUS_SUCCESS);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Each case gets its own marker name, so a late report of an earlier marker cannot end
        // this case's wait.
        const std::string marker = "marker" + std::to_string(index++);
        touch(inWatched(marker));
        const auto before = m_seen.takeUntil(reported(marker));
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(*before, c.expected);
    }
    // Checked after all cases, so the log line may come from any of them.
    EXPECT_TRUE(m_log.contains(L"Uninteresting file change action occured in: " + watched() + L"."));
    EXPECT_TRUE(m_log.contains(L"Notified of File Renamed " + reported("d.xml")));
    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(DirectoryMonitorTest, StopsRightAfterStartAndStartsAgain) {
    DirectoryMonitor monitor;
    // Ten start/stop pairs with no pause between them. The start after the loop must then still
    // report a change, so no round leaves the monitor unable to watch.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(monitor.start(watched(), recorder()), MODULE_STATUS_SUCCESS);
        EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
    }
    ASSERT_EQ(monitor.start(watched(), recorder()), MODULE_STATUS_SUCCESS);
    touch(inWatched("again.xml"));
    EXPECT_TRUE(m_seen.takeUntil(reported("again.xml")).has_value());
    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
}

// A report that takes long (a definition still being written is waited for)
// while the host stops: the stop does not wait for the rest of the read too.
TEST_F(DirectoryMonitorTest, StopDropsTheReportsLeftOfTheReadUnderWay) {
    // The held read makes all three creations arrive in one read. The callback then blocks until
    // CancelIoEx sets `stopping`, so the first report is still running when stop begins.
    const auto files = std::make_shared<HeldFirstReadPathAPI>();
    DirectoryMonitor monitor(files);
    std::atomic<int> reports{0};
    ASSERT_EQ(monitor.start(watched(),
                            [&](Action, const std::wstring&) {
                                ++reports;
                                // Released only by the test thread's stop, through CancelIoEx. A
                                // count of 1 after stop shows b.xml and c.xml were never reported.
                                EXPECT_TRUE(Testing::pollUntil([&] { return files->stopping.load(); }));
                            }),
              MODULE_STATUS_SUCCESS);
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) {
        touch(inWatched(name));
    }
    files->released = true;
    ASSERT_TRUE(Testing::pollUntil([&] { return reports.load() == 1; }));

    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(DirectoryMonitorTest, MissingFolderDoesNotStart) {
    DirectoryMonitor monitor;
    const std::wstring missing = Platform::fromUtf8(native("missing"));
    // A missing folder fails start with error code 2 in the log. Stop on a monitor that never
    // started still returns success.
    EXPECT_EQ(monitor.start(missing, recorder()), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_log.contains(L"Failed to open handle to directory. Directory: " + missing +
                               L". Windows error code: 2."));
    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(DirectoryMonitorTest, DestroyingARunningMonitorStopsIt) {
    auto monitor = std::make_unique<DirectoryMonitor>();
    ASSERT_EQ(monitor->start(watched(), recorder()), MODULE_STATUS_SUCCESS);
    touch(inWatched("first.xml"));
    ASSERT_TRUE(m_seen.takeUntil(reported("first.xml")).has_value());
    // Left running, the thread would end the process or never be joined.
    monitor.reset();
}

TEST_F(DirectoryMonitorTest, StopFromItsOwnCallbackIsRefused) {
    DirectoryMonitor monitor;
    std::mutex mutex;
    std::optional<MODULE_STATUS> fromCallback;
    ASSERT_EQ(monitor.start(watched(),
                            [&](Action action, const std::wstring& path) {
                                if (path == reported("stop.xml")) {
                                    // Called on the monitor thread. The status is kept under
                                    // `mutex` because the test thread reads it.
                                    const MODULE_STATUS status = monitor.stop();
                                    const std::lock_guard<std::mutex> guard(mutex);
                                    fromCallback = status;
                                }
                                // Recorded after the stop attempt, so when takeUntil sees
                                // stop.xml, `fromCallback` is already set.
                                m_seen.add(action, path);
                            }),
              MODULE_STATUS_SUCCESS);
    touch(inWatched("stop.xml"));
    ASSERT_TRUE(m_seen.takeUntil(reported("stop.xml")).has_value());
    {
        const std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(fromCallback, MODULE_STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(m_log.contains(L"Directory monitor cannot be stopped from its own callback. Directory: " +
                               watched() + L"."));
    // Still watching.
    touch(inWatched("later.xml"));
    EXPECT_TRUE(m_seen.takeUntil(reported("later.xml")).has_value());
    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
}

TEST_F(DirectoryMonitorTest, ScriptedReadsThatAFolderCannotGive) {
    using Step = ScriptedPathAPI::Step;
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::wstring> expectedLog;
        bool keepsWatching;
    };
    const std::wstring readFailed =
        L"Failed to execute ReadDirectoryChangesW. Directory: " + watched() + L". Windows error code: 5.";
    const std::wstring shortRead = L"Invalid number of bytes read. Retry ReadDirectoryChangesW. Bytes read ";
    // Error 5 is ERROR_ACCESS_DENIED. An overflow read and a 15-byte read are both logged as short
    // reads and watching goes on. A failed read, first or after an overflow, is logged and ends
    // the watching.
    const Case cases[] = {
        {"overflow", {Step{false, ERROR_NOTIFY_ENUM_DIR, 0}}, {shortRead + L"0"}, true},
        {"less than one record", {Step{false, 0, 15}}, {shortRead + L"15"}, true},
        {"first read fails", {Step{true, ERROR_ACCESS_DENIED, 0}}, {readFailed}, false},
        {"read after an overflow fails",
         {Step{false, ERROR_NOTIFY_ENUM_DIR, 0}, Step{true, ERROR_ACCESS_DENIED, 0}},
         {shortRead + L"0", readFailed},
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so lines from an earlier case cannot satisfy this case's waits.
        m_log.clear();
        // A new API object per case keeps one case's unused steps and stored completion out of the
        // next.
        auto api = std::make_shared<ScriptedPathAPI>();
        api->script(c.script);
        DirectoryMonitor monitor(api);
        ASSERT_EQ(monitor.start(watched(), recorder()), MODULE_STATUS_SUCCESS);
        for (const std::wstring& line : c.expectedLog) {
            EXPECT_TRUE(m_log.waitFor(line, kMonitorPatience)) << Platform::toUtf8(line);
        }
        // By now the script is used up, so this change goes through a real read. A unique name per
        // case keeps reports apart.
        if (c.keepsWatching) {
            const std::string name = "kept" + std::to_string(index++) + ".xml";
            touch(inWatched(name));
            EXPECT_TRUE(m_seen.takeUntil(reported(name)).has_value());
        }
        // With no read pending the stop event alone ends the thread.
        EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
    }
}

TEST_F(DirectoryMonitorTest, ShortNamesAreReportedWithTheirLongNames) {
    auto api = std::make_shared<ScriptedPathAPI>();
    // Maps the 8.3 form to a long name with a space, which only this seam can give on a real
    // folder.
    api->mapLongName(reported("MODULE~1.XML"), reported("Module definition.xml"));
    DirectoryMonitor monitor(api);
    ASSERT_EQ(monitor.start(watched(), recorder()), MODULE_STATUS_SUCCESS);
    touch(inWatched("MODULE~1.XML"));
    touch(inWatched("plain~name-that-is-long.xml")); // too long to be a short name: kept
    const auto before = m_seen.takeUntil(reported("plain~name-that-is-long.xml"));
    ASSERT_TRUE(before.has_value());
    // The short file is expected only as an Add under its mapped long name. The long-named file
    // ends the wait and is not part of the returned list.
    EXPECT_EQ(*before, (std::vector<Event>{{DirectoryMonitor::Add, reported("Module definition.xml")}}));
    EXPECT_EQ(monitor.stop(), MODULE_STATUS_SUCCESS);
}

} // namespace
