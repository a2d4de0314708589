/*
 * Wraps an owned CRegKey with a monitor thread. Create and open first reset any monitor and any
 * open key. start_monitoring makes two auto-reset events, starts the thread and waits until the
 * thread reports its first arming. The thread then arms, waits and calls the callback in a loop.
 * The stop event and the join in stop_monitoring end the thread, and the events are closed only
 * after that join.
 */
#include "foundation/monitored_reg_key.h"

#include <exception>
#include <system_error>

#include "foundation/CLogger.h"

namespace Halvard {

namespace {
constexpr const wchar_t* kLogSource = L"Registry\\monitored_reg_key";
} // namespace

monitored_reg_key::monitored_reg_key() : m_key(std::make_unique<CRegKey>()) {}

monitored_reg_key::~monitored_reg_key() {
    stop_monitoring();
    closeEvent(m_stopEvent);
    closeEvent(m_notifyEvent);
}

// Tests for both null and INVALID_HANDLE_VALUE, then clears the handle, so a second close of the
// same event does nothing.
void monitored_reg_key::closeEvent(HANDLE& handle) noexcept {
    if (present(handle)) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

DWORD monitored_reg_key::create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                                LPSECURITY_ATTRIBUTES securityAttributes, LPDWORD disposition) {
    reset();
    return m_key->Create(parent, subKey, keyClass, options, access, securityAttributes, disposition);
}

DWORD monitored_reg_key::open(HKEY parent, LPCWSTR subKey, REGSAM access) {
    reset();
    return m_key->Open(parent, subKey, access);
}

DWORD monitored_reg_key::close() {
    stop_monitoring();
    return m_key->Close();
}

void monitored_reg_key::reset() {
    stop_monitoring();
    close();
}

bool monitored_reg_key::start_monitoring(const callback_type& callback, BYTE watchSubtree,
                                         DWORD notifyFilter) {
    if (!m_key || m_key->GetHandle() == nullptr || !callback || m_thread.joinable()) {
        return false;
    }
    // Stored before the thread starts, so the thread reads it without a lock.
    m_callback = callback;
    closeEvent(m_stopEvent);
    closeEvent(m_notifyEvent);
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_notifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!present(m_stopEvent) || !present(m_notifyEvent)) {
        closeEvent(m_stopEvent);
        closeEvent(m_notifyEvent);
        return false;
    }
    // A promise can be fulfilled only once, so each start needs a fresh one; the previous run's
    // promise was already set.
    m_firstArming = std::promise<DWORD>();
    std::future<DWORD> armed = m_firstArming.get_future();
    try {
        m_thread.start(
            [this, watchSubtree, notifyFilter] { registry_callback_thread(watchSubtree, notifyFilter); });
    } catch (const std::system_error&) {
        closeEvent(m_stopEvent);
        closeEvent(m_notifyEvent);
        return false;
    }
    // A change made once this returns must not slip in before the thread has
    // armed its first notification.
    const DWORD firstArming = armed.get();
    if (firstArming != ERROR_SUCCESS) {
        // The thread has given up: nothing would ever be reported.
        m_thread.join();
        closeEvent(m_stopEvent);
        closeEvent(m_notifyEvent);
        m_callback = nullptr;
        CLogger::LogHere(2, kLogSource, L"Cannot watch the key for changes (error %lu).", firstArming);
        return false;
    }
    return true;
}

bool monitored_reg_key::stop_monitoring() {
    if (present(m_stopEvent)) {
        SetEvent(m_stopEvent);
    }
    // Throws on the thread itself, which still waits on both events after
    // the callback returns: they stay open, and the owner's stop closes them
    // after the join.
    m_thread.join();
    // Closed only now: the thread may wait on them until it has ended.
    closeEvent(m_notifyEvent);
    closeEvent(m_stopEvent);
    return true;
}

void monitored_reg_key::registry_callback_thread(BYTE watchSubtree, DWORD notifyFilter) {
    bool first = true;
    for (;;) {
        // Each call arms one notification, and its event fires only for the next change, so the
        // loop arms again before every wait.
        const DWORD armed =
            m_key->NotifyChangeKeyValue(watchSubtree == 1 ? TRUE : FALSE, notifyFilter, m_notifyEvent, TRUE);
        if (first) {
            first = false;
            try {
                m_firstArming.set_value(armed);
            } catch (const std::future_error&) {
                // Run directly rather than by start_monitoring: nobody waits.
            }
        }
        if (armed != ERROR_SUCCESS) {
            return;
        }
        const HANDLE events[2] = {m_stopEvent, m_notifyEvent};
        // Index 0 is the stop event, and when both events are signalled the wait reports the lower
        // index, so a stop wins over a pending change; a failed wait also ends the thread.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1 || !m_callback) {
            return;
        }
        // An exception from the callback is logged and the loop goes on to re-arm, so one bad call
        // does not end monitoring.
        try {
            m_callback();
        } catch (const std::exception& e) {
            CLogger::LogHere(2, kLogSource,
                             L"STL exception caught while invoking registry key monitor callback: %hs.",
                             e.what());
        } catch (...) {
            CLogger::LogHere(2, kLogSource,
                             L"Unexpected exception caught while invoking registry key monitor callback.");
        }
    }
}

} // namespace Halvard
