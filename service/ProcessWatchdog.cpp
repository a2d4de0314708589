/*
 * Keeps a map of watched process handles to callbacks, and one monitoring thread that waits on
 * them. watch and unwatch change the map under m_mutex and then set the refresh event. The loop
 * copies the map into a wait list under the same lock and waits without holding it. When a process
 * ends, the loop moves its callback out and erases the entry before calling it. The stop event,
 * set by stop or the destructor, ends the loop; a failed wait or a failed allocation also ends it,
 * and after that no process end is reported.
 */
#include "service/ProcessWatchdog.h"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"

namespace Vek {

namespace {
constexpr const wchar_t* kLogSource = L"ProcessWatchdog";
} // namespace

ProcessWatchdog::ProcessWatchdog(std::shared_ptr<Brevant::WindowsEventAPI> eventAPI,
                                 std::shared_ptr<Brevant::ProcessAPI> processAPI)
    : m_eventAPI(eventAPI ? std::move(eventAPI) : std::make_shared<Brevant::WindowsEventAPI>()),
      m_processAPI(processAPI ? std::move(processAPI) : std::make_shared<Brevant::ProcessAPI>()) {
    m_stopEvent = m_eventAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_refreshEvent = m_eventAPI->CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // If only one event was created, it is closed before throwing, so a failed construction leaks
    // no handle.
    if (m_stopEvent == nullptr || m_refreshEvent == nullptr) {
        for (HANDLE event : {m_stopEvent, m_refreshEvent}) {
            if (event != nullptr) {
                m_eventAPI->CloseHandle(event);
            }
        }
        throw std::runtime_error("Could not create ProcessWatchdog events");
    }
    // The thread starts last, once both events exist, because the loop waits on them at once.
    m_monitorThread.start([this] { monitoringLoop(); });
}

ProcessWatchdog::~ProcessWatchdog() {
    // The stop event is set before the thread is finished so that a blocked wait returns; the
    // events are closed only after that, so the wait never holds a closed handle.
    m_eventAPI->SetEvent(m_stopEvent);
    m_monitorThread.finish();
    m_eventAPI->CloseHandle(m_stopEvent);
    m_eventAPI->CloseHandle(m_refreshEvent);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_watched.clear();
}

bool ProcessWatchdog::watch(HANDLE process, Callback callback) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watched.contains(process)) {
        return false;
    }
    // Two wait slots go to the stop and refresh events. For example, with MAXIMUM_WAIT_OBJECTS at
    // 64, a 63rd process is refused.
    if (m_watched.size() >= kMaxWatched) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"ProcessWatchdog cannot watch process id %lu: %lu processes are watched already",
                            m_processAPI->GetProcessId(process), static_cast<DWORD>(m_watched.size()));
        return false;
    }
    m_watched.emplace(process, std::move(callback));
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"ProcessWatchdog starting watching process id %lu",
                        m_processAPI->GetProcessId(process));
    // Wakes the loop so that it rebuilds its wait list and includes the new handle.
    m_eventAPI->SetEvent(m_refreshEvent);
    return true;
}

bool ProcessWatchdog::unwatch(HANDLE process) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watched.erase(process) == 0) {
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                        L"ProcessWatchdog stopped watching process id %lu",
                        m_processAPI->GetProcessId(process));
    // Wakes the loop so that it rebuilds its list and stops waiting on the removed handle.
    m_eventAPI->SetEvent(m_refreshEvent);
    return true;
}

void ProcessWatchdog::stop() {
    m_eventAPI->SetEvent(m_stopEvent);
    if (m_monitorThread.joinable()) {
        m_monitorThread.join();
    }
}

void ProcessWatchdog::monitoringLoop() {
    std::vector<HANDLE> waitList;
    for (;;) {
        try {
            // The lock is held only while the map is copied; the wait itself runs unlocked, so
            // watch and unwatch never block on it.
            const std::lock_guard<std::mutex> lock(m_mutex);
            waitList.clear();
            // With three watched handles, the list is stop, refresh, h0, h1, h2: five handles.
            waitList.reserve(2 + m_watched.size());
            waitList.push_back(m_stopEvent);
            waitList.push_back(m_refreshEvent);
            for (const auto& entry : m_watched) {
                waitList.push_back(entry.first);
            }
        } catch (const std::bad_alloc&) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"ProcessWatchdog cannot build its wait list");
            return;
        }

        const DWORD count = static_cast<DWORD>(waitList.size());
        // With waitAll FALSE, the lowest signalled index is returned, so a set stop event wins
        // over the refresh event and over any process that ended at the same time.
        const DWORD result = m_eventAPI->WaitForMultipleObjects(count, waitList.data(), FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            return;
        }
        if (result >= WAIT_OBJECT_0 + count) {
            // A watched handle closed by its owner fails the wait: every
            // later end would go unreported, so say so once.
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"ProcessWatchdog wait failed with result %lu (error %lu); no process end is "
                                L"reported any more",
                                result, m_processAPI->GetLastError());
            return;
        }
        // The refresh event only means the map changed: the loop goes round and rebuilds the list.
        if (result == WAIT_OBJECT_0 + 1) {
            continue;
        }

        // The index maps straight into the list: WAIT_OBJECT_0 + 4 is h2 in the five-handle
        // example.
        const HANDLE process = waitList[result - WAIT_OBJECT_0];
        Callback callback;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const auto entry = m_watched.find(process);
            // The handle was unwatched between the wait and this lock: its end is not reported.
            if (entry == m_watched.end()) {
                continue;
            }
            // Moved out and erased under the lock, so the callback can watch the same handle again
            // without being refused as a duplicate.
            callback = std::move(entry->second);
            m_watched.erase(entry);
        }
        const DWORD processId = m_processAPI->GetProcessId(process);
        // The call runs without the lock, so watch and unwatch from inside the callback do not
        // deadlock.
        const DWORD status = callback(process);
        ETWLogging::LogHere(ETWLogging::Information, kLogSource,
                            L"ProcessWatchdog invoked callback for process id %ul and returned %ls",
                            processId, Brevant::moduleStatusToString(status));
    }
}

} // namespace Vek
