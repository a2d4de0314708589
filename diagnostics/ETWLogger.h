#pragma once
// The common base of the periodic ETW state records (bus statistics, router
// client list, module state). It owns the registry switch that turns a record
// stream on and off, watches the product key for changes, and calls its
// subclass's enable and disable. The subclass owns the provider, the event and
// the logging thread's body (`run`).
//
// Threads: the owner calls start and stop; the registry monitor's thread calls
// apply on every change; the logging thread runs `run`. apply, enable and
// disable are serialised by one mutex that `run` never takes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/CRegKey.h"
#include "foundation/OwnedThread.h"
#include "foundation/monitored_reg_key.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Brevant {

class ETWLogger {
public:
    // One record: field name -> value text.
    using Record = std::unordered_map<std::wstring, std::wstring>;
    using DataSource = std::function<Record()>;

    // HKLM key and DWORD value of the switch; any value but 0 turns the stream
    // on, a missing key or value counts as 0.
    static constexpr const wchar_t* kSwitchKey = L"SOFTWARE\\OSTREL\\Tesrin\\ETWLogger";
    static constexpr const wchar_t* kSwitchValue = L"ETWLogger";
    // Watched with its whole subtree for name and value changes.
    static constexpr const wchar_t* kWatchedKey = L"SOFTWARE\\OSTREL\\Tesrin";

    // Nothing registered and no thread running until start.
    ETWLogger(DataSource dataSource, int32_t period);
    // Ends the watch and the monitor. A subclass calls stop() in its own
    // destructor, since only it can end its logging thread.
    virtual ~ETWLogger();
    ETWLogger(const ETWLogger&) = delete;
    ETWLogger& operator=(const ETWLogger&) = delete;

    // Starts the watch thread, then reads and applies the switch on the
    // calling thread. Called once.
    virtual void start();
    // disable, end the watch and the monitor. Idempotent; after it the switch
    // no longer turns anything on.
    virtual void stop();

    // The subclass's part: register the provider and start the logging thread
    // (one at most); stop and join it and unregister; whether a trace session
    // listens to the event; the logging thread's body.
    virtual void enable() = 0;
    virtual void disable() = 0;
    virtual bool isEnabled() = 0;
    virtual void run() = 0;

    // The switch value; 0 when the key cannot be opened or the value is
    // missing.
    virtual DWORD readSwitch();
    // Turns the stream on for a non-zero switch and off for 0. What counts is
    // whether this logger switched the stream on, not whether a session
    // listens, so a 0 takes effect while nobody listens too.
    virtual void apply(DWORD switchValue);
    // Sets up the registry watch; false when stopping already or the watched
    // key cannot be opened or monitored (the switch is then read at start
    // only).
    virtual bool watch();

    // Whether the stream is switched on (enable called and not disabled since).
    bool isSwitchedOn() const { return m_switchedOn.load(); }

protected:
    // For the subclass's logging thread: blocks until the logging stop flag
    // is set or one period has passed on the process clock; returns whether
    // the stop flag is set. No wait for a period of 0 or less.
    bool waitForPeriodOrStop();
    // Sets or clears the logging stop flag and wakes a waiting logging thread.
    void setLoggingStop(bool stop);
    bool loggingStopRequested() const { return m_loggingStop.load(); }
    // Joins the logging thread unless it is the calling thread, where it
    // throws std::system_error (resource_deadlock_would_occur).
    void joinLoggingThread();
    // The subclasses' enable: clears the logging stop flag, registers the
    // provider unless `registration` holds it already, and starts the logging
    // thread on run() unless it runs (a failure to start it is logged under
    // `function`, naming `threadName`).
    void enableProvider(const GUID& providerId, PENABLECALLBACK enableCallback,
                        std::atomic<REGHANDLE>& registration, const wchar_t* function,
                        const wchar_t* threadName);
    // The subclasses' disable: sets the logging stop flag, joins the logging
    // thread (throwing as joinLoggingThread does) and unregisters.
    void disableProvider(std::atomic<REGHANDLE>& registration);
    // The subclasses' enable callback: keeps `enabled`, the enable bit of
    // `event`, from a session's level and keyword masks, by the rule the
    // tracing layer uses to decide which sessions take the event (an
    // any-mask of 0 takes every keyword); a disable clears it.
    static void updateEnableBit(std::atomic<bool>& enabled, const EVENT_DESCRIPTOR& event, ULONG isEnabled,
                                UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword);
    // The subclasses' logging thread: `log` with the data source's record,
    // then one period's wait, until the stop flag is set. An exception while
    // gathering or writing is logged under `function` ("Could not gather the
    // <what>") and the thread goes on.
    void runPeriodically(const std::function<void(Record)>& log, const wchar_t* function,
                         const wchar_t* what);
    // Writes `record`'s fields named by `fields`, in that order, as one event:
    // each a UTF-16LE text with its terminator, marked as text for the trace
    // tool; a field the record lacks is written as `missing`. A lost event is
    // not reported: the next period writes a fresh one.
    static void writeTextEvent(REGHANDLE registration, const EVENT_DESCRIPTOR& event, const Record& record,
                               const std::vector<const wchar_t*>& fields, std::wstring_view missing,
                               const std::function<void(REGHANDLE, PCEVENT_DESCRIPTOR, ULONG,
                                                        PEVENT_DATA_DESCRIPTOR)>& write = nullptr);

    const int32_t m_period;
    const DataSource m_dataSource;
    Halvard::OwnedThread m_loggingThread;

private:
    void endWatch();

    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_loggingStop{false};

    // readSwitch runs on the owner's and on the monitor's thread; the key
    // object itself has no lock.
    std::mutex m_keyMutex;
    std::shared_ptr<Halvard::CRegKey> m_registryKey;

    // Made by the constructor, used by the watch thread and after it was
    // joined by stop.
    std::unique_ptr<Halvard::monitored_reg_key> m_registryMonitor;
    Halvard::OwnedThread m_watchThread;

    // Serialises apply, enable and disable (start's thread and the monitor's).
    std::mutex m_applyMutex;
    std::atomic<bool> m_switchedOn{false};

    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
};

} // namespace Brevant
