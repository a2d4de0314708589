/*
 * Implements SettingsDB over one SQLCipher file, with every library and security call going
 * through the Sqlite3API seam and file creation, moves and deletes through PathAPI. openDB builds
 * all state in a fixed order: it reads the key and checks the folder, then recovers or converts an
 * unencrypted file. Next it opens and keys the encrypted file and narrows its access list, then
 * creates tables, records the version and clears the volatile table when no clear is recorded
 * since the machine started. Reads prepare, bind and step their statements directly. Single-row
 * writes go through writeSetting and prepareAndExecLocked, which wrap one statement in BEGIN
 * IMMEDIATE and END. deleteSettings holds one transaction across getSettings and its per-row
 * deletes, so it uses the unlocked prepareAndExec.
 */
#include "modules/settings/Sqlite3DB.h"

// Every statement's text is a constant: names, values, prefixes, the file
// path and the key reach SQLite only as bound parameters. The conversion of a
// file written without encryption attaches an empty, owner-only copy with a
// bound path and key, exports into it and detaches; a copy left by an earlier
// attempt is deleted first, since the export refuses tables that already
// exist and would fail on every later start.
//
// Statements are finalized on every path (a statement left open keeps the
// file open past close). A transaction whose END fails is rolled back, so
// the next BEGIN does not find it still open and every later write fail.
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "foundation/PathHelpers.h"
#include "foundation/PerfTimer.h"
#include "modules/settings/Sqlite3Result.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Numbers.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"Sqlite3DB";

// The passphrase every installation uses unless the key setting names another.
constexpr std::string_view kDefaultKey = "5EC0A7D1B94F2E68C3A0917DFB5264E8A1C7093BD6F4E285B0C9A7613DE84F2A";

// Joined to the folder by plain concatenation, with no separator added here.
constexpr const wchar_t* kDatabaseFile = L"korvane.db";
// The encrypted copy an export writes beside korvane.db; openDB renames a leftover one into place
// when korvane.db itself is gone.
constexpr const wchar_t* kCopyFile = L"newKorvane.db";
// Appended to the full path: korvane.db becomes korvane.db.old.txt when it cannot be deleted for a
// reason other than access denied.
constexpr const wchar_t* kOldSuffix = L".old.txt";

// CREATE lets the open make a missing file, although createPrivateFile normally makes it first;
// FULLMUTEX has the connection serialize its own calls.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
// A locked database is retried for up to 300000 ms, five minutes, before a statement fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 300000;

// Reads the schema. On an encrypted file opened without a key, or with a wrong one, this fails,
// which is how openDB tells an encrypted file from a plain one.
constexpr const char* kReadCheck = "SELECT count(*) FROM sqlite_master;";
// IMMEDIATE takes the write lock at BEGIN, so a busy database fails there, after the busy timeout,
// rather than at a write inside the transaction.
constexpr const char* kBegin = "BEGIN IMMEDIATE TRANSACTION;";
constexpr const char* kEnd = "END TRANSACTION;";
constexpr const char* kRollback = "ROLLBACK TRANSACTION;";
// IF NOT EXISTS lets this script run on every open; sqlite3_exec runs its four statements in turn
// and stops at the first that fails.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS settings(settingName varchar(100) PRIMARY KEY, settingValue varchar(100));"
    "CREATE TABLE IF NOT EXISTS volatileSettings(settingName varchar(100) PRIMARY KEY, settingValue "
    "varchar(100));"
    "CREATE TABLE IF NOT EXISTS versions(versionNum varchar(50) PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS admin(name varchar(50) PRIMARY KEY, value varchar(100));";
// OR REPLACE makes repeated opens leave a single row for this version.
constexpr const char* kVersion = "INSERT OR REPLACE INTO versions(versionNum) VALUES('1.0.1');";
// ?1 is the copy's path and ?2 its key, both bound; the KEY clause encrypts the attached file with
// the same passphrase as the main one.
constexpr const char* kAttach = "ATTACH DATABASE ?1 AS encrypted KEY ?2";
// Copies the schema and rows of main into the attached database, which encrypts them with its key.
constexpr const char* kExport = "SELECT sqlcipher_export('encrypted');";
constexpr const char* kDetach = "DETACH DATABASE encrypted;";
// At most one row, since name is the admin table's primary key; the value is the decimal
// millisecond count that writeVolatileTimestampMs stores.
constexpr const char* kReadTimestamp = "SELECT value FROM admin WHERE name = 'volatileClearTimestamp'";
constexpr const char* kClearVolatile = "DELETE FROM volatileSettings;";

// Exact match on the primary key, so a step yields at most one row.
constexpr const char* kGetVolatile =
    "SELECT settingName, settingValue FROM volatileSettings WHERE settingName = ?";
constexpr const char* kGetStandard = "SELECT settingName, settingValue FROM settings WHERE settingName = ?";
// Both placeholders take the same pattern. UNION drops only rows identical in both columns, so a
// name held in both tables with different values comes back twice.
constexpr const char* kGetByPrefix =
    "SELECT settingName, settingValue FROM settings WHERE settingName LIKE ? UNION SELECT settingName, "
    "settingValue FROM volatileSettings WHERE settingName LIKE ?";
constexpr const char* kInsertOrReplace =
    "INSERT OR REPLACE INTO settings(settingName, settingValue) VALUES(?, ?)";
constexpr const char* kInsert = "INSERT INTO settings(settingName, settingValue) VALUES(?, ?)";
// Value first and name second: update passes valueFirst so that writeSetting binds them in this
// order.
constexpr const char* kUpdate = "UPDATE settings SET settingValue = ? WHERE settingName = ?";
constexpr const char* kDelete = "DELETE FROM settings WHERE settingName = ?";
constexpr const char* kInsertOrReplaceVolatile =
    "INSERT OR REPLACE INTO volatileSettings(settingName, settingValue) VALUES(?, ?);";
constexpr const char* kInsertVolatile =
    "INSERT INTO volatileSettings(settingName, settingValue) VALUES(?, ?);";
