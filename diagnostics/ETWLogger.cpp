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

ETWLogger::ETWLogger(const ETWRecordEvent& record, DataSource dataSource, int32_t period)
    : m_period(period), m_dataSource(std::move(dataSource)), m_record(record),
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
    if (m_registration.load() != 0) {
        EventUnregister(m_registration.exchange(0));
    }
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

void ETWLogger::enable() {
    setLoggingStop(false);
    if (m_registration.load() == 0) {
        REGHANDLE handle = 0;
        if (EventRegister(&m_record.providerId, &ETWLogger::enableCallback, this, &handle) == ERROR_SUCCESS) {
            m_registration = handle;
        }
    }
    if (!m_loggingThread.joinable()) {
        try {
            m_loggingThread.start([this] { run(); });
        } catch (const std::system_error& error) {
            ETWLogging::WriteHere(ETWLogging::Error, L"ETWLogger",
                                  ETWLogging::LoggedAs{m_record.enableFunction},
                                  L"Could not start the %ls thread: %hs", m_record.threadName, error.what());
        }
    }
}

void ETWLogger::disable() {
    setLoggingStop(true);
    m_loggingThread.join();
    const REGHANDLE handle = m_registration.exchange(0);
    if (handle != 0) {
        EventUnregister(handle);
    }
    m_eventEnabled = false;
}

bool ETWLogger::isEnabled() {
    return m_eventEnabled.load();
}

void CALLBACK ETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                                        ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR,
                                        PVOID callbackContext) {
    auto* self = static_cast<ETWLogger*>(callbackContext);
    if (self == nullptr) {
        return;
    }
    const EVENT_DESCRIPTOR& event = self->m_record.event;
    switch (isEnabled) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER: {
        const bool levelMatches = level == 0 || level >= event.Level;
        const bool keywordMatches =
            event.Keyword == 0 || ((matchAnyKeyword == 0 || (event.Keyword & matchAnyKeyword) != 0) &&
                                   (event.Keyword & matchAllKeyword) == matchAllKeyword);
        self->m_eventEnabled = levelMatches && keywordMatches;
        break;
    }
    case EVENT_CONTROL_CODE_DISABLE_PROVIDER:
        self->m_eventEnabled = false;
        break;
    default:
        break;
    }
}

void ETWLogger::run() {
    while (!m_loggingStop.load()) {
        try {
            logSample(m_dataSource ? m_dataSource() : Record{});
        } catch (const std::exception& error) {
            ETWLogging::WriteHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{m_record.runFunction},
                                  L"Could not gather the %ls: %hs", m_record.gathered, error.what());
        } catch (...) {
            ETWLogging::WriteHere(ETWLogging::Error, kFile, ETWLogging::LoggedAs{m_record.runFunction},
                                  L"Could not gather the %ls.", m_record.gathered);
        }
        // Wakes at once when disable asks the thread to end.
        if (waitForPeriodOrStop()) {
            break;
        }
    }
}

void ETWLogger::logSample(Record record) {
    writeRecord(record);
}

void ETWLogger::writeRecord(const Record& record) {
    const REGHANDLE registration = m_registration.load();
    if (registration == 0 || !m_eventEnabled.load()) {
        return;
    }
    const std::wstring_view missing =
        m_record.missingField != nullptr ? std::wstring_view(m_record.missingField) : std::wstring_view();
    std::vector<std::string> texts(m_record.fields.size());
    std::vector<EVENT_DATA_DESCRIPTOR> data(m_record.fields.size());
    for (size_t i = 0; i < m_record.fields.size(); ++i) {
        const auto found = record.find(m_record.fields[i]);
        texts[i] = Platform::toUtf16Le(found == record.end() ? missing : std::wstring_view{found->second});
        texts[i].append(2, '\0');
        EventDataDescCreate(&data[i], texts[i].data(), static_cast<ULONG>(texts[i].size()));
        // So tessaril-trace prints the field as text.
        data[i].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    }
    writeEvent(registration, &m_record.event, static_cast<ULONG>(data.size()), data.data());
}

void ETWLogger::writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                           PEVENT_DATA_DESCRIPTOR data) {
    EventWrite(handle, descriptor, count, data);
}

} // namespace Brevant
