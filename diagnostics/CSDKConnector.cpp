/*
 * Picks and uses one transport per connector. SelectTransport walks the program list, then the
 * default list, under the process-wide selection mutex and returns the first entry whose Open
 * succeeds, else a new null transport. Connect holds that choice, Send stamps the caller and
 * transport onto the record before handing it on, and Close closes and drops it. The mutex and
 * both lists are heap objects that are never freed, so they outlive the static destructors.
 */
#include "diagnostics/CSDKConnector.h"

#include <mutex>
#include <string>

#include "diagnostics/CLegacyTransport.h"
#include "diagnostics/CNullTransport.h"
#include "foundation/PathMacros.h"

namespace Brevant::Analytics {

namespace {

// The selection state is never destroyed: detached report threads may still
// send while the process runs its static destructors at exit.
std::mutex& selectionMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

// The program's path with every backslash doubled (the form the telemetry
// server has always received).
std::wstring callerName() {
    const std::wstring path = Halvard::internal::programPathParts(15);
    std::wstring doubled;
    doubled.reserve(path.size());
    // Each backslash is written twice, so "C:\a\b.exe" becomes "C:\\a\\b.exe"; the reserve is only
    // a lower bound for that reason.
    for (const wchar_t c : path) {
        doubled += c;
        if (c == L'\\') {
            doubled += c;
        }
    }
    return doubled;
}

} // namespace

const TransportList& programTransports() {
    // Never freed, like the selection mutex, so the list outlives static destructors.
    static const TransportList& list = *new TransportList;
    return list;
}

const TransportList& defaultTransports() {
    static const TransportList& list =
        *new TransportList{std::make_shared<CLegacyTransport>(), std::make_shared<CNullTransport>()};
    return list;
}

CSDKConnector::CSDKConnector() : CSDKConnector(programTransports(), defaultTransports()) {}

CSDKConnector::CSDKConnector(TransportList program, TransportList defaults)
    : m_program(std::move(program)), m_defaults(std::move(defaults)) {}

std::shared_ptr<internal::ITransport> CSDKConnector::SelectTransport() {
    const std::lock_guard lock(selectionMutex());
    // Program entries always come before defaults; a null entry is skipped without being opened.
    for (const TransportList* list : {&m_program, &m_defaults}) {
        for (const auto& transport : *list) {
            if (!transport) {
                continue;
            }
            if (transport->Open()) {
                return transport;
            }
            // A transport whose Open fails is closed before the next entry is tried.
            transport->Close();
        }
    }
    // Reached only when no entry opens, for example with two empty lists given to the testing
    // constructor.
    return std::make_shared<CNullTransport>();
}

bool CSDKConnector::Connect() {
    m_transport.reset();
    m_transport = SelectTransport();
    return m_transport != nullptr;
}

bool CSDKConnector::Send(Record& record) {
    if (!m_transport) {
        return false;
    }
    // Overwrites any "__caller.name" the record already had.
    record[L"__caller.name"] = callerName();
    // A transport named "NULL-Pattern" at version 1 gives "NULL-Pattern v1".
    record[L"__transport.name"] = m_transport->GetName() + L" v" + std::to_wstring(m_transport->GetVersion());
    return m_transport->Send(record);
}

void CSDKConnector::Close() {
    if (m_transport) {
        m_transport->Close();
        m_transport.reset();
    }
}

} // namespace Brevant::Analytics
