#include "diagnostics/ETWLogger.h"

// Switch and lifecycle. The stream's state is this logger's own flag
// (m_switchedOn), set by enable and cleared by disable under one mutex: a
// session's enable bit says whether anybody listens, not whether the stream was
// switched on, so deciding on it would leave a stream running after its switch
// went to 0 while nobody listened.
//
// stop sets the stopping flag under the same mutex before it disables, so a
// change the monitor reports while stop runs can no longer switch the stream
// back on; the monitor and the watch thread end after that, and no callback of
// this logger runs once stop has returned.
#include <exception>
#include <system_error>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {
constexpr const wchar_t* kFile = L"ETWLogger";
}

ETWLogger::ETWLogger(DataSource dataSource, int32_t period)
    : m_period(period), m_dataSource(std::move(dataSource)),
      m_registryKey(std::make_shared<Halvard::CRegKey>()),
      m_registryMonitor(std::make_unique<Halvard::monitored_reg_key>()) {}

ETWLogger::~ETWLogger() {
    m_stopping = true;
    // A subclass that did not stop its logging thread leaves it to us: end it
    // rather than let a joinable thread end the process.
    if (m_loggingThread.joinable() && !m_loggingThread.isCurrentThread()) {
        setLoggingStop(true);
        m_loggingThread.join();
    }
    endWatch();
}

void ETWLogger::start() {
    if (m_stopping) {
        return;
    }
    try {
        m_watchThread.start([this] { watch(); });
    } catch (const std::system_error& error) {
        ETWLogging::WriteHere(ETWLogging::Error, kFile, L"Could not start the registry watch: %hs",
                              error.what());
    }
    apply(readSwitch());
}

void ETWLogger::stop() {
    {
        std::lock_guard<std::mutex> lock(m_applyMutex);
        m_stopping = true;
        if (m_switchedOn) {
            disable();
            m_switchedOn = false;
        }
    }
    endWatch();
}

void ETWLogger::endWatch() {
    m_watchThread.join(); // throws on the watch thread itself
    if (m_registryMonitor) {
        m_registryMonitor->stop_monitoring();
    }
}

DWORD ETWLogger::readSwitch() {
    std::lock_guard<std::mutex> lock(m_keyMutex);
    if (m_registryKey->Open(HKEY_LOCAL_MACHINE, kSwitchKey, KEY_READ) != ERROR_SUCCESS) {
        return 0;
    }
    DWORD value = 0;
    if (m_registryKey->QueryDWORDValue(kSwitchValue, value) != ERROR_SUCCESS) {
        value = 0;
    }
    m_registryKey->Close();
    return value;
}

void ETWLogger::apply(DWORD switchValue) {
    std::lock_guard<std::mutex> lock(m_applyMutex);
    if (switchValue != 0 && !m_switchedOn && !m_stopping) {
        enable();
        m_switchedOn = true;
    } else if (switchValue == 0 && m_switchedOn) {
        disable();
        m_switchedOn = false;
    }
}

bool ETWLogger::watch() {
    if (m_stopping) {
        return true;
    }
    if (m_registryMonitor->open(HKEY_LOCAL_MACHINE, kWatchedKey, KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    return m_registryMonitor->start_monitoring([this] { apply(readSwitch()); }, 1,
                                               REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
}

bool ETWLogger::waitForPeriodOrStop() {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    if (m_period <= 0) {
        return m_loggingStop.load();
    }
    const auto deadline = Platform::Clock::deadlineAfter(static_cast<DWORD>(m_period));
    return Platform::Clock::waitUntil(m_sleepWake, lock, deadline, [this] { return m_loggingStop.load(); });
}

void ETWLogger::setLoggingStop(bool stop) {
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_loggingStop = stop;
    }
    m_sleepWake.notify_all();
}

void ETWLogger::enableProvider(const GUID& providerId, PENABLECALLBACK enableCallback,
                               std::atomic<REGHANDLE>& registration, const wchar_t* function,
                               const wchar_t* threadName) {
    setLoggingStop(false);
    if (registration.load() == 0) {
        REGHANDLE handle = 0;
        if (EventRegister(&providerId, enableCallback, this, &handle) == ERROR_SUCCESS) {
            registration = handle;
        }
    }
    if (!m_loggingThread.joinable()) {
        try {
            m_loggingThread.start([this] { run(); });
        } catch (const std::system_error& error) {
            ETWLogging::WriteHere(ETWLogging::Error, L"ETWLogger", ETWLogging::LoggedAs{function},
                                  L"Could not start the %ls thread: %hs", threadName, error.what());
        }
    }
}

void ETWLogger::disableProvider(std::atomic<REGHANDLE>& registration) {
    setLoggingStop(true);
    joinLoggingThread();
    const REGHANDLE handle = registration.exchange(0);
    if (handle != 0) {
        EventUnregister(handle);
    }
}

void ETWLogger::updateEnableBit(std::atomic<bool>& enabled, const EVENT_DESCRIPTOR& event, ULONG isEnabled,
                                UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword) {
    switch (isEnabled) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER: {
        const bool levelMatches = level == 0 || level >= event.Level;
        const bool keywordMatches =
            event.Keyword == 0 || ((matchAnyKeyword == 0 || (event.Keyword & matchAnyKeyword) != 0) &&
                                   (event.Keyword & matchAllKeyword) == matchAllKeyword);
        enabled = levelMatches && keywordMatches;
        break;
    }
    case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
        enabled = false;
        break;
    default:
        break;
    }
}

void ETWLogger::runPeriodically(const std::function<void(Record)>& log, const wchar_t* function,
                                const wchar_t* what) {
    while (!loggingStopRequested()) {
        try {
            log(m_dataSource ? m_dataSource() : Record{});
        } catch (const std::exception& error) {
            ETWLogging::WriteHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{function},
                                  L"Could not gather the %ls: %hs", what, error.what());
        } catch (...) {
            ETWLogging::WriteHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{function},
                                  L"Could not gather the %ls.", what);
        }
        // Wakes at once when disable asks the thread to end.
        if (waitForPeriodOrStop()) {
            break;
        }
    }
}

void ETWLogger::writeTextEvent(
    REGHANDLE registration, const EVENT_DESCRIPTOR& event, const Record& record,
    const std::vector<const wchar_t*>& fields, std::wstring_view missing,
    const std::function<void(REGHANDLE, PCEVENT_DESCRIPTOR, ULONG, PEVENT_DATA_DESCRIPTOR)>& write) {
    std::vector<std::string> texts(fields.size());
    std::vector<EVENT_DATA_DESCRIPTOR> data(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const auto found = record.find(fields[i]);
        texts[i] = Platform::toUtf16Le(found == record.end() ? missing : std::wstring_view{found->second});
        texts[i].append(2, '\0');
        EventDataDescCreate(&data[i], texts[i].data(), static_cast<ULONG>(texts[i].size()));
        // So tessaril-trace prints the field as text.
        data[i].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    }
    if (write) {
        write(registration, &event, static_cast<ULONG>(data.size()), data.data());
    } else {
        EventWrite(registration, &event, static_cast<ULONG>(data.size()), data.data());
    }
}

void ETWLogger::joinLoggingThread() {
    m_loggingThread.join();
}

} // namespace Brevant
