/*
 * Counts logged-on user sessions through the WTS seam. It lists the server's sessions, skips
 * session 0 and any session in another connection state, asks each remaining session for its user
 * name, and counts those whose name is not empty. Each queried name and the session list are
 * handed back to the seam's free call.
 */
#include "registration/RegistrationMessageInterfaceHelper.h"

#include <utility>

#include "diagnostics/Logging.h"

namespace Vek {
namespace {

constexpr const wchar_t* kLogSource = L"RegistrationMessageInterfaceHelper";

bool countsAsUserSession(WTS_CONNECTSTATE_CLASS state) {
    return state == WTSActive || state == WTSConnected || state == WTSDisconnected || state == WTSIdle;
}

} // namespace

RegistrationMessageInterfaceHelper::RegistrationMessageInterfaceHelper(
    std::shared_ptr<Brevant::WTSAPI> wtsApi)
    : m_wtsApi(wtsApi ? std::move(wtsApi) : std::make_shared<Brevant::WTSAPI>()) {}

RegistrationMessageInterfaceHelper::~RegistrationMessageInterfaceHelper() = default;

unsigned RegistrationMessageInterfaceHelper::getUserSessionCount() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!m_wtsApi->WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to EnumerateSessions Error: %lu",
                            m_wtsApi->GetLastError());
        // Falls back to one session, after logging the seam's last error, when the session list
        // cannot be read.
        return 1;
    }
    unsigned users = 0;
    for (DWORD i = 0; i < count; ++i) {
        const WTS_SESSION_INFOW& session = sessions[i];
        if (session.SessionId == 0 || !countsAsUserSession(session.State)) {
            continue;
        }
        LPWSTR userName = nullptr;
        DWORD bytes = 0;
        // A session whose name query fails is neither counted nor freed.
        if (m_wtsApi->WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session.SessionId, WTSUserName,
                                                  &userName, &bytes)) {
            if (userName != nullptr && userName[0] != L'\0') {
                ++users;
            }
            m_wtsApi->WTSFreeMemory(userName);
        }
    }
    m_wtsApi->WTSFreeMemory(sessions);
    return users;
}

} // namespace Vek