constexpr const char* kUpdateVolatile = "UPDATE volatileSettings SET settingValue = ? WHERE settingName = ?";
constexpr const char* kDeleteVolatile = "DELETE FROM volatileSettings WHERE settingName = ?";

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochIn100ns = 116444736000000000ull;

// Lets a null message from SQLite be passed to a %hs format.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Sends the database's failure event.
void reportFailure(const wchar_t* label, long long result, const std::wstring& text) {
    // Every failure event carries the same category fields; only the label, result code and text
    // tell one failure from another.
    Analytics::v2::CEvent event(L"Korvane.DB.Failure");
    event.Category(std::wstring(L"Vek"));
    event.Action(std::wstring(L"DB Error"));
    event.Add(L"Interactive", L"false");
    event.Add(L"UserInitiated", L"false");
    event.Add(L"Sub.Category", L"Korvane");
    event.Add(L"Tertiary.Category", L"DB Failure");
    event.Label(std::wstring(label));
    event.AddNumber(L"Hit.Result", result);
    event.AddHitLabel1(text.c_str());
    event.Send();
}

// The UTF-8 a caller's text is stored as. False for a text no UTF-8 can
// carry: a surrogate unit or a value past U+10FFFF. Units U+DD00..U+DD7F
// stand for bytes that were not UTF-8 when read, and go back as those bytes.
bool toStoredText(const std::wstring& text, std::string& out) {
    // Only validates: every unit is checked before any conversion, so out is untouched when false
    // is returned. For example, 0xD83D alone is refused, while 0xDD41 passes as an escaped byte.
    for (const wchar_t unit : text) {
        const auto c = static_cast<uint32_t>(unit);
        const bool escapedByte = c >= 0xDD00u && c <= 0xDD7Fu;
        if ((c >= 0xD800u && c <= 0xDFFFu && !escapedByte) || c > 0x10FFFFu) {
            return false;
        }
    }
    // The conversion runs only after every unit has passed the check above.
    out = Platform::toUtf8(text);
    return true;
}

// SQLite's LIKE reads its pattern and each name only up to their first NUL,
// so a prefix holding one would match names it does not start ("a" and
// "a\0c" for "a\0b") and a removal would take them: such a prefix is
// refused, with a Warning.
bool isMatchablePrefix(const std::wstring& prefix) {
    // An empty prefix holds no NUL and is accepted; getSettings then matches every name with the
    // pattern "%".
    if (prefix.find(L'\0') == std::wstring::npos) {
        return true;
    }
    ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Prefix %ls holds a NUL, which LIKE cannot match.",
                        prefix);
    return false;
}

// A stored decimal number of milliseconds; anything but plain digits that fit
// (a sign, trailing text, nothing at all, too many digits) counts as 0.
uint64_t parseTimestamp(std::string_view text) {
    // For example, "1700" gives 1700, while "-5" and "12ms" give 0, which hasVolatileBeenCleared
    // reads as no recorded clear.
    return Platform::parseNumber<uint64_t>(text).value_or(0);
}

// 100-ns units since 1970 by the system clock.
uint64_t systemTime100ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-ns units since 1601 in two 32-bit halves, joined here into one 64-bit
    // count; subtracting the offset moves the origin to 1970, and a clock set before 1970 gives 0
    // rather than wrapping.
    const uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return units > kUnixEpochIn100ns ? units - kUnixEpochIn100ns : 0;
}

std::shared_ptr<DBResult> makeResult(uint32_t status, bool found, std::shared_ptr<SettingRecord> setting,
                                     bool isVolatile) {
    return std::make_shared<Sqlite3Result>(status, found, std::move(setting), isVolatile);
}

// A prepared statement, finalized through the seam when it goes.
class Statement {
public:
    // Holds a reference to the seam, so the Sqlite3API must outlive it; each Statement here is a
    // local inside a Sqlite3DB method, whose m_sqlite does outlive it.
    explicit Statement(Sqlite3API& sqlite) : m_sqlite(sqlite) {}
    ~Statement() { finalize(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Passed to sqlite3_prepare_v2 as its out-parameter, always on a fresh Statement, so no
    // earlier statement is overwritten.
    sqlite3_stmt** out() { return &m_statement; }
    sqlite3_stmt* get() const { return m_statement; }
    // The finalize result; 0 when there is nothing (left) to finalize.
    int finalize() {
        // Nulling after the call turns any second finalize, such as the destructor's after an
        // explicit one, into a no-op.
        if (m_statement == nullptr) {
            return SQLITE_OK;
        }
        const int result = m_sqlite.sqlite3_finalize(m_statement);
        m_statement = nullptr;
        return result;
    }

private:
    Sqlite3API& m_sqlite;
    sqlite3_stmt* m_statement = nullptr;
};

int bindText(Sqlite3API& sqlite, Statement& statement, int index, const std::string& text) {
    // SQLite takes lengths as int, so a text longer than INT_MAX is refused with SQLITE_TOOBIG
    // rather than cut short by the cast.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        return SQLITE_TOOBIG;
    }
    // The explicit length keeps embedded NULs in names and values. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the caller's string may go away before the step.
    return sqlite.sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT);
}

// A column's text; a NULL column reads as empty text.
std::wstring columnText(Sqlite3API& sqlite, Statement& statement, int column) {
    const unsigned char* text = sqlite.sqlite3_column_text(statement.get(), column);
    if (text == nullptr) {
        return std::wstring();
    }
    const int bytes = sqlite.sqlite3_column_bytes(statement.get(), column);
    // The byte count, not a terminating NUL, bounds the text, so a value holding NUL keeps its
    // tail; a negative count reads as empty.
    return Platform::fromUtf8(std::string_view(reinterpret_cast<const char*>(text), bytes > 0 ? bytes : 0));
}

