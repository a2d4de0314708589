/*
 * Answers whether the first-run phase is over and calls back when it may have changed, asking
 * either the first-run entries or the registry setup state, depending on the product. The
 * constructor caches a first answer, and isOOBEComplete stops asking once it is true. startMonitor
 * stores the callback in a guarded slot that both the first-run wait and the registry watcher call
 * through; stopMonitor ends the watch before emptying that slot.
 */
#include "modules/system/OOBEStatus.h"

#include <string>
#include <utility>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"
#include "win32/Registry.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"OOBEStatus";
constexpr const wchar_t* kSetupStateKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const wchar_t* kImageStateValue = L"ImageState";
constexpr const wchar_t* kImageStateComplete = L"IMAGE_STATE_COMPLETE";
constexpr ULONG kImageStateChars = 100;
constexpr REGSAM kReadAccess = 0x20019;
// Name changes and value changes.
constexpr DWORD kNotifyFilter = 5;
constexpr DWORD kWindows10 = 11;
constexpr DWORD kWindows7 = 8;
// The count of 100-ns ticks between the FILETIME epoch and the Unix epoch, subtracted in now().
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

} // namespace

// Holding the mutex while the callback runs is what makes set wait for a call already in progress.
void OOBEStatus::CallbackSlot::invoke() {
    std::lock_guard<std::mutex> lock(mutex);
    if (callback) {
        callback();
    }
}

void OOBEStatus::CallbackSlot::set(Callback replacement) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = std::move(replacement);
}

OOBEStatus::OOBEStatus(std::shared_ptr<OOBEFunctions> functions,
                       std::shared_ptr<Halvard::monitored_reg_key> watchedKey,
                       std::shared_ptr<Halvard::CRegKey> stateKey, std::shared_ptr<OSInfo> osInfo)
    : m_functions(functions ? std::move(functions) : std::make_shared<OOBEFunctions>()),
      m_watchedKey(watchedKey ? std::move(watchedKey) : std::make_shared<Halvard::monitored_reg_key>()),
      m_stateKey(stateKey ? std::move(stateKey) : std::make_shared<Halvard::CRegKey>()) {
    // The product must be known before the first state query below, because internalIsOOBEComplete
    // branches on it.
    m_product = (osInfo ? osInfo : std::make_shared<OSInfo>())->getProduct();
    bool complete = false;
    // A failed query yields true, so isOOBEComplete then always answers complete and never records
    // a completion time.
    m_complete.store(internalIsOOBEComplete(complete) ? complete : true);
}

OOBEStatus::~OOBEStatus() {
    // A monitor left running would call into a destroyed object.
    if (m_waitHandle != nullptr) {
        stopMonitor();
    } else if (m_product >= kWindows7 && m_product != kWindows10) {
        // On the registry products stop_monitoring runs whether or not startMonitor succeeded.
        m_watchedKey->stop_monitoring();
    }
}

// Returns whether the state could be read, and writes `complete` only on success. Product 11 asks
// OOBEComplete, products below 8 fail, and the rest reopen the setup state key and compare its
// ImageState value.
bool OOBEStatus::internalIsOOBEComplete(bool& complete) {
    if (m_product == kWindows10) {
        BOOL flag = FALSE;
        if (m_functions->OOBEComplete(&flag) == FALSE) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"OOBEComplete failed. GLE: %lu.",
                                m_functions->GetLastError());
            return false;
        }
        // Only the exact value 1 counts as complete; any other nonzero flag reads as not complete.
        complete = flag == 1;
        return true;
    }
    if (m_product < kWindows7) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Unsupported OS detected. OOBE Status Unknown.");
        return false;
    }
    // The shared key object is reopened on every call, and the lock covers both the open and the
    // query.
    std::lock_guard<std::mutex> lock(m_stateKeyMutex);
    if (m_stateKey->Open(HKEY_LOCAL_MACHINE, kSetupStateKey, kReadAccess) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to open registry key for windows setup state.");
        return false;
    }
    WCHAR state[kImageStateChars] = {};
    ULONG chars = kImageStateChars;
    if (m_stateKey->QueryStringValue(kImageStateValue, state, &chars) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to query state name value for windows setup state.");
        return false;
    }
    // The comparison is exact and case-sensitive: any other ImageState text counts as not
    // complete.
    complete = std::wstring(state) == kImageStateComplete;
    return true;
}

