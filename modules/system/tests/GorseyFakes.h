/*
 * Lets a test steer the system monitor's threads and then check what they did. Each recording fake
 * guards its state with one mutex and notifies a condition variable on every change, so a test's
 * wait helpers block until a module thread gets there, returning false after the timeout, ten
 * seconds by default. FakeTimer keeps a map from each handle to an Object state that its create,
 * set, wait, fire and close calls all read and change. The atomic fields may be changed by the
 * test while module threads read them.
 */
#pragma once
// Stand-ins for the system monitor's unit tests, each for what a machine
// cannot be made to do on demand: timers and events that fail, a tick count
// below the boot delay, a chosen processor count (FakeTimer); connectivity
// states (ScriptedNetwork); a Wi-Fi interface (ScriptedWlan). RecordingStanlow
// is the module's bus: it keeps every message whole and hands the test the
// subscribed handlers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/Stanlow.h"
#include "ipc/Message.h"
#include "modules/system/NetworkMonitor.h"
#include "modules/system/TimerAPI.h"
#include "modules/system/WlanWrapper.h"
#include "win32/WinError.h"

namespace GorseyTesting {

using namespace std::chrono_literals;

// Win32 timer, event and wait calls over in-memory state: a failure flag makes the matching call
// fail and set the last error, and a wait blocks on the condition variable until one of its
// handles is signalled.
class FakeTimer : public Brevant::TimerAPI {
public:
    // Atomic, so a test may move it while the boot-delay thread is reading it.
    std::atomic<ULONGLONG> tick{0};
    // Reported by GetSystemInfo as dwNumberOfProcessors.
    DWORD processors = 4;
    // The create flags make make() return nullptr with ERROR_NOT_ENOUGH_MEMORY; failSetTimer makes
    // SetWaitableTimer return FALSE with ERROR_INVALID_HANDLE.
    bool failCreateTimer = false;
    bool failCreateEvent = false;
    bool failSetTimer = false;
    // The thread that asked for the tick count last (the boot-delay thread).
    std::atomic<DWORD> tickThread{0};

    HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR) override {
        // Timers keep the caller's manual-reset choice, so an auto-reset timer is cleared by the
        // wait that reports it.
        return make(failCreateTimer, true, manualReset != FALSE);
    }
    BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG, PTIMERAPCROUTINE, LPVOID,
                          BOOL) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (failSetTimer) {
            m_lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        // Recorded as given and only on success, so waitForDueTimes counts successful arms.
        m_dueTimes.push_back(dueTime->QuadPart);
        // operator[] adds a default entry for a handle not made here, with made false.
        m_objects[timer].armed = true;
        m_changed.notify_all();
        return TRUE;
    }
    ULONGLONG GetTickCount64() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each call overwrites the id, so the last caller wins; the notify wakes
        // waitForTickThread.
        tickThread.store(::GetCurrentThreadId());
        m_changed.notify_all();
        return tick.load();
    }
    // The thread that asked for the tick count, once one has.
    int waitForTickThread(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [this] { return tickThread.load() != 0; });
        // Zero when no thread asked for the tick count within the timeout.
        return static_cast<int>(tickThread.load());
    }
    HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL, LPCWSTR) override {
        return make(failCreateEvent, false, manualReset != FALSE);
    }
    BOOL ResetEvent(HANDLE event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A handle not made here gets an entry with made false, which allClosedOnce skips.
        m_objects[event].signalled = false;
        return TRUE;
    }
    BOOL SetEvent(HANDLE event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_objects[event].signalled = true;
        m_changed.notify_all();
        return TRUE;
    }
    void GetSystemInfo(LPSYSTEM_INFO info) override {
        // Zeroed first so that every field but the processor count reads zero.
        std::memset(info, 0, sizeof *info);
        info->dwNumberOfProcessors = processors;
    }
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted while blocked, so waitForWaiter can tell that a module thread is parked here.
        ++m_waiting;
        m_changed.notify_all();
        DWORD index = WAIT_FAILED;
        // The scan goes in handle order, so the lowest signalled index wins: with a timer at 0 and
        // an event at 1 both signalled this returns WAIT_OBJECT_0, and the event is reported by
        // the next wait. There is no timeout; it returns only once a handle is signalled.
        m_changed.wait(lock, [&] {
            for (DWORD i = 0; i < count; ++i) {
                if (m_objects[handles[i]].signalled) {
                    index = i;
                    return true;
                }
            }
            return false;
        });
        Object& object = m_objects[handles[index]];
        // Auto-reset objects are consumed by the wait that returns them; manual-reset ones stay
        // signalled until ResetEvent.
        if (!object.manual) {
            object.signalled = false;
        }
        --m_waiting;
        return WAIT_OBJECT_0 + index;
    }
    BOOL CloseHandle(HANDLE object) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted, not erased, so a second close shows as closes 2 and allClosedOnce fails.
        m_objects[object].closes++;
        return TRUE;
    }
    DWORD GetLastError() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastError;
    }

    // Fires the armed timer; false when none is armed.
    bool fireTimer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The map orders by handle value, so among several armed timers the one made first fires.
        for (auto& [handle, object] : m_objects) {
            // A closed timer never fires, and disarming means a second fireTimer returns false
            // until SetWaitableTimer arms it again.
            if (object.timer && object.armed && object.closes == 0) {
                object.armed = false;
                object.signalled = true;
                m_changed.notify_all();
                return true;
            }
        }
        return false;
    }
    // Until a thread waits in WaitForMultipleObjects.
    bool waitForWaiter(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_waiting > 0; });
    }
    bool waitForDueTimes(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_dueTimes.size() >= count; });
    }
    std::vector<int64_t> dueTimes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dueTimes;
    }
    // Every handle made was closed exactly once.
    bool allClosedOnce() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, object] : m_objects) {
            // Only handles issued by make count; entries added by lookups of other handles are
            // skipped.
            if (object.made && object.closes != 1) {
                return false;
            }
        }
        return true;
    }