// An exec whose error message is handed to `onFailure` and then freed.
template <typename OnFailure>
int execStatement(Sqlite3API& sqlite, sqlite3* db, const char* statement, OnFailure onFailure) {
    char* message = nullptr;
    // The message is freed whether or not the call failed, since SQLite may allocate one;
    // onFailure sees it only before the free and must not keep the pointer.
    const int result = sqlite.sqlite3_exec(db, statement, nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        onFailure(result, orEmpty(message));
    }
    if (message != nullptr) {
        sqlite.sqlite3_free(message);
    }
    return result;
}

} // namespace

// Runs whenever m_db is reset or replaced, closing the old connection through the seam so tests
// can observe it.
void Sqlite3DB::Closer::operator()(sqlite3* db) const {
    sqlite->sqlite3_close(db);
}

// Null arguments fall back to real PathAPI and Sqlite3API instances. Closer{m_sqlite} reads
// m_sqlite, so m_sqlite must be declared before m_db in the header.
Sqlite3DB::Sqlite3DB(std::shared_ptr<PathAPI> pathAPI, std::shared_ptr<Sqlite3API> sqlite)
    : m_pathAPI(pathAPI ? std::move(pathAPI) : std::make_shared<PathAPI>()),
      m_sqlite(sqlite ? std::move(sqlite) : std::make_shared<Sqlite3API>()), m_db(nullptr, Closer{m_sqlite}) {
}

Sqlite3DB::~Sqlite3DB() = default;

uint32_t Sqlite3DB::openDB() {
    internal::PerfTimer timer(L"Sqlite3DB::openDB");
    std::string key;
    // The key is read before anything touches the disk, so a bad key setting leaves every file as
    // it was.
    if (!readKey(key)) {
        return MODULE_STATUS_NOT_FOUND;
    }
    std::wstring folder = kFolder;
    PathHelpers().replace(folder);
    if (!m_pathAPI->createDirectories(folder)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create DB directory.");
        return MODULE_STATUS_NOT_FOUND;
    }
    // A folder others can write lets them plant or swap the files this
    // process trusts, deletes and renames by name.
    if (!PlatformIsAdministratorFolder(folder.c_str())) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Refusing DB directory %ls: it must be the administrator's and closed to writes by "
            L"others, error %lu.",
            folder, GetLastError());
        return MODULE_STATUS_NOT_FOUND;
    }
    const std::wstring path = folder + kDatabaseFile;
    // A conversion that deleted the plain file but did not get its copy into
    // the file's place (stopped there, or the rename failed) left every
    // setting in the copy: an empty store made here would hide them for good.
    if (const std::wstring copyPath = folder + kCopyFile; !m_pathAPI->isRegularFile(path) &&
                                                          m_pathAPI->isRegularFile(copyPath) &&
                                                          !m_pathAPI->moveFile(copyPath, path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not rename new DB to korvane.db, error code: %i",
                            m_pathAPI->getLastError());
        return MODULE_STATUS_NOT_FOUND;
    }

    if (m_pathAPI->isRegularFile(path)) {
        if (!openFile(path)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to open existing DB.");
            return MODULE_STATUS_NOT_FOUND;
        }
        // Without a key, a read succeeds only on a file that is not yet encrypted; an encrypted
        // file fails here, and its handle is dropped to be reopened with the key below.
        if (readCheck() != SQLITE_OK) {
            m_db.reset(); // encrypted, as it should be
        } else {
            DWORD fileError = 0;
            int sqliteError = 0;
            // On success the conversion leaves m_db closed and an encrypted korvane.db in place,
            // so the open below keys it like any other file.
            if (!exportAndEncryptDB(folder, key, fileError, sqliteError)) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to export insecure DB to encrypted DB.");
                // exportAndEncryptDB sets at most one of the two codes, so this reports whichever
                // step failed.
                if (fileError != 0) {
                    reportFailure(L"Encrypting DB File Error", fileError, L"korvane.db");
                } else {
                    reportFailure(L"Encrypting DB SQLite Error", sqliteError, L"korvane.db");
                }
                return MODULE_STATUS_NOT_FOUND;
            }
        }
    }

    bool keyed = false;
    // createPrivateFile makes a missing file owner-only and treats an existing one as success. The
    // key is applied before the first read, and a wrong key shows up at the read check that
    // follows.
    if (!createPrivateFile(path) || !openFile(path)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to open encrpyted DB.");
    } else if (const int result = m_sqlite->sqlite3_key(m_db.get(), key.data(), static_cast<int>(key.size()));
               result != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to encrpyt new DB.");
        reportFailure(L"Open", result, L"encrypted korvane.db");
    } else if (const int check = readCheck(); check != SQLITE_OK) {
        reportFailure(L"Encrypted Read", check, L"encrypted korvane.db");
    } else {
        keyed = true;
    }
    // The connection is closed so no later call uses one that was opened but not keyed.
    if (!keyed) {
        m_db.reset();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to open encrpyted Db.");
        return MODULE_STATUS_NOT_FOUND;
    }
    // Before anything is written: a journal takes the file's mode.
    applyAccessList(path);

    // Each later step closes the connection on failure and passes its own status up to the caller.
    if (const uint32_t status = createTables(); status != 0) {
        m_db.reset();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create DB tables.");
        return status;
    }
    if (const uint32_t status = updateDBVersion(); status != 0) {
        m_db.reset();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to update DB version.");
        return status;
    }
    // A failed check, such as a lock or prepare failure, also reads as not cleared, so the table
    // is cleared again.
    if (!hasVolatileBeenCleared()) {
        if (const uint32_t status = clearVolatileTable(); status != 0) {
            m_db.reset();
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to clear volatile table.");
            return status;
        }
    }
    // The list was applied right after the keyed open, above.
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Done setting db DACL.");
    return 0;
}

bool Sqlite3DB::readKey(std::string& key) {
    // A missing key or value, ERROR_FILE_NOT_FOUND from either the open or the query, selects the
    // built-in passphrase. Any other registry error, an empty value or text toStoredText refuses
    // makes the open fail.
    Halvard::CRegKey registry;
    std::wstring text;
    DWORD result = registry.Open(HKEY_LOCAL_MACHINE, kKeyPath, KEY_READ);
    if (result == ERROR_SUCCESS) {
        result = registry.QueryStringValue(kKeyValue, text);
    }
    if (result == ERROR_FILE_NOT_FOUND) {
        key.assign(kDefaultKey);
        return true;
    }
    if (result != ERROR_SUCCESS || text.empty() || !toStoredText(text, key)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"The DB key setting %ls is not a text that can key the DB, error %lu.",
                            kKeyValue, result);
        return false;
    }
    return true;
}

