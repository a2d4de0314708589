#pragma once
// Whether the machine's first run (its out-of-box phase) is over, when it was
// first seen to be over, and a callback when it may have changed. The way of
// asking depends on the Windows product number: 11 (Windows 10) asks the
// first-run entries of OOBEFunctions; 8 to 10 and 12 read and watch the
// setup state "ImageState"; older systems have no first-run state.
//
// Data model:
// - `complete`: atomic, false -> true only;
// - completion time: wall-clock time in 100-ns units since 1970-01-01 at which
//   isOOBEComplete first found the phase over; 0 when that has not happened
//   (also when it was over, or unreadable, at construction); written once,
//   under its mutex;
// - change callback: empty when no monitor runs; guarded by its own mutex,
//   which is held while it runs, so once stopMonitor returns it is never
//   called again, even when the first-run wait could not be unregistered.
//
// isOOBEComplete and getCompletionTime may be called from any thread;
// startMonitor and stopMonitor from one owner thread, never from inside the
// change callback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/CRegKey.h"
#include "foundation/OSInfoProxy.h"
#include "foundation/monitored_reg_key.h"
#include "modules/system/OOBEFunctions.h"
#include "win32/WinTypes.h"

namespace Brevant {

class OOBEStatus {
public:
    using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;
    using Callback = std::function<void()>;

    // Each empty collaborator is replaced by a new default one. Reads the
    // product number and the first state: a state that cannot be read counts
    // as complete from the start.
    OOBEStatus(std::shared_ptr<OOBEFunctions> functions = nullptr,
               std::shared_ptr<Halvard::monitored_reg_key> watchedKey = nullptr,
               std::shared_ptr<Halvard::CRegKey> stateKey = nullptr,
               std::shared_ptr<OSInfo> osInfo = nullptr);
    // Stops a monitor still running.
    virtual ~OOBEStatus();
    OOBEStatus(const OOBEStatus&) = delete;
    OOBEStatus& operator=(const OOBEStatus&) = delete;

    // True when the question could be answered, with the answer in `complete`
    // (untouched on failure).
    virtual bool isOOBEComplete(bool& complete);
    // Stores the callback and starts watching; true when watching started.
    virtual bool startMonitor(Callback callback);
    // Stops watching, then clears the callback.
    virtual void stopMonitor();
    virtual int64_t getCompletionTime();

    // The wall-clock time on the process clock, in 100-ns units since
    // 1970-01-01: the unit of the completion time.
    static int64_t now();

    // Called by the first-run wait with the context it was registered with.
    static void OOBECompletedCallback(PVOID context);

private:
    // The change callback and its guard; the first-run wait's context.
    struct CallbackSlot {
        std::mutex mutex;
        Callback callback;
        void invoke();
        void set(Callback callback);
    };

    bool internalIsOOBEComplete(bool& complete);

    std::shared_ptr<OOBEFunctions> m_functions;
    std::shared_ptr<Halvard::monitored_reg_key> m_watchedKey;
    std::shared_ptr<Halvard::CRegKey> m_stateKey;
    std::atomic<bool> m_complete{false};
    DWORD m_product = 0;
    CallbackSlot m_callback;
    PVOID m_waitHandle = nullptr;
    // The state key has no lock of its own and is read from several threads.
    std::mutex m_stateKeyMutex;

    std::mutex m_timeMutex;
    int64_t m_completionTime = 0;
};

} // namespace Brevant