private:
    // Per-handle state; made marks handles this fake issued and closes counts CloseHandle calls.
    struct Object {
        bool made = false;
        bool timer = false;
        bool manual = false;
        bool armed = false;
        bool signalled = false;
        int closes = 0;
    };

    HANDLE make(bool fail, bool timer, bool manual) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fail) {
            m_lastError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        // Handles start at 0x1000 and step by 4, so the first is 0x1000 and the next 0x1004: each
        // distinct and non-null, leaving nullptr to mean failure.
        HANDLE handle = reinterpret_cast<HANDLE>(m_next);
        m_next += 4;
        Object& object = m_objects[handle];
        object.made = true;
        object.timer = timer;
        object.manual = manual;
        return handle;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<HANDLE, Object> m_objects;
    std::vector<int64_t> m_dueTimes;
    uintptr_t m_next = 0x1000;
    int m_waiting = 0;
    DWORD m_lastError = 0;
};

// Network monitor whose status is whatever the test stores.
class ScriptedNetwork : public Brevant::NetworkMonitor {
public:
    // Cast straight to NetworkStatus by getStatus; atomic so a test may change it while module
    // threads read it.
    std::atomic<uint32_t> status{2};
    // Kept so that a test can call it itself to imitate a status change.
    StatusCallback callback;

    void setCallback(StatusCallback c) override { callback = std::move(c); }
    // Starting always succeeds and stopping reports no error; nothing runs in the background.
    bool start() override { return true; }
    std::error_code stop() override { return {}; }
    Brevant::NetworkStatus getStatus() override { return static_cast<Brevant::NetworkStatus>(status.load()); }
};

// One Wi-Fi interface, connected or not; the WLAN service itself answers 1062
// on a machine without NetworkManager, so its open is taken from there.
class ScriptedWlan : public Vek::WlanWrapper {
public:
    bool connected = false;
    GUID guid{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};

    // Always succeeds with version 2 and a fixed non-null handle that the other calls ignore.
    DWORD openHandle(DWORD, PVOID, PDWORD version, PHANDLE handle) override {
        *version = 2;
        *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x77));
        return 0;
    }
    DWORD closeHandle(HANDLE, PVOID) override { return 0; }
    DWORD registerNotification(HANDLE, DWORD, BOOL, WLAN_NOTIFICATION_CALLBACK, PVOID, PVOID,
                               PDWORD) override {
        return 0;
    }
    DWORD enumInterfaces(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST* list) override {
        // Allocated here and deleted by freeMemory, which casts back to this type; the list's
        // inline entry holds the one interface.
        auto* made = new WLAN_INTERFACE_INFO_LIST{};
        made->dwNumberOfItems = 1;
        made->InterfaceInfo[0].InterfaceGuid = guid;
        // connected is read at each enumeration, so changing it changes the next answer.
        made->InterfaceInfo[0].isState =
            connected ? wlan_interface_state_connected : wlan_interface_state_disconnected;
        *list = made;
        return 0;
    }
    void freeMemory(PVOID memory) override { delete static_cast<WLAN_INTERFACE_INFO_LIST*>(memory); }
};