bool Sqlite3DB::openFile(const std::wstring& path) {
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Opening db %ls", path);
    sqlite3* raw = nullptr;
    // SQLite takes the file name as a narrow string, which nativePath supplies.
    const int result =
        m_sqlite->sqlite3_open_v2(Platform::nativePath(path).c_str(), &raw, kOpenFlags, nullptr);
    Handle opened(raw, Closer{m_sqlite}); // a failed open may still hand out a handle to close
    if (result != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to open DB.");
        reportFailure(L"Open", result, L"korvane.db");
        return false;
    }
    // Moving in replaces any connection m_db held before, closing it through its Closer.
    m_db = std::move(opened);
    // A failed timeout is only logged, and the open still counts as done.
    if (m_sqlite->sqlite3_busy_timeout(m_db.get(), kBusyTimeoutMs) != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to set busy timeout for DB.");
    }
    return true;
}

// Returns the raw SQLite code. Failure is only a Warning because openDB's probe expects it on
// every encrypted file.
int Sqlite3DB::readCheck() {
    return execStatement(*m_sqlite, m_db.get(), kReadCheck, [](int result, const char*) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Reading from DB failed with error code: %i",
                            result);
    });
}

namespace {

// The file's access list: the system and the administrators with all file
// access, nobody else (the file holds every setting and is keyed with a
// passphrase others could read elsewhere). Everything is allocated and freed
// through the seam.
class AccessList {
public:
    // Every pointer the destructor frees starts null, so a build that stopped part way frees only
    // what it got; LocalFree accepts null.
    explicit AccessList(Sqlite3API& api) : m_api(api) {}
    ~AccessList() {
        for (PSID sid : m_sids) {
            m_api.LocalFree(sid);
        }
        m_api.LocalFree(m_acl);
        m_api.LocalFree(m_descriptor);
    }
    AccessList(const AccessList&) = delete;
    AccessList& operator=(const AccessList&) = delete;

    // A descriptor holding the list; each failure is one Warning.
    bool build() {
        // Both SIDs are built locally with no domain. SetEntriesInAclW starts from no old list, so
        // these two entries, each with FILE_ALL_ACCESS, SET_ACCESS and no inheritance, make up the
        // whole list.
        const WELL_KNOWN_SID_TYPE types[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
        EXPLICIT_ACCESS_W entries[2] = {};
        for (size_t i = 0; i < 2; ++i) {
            // SECURITY_MAX_SID_SIZE fits any SID, so one fixed allocation per SID is enough; size
            // is reset before each call because the call rewrites it.
            m_sids[i] = m_api.LocalAlloc(LMEM_FIXED, SECURITY_MAX_SID_SIZE);
            if (m_sids[i] == nullptr) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"LocalAlloc Error %u\n",
                                    m_api.GetLastError());
                return false;
            }
            DWORD size = SECURITY_MAX_SID_SIZE;
            if (!m_api.CreateWellKnownSid(types[i], nullptr, m_sids[i], &size)) {
                ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"CreateWellKnownSid Error %u\n",
                                    m_api.GetLastError());
                return false;
            }
            entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
            entries[i].grfAccessMode = SET_ACCESS;
            entries[i].grfInheritance = NO_INHERITANCE;
            entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
            entries[i].Trustee.ptstrName = static_cast<LPWSTR>(m_sids[i]);
        }
        // SetEntriesInAclW returns its error code directly instead of through GetLastError, which
        // is why the result itself is logged.
        if (const DWORD result = m_api.SetEntriesInAclW(2, entries, nullptr, &m_acl);
            result != ERROR_SUCCESS) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"SetEntriesInAcl Error %u\n", result);
            return false;
        }
        // LPTR zeroes the block, and InitializeSecurityDescriptor then sets it up in place.
        m_descriptor = m_api.LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        if (m_descriptor == nullptr) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"LocalAlloc Error %u\n",
                                m_api.GetLastError());
            return false;
        }
        if (!m_api.InitializeSecurityDescriptor(m_descriptor, SECURITY_DESCRIPTOR_REVISION)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Sqlite3DB::openDB: Failed to initializeSecurityDescriptor error: %lu",
                                m_api.GetLastError());
            return false;
        }
        // The list is marked present and not defaulted, so applying the descriptor replaces
        // whatever list the file had.
        if (!m_api.SetSecurityDescriptorDacl(m_descriptor, TRUE, m_acl, FALSE)) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Sqlite3DB::openDB: Failed to setSecurityDescriptorDacl error: %lu",
                                m_api.GetLastError());
            return false;
        }
        return true;
    }

    // Owned by this object and valid only while the AccessList lives, so callers use it within the
    // same scope.
    PSECURITY_DESCRIPTOR descriptor() const { return m_descriptor; }

private:
    Sqlite3API& m_api;
    PSID m_sids[2] = {};
    PACL m_acl = nullptr;
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

} // namespace

// Narrows a file made before (by SQLite, 0644, or by hand) to the list.
void Sqlite3DB::applyAccessList(const std::wstring& path) {
    // A build failure has already been logged by build, and the file then keeps its current list;
    // a failed apply is only a Warning, so openDB goes on either way.
    AccessList list(*m_sqlite);
    if (list.build() &&
        !m_sqlite->SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, list.descriptor())) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Sqlite3DB::openDB: Failed to setFileSecurity error: %lu",
                            m_sqlite->GetLastError());
    }
}

