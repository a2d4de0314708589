#pragma once
// What the session tests share: the session list as plain values, one
// session's facts, and a recorder of session changes that tests wait on.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/Kernel.h"
#include "win32/Sessions.h"

namespace SessionTests {

struct Listed {
    DWORD id = 0;
    WTS_CONNECTSTATE_CLASS state = WTSActive;
    std::wstring station;
};

// The session list, or nothing when the call failed.
inline std::optional<std::vector<Listed>> listSessions() {
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
        return std::nullopt;
    }
    std::vector<Listed> sessions;
    for (DWORD i = 0; i < count; ++i) {
        sessions.push_back({info[i].SessionId, info[i].State, info[i].pWinStationName});
    }
    WTSFreeMemory(info);
    return sessions;
}

inline std::vector<DWORD> ids(const std::vector<Listed>& sessions) {
    std::vector<DWORD> out;
    for (const Listed& session : sessions) {
        out.push_back(session.id);
    }
    return out;
}

// A string class of one session; nothing when the query failed.
inline std::optional<std::wstring> sessionText(DWORD id, WTS_INFO_CLASS infoClass) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, infoClass, &text, &bytes)) {
        return std::nullopt;
    }
    std::wstring value(text);
    WTSFreeMemory(text);
    return value;
}

// Session changes as the watcher delivers them, in order.
class ChangeRecorder {
public:
    using Change = std::pair<DWORD, DWORD>; // event, session id

    ChangeRecorder() = default;
    ChangeRecorder(const ChangeRecorder&) = delete;
    ChangeRecorder& operator=(const ChangeRecorder&) = delete;
    ~ChangeRecorder() { stop(); }

    bool start() {
        return PlatformSubscribeSessionChanges(&ChangeRecorder::onChange, this, &m_cookie) != FALSE;
    }
    void stop() {
        if (m_cookie != 0) {
            PlatformUnsubscribeSessionChanges(m_cookie);
            m_cookie = 0;
        }
    }
    // Waits until `count` changes arrived in all, or the deadline passed.
    bool waitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, timeout, [&] { return m_changes.size() >= count; });
    }
    std::vector<Change> changes() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }

private:
    static void onChange(DWORD event, DWORD id, void* context) {
        auto* self = static_cast<ChangeRecorder*>(context);
        const std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_changes.emplace_back(event, id);
        self->m_arrived.notify_all();
    }

    DWORD m_cookie = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Change> m_changes;
};

} // namespace SessionTests