bool OOBEStatus::isOOBEComplete(bool& complete) {
    // The flag never drops once set, so later calls answer without touching the system.
    if (m_complete.load()) {
        complete = true;
        return true;
    }
    bool answer = false;
    if (!internalIsOOBEComplete(answer)) {
        return false;
    }
    if (answer) {
        std::lock_guard<std::mutex> lock(m_timeMutex);
        // Only the first caller that sees completion stamps the time; m_complete is set under the
        // same lock, so a racing caller finds the time already set.
        if (m_completionTime == 0) {
            m_completionTime = now();
            m_complete.store(true);
        }
    }
    complete = answer;
    return true;
}

bool OOBEStatus::startMonitor(Callback callback) {
    // The callback is stored before either watch starts, so a change that arrives at once still
    // finds it.
    m_callback.set(std::move(callback));
    if (m_product == kWindows10) {
        // The wait's context is the slot, not this object; OOBECompletedCallback casts it back.
        if (m_functions->RegisterWaitUntilOOBECompleted(&OOBEStatus::OOBECompletedCallback, &m_callback,
                                                        &m_waitHandle) == FALSE) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register OOBE callback. GLE: %lu.",
                                m_functions->GetLastError());
            m_waitHandle = nullptr;
            m_callback.set(nullptr);
            return false;
        }
        return true;
    }
    if (m_product < kWindows7) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unsupported OS detected. Unable to start OOBE Monitor.");
        return false;
    }
    if (m_watchedKey->open(HKEY_LOCAL_MACHINE, kSetupStateKey, kReadAccess) != ERROR_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to open registry key for windows setup state.");
        return false;
    }
    // The watcher calls through the guarded slot, so clearing the callback
    // and a change arriving never race.
    if (!m_watchedKey->start_monitoring([this] { m_callback.invoke(); }, 1, kNotifyFilter)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to register callback to monitor registry key.");
        return false;
    }
    return true;
}

void OOBEStatus::stopMonitor() {
    if (m_product == kWindows10) {
        if (m_waitHandle != nullptr) {
            if (m_functions->UnregisterWaitUntilOOBECompleted(m_waitHandle) == FALSE) {
                ETWLogging::LogHere(
                    ETWLogging::Error, kLogSource,
                    L"Failed to unregister OOBE callback. Could result in a dangling pointer. GLE: %lu.",
                    m_functions->GetLastError());
            }
            // The handle is dropped even when unregistering failed, so a second stop does not
            // retry.
            m_waitHandle = nullptr;
        }
    } else if (m_product < kWindows7) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Unsupported OS detected. Unable to stop OOBE Monitor.");
    } else if (!m_watchedKey->stop_monitoring()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to unregister callback to monitor registry key.");
    }
    // Cleared last, after the watch has stopped; set blocks until any callback in progress
    // returns.
    m_callback.set(nullptr);
}

int64_t OOBEStatus::getCompletionTime() {
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_completionTime;
}

int64_t OOBEStatus::now() {
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Example: ticks equal to kFileTimeUnixEpoch give 0, and one second later they give
    // 10,000,000.
    return static_cast<int64_t>(ticks - kFileTimeUnixEpoch);
}

void OOBEStatus::OOBECompletedCallback(PVOID context) {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"OOBECompleted callback was invoked.");
    if (context == nullptr) {
        return;
    }
    static_cast<CallbackSlot*>(context)->invoke();
}

} // namespace Brevant
