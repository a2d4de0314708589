#include "diagnostics/IPCServerETWLogger.h"

#include <array>
#include <string>
#include <system_error>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {
constexpr const wchar_t* kFile = L"IPCServerETWLogger";
}

// {3B8E61C4-27D5-4F0A-9B63-C1A4E80D5F27}
const GUID IPCServerETWLogger::kProviderId = {
    0x3B8E61C4, 0x27D5, 0x4F0A, {0x9B, 0x63, 0xC1, 0xA4, 0xE8, 0x0D, 0x5F, 0x27}};
const EVENT_DESCRIPTOR IPCServerETWLogger::kClientListEvent = {2, 0, 9, 4, 0, 3, 0x8000000000000000ull};

IPCServerETWLogger::IPCServerETWLogger(ClientListSource source, int32_t period)
    : ETWLogger(std::move(source), period) {}

IPCServerETWLogger::~IPCServerETWLogger() {
    // Only this class can end the logging thread that runs its code.
    stop();
    if (m_registration.load() != 0) {
        EventUnregister(m_registration.exchange(0));
    }
}

void IPCServerETWLogger::enable() {
    enableProvider(kProviderId, &IPCServerETWLogger::enableCallback, m_registration,
                   L"Brevant::IPCServerETWLogger::enable", L"client-list");
}

void IPCServerETWLogger::disable() {
    disableProvider(m_registration);
    m_eventEnabled = false;
}

bool IPCServerETWLogger::isEnabled() {
    return m_eventEnabled.load();
}

void IPCServerETWLogger::run() {
    while (!loggingStopRequested()) {
        try {
            logClientList(m_dataSource ? m_dataSource() : ClientList{});
        } catch (const std::exception& error) {
            ETWLogging::Log(ETWLogging::Error, kFile, L"Brevant::IPCServerETWLogger::run", __LINE__,
                            L"Could not gather the client list: %hs", error.what());
        }
        if (waitForPeriodOrStop()) {
            break;
        }
    }
}

void IPCServerETWLogger::logClientList(ClientList record) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    const wchar_t* const fields[2] = {kNumberOfClients, kClientList};
    std::array<std::string, 2> texts;
    std::array<EVENT_DATA_DESCRIPTOR, 2> data{};
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto found = record.find(fields[i]);
        texts[i] = Platform::toUtf16Le(found == record.end() ? std::wstring_view{kMissingField}
                                                             : std::wstring_view{found->second});
        texts[i].append(2, '\0');
        EventDataDescCreate(&data[i], texts[i].data(), static_cast<ULONG>(texts[i].size()));
        // So tessaril-trace prints the field as text.
        data[i].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    }
    writeEvent(handle, &kClientListEvent, static_cast<ULONG>(data.size()), data.data());
}

void IPCServerETWLogger::writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                                    PEVENT_DATA_DESCRIPTOR data) {
    // A lost event is not reported: the next period writes a fresh one.
    EventWrite(handle, descriptor, count, data);
}

void CALLBACK IPCServerETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level,
                                                 ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                                 PEVENT_FILTER_DESCRIPTOR, PVOID callbackContext) {
    auto* self = static_cast<IPCServerETWLogger*>(callbackContext);
    if (self == nullptr) {
        return;
    }
    switch (isEnabled) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER: {
        const ULONGLONG keyword = kClientListEvent.Keyword;
        const bool levelMatches = level == 0 || level >= kClientListEvent.Level;
        const bool keywordMatches = keyword == 0 || ((keyword & matchAnyKeyword) != 0 &&
                                                     (keyword & matchAllKeyword) == matchAllKeyword);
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

} // namespace Brevant
