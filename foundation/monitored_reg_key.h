#pragma once
// A registry key that watches itself: once the key is open, start_monitoring
// runs a thread that re-arms a change notification on the key and calls the
// callback after each change, until monitoring stops. The owner's thread
// calls every operation (the object has no lock); the callback runs on the
// monitor thread, one call at a time, and must not stop or destroy its own
// monitor (stop_monitoring throws there; the destructor would end the
// process).
#include <functional>
#include <future>
#include <memory>

#include "foundation/CRegKey.h"
#include "foundation/OwnedThread.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace Halvard {

class monitored_reg_key {
public:
    using callback_type = std::function<void()>;

    monitored_reg_key();
    // Stops monitoring and closes the key.
    virtual ~monitored_reg_key();
    monitored_reg_key(const monitored_reg_key&) = delete;
    monitored_reg_key& operator=(const monitored_reg_key&) = delete;

    // reset, then the key's Create / Open; the key's result.
    virtual DWORD create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr,
                         DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                         LPSECURITY_ATTRIBUTES securityAttributes = nullptr, LPDWORD disposition = nullptr);
    // A monitor needs no more than read (and notify) rights by default.
    virtual DWORD open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ);
    // stop_monitoring, then the key's Close; its result.
    virtual DWORD close();
    // False, and no thread, when the key is not open, the callback is empty, a
    // monitor thread exists (also one that ended by itself: stop it first),
    // the events or the thread cannot be made, or the first notification
    // cannot be armed (a key opened without notify rights, a deleted key, a
    // filter naming no change; logged). The subtree is watched when
    // `watchSubtree` is 1. Returns once the thread has armed its first
    // notification, so every change after the return is reported.
    virtual bool start_monitoring(const callback_type& callback, BYTE watchSubtree, DWORD notifyFilter);
    // Ends the monitor thread and joins it; returns true. On the monitor
    // thread itself it asks the thread to end after the callback and throws
    // std::system_error (resource_deadlock_would_occur).
    virtual bool stop_monitoring();
    // The monitor thread: arm, wait for a change or the stop event, call the
    // callback, again; ends when arming fails (the key was deleted, say).
    virtual void registry_callback_thread(BYTE watchSubtree, DWORD notifyFilter);
    // stop_monitoring, then close.
    virtual void reset();

private:
    static bool present(HANDLE handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void closeEvent(HANDLE& handle) noexcept;

    std::unique_ptr<CRegKey> m_key;
    callback_type m_callback;
    OwnedThread m_thread;
    // Both made by start_monitoring before the thread starts and closed only
    // after it was joined, so the thread reads them without a lock.
    HANDLE m_stopEvent = nullptr;
    HANDLE m_notifyEvent = nullptr;
    // Fulfilled by the thread with the result of its first arming.
    std::promise<DWORD> m_firstArming;
};

} // namespace Halvard
