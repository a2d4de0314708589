#include "bus/StanlowETWLogger.h"

#include <array>
#include <string>
#include <system_error>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {
constexpr const wchar_t* kFile = L"StanlowETWLogger";
}

// {6D1F3A52-9C07-4B8E-A4D2-51E0B7C93F18}
const GUID StanlowETWLogger::kProviderId = {0x6D1F3A52, 0x9C07, 0x4B8E, {0xA4, 0xD2, 0x51, 0xE0, 0xB7, 0xC9, 0x3F, 0x18}};
const EVENT_DESCRIPTOR StanlowETWLogger::kStatisticsEvent = {0, 0, 9, 4, 0, 1, 0x8000000000000000ull};

StanlowETWLogger::StanlowETWLogger(StatisticsSource source, int32_t period) : ETWLogger(std::move(source), period) {}

StanlowETWLogger::~StanlowETWLogger() {
    // Only this class can end the sampling thread that runs its code.
    stop();
    if (m_registration.load() != 0) {
        EventUnregister(m_registration.exchange(0));
    }
}

void StanlowETWLogger::enable() {
    enableProvider(kProviderId, &StanlowETWLogger::enableCallback, m_registration,
                   L"Brevant::StanlowETWLogger::enable", L"statistics");
}

void StanlowETWLogger::disable() {
    disableProvider(m_registration);
    m_eventEnabled = false;
}

bool StanlowETWLogger::isEnabled() { return m_eventEnabled.load(); }

void StanlowETWLogger::run() {
    while (!loggingStopRequested()) {
        try {
            logStatistics(m_dataSource ? m_dataSource() : Statistics{});
        } catch (const std::exception& error) {
            ETWLogging::Log(ETWLogging::Error, kFile, L"Brevant::StanlowETWLogger::run", __LINE__,
                            L"Could not gather the statistics: %hs", error.what());
        }
        if (waitForPeriodOrStop()) {
            break;
        }
    }
}

void StanlowETWLogger::logStatistics(const Statistics& statistics) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    std::array<std::string, 8> texts;
    std::array<EVENT_DATA_DESCRIPTOR, 8> data{};
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto found = statistics.find(kFields[i]);
        texts[i] = Platform::toUtf16Le(found == statistics.end() ? std::wstring_view{} : std::wstring_view{found->second});
        texts[i].append(2, '\0');
        EventDataDescCreate(&data[i], texts[i].data(), static_cast<ULONG>(texts[i].size()));
        // So tessaril-trace prints the field as text.
        data[i].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    }
    // A lost event is not reported: the next period writes a fresh one.
    EventWrite(handle, &kStatisticsEvent, static_cast<ULONG>(data.size()), data.data());
}

void CALLBACK StanlowETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level, ULONGLONG matchAnyKeyword,
                                               ULONGLONG matchAllKeyword, PEVENT_FILTER_DESCRIPTOR,
                                               PVOID callbackContext) {
    auto* self = static_cast<StanlowETWLogger*>(callbackContext);
    if (self == nullptr) {
        return;
    }
    switch (isEnabled) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER: {
        const ULONGLONG keyword = kStatisticsEvent.Keyword;
        const bool levelMatches = level == 0 || level >= kStatisticsEvent.Level;
        const bool keywordMatches =
            keyword == 0 || ((keyword & matchAnyKeyword) != 0 && (keyword & matchAllKeyword) == matchAllKeyword);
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
