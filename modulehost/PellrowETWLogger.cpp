#include "modulehost/PellrowETWLogger.h"

#include <string>

namespace Brevant {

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
    runPeriodically([this](State state) { logState(state); }, L"Brevant::PellrowETWLogger::run",
                    L"module state");
}

void PellrowETWLogger::logState(const State& state) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    writeTextEvent(handle, kStateEvent, state, {kLoadedModuleCount, kTriggerMessageList, kModuleList},
                   kMissingField);
}

void CALLBACK PellrowETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level,
                                               ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                               PEVENT_FILTER_DESCRIPTOR, PVOID callbackContext) {
    if (auto* self = static_cast<PellrowETWLogger*>(callbackContext); self != nullptr) {
        updateEnableBit(self->m_eventEnabled, kStateEvent, isEnabled, level, matchAnyKeyword,
                        matchAllKeyword);
    }
}

} // namespace Brevant
