/*
 * Each overridden call first asks hit whether it is the armed one; if not, it forwards to the base
 * seam unchanged. hit matches the call kind and the statement prefix, counts the matches, and
 * fires on the nth, either throwing or telling the wrapper to return its injected failure. A test
 * calls arm before the code under test, and each arm produces at most one failure. The access-list
 * wrappers report failure the way Win32 does: a failure value plus the thread's last error.
 */
#pragma once
// A Sqlite3API that forwards to the library and fails one chosen call, for
// the settings tests: the real library cannot be made to fail (or throw) on
// a chosen call on demand.
#include <cstring>

#include "modules/settings/Sqlite3API.h"
#include "win32/Kernel.h"

namespace SettingsTesting {

inline constexpr int kInjected = SQLITE_IOERR;
// What a throwing failure throws: no std::exception.
inline constexpr int kThrown = 7;

// Forwards to the library and fails one chosen call: the nth of its kind
// whose statement begins with `sql` (any statement when null), with code 10.
class FailingSqlite3API : public Brevant::Sqlite3API {
public:
    // The default None never matches a real call, so an unarmed or default-armed fake forwards
    // everything.
    enum class Call {
        None,
        Open,
        Key,
        BusyTimeout,
        Prepare,
        Bind,
        Step,
        Exec,
        // The access list's calls; each fails with 5.
        LocalAlloc,
        WellKnownSid,
        EntriesInAcl,
        InitDescriptor,
        DescriptorDacl,
        FileSecurity,
    };
    // The sql field is a prefix compared over its own length, so "INSERT" matches every insert
    // statement. nth counts only the calls that match both kind and prefix, starting at 1.
    struct Failure {
        Call call = Call::None;
        const char* sql = nullptr;
        int nth = 1;
        bool throws = false; // throw kThrown instead of failing
    };

    // Replaces any earlier failure and restarts the count, so counting begins with the first call
    // after arming.
    void arm(const Failure& failure) {
        m_failure = failure;
        m_seen = 0;
    }

    int sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs) override {
        return hit(Call::Open, nullptr) ? kInjected : Sqlite3API::sqlite3_open_v2(fileName, db, flags, vfs);
    }
    int sqlite3_key(sqlite3* db, const void* key, int keyLength) override {
        return hit(Call::Key, nullptr) ? kInjected : Sqlite3API::sqlite3_key(db, key, keyLength);
    }
    int sqlite3_busy_timeout(sqlite3* db, int milliseconds) override {
        return hit(Call::BusyTimeout, nullptr) ? kInjected
                                               : Sqlite3API::sqlite3_busy_timeout(db, milliseconds);
    }
    int sqlite3_prepare_v2(sqlite3* db, const char* sql, int sqlLength, sqlite3_stmt** statement,
                           const char** tail) override {
        // The statement is set to null so the caller is left with nothing to finalize, as when the
        // library itself fails to prepare.
        if (hit(Call::Prepare, sql)) {
            *statement = nullptr;
            return kInjected;
        }
        return Sqlite3API::sqlite3_prepare_v2(db, sql, sqlLength, statement, tail);
    }
    int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* text, int length,
                          void (*destructor)(void*)) override {
        // The statement text is read from the statement with the library's own function, not
        // through the seam, so Bind and Step can be matched by prefix.
        return hit(Call::Bind, ::sqlite3_sql(statement))
                   ? kInjected
                   : Sqlite3API::sqlite3_bind_text(statement, index, text, length, destructor);
    }
    int sqlite3_step(sqlite3_stmt* statement) override {
        return hit(Call::Step, ::sqlite3_sql(statement)) ? kInjected : Sqlite3API::sqlite3_step(statement);
    }
    int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                     void* argument, char** errorMessage) override {
        return hit(Call::Exec, sql) ? kInjected
                                    : Sqlite3API::sqlite3_exec(db, sql, callback, argument, errorMessage);
    }
    // A test-set m_sourceId replaces the library's version string; while it is null, the library's
    // string is returned.
    const char* sqlite3_sourceid() override {
        return m_sourceId ? m_sourceId : Sqlite3API::sqlite3_sourceid();
    }
    HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) override {
        return hit(Call::LocalAlloc, nullptr) ? denied<HLOCAL>(nullptr)
                                              : Sqlite3API::LocalAlloc(flags, bytes);
    }
    BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size) override {
        return hit(Call::WellKnownSid, nullptr) ? denied(FALSE)
                                                : Sqlite3API::CreateWellKnownSid(type, domain, sid, size);
    }
    // This call reports its error through the return value rather than the last error, so the code
    // itself is returned.
    DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) override {
        return hit(Call::EntriesInAcl, nullptr)
                   ? ERROR_ACCESS_DENIED
                   : Sqlite3API::SetEntriesInAclW(count, entries, oldAcl, newAcl);
    }
    BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) override {
        return hit(Call::InitDescriptor, nullptr)
                   ? denied(FALSE)
                   : Sqlite3API::InitializeSecurityDescriptor(descriptor, revision);
    }
    BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                                   BOOL defaulted) override {
        return hit(Call::DescriptorDacl, nullptr)
                   ? denied(FALSE)
                   : Sqlite3API::SetSecurityDescriptorDacl(descriptor, present, dacl, defaulted);
    }
    BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor) override {
        return hit(Call::FileSecurity, nullptr)
                   ? denied(FALSE)
                   : Sqlite3API::SetFileSecurityW(fileName, information, descriptor);
    }

    const char* m_sourceId = nullptr;

private:
    // Sets the last error before returning, so the caller's GetLastError reads access denied.
    template <class T> static T denied(T value) {
        SetLastError(ERROR_ACCESS_DENIED);
        return value;
    }
    bool hit(Call call, const char* sql) {
        if (m_failure.call != call) {
            return false;
        }
        // Once a prefix is set, calls that pass no statement text (open, key, busy timeout,
        // access-list calls) can never match.
        if (m_failure.sql != nullptr &&
            (sql == nullptr || std::strncmp(sql, m_failure.sql, std::strlen(m_failure.sql)) != 0)) {
            return false;
        }
        // Once the nth match has fired, m_seen moves past nth and later matches forward. Example:
        // with Step, "SELECT" and nth 2, the first SELECT step runs, the second fails, and the
        // third runs.
        if (++m_seen != m_failure.nth) {
            return false;
        }
        // The count has already advanced at this point, so a throwing failure also happens only
        // once. The thrown value is a plain int.
        if (m_failure.throws) {
            throw kThrown;
        }
        return true;
    }

    Failure m_failure;
    int m_seen = 0;
};

} // namespace SettingsTesting
