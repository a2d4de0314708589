#pragma once
// The common base of the periodic ETW state records (bus statistics, router
// client list, module state). It owns the registry switch that turns a record
// stream on and off, watches the product key for changes, registers the
// record's provider while the stream is on, and runs the logging thread that
// writes one event of text fields per period while a session listens. A
// subclass gives what tells its record apart (ETWRecordEvent) and stops the
// logger in its own destructor, since the logging thread calls its virtual
// functions.
//
// Threads: the owner calls start and stop; the registry monitor's thread calls
// apply on every change; the logging thread runs `run`; the tracing layer's
// thread calls the enable callback. apply, enable and disable are serialised
// by one mutex that `run` never takes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/CRegKey.h"
#include "foundation/OwnedThread.h"
#include "foundation/monitored_reg_key.h"
#include "win32/Tracing.h"
#include "win32/WinTypes.h"

namespace Brevant {

// What tells one periodic record apart: its provider and event, the record's
// fields in the order of the event's strings, the text written for a field
// the record lacks, and the names its log lines carry (the functions
// "enable" and "run" of the subclass, the thread and what it gathers).
struct ETWRecordEvent {
    const GUID& providerId;
    const EVENT_DESCRIPTOR& event;
    std::span<const wchar_t* const> fields;
    const wchar_t* missingField;
    const wchar_t* enableFunction;
    const wchar_t* runFunction;
    const wchar_t* threadName;
    const wchar_t* gathered;
};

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

    // Nothing registered and no thread running until start. `record` lives
    // as long as the logger.
    ETWLogger(const ETWRecordEvent& record, DataSource dataSource, int32_t period);
    // Ends the watch and the monitor and unregisters the provider. A subclass
    // calls stop() in its own destructor, since only it can end its logging
    // thread.
    virtual ~ETWLogger();
    ETWLogger(const ETWLogger&) = delete;
    ETWLogger& operator=(const ETWLogger&) = delete;

    // Starts the watch thread, then reads and applies the switch on the
    // calling thread. Called once.
    virtual void start();
    // disable, end the watch and the monitor. Idempotent; after it the switch
    // no longer turns anything on.
    virtual void stop();

    // Registers the provider when it is not registered and starts the logging
    // thread when none runs.
    virtual void enable();
    // Stops and joins the logging thread (which wakes from its period at
    // once), then unregisters the provider. Throws std::system_error
    // (resource_deadlock_would_occur) on the logging thread itself.
    virtual void disable();
    // Whether a trace session has enabled the record's event.
    virtual bool isEnabled();
    // The logging thread: the data source's record, logSample, wait one
    // period; until disable. An exception while gathering or writing is
    // logged and the thread goes on.
    virtual void run();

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
    // What the logging thread does with each record: writeRecord.
    virtual void logSample(Record record);
    // Writes the record's fields as one event when a session listens, else
    // nothing: each a UTF-16LE text with its terminator, marked as text for
    // the trace tool.
    void writeRecord(const Record& record);
    // Hands one event to the tracing layer (EventWrite); a lost event is not
    // reported: the next period writes a fresh one.
    virtual void writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                            PEVENT_DATA_DESCRIPTOR data);
    // The tracing layer's enable callback: keeps the event's enable bit from
    // a session's level and keyword masks, by the rule the tracing layer uses
    // to decide which sessions take the event (an any-mask of 0 takes every
    // keyword); a disable clears it.
    static void CALLBACK enableCallback(LPCGUID sourceId, ULONG isEnabled, UCHAR level,
                                        ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                        PEVENT_FILTER_DESCRIPTOR filterData, PVOID callbackContext);

    const int32_t m_period;
    const DataSource m_dataSource;
    Halvard::OwnedThread m_loggingThread;

private:
    void endWatch();
    // Blocks until the logging stop flag is set or one period has passed on
    // the process clock; returns whether the stop flag is set. No wait for a
    // period of 0 or less.
    bool waitForPeriodOrStop();
    // Sets or clears the logging stop flag and wakes a waiting logging thread.
    void setLoggingStop(bool stop);

    const ETWRecordEvent& m_record;
    std::atomic<REGHANDLE> m_registration{0};
    // The event's enable bit, written by the tracing layer's thread.
    std::atomic<bool> m_eventEnabled{false};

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

// The logger of one periodic record: `Logger`, the record's own class, gives
// what tells the record apart as its static member `kRecord`, beside the
// provider, event and fields that kRecord names. Each such class stops the
// logger in its own destructor (see ETWLogger).
template <class Logger> class ETWRecordLogger : public ETWLogger {
public:
    // `source` runs on the logging thread once per `period` milliseconds.
    ETWRecordLogger(DataSource source, int32_t period)
        : ETWLogger(Logger::kRecord, std::move(source), period) {}
};

} // namespace Brevant