// SQLite would make a missing file 0644, and a descriptor opened then
// outlives a later change; made here first with the list, it is the
// owner's alone from the start (the journal takes the file's mode). Without
// the list, a descriptor with no list gives the owner alone as well.
bool Sqlite3DB::createPrivateFile(const std::wstring& path) {
    AccessList list(*m_sqlite);
    // The fallback descriptor lives in this scope, so it outlasts the CreateFileW call that reads
    // it.
    SECURITY_DESCRIPTOR ownerOnly{};
    // A failed build falls back to ownerOnly instead of failing the create.
    PSECURITY_DESCRIPTOR descriptor = list.build() ? list.descriptor() : nullptr;
    if (descriptor == nullptr) {
        if (!m_sqlite->InitializeSecurityDescriptor(&ownerOnly, SECURITY_DESCRIPTOR_REVISION)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not create %ls, error code: %lu", path,
                                m_sqlite->GetLastError());
            return false;
        }
        descriptor = &ownerOnly;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // CREATE_NEW only ever makes a new file and never opens an existing one, so the descriptor
    // applies only to a file created here.
    HANDLE file = m_pathAPI->CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = m_pathAPI->getLastError();
        // An existing file counts as success: openDB calls this before every keyed open, and
        // applyAccessList narrows that file's list afterwards.
        if (error == ERROR_FILE_EXISTS) {
            return true;
        }
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not create %ls, error code: %lu", path,
                            error);
        // Restores the error after logging, since exportAndEncryptDB reads GetLastError for its
        // report.
        SetLastError(error);
        return false;
    }
    // Only the creation matters here; SQLite opens the file again by path.
    m_pathAPI->CloseHandle(file);
    return true;
}

bool Sqlite3DB::exportAndEncryptDB(const std::wstring& folder, const std::string& key, DWORD& fileError,
                                   int& sqliteError) {
    // Both codes start at 0, so openDB can tell which kind of step failed by which one is set.
    fileError = 0;
    sqliteError = 0;
    const std::wstring newPath = folder + kCopyFile;
    const std::wstring oldPath = folder + kDatabaseFile;

    // ERROR_FILE_NOT_FOUND is the usual case, meaning no copy is left from before; any other
    // delete error stops the conversion with the plain file untouched.
    if (!m_pathAPI->deleteFile(newPath)) {
        const DWORD error = m_pathAPI->getLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Could not delete the copy of an earlier export, error code: %lu", error);
            fileError = error;
            return false;
        }
    }
    // createPrivateFile restores its create error; when none is set, ERROR_ACCESS_DENIED still
    // gives openDB a nonzero file code to report.
    if (!createPrivateFile(newPath)) {
        fileError = GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
        return false;
    }

    // Shared by attach, export and detach: each failure is logged with its message, and the code
    // stored last is set again below to the first failure's.
    auto failExport = [&](int result, const char* message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not export DB to new encrypted DB: %d errmsg %hs.", result, message);
        sqliteError = result;
    };
    const std::string nativeNewPath = Platform::nativePath(newPath);
    int result = SQLITE_OK;
    {
        // The attach statement is finalized at the end of this block, so it is not left pending
        // when the export and DETACH run.
        Statement attach(*m_sqlite);
        result = m_sqlite->sqlite3_prepare_v2(m_db.get(), kAttach, -1, attach.out(), nullptr);
        if (result == SQLITE_OK) {
            result = bindText(*m_sqlite, attach, 1, nativeNewPath);
        }
        if (result == SQLITE_OK) {
            result = bindText(*m_sqlite, attach, 2, key);
        }
        if (result == SQLITE_OK) {
            // ATTACH returns no rows, so SQLITE_DONE is its success and becomes SQLITE_OK for the
            // checks below.
            result = m_sqlite->sqlite3_step(attach.get());
            result = result == SQLITE_DONE ? SQLITE_OK : result;
        }
        if (result != SQLITE_OK) {
            // Prepared statements have no message out-parameter, so the connection's last message
            // is used.
            failExport(result, orEmpty(m_sqlite->sqlite3_errmsg(m_db.get())));
        }
    }
    if (result == SQLITE_OK) {
        result = execStatement(*m_sqlite, m_db.get(), kExport, failExport);
        // Detach runs even after a failed export, so the copy is not left attached; if the export
        // failed, its code is the one kept.
        const int detached = execStatement(*m_sqlite, m_db.get(), kDetach, failExport);
        result = result != SQLITE_OK ? result : detached;
    }
    if (result != SQLITE_OK) {
        sqliteError = result;
        m_pathAPI->deleteFile(newPath); // a partial copy would block the next attempt
        return false;
    }
    // The plain connection is closed first, since an open handle on korvane.db would keep it from
    // being deleted or replaced.
    m_db.reset();

    bool movedAside = false;
    // With access denied, the plain file stays as it was and the encrypted copy stays beside it.
    // On any other delete error the plain file is moved aside so the copy can take its name.
    if (!m_pathAPI->deleteFile(oldPath)) {
        const DWORD error = m_pathAPI->getLastError();
        if (error == ERROR_ACCESS_DENIED) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Could not delete old DB after exporting, ERROR_ACCESS_DEINED");
            fileError = ERROR_ACCESS_DENIED;
            return false;
        }
        if (!m_pathAPI->moveFile(oldPath, oldPath + kOldSuffix)) {
            const DWORD moveError = m_pathAPI->getLastError();
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Could not rename old DB to old.korvane.db, error code: %i", moveError);
            fileError = moveError;
            return false;
        }
        movedAside = true;
    }
    // For example, if the delete fails with a sharing error, korvane.db becomes korvane.db.old.txt
    // and the copy becomes korvane.db; true is returned with the old file kept beside it.
    if (!m_pathAPI->moveFile(newPath, oldPath)) {
        const DWORD error = m_pathAPI->getLastError();
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not rename new DB to korvane.db, error code: %i", error);
        // Without its file the next start would begin an empty store: the
        // plain file goes back, to be converted then.
        if (movedAside && !m_pathAPI->moveFile(oldPath + kOldSuffix, oldPath)) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Could not move the old DB back to korvane.db, error code: %lu",
                                m_pathAPI->getLastError());
        }
        fileError = error;
        return false;
    }
    return true;
}

