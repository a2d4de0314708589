#include "diagnostics/IPCServerETWLogger.h"

#include <string>
#include <system_error>

namespace Brevant {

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
    runPeriodically([this](ClientList record) { logClientList(std::move(record)); },
                    L"Brevant::IPCServerETWLogger::run", L"client list");
}

void IPCServerETWLogger::logClientList(ClientList record) {
    const REGHANDLE handle = m_registration.load();
    if (handle == 0 || !m_eventEnabled.load()) {
        return;
    }
    writeTextEvent(
        handle, kClientListEvent, record, {kNumberOfClients, kClientList}, kMissingField,
        [this](REGHANDLE registration, PCEVENT_DESCRIPTOR descriptor, ULONG count,
               PEVENT_DATA_DESCRIPTOR data) { writeEvent(registration, descriptor, count, data); });
}

void IPCServerETWLogger::writeEvent(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, ULONG count,
                                    PEVENT_DATA_DESCRIPTOR data) {
    // A lost event is not reported: the next period writes a fresh one.
    EventWrite(handle, descriptor, count, data);
}

void CALLBACK IPCServerETWLogger::enableCallback(LPCGUID, ULONG isEnabled, UCHAR level,
                                                 ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword,
                                                 PEVENT_FILTER_DESCRIPTOR, PVOID callbackContext) {
    if (auto* self = static_cast<IPCServerETWLogger*>(callbackContext); self != nullptr) {
        updateEnableBit(self->m_eventEnabled, kClientListEvent, isEnabled, level, matchAnyKeyword,
                        matchAllKeyword);
    }
}

} // namespace Brevant
