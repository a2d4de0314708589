// The first-run marker and its watch. A watch is one watcher thread of the
// runtime (Watchers.h) that arms a change notification on the marker's key,
// reads the marker and, while it is still pending, sleeps until the key
// changes or the watch is ended; reading after arming means a change between
// the first read and the arming is never missed. Deleting the key ends the
// phase as well: the notification on the key fires when it goes. Ending the
// watch joins its thread, so no callback runs once it returns; the callback
// itself cannot end it (its thread cannot join itself).
#include "win32/FirstRun.h"

#include <memory>

#include "kernel/PlatformLog.h"
#include "kernel/SysCalls.h"
#include "threads/Watchers.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"

namespace {

// TRUE with the answer, or FALSE with the last error.
BOOL readPhase(bool& over) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY, 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        over = true;
        return TRUE;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    status = RegQueryValueExW(key, TESSARIL_FIRST_RUN_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                              &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
        over = true;
        return TRUE;
    }
    if (status == ERROR_MORE_DATA ||
        (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value))) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    over = value == 0;
    return TRUE;
}

struct FirstRunWait {
    OOBE_COMPLETED_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    HKEY key = nullptr;
    HANDLE changed = nullptr;
    HANDLE stop = nullptr;
    Platform::Watchers::Thread thread{{}};

    ~FirstRunWait() {
        if (key != nullptr) {
            RegCloseKey(key);
        }
        for (HANDLE event : {changed, stop}) {
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
    }

    // The next change of the key (or its going) signals `changed`.
    bool arm() const {
        const LSTATUS status = RegNotifyChangeKeyValue(
            key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
        if (status != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(status));
        }
        return status == ERROR_SUCCESS;
    }

    void run() {
        const HANDLE events[2] = {stop, changed};
        for (;;) {
            bool over = false;
            // An unreadable marker (the key half-written, say) is read again at the next change.
            if (readPhase(over) && over) {
                callback(context);
                return;
            }
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                return;
            }
            if (!arm()) {
                // A key that went ends the phase; one that cannot be watched
                // any more ends the watch, said once.
                bool over = false;
                if (readPhase(over) && over) {
                    callback(context);
                } else {
                    Platform::logLine(Platform::kPlatformLogPrefix,
                                      "first run: the marker's key can no longer be watched; the wait ends");
                }
                return;
            }
        }
    }
};

} // namespace

BOOL OOBEComplete(PBOOL isOOBEComplete) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (isOOBEComplete == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        bool over = false;
        if (!readPhase(over)) {
            return FALSE;
        }
        *isOOBEComplete = over ? TRUE : FALSE;
        return TRUE;
    });
}

BOOL RegisterWaitUntilOOBECompleted(OOBE_COMPLETED_CALLBACK callback, PVOID callbackContext,
                                    PVOID* waitHandle) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        if (callback == nullptr || waitHandle == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto wait = std::make_unique<FirstRunWait>();
        // Closing what was made resets the last error: close first, then say why.
        const auto fail = [&wait](DWORD error) {
            wait.reset();
            SetLastError(error);
            return FALSE;
        };
        wait->callback = callback;
        wait->context = callbackContext;
        const LSTATUS status =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY, 0, KEY_READ, &wait->key);
        if (status != ERROR_SUCCESS) {
            return fail(status == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_STATE : static_cast<DWORD>(status));
        }
        wait->changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        wait->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (wait->changed == nullptr || wait->stop == nullptr || !wait->arm()) {
            return fail(GetLastError());
        }
        bool over = false;
        if (!readPhase(over)) {
            return fail(GetLastError());
        }
        if (over) {
            return fail(ERROR_INVALID_STATE);
        }
        FirstRunWait* raw = wait.get();
        const DWORD started = wait->thread.start([raw](Platform::Watchers::Run&) { raw->run(); }, false);
        if (started != ERROR_SUCCESS) {
            return fail(started);
        }
        *waitHandle = wait.release();
        return TRUE;
    });
}

BOOL UnregisterWaitUntilOOBECompleted(PVOID waitHandle) noexcept {
    return Platform::SysCalls::guarded(FALSE, [&]() -> BOOL {
        auto* wait = static_cast<FirstRunWait*>(waitHandle);
        if (wait == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (wait->thread.isCurrent()) {
            SetLastError(ERROR_POSSIBLE_DEADLOCK);
            return FALSE;
        }
        SetEvent(wait->stop);
        wait->thread.stop();
        delete wait;
        return TRUE;
    });
}