uint32_t Sqlite3DB::lockDb(int& errorCode) {
    // errorCode is set only on failure, so the caller's earlier code survives a lock that
    // succeeds.
    const int result = execStatement(*m_sqlite, m_db.get(), kBegin, [](int, const char* message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not begin transaction in db, errmsg %hs.",
                            message);
    });
    if (result != SQLITE_OK) {
        errorCode = result;
        reportFailure(L"DB Lock", result, std::wstring());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return 0;
}

uint32_t Sqlite3DB::unlockDb(int& errorCode) {
    // END commits. When it fails, the rollback below discards everything written since lockDb, so
    // an unlock failure means those writes are lost.
    const int result = execStatement(*m_sqlite, m_db.get(), kEnd, [](int, const char* message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not end transaction in db errmsg %hs.",
                            message);
    });
    if (result != SQLITE_OK) {
        errorCode = result;
        reportFailure(L"DB Unlock", result, std::wstring());
        // Left open, the transaction would make every later BEGIN fail.
        execStatement(*m_sqlite, m_db.get(), kRollback, [](int, const char*) {});
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return 0;
}

// Takes no lock of its own; each caller wraps it in a lockDb and unlockDb pair.
uint32_t Sqlite3DB::prepareAndExec(const char* statement, const std::vector<std::string>& parameters,
                                   int& errorCode) {
    // Reset so that a code left over from an earlier call never describes this one.
    errorCode = 0;
    Statement prepared(*m_sqlite);
    // A length of -1 makes SQLite read the statement up to its terminating NUL.
    int result = m_sqlite->sqlite3_prepare_v2(m_db.get(), statement, -1, prepared.out(), nullptr);
    if (result != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to prepare query for db, response %d.",
                            result);
        errorCode = result;
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Placeholders are numbered from 1, so parameters[0] binds ?1.
    for (size_t i = 0; i < parameters.size(); ++i) {
        result = bindText(*m_sqlite, prepared, static_cast<int>(i + 1), parameters[i]);
        if (result != SQLITE_OK) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not bind statement, result %d",
                                result);
            errorCode = result;
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    uint32_t status = 0;
    result = m_sqlite->sqlite3_step(prepared.get());
    // Only SQLITE_DONE counts as success: every statement run here is a write that returns no
    // rows, so SQLITE_ROW also fails.
    if (result != SQLITE_DONE) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not step statement in db, result %d.",
                            result);
        errorCode = result;
        status = MODULE_STATUS_UNSUCCESSFUL;
    }
    // A finalize error after a good step is only logged; the step's result alone decides the
    // status.
    if (const int finalized = prepared.finalize(); finalized != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not finalize statement, result %d",
                            finalized);
    }
    return status;
}

uint32_t Sqlite3DB::prepareAndExecLocked(const char* statement, const std::vector<std::string>& parameters,
                                         int& errorCode) {
    if (lockDb(errorCode) != 0) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const uint32_t status = prepareAndExec(statement, parameters, errorCode);
    int unlockCode = 0;
    const uint32_t unlocked = unlockDb(unlockCode);
    // The statement's code comes first; the unlock code replaces it only when the statement itself
    // succeeded.
    if (status == 0 && unlocked != 0) {
        errorCode = unlockCode;
    }
    // Either failure fails the write, and after a failed END the rollback has also undone the
    // statement.
    return status != 0 || unlocked != 0 ? MODULE_STATUS_UNSUCCESSFUL : 0;
}

uint32_t Sqlite3DB::createTables() {
    int code = 0;
    if (lockDb(code) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not lock DB to createTables");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const int result = execStatement(*m_sqlite, m_db.get(), kSchema, [](int failed, const char* message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not create tables in db response %d errmsg %hs.", failed, message);
    });
    if (result != SQLITE_OK) {
        reportFailure(L"Table Creation", result, std::wstring());
        // END still commits any tables created before the failing statement; NOT_FOUND is returned
        // either way.
        unlockDb(code);
        return MODULE_STATUS_NOT_FOUND;
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Done CreateTables");
    // The creation succeeded, so the outcome is the commit's.
    return unlockDb(code);
}

uint32_t Sqlite3DB::updateDBVersion() {
    int code = 0;
    if (lockDb(code) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not lock DB to updateDBVersion");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    uint32_t status = 0;
    const int result = execStatement(*m_sqlite, m_db.get(), kVersion, [](int, const char* message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Could not insert or replace version into db errmsg %hs.", message);
    });
    if (result != SQLITE_OK) {
        reportFailure(L"Update DB Version", result, std::wstring());
        status = MODULE_STATUS_NOT_FOUND;
    }
    // Unlock runs on both paths, and the insert's status outranks the unlock's.
    const uint32_t unlocked = unlockDb(code);
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Done updateDBVersion");
    return status != 0 ? status : unlocked;
}

bool Sqlite3DB::hasVolatileBeenCleared() {
    int code = 0;
    if (lockDb(code) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not lock DB for hasVolatileBeenCleared");
        return false;
    }
    // 0 stands for no recorded clear.
    uint64_t stored = 0;
    {
        Statement query(*m_sqlite);
        if (m_sqlite->sqlite3_prepare_v2(m_db.get(), kReadTimestamp, -1, query.out(), nullptr) != SQLITE_OK) {
            // Finalized explicitly so no statement is pending when the transaction ends.
            query.finalize();
            unlockDb(code);
            return false;
        }
        // With no row, stored stays 0. A row's text is turned back into UTF-8 and parsed, so any
        // text that is not plain digits also gives 0.
        if (m_sqlite->sqlite3_step(query.get()) == SQLITE_ROW) {
            stored = parseTimestamp(Platform::toUtf8(columnText(*m_sqlite, query, 0)));
        }
    }
    unlockDb(code);
    // The machine started at the system time less the time since its start.
    const auto bootMs =
        static_cast<int64_t>(systemTime100ns() / 10000) - static_cast<int64_t>(GetTickCount64());
    // For example, a system time of 1,000,000 ms and 200,000 ms since start give a boot time of
    // 800,000. A stored 900,000 is after that, so the table was cleared this boot, while a stored
    // 700,000 predates it and the clear runs again. A negative boot time counts as cleared
    // whenever anything is stored.
    return stored != 0 && (bootMs < 0 || static_cast<uint64_t>(bootMs) < stored);
}

uint32_t Sqlite3DB::clearVolatileTable() {
    int code = 0;
    if (lockDb(code) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Unable to lock DB for clearVolatileTable");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const int result =
        execStatement(*m_sqlite, m_db.get(), kClearVolatile, [](int failed, const char* message) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Could not clear the volatile table. response %d errmsg %hs.", failed,
                                message);
        });
    if (result != SQLITE_OK) {
        reportFailure(L"clear Volatile Failed", result, std::wstring());
        unlockDb(code);
        return MODULE_STATUS_NOT_FOUND;
    }
    if (const uint32_t unlocked = unlockDb(code); unlocked != 0) {
        return unlocked;
    }
    // The timestamp goes in its own transaction after the clear commits. Its result is ignored, so
    // a failed write only means the next start clears the table again.
    writeVolatileTimestampMs();
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Done clearVolatileTable");
    return 0;
}

