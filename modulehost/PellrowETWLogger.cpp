#include "modulehost/PellrowETWLogger.h"

#include <array>
#include <exception>
#include <string>

#include "diagnostics/Logging.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {
constexpr const wchar_t* kFile = L"PellrowETWLogger";
}

// {7D2A9E51-0C64-4B3F-8E17-5A93D0C2B6E8}
const GUID PellrowETWLogger::kProviderId = {
    0x7D2A9E51, 0x0C64, 0x4B3F, {0x8E, 0x17, 0x5A, 0x93, 0xD0, 0xC2, 0xB6, 0xE8}};
const EVENT_DESCRIPTOR PellrowETWLogger::kStateEvent = {1, 0, 9, 4, 0, 2, 0x8000000000000000ull};

PellrowETWLogger::PellrowETWLogger(StateSource source, int32_t period)
    : ETWLogger(std::move(source), period) {}

PellrowETWLogger::~PellrowETWLogger() {
    // Only this class can end the logging thread that runs its code.
    stop();
    if (m_registration.load() != 0) {
        EventUnregister(m_registration.exchange(0));
    }
}

void PellrowETWLogger::enable() {
    enableProvider(kProviderId, &PellrowETWLogger::enableCallback, m_registration,
                   L"Brevant::PellrowETWLogger::enable", L"module-state");
}

void PellrowETWLogger::disable() {
    disableProvider(m_registration);
    m_eventEnabled = false;
}

bool PellrowETWLogger::isEnabled() {
    return m_eventEnabled.load();
}

void PellrowETWLogger::run() {
    while (!loggingStopRequested()) {
        try {
            logState(m_dataSource ? m_dataSource() : State{});
        } catch (const std::exception& error) {
            ETWLogging::Log(ETWLogging::Error, kFile, L"Brevant::PellrowETWLogger::run", __LINE__,
                            L"Could not gather the module state: %hs", error.what());
        }
        // Wakes at once when disable asks the thread to end.
        if (waitForPeriodOrStop()) {
            break;
        }
    }
}

void PellrowETWLogger::logState(const State& state) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    const wchar_t* const fields[3] = {kLoadedModuleCount, kTriggerMessageList, kModuleList};
    std::array<std::string, 3> texts;
    std::array<EVENT_DATA_DESCRIPTOR, 3> data{};
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto found = state.find(fields[i]);
        texts[i] = Platform::toUtf16Le(found == state.end() ? std::wstring_view{kMissingField}
                                                            : std::wstring_view{found->second});
        texts[i].append(2, '\0');
        EventDataDescCreate(&data[i], texts[i].data(), static_cast<ULONG>(texts[i].size()));
        // So tessaril-trace prints the field as text.
        data[i].u.s.Type = EVENT_DATA_DESCRIPTOR_TYPE_UTF16LE_TEXT;
    }
    // A lost event is not reported: the next period writes a fresh one.
    EventWrite(handle, &kStateEvent, static_cast<ULONG>(data.size()), data.data());
}

void CALLBACK PellrowETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level,
                                               ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                               PEVENT_FILTER_DESCRIPTOR, PVOID callbackContext) {
    auto* self = static_cast<PellrowETWLogger*>(callbackContext);
    if (self == nullptr) {
        return;
    }
    switch (isEnabled) {
    case EVENT_CONTROL_CODE_ENABLE_PROVIDER: {
        const ULONGLONG keyword = kStateEvent.Keyword;
        const bool levelMatches = level == 0 || level >= kStateEvent.Level;
        const bool keywordMatches =
            keyword == 0 || ((matchAnyKeyword == 0 || (keyword & matchAnyKeyword) != 0) &&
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