// One message as publish saw it: name, publisher, user data as body, and whether its header
// carries the reply flag.
struct Seen {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    bool reply = false;
};

// Records every publish and subscribe, keeps handlers by subscribed name, and runs them only when
// the test calls deliver.
class RecordingStanlow : public Brevant::Stanlow {
public:
    using Message = Brevant::Message;
    using MessageFunction = Brevant::MessageFunction;

    // Subscribing this name answers this status.
    std::wstring refuse;
    MODULE_STATUS refusal = 0;
    // Returned by every publish after the message is recorded, so a failing answer still leaves
    // the message in published().
    MODULE_STATUS publishAnswer = 0;

    std::vector<Seen> published() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_published;
    }
    std::vector<std::wstring> names() {
        std::vector<std::wstring> out;
        // Copies the record under the lock through published(), then builds the list outside it.
        for (const Seen& s : published()) {
            out.push_back(s.name);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published.clear();
    }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts all messages recorded since the last clear, not only new ones.
        return m_changed.wait_for(lock, timeout, [&] { return m_published.size() >= count; });
    }
    bool waitFor(const std::wstring& name, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const Seen& s : m_published) {
                if (s.name == name) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::wstring> subscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribeOrder;
    }
    std::vector<std::wstring> unsubscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unsubscribed;
    }
    // Delivers `message` to the handler subscribed under its name; the
    // handler's status.
    uint32_t deliver(const std::shared_ptr<Message>& message) {
        MessageFunction handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Copied under the lock and run after it is released, because a handler that publishes
            // takes this same non-recursive mutex; a name never subscribed, or refused, makes at()
            // throw std::out_of_range.
            handler = m_handlers.at(message->getMessageName());
        }
        return handler(message);
    }

    MODULE_STATUS publish(const std::shared_ptr<Message>& m) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published.push_back({m->getMessageName(), m->getPublisher(), m->getUserData(),
                               m->getHeader()->testFlag(Brevant::kReplyFlag)});
        m_changed.notify_all();
        return publishAnswer;
    }
    // Session publishes are recorded the same way as plain ones.
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& m) override { return publish(m); }
    MODULE_STATUS request(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                          const Brevant::StanlowTimeout&) override {
        // No request is supported; every request overload answers MODULE_STATUS_NOT_IMPLEMENTED.
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS request(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                          const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS subscribe(const std::wstring& n, const std::wstring&, MessageFunction f) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the refusal check, so subscribed() lists refused names too, in call
        // order.
        m_subscribeOrder.push_back(n);
        if (n == refuse) {
            return refusal;
        }
        // A later subscribe of the same name replaces the earlier handler.
        m_handlers[n] = std::move(f);
        return 0;
    }
    // Each overload funnels into the three-argument subscribe, with the handler keyed by its first
    // argument.
    MODULE_STATUS subscribe(const std::wstring& n, MessageFunction f) override { return subscribe(n, n, f); }
    MODULE_STATUS subscribeSession(const std::wstring& n, const std::wstring& a, MessageFunction f) override {
        return subscribe(n, a, f);
    }
    MODULE_STATUS subscribeSession(const std::wstring& n, MessageFunction f) override {
        return subscribe(n, n, f);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, const std::wstring& a, MessageFunction f) override {
        return subscribe(p, a, f);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, MessageFunction f) override {
        return subscribe(p, p, f);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, const std::wstring& a,
                                         MessageFunction f) override {
        return subscribe(p, a, f);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, MessageFunction f) override {
        return subscribe(p, p, f);
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unsubscribed.push_back(alias);
        // Erases by the given string and returns 0 even when no handler was stored under it.
        m_handlers.erase(alias);
        return 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_published;
    std::vector<std::wstring> m_subscribeOrder;
    std::vector<std::wstring> m_unsubscribed;
    std::map<std::wstring, MessageFunction> m_handlers;
};

} // namespace GorseyTesting