uint32_t Sqlite3DB::writeVolatileTimestampMs() {
    // Milliseconds since 1970, the same unit hasVolatileBeenCleared compares with the boot time.
    const uint64_t ms = systemTime100ns() / 10000;
    // The value comes from std::to_string, so only digits enter the statement text.
    const std::string statement =
        "INSERT OR REPLACE INTO admin(name, value) VALUES('volatileClearTimestamp', '" + std::to_string(ms) +
        "');";
    int code = 0;
    if (lockDb(code) != 0) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not lock DB to writeVolatileTimestampMs");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const int result =
        execStatement(*m_sqlite, m_db.get(), statement.c_str(), [](int failed, const char* message) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"Could not store the timestamp for the last clear of the volatile table. response %d "
                L"errmsg %hs.",
                failed, message);
        });
    // Unlock runs even after a failed insert, and the insert's failure outranks it.
    const uint32_t unlocked = unlockDb(code);
    if (result != SQLITE_OK) {
        return MODULE_STATUS_NOT_FOUND;
    }
    return unlocked;
}

std::shared_ptr<DBResult> Sqlite3DB::getSetting(const std::wstring& name) {
    std::string storedName;
    // A name no UTF-8 can carry is refused before the database is touched.
    if (!toStoredText(name, storedName)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Setting name %ls is not a text the DB can store.", name);
        return makeResult(MODULE_STATUS_INVALID_PARAMETER, false, nullptr, false);
    }
    // The volatile table is searched first, so a name set in both tables reads with its volatile
    // value and isVolatile true.
    struct Table {
        const char* statement;
        const wchar_t* prepareLabel;
        const wchar_t* stepLabel;
        bool isVolatile;
    };
    static constexpr Table kTables[] = {
        {kGetVolatile, L"Get Prepare Volatile Failed", L"Get Volatile Error", true},
        {kGetStandard, L"Get Prepare Failed", L"Get Error", false},
    };
    int result = SQLITE_OK;
    for (const Table& table : kTables) {
        Statement query(*m_sqlite);
        result = m_sqlite->sqlite3_prepare_v2(m_db.get(), table.statement, -1, query.out(), nullptr);
        // A prepare failure ends the search at once with NOT_FOUND, even if the other table would
        // hold the name.
        if (result != SQLITE_OK) {
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Could not find setting %ls from db response %d.", name, result);
            reportFailure(table.prepareLabel, result, name);
            return makeResult(MODULE_STATUS_NOT_FOUND, false, nullptr, false);
        }
        // A bind failure falls through: its code is neither ROW nor DONE, so it is reported below
        // and the next table is tried.
        result = bindText(*m_sqlite, query, 1, storedName);
        if (result == SQLITE_OK) {
            result = m_sqlite->sqlite3_step(query.get());
        }
        if (result == SQLITE_ROW) {
            // The record keeps the caller's name rather than the stored column, and takes its
            // value from column 1.
            auto setting = std::make_shared<SettingRecord>(name, columnText(*m_sqlite, query, 1));
            query.finalize();
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Found setting %ls from db.", name);
            return makeResult(0, true, std::move(setting), table.isVolatile);
        }
        query.finalize();
        // A step error is reported but does not end the loop, so the standard table can still
        // answer after a volatile-table failure.
        if (result != SQLITE_DONE) {
            reportFailure(table.stepLabel, result, name);
        }
    }
    ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Could not get setting %ls from db response %d.",
                        name, result);
    // Not found is status 0 with found false; result holds the last table's code, SQLITE_DONE when
    // both searches simply missed.
    return makeResult(0, false, nullptr, false);
}

std::vector<std::shared_ptr<DBResult>> Sqlite3DB::getSettings(const std::wstring& prefix) {
    std::vector<std::shared_ptr<DBResult>> rows;
    std::string pattern;
    // Every early return gives an empty vector, which looks the same to the caller as no match.
    if (!toStoredText(prefix, pattern)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Prefix %ls is not a text the DB can store.",
                            prefix);
        return rows;
    }
    if (!isMatchablePrefix(prefix)) {
        return rows;
    }
    // For example, the prefix "ab" becomes the pattern "ab%", which matches "ab", "abc" and "ABx".
    pattern += "%";
    Statement query(*m_sqlite);
    int result = m_sqlite->sqlite3_prepare_v2(m_db.get(), kGetByPrefix, -1, query.out(), nullptr);
    if (result != SQLITE_OK) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to prepare query for prefix %ls from db response %d.", prefix, result);
        reportFailure(L"Get Settings Prepare Failed", result, prefix);
        return rows;
    }
    result = bindText(*m_sqlite, query, 1, pattern);
    if (result == SQLITE_OK) {
        result = bindText(*m_sqlite, query, 2, pattern);
    }
    // The loop starts on the bind result. SQLITE_OK and SQLITE_ROW keep it stepping, and any other
    // code, SQLITE_DONE included, ends it, so a bind failure skips stepping and is reported as a
    // query failure.
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = m_sqlite->sqlite3_step(query.get());
        if (result == SQLITE_ROW) {
            auto setting = std::make_shared<SettingRecord>(columnText(*m_sqlite, query, 0),
                                                           columnText(*m_sqlite, query, 1));
            // Each row is marked not volatile whichever table it came from, since the UNION does
            // not say which.
            rows.push_back(makeResult(0, true, std::move(setting), false));
        }
    }
    if (result != SQLITE_DONE) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to query db for prefix %ls from db response %d.", prefix, result);
        reportFailure(L"Get Settings Failed", result, prefix);
    }
    query.finalize();
    return rows;
}

