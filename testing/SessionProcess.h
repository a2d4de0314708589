#pragma once
// The session of a test process cannot be chosen: this process API puts
// every process in a given session (none: the call fails) and forwards every
// other call.
#include <optional>

#include "foundation/ProcessAPI.h"

namespace Testing {

class SessionProcess : public Brevant::ProcessAPI {
public:
    explicit SessionProcess(std::optional<DWORD> session) : m_session(session) {}
    BOOL ProcessIdToSessionId(DWORD, DWORD* sessionId) override {
        if (!m_session) {
            return FALSE;
        }
        *sessionId = *m_session;
        return TRUE;
    }

private:
    std::optional<DWORD> m_session;
};

} // namespace Testing