uint32_t Sqlite3DB::deleteSettings(const std::wstring& prefix,
                                   std::vector<std::shared_ptr<DBResult>>& results) {
    std::string unused;
    // Only validated here; getSettings converts the prefix again itself.
    if (!toStoredText(prefix, unused)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Prefix %ls is not a text the DB can store.",
                            prefix);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (!isMatchablePrefix(prefix)) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    int code = 0;
    // The transaction spans the lookup and every delete, so rows are listed and removed under one
    // write lock.
    if (lockDb(code) != 0) {
        reportFailure(L"deleteSettings lockDB Failed", code, prefix);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // getSettings reads inside the open transaction; its own failures only yield fewer rows, with
    // no status for them.
    for (const std::shared_ptr<DBResult>& row : getSettings(prefix)) {
        const std::shared_ptr<SettingRecord> setting = row->getRecord();
        // The name as read: its stored bytes, whatever they are.
        const std::vector<std::string> parameters{Platform::toUtf8(setting->first)};
        // The row is in one table; a delete from the other finds nothing and
        // succeeds, so the row is gone only when both deletes succeeded.
        uint32_t status = 0;
        // code is reused by both deletes, and each report reads the value the delete just before
        // it set.
        if (prepareAndExec(kDelete, parameters, code) != 0) {
            reportFailure(L"deleteSettings Setting Failed", code, setting->first);
            status = MODULE_STATUS_UNSUCCESSFUL;
        }
        if (prepareAndExec(kDeleteVolatile, parameters, code) != 0) {
            reportFailure(L"deleteSettings Volatile Setting Failed", code, setting->first);
            status = MODULE_STATUS_UNSUCCESSFUL;
        }
        // Recorded with found true and isVolatile false, whichever table held the row.
        results.push_back(makeResult(status, true, setting, false));
    }
    // A failed END rolls back every delete, and the method returns UNSUCCESSFUL, while results
    // keep the per-row statuses recorded before the end.
    if (unlockDb(code) != 0) {
        reportFailure(L"deleteSettings unlockDB Failed", code, prefix);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return 0;
}

// Shared by every single-row write. A null value means a name-only statement, which the deletes
// use, and valueFirst orders the binds for the UPDATE statements, whose first placeholder takes
// the value.
uint32_t Sqlite3DB::writeSetting(const char* statement, const wchar_t* label, const std::wstring& name,
                                 const std::wstring* value, bool valueFirst) {
    std::string storedName;
    std::string storedValue;
    // Both texts are checked before locking, so an invalid one never starts a transaction.
    if (!toStoredText(name, storedName) || (value != nullptr && !toStoredText(*value, storedValue))) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Setting %ls is not a text the DB can store.",
                            name);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::vector<std::string> parameters;
    if (value == nullptr) {
        parameters = {storedName};
    } else if (valueFirst) {
        parameters = {storedValue, storedName};
    } else {
        parameters = {storedName, storedValue};
    }
    int code = 0;
    // An UPDATE or DELETE that matches no row still steps to SQLITE_DONE, so a missing name
    // returns 0.
    if (prepareAndExecLocked(statement, parameters, code) != 0) {
        reportFailure(label, code, name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return 0;
}

uint32_t Sqlite3DB::insertOrReplace(const std::wstring& name, const std::wstring& value) {
    return writeSetting(kInsertOrReplace, L"insertOrReplace Failed", name, &value, false);
}

uint32_t Sqlite3DB::insert(const std::wstring& name, const std::wstring& value) {
    // A plain INSERT fails on a name already present, since it is the primary key, and returns
    // UNSUCCESSFUL; insertOrReplace overwrites instead.
    return writeSetting(kInsert, L"insert Failed", name, &value, false);
}

uint32_t Sqlite3DB::update(const std::wstring& name, const std::wstring& value) {
    // valueFirst, since kUpdate binds the value to ?1 and the name to ?2.
    return writeSetting(kUpdate, L"update Failed", name, &value, true);
}

uint32_t Sqlite3DB::deleteSetting(const std::wstring& name) {
    // A null value binds the name alone, to the single placeholder of kDelete.
    return writeSetting(kDelete, L"delete Failed", name, nullptr, false);
}

uint32_t Sqlite3DB::insertOrReplaceVolatile(const std::wstring& name, const std::wstring& value) {
    // The volatile writes mirror the standard ones on the volatileSettings table, which openDB
    // empties when no clear is recorded since the machine started.
    return writeSetting(kInsertOrReplaceVolatile, L"insertOrReplace Volatile Failed", name, &value, false);
}

uint32_t Sqlite3DB::insertVolatile(const std::wstring& name, const std::wstring& value) {
    return writeSetting(kInsertVolatile, L"insert Volatile Failed", name, &value, false);
}

uint32_t Sqlite3DB::updateVolatile(const std::wstring& name, const std::wstring& value) {
    return writeSetting(kUpdateVolatile, L"update Volatile Failed", name, &value, true);
}

uint32_t Sqlite3DB::deleteVolatile(const std::wstring& name) {
    return writeSetting(kDeleteVolatile, L"delete Volatile Failed", name, nullptr, false);
}

} // namespace Brevant
