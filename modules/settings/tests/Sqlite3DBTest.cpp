// The settings database on the real SQLCipher library in the test root: the
// files it makes and converts, the key setting, per-boot clearing, lookups,
// and every failure label, raised by a seam that fails one chosen call and
// observed where the events end up, in the telemetry stand-in server.
#include "modules/settings/Sqlite3DB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/Logging.h"
#include "diagnostics/TelemetryServer.h"
#include "diagnostics/tests/TelemetryRegistration.h"
#include "foundation/CRegKey.h"
#include "foundation/ModuleStatus.h"
#include "modules/settings/tests/FailingSqlite3API.h"
#include "modules/settings/tests/SettingsTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Clock.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::DBResult;
using Brevant::Sqlite3DB;
using namespace SettingsTesting;
using namespace TelemetryTesting;

// Set in the copy of this program that a test runs under another root.
constexpr const char* kChildVariable = "TESSARIL_TEST_SETTINGS_CHILD";

// What identifies one failure event.
struct Hit {
    // Each Hit holds three fields of one telemetry event: label from "Event.Label", result from
    // "Hit.Result" and label1 from "Hit.Label.1". The defaulted equality lets EXPECT_EQ compare
    // whole vectors of hits in order.
    std::string label;
    std::string result;
    std::string label1;
    bool operator==(const Hit&) const = default;
};
// Lets gtest print a mismatched Hit as its three fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Hit& hit) {
    return out << "{" << hit.label << ", " << hit.result << ", " << hit.label1 << "}";
}

// The events that reached the stand-in, in order, each as its fields.
std::vector<std::vector<std::pair<std::string, std::string>>> receivedEvents(const std::string& recordFile) {
    // One inner vector per recorded call, in the order readCalls returns them from the record
    // file.
    std::vector<std::vector<std::pair<std::string, std::string>>> events;
    for (const ReceivedCall& call : readCalls(recordFile)) {
        rapidjson::Document record;
        record.Parse(call.record.c_str());
        // A record that does not parse, or is not a JSON object, is dropped silently, so it shows
        // up only as a missing event in the count or the hits.
        if (record.HasParseError() || !record.IsObject()) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> fields;
        for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
            // Only string members are kept. A number or bool member would be absent here, so
            // "false" in the expected fields means the event sends that text as a string.
            if (member->value.IsString()) {
                fields.emplace_back(member->name.GetString(), member->value.GetString());
            }
        }
        events.push_back(fields);
    }
    return events;
}

// Returns the first member with that name. "<absent>" rather than an empty string keeps a missing
// field from matching an expected empty value, such as the empty Hit.Label.1 of the table-creation
// failures.
std::string fieldOf(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return "<absent>";
}

// Fails every delete or rename of a chosen file of the store's folder (by
// the first path's file name) with a chosen error: the file system cannot be
// made to refuse one chosen step of the conversion on demand.
class FailingPathAPI : public Brevant::PathAPI {
public:
    // One planned refusal: the kind of call, the bare file name it applies to, and the error code
    // the caller then reads back through GetLastError.
    struct Failure {
        bool move; // else a delete
        const wchar_t* file;
        DWORD error;
    };
    // The list is fixed for the object's lifetime, and each matching call fails again every time
    // it is made.
    explicit FailingPathAPI(std::vector<Failure> failures) : m_failures(std::move(failures)) {}

    // A delete that matches no Failure with move false goes through to the base PathAPI unchanged.
    BOOL deleteFile(const std::wstring& fileName) override {
        return failing(false, fileName) ? FALSE : PathAPI::deleteFile(fileName);
    }
    // Matching uses the existing name only, so a rename of newKorvane.db fails whatever its
    // destination.
    BOOL moveFile(const std::wstring& existingFileName, const std::wstring& newFileName) override {
        return failing(true, existingFileName) ? FALSE : PathAPI::moveFile(existingFileName, newFileName);
    }

private:
    // Takes the text after the last slash or backslash. With no separator, npos + 1 wraps to 0 and
    // the whole path is the name. For example, "/r/var/lib/Ostrel/Tessaril/korvane.db" gives
    // "korvane.db". The comparison is on the whole name, so "korvane.db" never matches
    // "newKorvane.db". The first matching Failure wins, and SetLastError runs before returning so
    // the caller sees that error.
    bool failing(bool move, const std::wstring& path) {
        const std::wstring name = path.substr(path.find_last_of(L"/\\") + 1);
        for (const Failure& failure : m_failures) {
            if (failure.move == move && name == failure.file) {
                SetLastError(failure.error);
                return true;
            }
        }
        return false;
    }

    std::vector<Failure> m_failures;
};

// Each test gets an empty registry key, its own telemetry record file and a registered telemetry
// server. Most tests also start with the store's folder removed.
class Sqlite3DBTest : public ::testing::Test {
protected:
    // In the child run the folder is kept, because the parent has just placed a plain database
    // there under the child's root.
    void SetUp() override {
        if (std::getenv(kChildVariable) == nullptr) {
            std::filesystem::remove_all(folderPath());
        }
        // Removing the key means a passphrase set by an earlier test cannot change which key later
        // opens use.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, Sqlite3DB::kKeyPath);
        // The record file is named after the test, and removed before use, so one test's events
        // never appear in another's hits().
        m_recordFile = Testing::rootFolder() + "/telemetry-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::remove(m_recordFile.c_str());
        ::setenv(kRecordFileVariable, m_recordFile.c_str(), 1);
        // The server is registered at standInPath(), which, with the environment variable just
        // set, records every event the store sends into m_recordFile.
        ASSERT_EQ(registerServer(CLSID_TelemetryServer, standInPath()), ERROR_SUCCESS);
    }
    // Undoes SetUp in reverse: the server registration, the record variable and the key setting.
    void TearDown() override {
        unregisterServer(CLSID_TelemetryServer);
        ::unsetenv(kRecordFileVariable);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, Sqlite3DB::kKeyPath);
    }

    // Reduces every recorded event to its Hit, in arrival order. An event lacking a field gives
    // "<absent>" there.
    std::vector<Hit> hits() {
        std::vector<Hit> found;
        for (const auto& event : receivedEvents(m_recordFile)) {
            found.push_back(
                {fieldOf(event, "Event.Label"), fieldOf(event, "Hit.Result"), fieldOf(event, "Hit.Label.1")});
        }
        return found;
    }
    // Deleting the record file empties hits(), so events from earlier opens in the same test are
    // not counted.
    void clearHits() { std::remove(m_recordFile.c_str()); }

    // REG_DWORD stores number and ignores text. Any other type is written as a string value
    // holding text.
    static void setKey(DWORD type, const std::wstring& text, DWORD number = 0) {
        Halvard::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, Sqlite3DB::kKeyPath), 0u);
        if (type == REG_DWORD) {
            ASSERT_EQ(key.SetDWORDValue(Sqlite3DB::kKeyValue, number), 0u);
        } else {
            ASSERT_EQ(key.SetStringValue(Sqlite3DB::kKeyValue, text.c_str()), 0u);
        }
    }

    // Path of this test's telemetry record file, set in SetUp.
    std::string m_recordFile;
};

// Checks a fresh store's file: encrypted, 0600, in a 0755 folder, holding the four tables, the
// version row and a current clearing timestamp.
TEST_F(Sqlite3DBTest, NewDatabaseIsEncryptedCompleteAndTheOwnersAlone) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns intervals since 1601. Subtracting the 1601-to-1970 offset and
    // dividing by 10000 gives milliseconds since the Unix epoch, the unit the stamp is compared
    // in.
    const uint64_t nowMs =
        (((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 116444736000000000ull) /
        10000;
    {
        // Passing nullptr for both collaborators makes the store use its default path and SQLite
        // calls, unlike tests that pass FailingPathAPI or FailingSqlite3API. The inner scope
        // closes the store before its file is inspected.
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
    }
    // isPlainSqlite checks for the plain SQLite header in the first 16 bytes, which an encrypted
    // file does not have.
    EXPECT_FALSE(isPlainSqlite(dbPath()));
    EXPECT_EQ(modeOf(folderPath()), 0755u);
    EXPECT_EQ(modeOf(dbPath()), 0600u);
    EXPECT_FALSE(exists(copyPath()));

    // This connection opens with the default key, so the queries below succeed only if the store
    // used that passphrase.
    Connection keyed(dbPath());
    EXPECT_EQ(keyed.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"admin", "settings", "versions", "volatileSettings"}));
    EXPECT_EQ(keyed.column("SELECT versionNum FROM versions"), std::vector<std::string>{"1.0.1"});
    const auto stamp = keyed.column("SELECT value FROM admin WHERE name = 'volatileClearTimestamp'");
    // Exactly one timestamp row must exist, and its value must parse as an unsigned number.
    ASSERT_EQ(stamp.size(), 1u);
    const uint64_t stored = std::stoull(stamp[0]);
    // A 60 second window each way allows for the time between the reading above and the store's
    // own write.
    EXPECT_GE(stored + 60000, nowMs);
    EXPECT_LE(stored, nowMs + 60000);

    // SQLite gives the journal the database file's mode.
    ASSERT_EQ(keyed.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES('j', 'k');"), SQLITE_OK);
    EXPECT_EQ(modeOf(dbPath() + "-journal"), 0600u);
    ASSERT_EQ(keyed.exec("ROLLBACK;"), SQLITE_OK);
}

// A second open of an already encrypted file must keep the very same file, with its settings
// intact.
TEST_F(Sqlite3DBTest, EncryptedDatabaseOpensWithoutConversion) {
    {
        Sqlite3DB first(nullptr, nullptr);
        ASSERT_EQ(first.openDB(), 0u);
        ASSERT_EQ(first.insertOrReplace(L"kept", L"1"), 0u);
    }
    // An unchanged inode shows the file was neither rewritten through a copy nor replaced by a
    // rename.
    const ino_t before = inodeOf(dbPath());
    Testing::LogCapture log;
    Sqlite3DB second(nullptr, nullptr);
    ASSERT_EQ(second.openDB(), 0u);
    // The open of an encrypted file is expected to log this read failure and still return success.
    EXPECT_TRUE(log.contains(L"Reading from DB failed with error code: 26"));
    EXPECT_EQ(inodeOf(dbPath()), before);
    // getRecord() is a name/value pair, and second is the value written by the first store.
    EXPECT_EQ(second.getSetting(L"kept")->getRecord()->second, L"1");
}

// The plain file is widened to 0644 first, so the 0600 after conversion proves the store narrowed
// it.
TEST_F(Sqlite3DBTest, PlainDatabaseIsConvertedOnceKeepingItsSettings) {
    makePlainDatabase(dbPath());
    ::chmod(dbPath().c_str(), 0644);
    {
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
        const auto found = db.getSetting(L"Größe");
        ASSERT_TRUE(found->isFound());
        EXPECT_EQ(found->getRecord()->second, L"wert ü");
        EXPECT_FALSE(found->isVolatile());
    }
    EXPECT_FALSE(isPlainSqlite(dbPath()));
    EXPECT_EQ(modeOf(dbPath()), 0600u);
    EXPECT_FALSE(exists(copyPath()));
    // No moved-aside plain file may remain after a clean conversion.
    EXPECT_FALSE(exists(dbPath() + ".old.txt"));

    const ino_t converted = inodeOf(dbPath());
    Sqlite3DB again(nullptr, nullptr);
    ASSERT_EQ(again.openDB(), 0u);
    // The second open must find the file already encrypted and leave it alone.
    EXPECT_EQ(inodeOf(dbPath()), converted) << "converted a second time";
    EXPECT_EQ(again.getSetting(L"plain")->getRecord()->second, L"yes");
}

// The store is expected to narrow an existing encrypted file at every open, not only when it
// creates or converts one.
TEST_F(Sqlite3DBTest, AnEncryptedFileOpenToOthersIsNarrowedAtOpen) {
    {
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
        ASSERT_EQ(db.insertOrReplace(L"kept", L"1"), 0u);
    }
    ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    EXPECT_EQ(modeOf(dbPath()), 0600u);
    EXPECT_EQ(db.getSetting(L"kept")->getRecord()->second, L"1");
}

// A failing call of the list is logged and the open goes on: at the open
// (the second build; the first made the file) the file keeps its mode; at
// the creation the file is the owner's alone all the same.
TEST_F(Sqlite3DBTest, AccessListFailuresAreLoggedAndTheOpenGoesOn) {
    using Call = FailingSqlite3API::Call;
    // existing says whether an earlier open made the file, which is then widened to 0644. logged
    // is the text the failed call must leave in the log.
    struct Case {
        const char* name;
        bool existing;
        FailingSqlite3API::Failure failure;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"a SID's memory", true, {Call::LocalAlloc, nullptr, 4}, L"LocalAlloc Error 5\n"},
        {"the descriptor's memory", true, {Call::LocalAlloc, nullptr, 6}, L"LocalAlloc Error 5\n"},
        {"a SID", true, {Call::WellKnownSid, nullptr, 3}, L"CreateWellKnownSid Error 5\n"},
        {"the list", true, {Call::EntriesInAcl, nullptr, 2}, L"SetEntriesInAcl Error 5\n"},
        {"the descriptor",
         true,
         {Call::InitDescriptor, nullptr, 2},
         L"Sqlite3DB::openDB: Failed to initializeSecurityDescriptor error: 5"},
        {"the descriptor's list",
         true,
         {Call::DescriptorDacl, nullptr, 2},
         L"Sqlite3DB::openDB: Failed to setSecurityDescriptorDacl error: 5"},
        {"the file", true, {Call::FileSecurity}, L"Sqlite3DB::openDB: Failed to setFileSecurity error: 5"},
        {"the list at the creation", false, {Call::EntriesInAcl}, L"SetEntriesInAcl Error 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no folder, so a new file is created whenever existing is false.
        std::filesystem::remove_all(folderPath());
        if (c.existing) {
            Sqlite3DB made(nullptr, nullptr);
            ASSERT_EQ(made.openDB(), 0u);
        }
        if (c.existing) {
            ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
        }
        auto sqlite = std::make_shared<FailingSqlite3API>();
        sqlite->arm(c.failure);
        Testing::LogCapture log;
        Sqlite3DB db(nullptr, sqlite);
        ASSERT_EQ(db.openDB(), 0u);
        EXPECT_TRUE(log.contains(c.logged));
        // An existing file keeps the 0644 set above because the access list was never applied. A
        // new file is 0600 even though its list failed.
        EXPECT_EQ(modeOf(dbPath()), c.existing ? 0644u : 0600u);
        // A write after the failure shows the open left a usable database.
        EXPECT_EQ(db.insertOrReplace(L"after", L"1"), 0u);
    }
}

// Conversion must discard a leftover copy rather than export into it or adopt it.
TEST_F(Sqlite3DBTest, StaleCopyOfAnEarlierConversionIsReplaced) {
    makePlainDatabase(dbPath());
    {
        // What an interrupted export leaves: an encrypted copy with the tables.
        Connection stale(copyPath());
        ASSERT_EQ(stale.exec("CREATE TABLE settings(settingName PRIMARY KEY, settingValue);"
                             "INSERT INTO settings VALUES('stale', 'x');"),
                  SQLITE_OK);
    }
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    EXPECT_TRUE(db.getSetting(L"plain")->isFound());
    // The stale copy's row is gone, so the copy was replaced and not reused.
    EXPECT_FALSE(db.getSetting(L"stale")->isFound());
    EXPECT_FALSE(exists(copyPath()));
}

TEST_F(Sqlite3DBTest, OtherKeyOrGarbageIsRefusedAndReported) {
    struct Case {
        const char* name;
        // The content of each case decides between writing raw bytes and making a real database
        // keyed with another passphrase.
        std::string content; // empty: a database keyed with another passphrase
    };
    const Case cases[] = {
        {"another key", ""},
        {"garbage", std::string(4096, '\x5a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        std::filesystem::create_directories(folderPath());
        if (c.content.empty()) {
            // Creating a table forces SQLCipher to write a file encrypted under that other
            // passphrase.
            Connection other(dbPath(), "another passphrase");
            ASSERT_EQ(other.exec("CREATE TABLE t(a);"), SQLITE_OK);
        } else {
            std::ofstream(dbPath(), std::ios::binary) << c.content;
        }
        // The file is read before the open so the test can show a refused file is left byte for
        // byte as it was.
        const std::string before = contentOf(dbPath());
        clearHits();
        Sqlite3DB db(nullptr, nullptr);
        // Both an unknown key and garbage make the open fail with NOT_FOUND, with exactly one
        // "Encrypted Read" event.
        EXPECT_EQ(db.openDB(), MODULE_STATUS_NOT_FOUND);
        EXPECT_EQ(hits(), (std::vector<Hit>{{"Encrypted Read", "26", "encrypted korvane.db"}}));
        EXPECT_EQ(contentOf(dbPath()), before);
        EXPECT_FALSE(exists(copyPath()));
    }
}

// Checks every field of the single failure event, not only the three that hits() compares.
TEST_F(Sqlite3DBTest, FailureEventCarriesTheDatabaseDimensions) {
    std::filesystem::create_directories(folderPath());
    // 2048 bytes of one repeated value are neither a plain nor a decryptable database.
    std::ofstream(dbPath(), std::ios::binary) << std::string(2048, '\x01');
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), MODULE_STATUS_NOT_FOUND);
    const auto events = receivedEvents(m_recordFile);
    ASSERT_EQ(events.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"UniqueIdentifier", "Korvane.DB.Failure"},
        {"Event.Category", "Vek"},
        {"Event.Action", "DB Error"},
        {"Interactive", "false"},
        {"UserInitiated", "false"},
        {"Sub.Category", "Korvane"},
        {"Tertiary.Category", "DB Failure"},
        {"Event.Label", "Encrypted Read"},
        {"Hit.Result", "26"},
        {"Hit.Label.1", "encrypted korvane.db"},
    };
    // Fields are checked by name, so their order and any extra fields in the event do not matter.
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(fieldOf(events[0], name), value) << name;
    }
}

// The conversion in a root whose path holds a quote, run in a copy of this
// program started under that root (the root is read once per process).
class Sqlite3DBChildProcessTest : public Sqlite3DBTest {};

// Runs only inside the child that RootPathWithQuoteConverts starts with the variable set. In a
// normal run it is skipped.
TEST_F(Sqlite3DBChildProcessTest, QuotedRoot) {
    if (std::getenv(kChildVariable) == nullptr) {
        GTEST_SKIP() << "runs as the child of RootPathWithQuoteConverts";
    }
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    ASSERT_TRUE(db.getSetting(L"plain")->isFound());
}

// The root's path holds a quote, so the conversion has to handle such a path in whatever it builds
// from it.
TEST_F(Sqlite3DBTest, RootPathWithQuoteConverts) {
    const std::string root = Testing::rootFolder() + "/it's root";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);
    const std::string path = root + "/var/lib/Ostrel/Tessaril/korvane.db";
    makePlainDatabase(path);

    // The parent's root is saved so it can be restored right after the child run, before any other
    // step reads it.
    const std::string ownRoot = Testing::rootFolder();
    ::setenv("TESSARIL_ROOT", root.c_str(), 1);
    ::setenv(kChildVariable, "1", 1);
    char self[4096] = {};
    // readlink writes no terminating zero. Reading at most size - 1 bytes into the zeroed buffer
    // keeps the path terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The filter runs just the child test in a copy of this program, which sees the new root and
    // the child variable.
    const Testing::ProgramRun run =
        Testing::runProgram(self, {"--gtest_filter=Sqlite3DBChildProcessTest.QuotedRoot"});
    ::setenv("TESSARIL_ROOT", ownRoot.c_str(), 1);
    ::unsetenv(kChildVariable);

    EXPECT_EQ(run.exitCode, 0) << run.out;
    // A skipped child also exits with 0, so the passed count proves the child's checks really ran.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    // The parent inspects the child's root directly: the file is now encrypted and no copy is
    // left.
    EXPECT_FALSE(isPlainSqlite(path));
    EXPECT_FALSE(exists(root + "/var/lib/Ostrel/Tessaril/newKorvane.db"));
}

// Volatile settings survive an open only if the stored clearing time falls within the current
// boot.
TEST_F(Sqlite3DBTest, VolatileSettingsLastOneBoot) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Boot time in Unix milliseconds is now minus uptime. A stamp of bootMs + 5000 lies after the
    // boot began and keeps the volatile row. bootMs - 5000 lies before it and clears the row.
    const int64_t bootMs =
        static_cast<int64_t>((((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                              116444736000000000ull) /
                             10000) -
        static_cast<int64_t>(GetTickCount64());
    struct Case {
        const char* name;
        // kept is whether the volatile row must survive the reopen.
        std::optional<std::string> stored; // none: the first open's own
        bool kept;
    };
    // Every stamp that is not a plain unsigned number fitting 64 bits, including "", "-1", "12abc"
    // and 23 digits, leads to clearing, as a stamp before the boot does.
    const Case cases[] = {
        {"same boot", std::nullopt, true},
        {"cleared after this boot began", std::to_string(bootMs + 5000), true},
        {"cleared before this boot", std::to_string(bootMs - 5000), false},
        {"epoch plus 1 ms", "1", false},
        {"not a number", "abc", false},
        {"negative", "-1", false},
        {"digits then text", "12abc", false},
        {"empty", "", false},
        {"past 64 bits", "99999999999999999999999", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        {
            Sqlite3DB db(nullptr, nullptr);
            ASSERT_EQ(db.openDB(), 0u);
            ASSERT_EQ(db.insertOrReplaceVolatile(L"volatile", L"v"), 0u);
            ASSERT_EQ(db.insertOrReplace(L"standard", L"s"), 0u);
        }
        // The stamp is rewritten with the test's own keyed connection between the two opens.
        if (c.stored) {
            Connection keyed(dbPath());
            ASSERT_EQ(keyed.exec("UPDATE admin SET value = '" + *c.stored +
                                 "' WHERE name = 'volatileClearTimestamp'"),
                      SQLITE_OK);
        }
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
        // Only the volatile table depends on the stamp. The standard row must survive every case.
        EXPECT_EQ(db.getSetting(L"volatile")->isFound(), c.kept);
        EXPECT_TRUE(db.getSetting(L"standard")->isFound());
    }
}

TEST_F(Sqlite3DBTest, LookupsFollowTheTablesAndLikeMatching) {
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    // Four standard names to probe case, "_", "%" and a non-ASCII letter in prefix matching.
    for (const wchar_t* name : {L"uwpX", L"axb", L"ärger", L"other"}) {
        ASSERT_EQ(db.insertOrReplace(name, L"s"), 0u);
    }
    ASSERT_EQ(db.insertOrReplaceVolatile(L"UWPvolatile", L"v"), 0u);

    const auto volatileOne = db.getSetting(L"UWPvolatile");
    EXPECT_TRUE(volatileOne->isFound());
    EXPECT_TRUE(volatileOne->isVolatile());
    const auto missing = db.getSetting(L"missing");
    // A missing name is not an error: status 0, not found, and no record.
    EXPECT_EQ(missing->getStatus(), 0u);
    EXPECT_FALSE(missing->isFound());
    EXPECT_EQ(missing->getRecord(), nullptr);

    struct Case {
        const wchar_t* prefix;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {L"UWP", {L"UWPvolatile", L"uwpX"}}, // ASCII letters in any case, both tables
        {L"a_b", {L"axb"}},                  // "_" matches any one character
        {L"Ä", {}},                          // other letters keep their case
        {L"%x", {L"axb", L"uwpX"}},          // "%" matches any run
        {L"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(c.prefix));
        std::vector<std::wstring> names;
        // getSettings returns rows from both tables in no order the test relies on, so names are
        // sorted before comparing.
        for (const auto& row : db.getSettings(c.prefix)) {
            names.push_back(row->getRecord()->first);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }

    // Deleting a name that was never stored succeeds with 0, in either table.
    EXPECT_EQ(db.deleteSetting(L"never there"), 0u);
    EXPECT_EQ(db.deleteVolatile(L"never there"), 0u);
    std::vector<std::shared_ptr<DBResult>> deleted;
    EXPECT_EQ(db.deleteSettings(L"nothing", deleted), 0u);
    EXPECT_TRUE(deleted.empty());
    // "uwp" matches uwpX in settings and UWPvolatile in volatileSettings regardless of case. Both
    // are removed, and each comes back with status 0.
    EXPECT_EQ(db.deleteSettings(L"uwp", deleted), 0u);
    ASSERT_EQ(deleted.size(), 2u);
    for (const auto& row : deleted) {
        EXPECT_EQ(row->getStatus(), 0u);
    }
    EXPECT_FALSE(db.getSetting(L"uwpX")->isFound());
    EXPECT_FALSE(db.getSetting(L"UWPvolatile")->isFound());
    // Rows not matching the prefix must survive.
    EXPECT_TRUE(db.getSetting(L"other")->isFound());
}

// Texts that came from outside round-trip through the store, and texts that cannot be stored as
// UTF-8 are refused without telemetry.
TEST_F(Sqlite3DBTest, OddStoredTextsRoundTripAndUnstorableTextsAreRefused) {
    {
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
    }
    {
        Connection keyed(dbPath());
        // A name that is not UTF-8 and a NULL value, as a hand-edited file may hold.
        ASSERT_EQ(keyed.exec("INSERT INTO settings VALUES(CAST(x'6EFF' AS TEXT), NULL);"), SQLITE_OK);
    }
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    // The stored name is "n" followed by the byte 0xFF, which is not UTF-8. It is expected back as
    // "n" plus the code unit 0xDC80 + 0xFF = 0xDD7F.
    const std::wstring oddName = std::wstring(L"n") + static_cast<wchar_t>(0xDC80 + 0xFF);
    const auto rows = db.getSettings(L"n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->getRecord()->first, oddName);
    // A NULL value reads back as an empty string.
    EXPECT_EQ(rows[0]->getRecord()->second, L"");
    // The mapped name works as a key for lookup, write and delete, so it is turned back into the
    // same stored bytes.
    const auto found = db.getSetting(oddName);
    ASSERT_TRUE(found->isFound());
    EXPECT_EQ(found->getRecord()->second, L"");
    ASSERT_EQ(db.insertOrReplace(oddName, L"set"), 0u);
    EXPECT_EQ(db.getSetting(oddName)->getRecord()->second, L"set");
    ASSERT_EQ(db.deleteSetting(oddName), 0u);
    EXPECT_FALSE(db.getSetting(oddName)->isFound());

    // A lone high surrogate has no UTF-8 form. Every operation given it, as a name, value or
    // prefix, returns INVALID_PARAMETER or nothing.
    const std::wstring surrogate = std::wstring(L"a") + static_cast<wchar_t>(0xD800);
    EXPECT_EQ(db.insertOrReplace(surrogate, L"x"), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(db.insertOrReplace(L"x", surrogate), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(db.getSetting(surrogate)->getStatus(), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(db.getSettings(surrogate).empty());
    std::vector<std::shared_ptr<DBResult>> deleted;
    EXPECT_EQ(db.deleteSettings(surrogate, deleted), MODULE_STATUS_INVALID_PARAMETER);
    // Refused input sends no telemetry event.
    EXPECT_TRUE(hits().empty());
}

// Names may hold NUL, but SQLite's LIKE reads a pattern and a name only up to
// their first NUL: a prefix holding one must still find, and remove, no name
// that does not start with it.
TEST_F(Sqlite3DBTest, PrefixHoldingANulFindsAndRemovesNoOtherName) {
    // Names include the empty name and names holding or starting with NUL, so a match cut at the
    // first NUL would catch them.
    const std::wstring names[] = {L"a", L"ab", std::wstring(L"a\0c", 3), L"", std::wstring(L"\0z", 2)};
    struct Case {
        const char* name;
        std::wstring prefix;
    };
    // With prefix "a\0b", LIKE would see only "a" and match "a", "ab" and "a\0c". None of those
    // starts with the full prefix.
    const Case cases[] = {
        {"a NUL inside", std::wstring(L"a\0b", 3)},
        {"a NUL last", std::wstring(L"a\0", 2)},
        {"a NUL alone", std::wstring(L"\0", 1)},
    };
    Sqlite3DB db(nullptr, nullptr);
    ASSERT_EQ(db.openDB(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::wstring& name : names) {
            // All names are written again in every case, so each case starts from the same five
            // rows.
            ASSERT_EQ(db.insertOrReplace(name, L"kept"), 0u);
        }
        // Compares whole wide strings, NULs included, which is the matching the store must not
        // exceed.
        const auto startsWithPrefix = [&](const std::wstring& name) {
            return name.compare(0, c.prefix.size(), c.prefix) == 0;
        };
        // Any row getSettings returns must start with the full prefix.
        for (const auto& row : db.getSettings(c.prefix)) {
            EXPECT_TRUE(startsWithPrefix(row->getRecord()->first))
                << Platform::toUtf8(row->getRecord()->first);
        }
        std::vector<std::shared_ptr<DBResult>> deleted;
        Testing::LogCapture log;
        // A prefix delete holding a NUL is refused as a whole, with nothing deleted and a log line
        // saying why.
        EXPECT_EQ(db.deleteSettings(c.prefix, deleted), MODULE_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(deleted.empty());
        EXPECT_TRUE(log.contains(L" holds a NUL, which LIKE cannot match."));
        // Names that do not start with the prefix must all remain.
        for (const std::wstring& name : names) {
            if (!startsWithPrefix(name)) {
                EXPECT_TRUE(db.getSetting(name)->isFound()) << Platform::toUtf8(name);
            }
        }
    }
}

TEST_F(Sqlite3DBTest, FolderOthersMayWriteIsRefused) {
    // 0777, 0775 and 0757 each let group or others write to the folder.
    for (const unsigned mode : {0777u, 0775u, 0757u}) {
        SCOPED_TRACE(mode);
        std::filesystem::create_directories(folderPath());
        ::chmod(folderPath().c_str(), mode);
        Sqlite3DB db(nullptr, nullptr);
        EXPECT_EQ(db.openDB(), MODULE_STATUS_NOT_FOUND);
        // The refusal comes before any file is created.
        EXPECT_FALSE(exists(dbPath()));
    }
}

TEST_F(Sqlite3DBTest, OtherUsersCanNeitherOpenTheFileNorCreateBesideIt) {
    // setuid to another user needs root. Without it the test is skipped.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a check as uid 65534";
    }
    {
        Sqlite3DB db(nullptr, nullptr);
        ASSERT_EQ(db.openDB(), 0u);
    }
    // The child checks access as another user, and the parent only reads its exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped first because, once the user id has changed, setgid is no longer
        // permitted.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        // EACCES specifically shows a refusal by permissions, not a missing file.
        const bool openRefused = ::open(dbPath().c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES;
        // O_EXCL makes this a real attempt to create beside the database, refused because the
        // folder is not writable to that user.
        const bool createRefused =
            ::open(copyPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) < 0 && errno == EACCES;
        ::_exit(openRefused && createRefused ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(Testing::waitForExit(child, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A non-empty string setting becomes the passphrase. An empty string or a DWORD setting refuses
// the open and creates no file.
TEST_F(Sqlite3DBTest, KeySettingChoosesThePassphrase) {
    struct Case {
        const char* name;
        DWORD type;
        std::wstring text;
        uint32_t expected;
    };
    const Case cases[] = {
        {"own passphrase", REG_SZ, L"eine eigene Passphrase é", 0},
        {"empty text", REG_SZ, L"", MODULE_STATUS_NOT_FOUND},
        {"a number", REG_DWORD, L"", MODULE_STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        // The number 7 is used only in the REG_DWORD case.
        setKey(c.type, c.text, 7);
        Sqlite3DB db(nullptr, nullptr);
        EXPECT_EQ(db.openDB(), c.expected);
        if (c.expected != 0) {
            EXPECT_FALSE(exists(dbPath()));
            continue;
        }
        // The test passes the passphrase as UTF-8, and the store's file must open with exactly
        // those bytes.
        const std::string own = Platform::toUtf8(c.text);
        EXPECT_EQ(Connection(dbPath(), own.c_str()).exec("SELECT count(*) FROM sqlite_master;"), SQLITE_OK);
        // The default key no longer opens the file, so the setting really replaced it.
        EXPECT_EQ(Connection(dbPath()).exec("SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
        // The sqlcipher tool opens it with the setting's passphrase, and with that only.
        if (std::filesystem::exists("/usr/bin/sqlcipher")) {
            for (const std::string& key : {own, std::string(kDefaultKey)}) {
                const Testing::ProgramRun tool =
                    Testing::runProgram("/usr/bin/sqlcipher", {"-cmd", "PRAGMA key='" + key + "';", dbPath(),
                                                               "SELECT count(*) FROM settings;"});
                // An empty settings table prints "0". Success must come only for the setting's own
                // passphrase.
                EXPECT_EQ(tool.exitCode == 0 && tool.out == "0\n", key == own) << key << ": " << tool.out;
            }
        }
    }
}

// The check compares the library's source id with the one the header was built with, so a changed
// m_sourceId must fail it.
TEST_F(Sqlite3DBTest, LibraryMatchesTheHeaderItWasBuiltWith) {
    FailingSqlite3API sqlite;
    EXPECT_TRUE(sqlite.libraryMatchesHeader());
    sqlite.m_sourceId = "2016-11-28 19:13:37 some other build";
    EXPECT_FALSE(sqlite.libraryMatchesHeader());
}

using Call = FailingSqlite3API::Call;

TEST_F(Sqlite3DBTest, EachOpenFailureHasItsStatusEventsAndLogLines) {
    struct Case {
        const char* name;
        bool plainFile;
        FailingSqlite3API::Failure failure;
        uint32_t expected;
        std::vector<Hit> hits;
        std::vector<std::wstring> logged; // parts of lines
    };
    // kInjected is the error code the seam returns, and events carry it as Hit.Result.
    const std::string code = std::to_string(kInjected);
    const Case cases[] = {
        {"open",
         false,
         {Call::Open},
         MODULE_STATUS_NOT_FOUND,
         {{"Open", code, "korvane.db"}},
         {L"Failed to open DB.", L"Failed to open encrpyted DB.", L"Failed to open encrpyted Db."}},
        {"open of an existing file",
         true,
         {Call::Open},
         MODULE_STATUS_NOT_FOUND,
         {{"Open", code, "korvane.db"}},
         {L"Failed to open DB.", L"Failed to open existing DB."}},
        {"key",
         false,
         {Call::Key},
         MODULE_STATUS_NOT_FOUND,
         {{"Open", code, "encrypted korvane.db"}},
         {L"Failed to encrpyt new DB.", L"Failed to open encrpyted Db."}},
        {"busy time-out", false, {Call::BusyTimeout}, 0, {}, {L"Failed to set busy timeout for DB."}},
        {"export",
         true,
         {Call::Exec, "SELECT sqlcipher_export"},
         MODULE_STATUS_NOT_FOUND,
         {{"Encrypting DB SQLite Error", code, "korvane.db"}},
         {L"Could not export DB to new encrypted DB: 10 errmsg ",
          L"Failed to export insecure DB to encrypted DB."}},
        {"attach",
         true,
         {Call::Step, "ATTACH"},
         MODULE_STATUS_NOT_FOUND,
         {{"Encrypting DB SQLite Error", code, "korvane.db"}},
         {L"Could not export DB to new encrypted DB: 10 errmsg ",
          L"Failed to export insecure DB to encrypted DB."}},
        {"schema",
         false,
         {Call::Exec, "CREATE TABLE"},
         MODULE_STATUS_NOT_FOUND,
         {{"Table Creation", code, ""}},
         {L"Could not create tables in db response 10 errmsg .", L"Failed to create DB tables."}},
        {"version",
         false,
         {Call::Exec, "INSERT OR REPLACE INTO versions"},
         MODULE_STATUS_NOT_FOUND,
         {{"Update DB Version", code, ""}},
         {L"Could not insert or replace version into db errmsg .", L"Failed to update DB version."}},
        {"clearing",
         false,
         {Call::Exec, "DELETE FROM volatileSettings;"},
         MODULE_STATUS_NOT_FOUND,
         {{"clear Volatile Failed", code, ""}},
         {L"Could not clear the volatile table. response 10 errmsg .", L"Failed to clear volatile table."}},
        {"first begin",
         false,
         {Call::Exec, "BEGIN"},
         MODULE_STATUS_UNSUCCESSFUL,
         {{"DB Lock", code, ""}},
         {L"Could not begin transaction in db, errmsg .", L"Could not lock DB to createTables",
          L"Failed to create DB tables."}},
        {"first end",
         false,
         {Call::Exec, "END"},
         MODULE_STATUS_UNSUCCESSFUL,
         {{"DB Unlock", code, ""}},
         {L"Could not end transaction in db errmsg .", L"Failed to create DB tables."}},
        {"timestamp read", false, {Call::Prepare, "SELECT value FROM admin"}, 0, {}, {}},
    };
    // Each case starts from no folder, or from a fresh plain file when the failure is in the
    // conversion.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        if (c.plainFile) {
            makePlainDatabase(dbPath());
        }
        // The plain file's bytes are kept to show a failed conversion left it unchanged.
        const std::string before = c.plainFile ? contentOf(dbPath()) : std::string();
        clearHits();
        auto sqlite = std::make_shared<FailingSqlite3API>();
        sqlite->arm(c.failure);
        Testing::LogCapture log;
        {
            // The store is closed before its events, log and files are checked.
            Sqlite3DB db(nullptr, sqlite);
            EXPECT_EQ(db.openDB(), c.expected);
        }
        EXPECT_EQ(hits(), c.hits);
        for (const std::wstring& text : c.logged) {
            EXPECT_TRUE(log.contains(text)) << Platform::toUtf8(text);
        }
        // The open's last line, at level 1, only when it succeeded.
        const std::vector<Testing::LogLine> lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const Testing::LogLine& line) {
                                    return line.level == ETWLogging::Normal &&
                                           line.text.find(L"Done setting db DACL.") != std::wstring::npos;
                                }),
                  c.expected == 0 ? 1 : 0);
        // No case, failing or not, may leave the copy behind.
        EXPECT_FALSE(exists(copyPath()));
        if (c.plainFile) {
            EXPECT_EQ(contentOf(dbPath()), before) << "a failed conversion must leave the file as it was";
        }
    }
}

// A failed delete or rename of the conversion reports its error under the
// file label, and the settings stay where the next start finds them: the
// plain file, unchanged, converted then. Only when the copy cannot take the
// place of a plain file already deleted do they stay in the copy alone, until
// the next start moves it there.
TEST_F(Sqlite3DBTest, EachFileStepOfTheConversionFailsKeepingTheSettings) {
    // The log lines below show these two as codes 5 and 32.
    constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
    constexpr DWORD kInUse = ERROR_SHARING_VIOLATION;
    struct Case {
        const char* name;
        std::vector<FailingPathAPI::Failure> failures;
        DWORD error;
        const wchar_t* logged;
        bool plainKept; // else the settings are in the copy
    };
    // Each case lists the calls to refuse, the error the single event must carry, the log text,
    // and where the settings must be found afterwards.
    const Case cases[] = {
        {"the stale copy's delete",
         {{false, L"newKorvane.db", kDenied}},
         kDenied,
         L"Could not delete the copy of an earlier export, error code: 5",
         true},
        {"the plain file's delete, denied",
         {{false, L"korvane.db", kDenied}},
         kDenied,
         L"Could not delete old DB after exporting, ERROR_ACCESS_DEINED",
         true},
        {"the plain file's delete and its move aside",
         {{false, L"korvane.db", kInUse}, {true, L"korvane.db", kInUse}},
         kInUse,
         L"Could not rename old DB to old.korvane.db, error code: 32",
         true},
        {"the copy's rename after the plain file moved aside",
         {{false, L"korvane.db", kInUse}, {true, L"newKorvane.db", kInUse}},
         kInUse,
         L"Could not rename new DB to korvane.db, error code: 32",
         true},
        {"the copy's rename after the plain file's delete",
         {{true, L"newKorvane.db", kInUse}},
         kInUse,
         L"Could not rename new DB to korvane.db, error code: 32",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        makePlainDatabase(dbPath());
        const std::string before = contentOf(dbPath());
        clearHits();
        Testing::LogCapture log;
        {
            // Only file steps fail here. SQLite calls use the default API.
            Sqlite3DB db(std::make_shared<FailingPathAPI>(c.failures), nullptr);
            EXPECT_EQ(db.openDB(), MODULE_STATUS_NOT_FOUND);
        }
        // Every case gives exactly one "Encrypting DB File Error" event, with the refused call's
        // error.
        EXPECT_EQ(hits(),
                  (std::vector<Hit>{{"Encrypting DB File Error", std::to_string(c.error), "korvane.db"}}));
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains(L"Failed to export insecure DB to encrypted DB."));
        // No moved-aside plain file may remain either.
        EXPECT_FALSE(exists(dbPath() + ".old.txt"));
        // Here the plain file was already deleted, so the settings must be read from the copy with
        // the default key.
        if (!c.plainKept) {
            EXPECT_FALSE(exists(dbPath()));
            {
                Connection copy(copyPath());
                EXPECT_EQ(copy.column("SELECT settingValue FROM settings WHERE settingName = 'plain'"),
                          std::vector<std::string>{"yes"});
            }
            // The next start puts the copy in the plain file's place.
            Sqlite3DB again(nullptr, nullptr);
            ASSERT_EQ(again.openDB(), 0u);
            const auto kept = again.getSetting(L"plain");
            ASSERT_TRUE(kept->isFound());
            EXPECT_EQ(kept->getRecord()->second, L"yes");
            EXPECT_FALSE(exists(copyPath()));
            continue;
        }
        // In the other cases the plain file is untouched, and the next open converts it normally.
        EXPECT_EQ(contentOf(dbPath()), before);
        Sqlite3DB again(nullptr, nullptr);
        ASSERT_EQ(again.openDB(), 0u);
        EXPECT_EQ(again.getSetting(L"plain")->getRecord()->second, L"yes");
        EXPECT_FALSE(exists(copyPath()));
    }
}

TEST_F(Sqlite3DBTest, EachOperationFailureIsReportedOnceWithItsLabel) {
    struct Case {
        const char* name;
        FailingSqlite3API::Failure failure;
        // operation runs one call on the opened store and returns true when that call reported the
        // failure the case expects.
        std::function<bool(Sqlite3DB&)> operation; // true: the call reported failure
        std::vector<Hit> hits;
    };
    const std::string code = std::to_string(kInjected);
    // Wraps a two-argument write member into a case operation that expects UNSUCCESSFUL.
    auto write = [](uint32_t (Sqlite3DB::*op)(const std::wstring&, const std::wstring&)) {
        return [op](Sqlite3DB& db) { return (db.*op)(L"name", L"value") == MODULE_STATUS_UNSUCCESSFUL; };
    };
    auto erase = [](uint32_t (Sqlite3DB::*op)(const std::wstring&)) {
        return [op](Sqlite3DB& db) { return (db.*op)(L"name") == MODULE_STATUS_UNSUCCESSFUL; };
    };
    // A failed prepare reports NOT_FOUND, while a failed step reports status 0 with nothing found,
    // as the cases below choose.
    auto get = [](uint32_t status) {
        return [status](Sqlite3DB& db) {
            const auto result = db.getSetting(L"name");
            return !result->isFound() && result->getStatus() == status;
        };
    };
    // Any failure while listing shows as an empty list.
    auto list = [](Sqlite3DB& db) { return db.getSettings(L"pre").empty(); };
    // A prefix delete's status depends on where it failed: a failed begin or end gives
    // UNSUCCESSFUL, while a failed row delete still returns 0.
    auto removeAll = [](uint32_t status) {
        return [status](Sqlite3DB& db) {
            std::vector<std::shared_ptr<DBResult>> results;
            return db.deleteSettings(L"pre", results) == status;
        };
    };
    const Case cases[] = {
        {"insertOrReplace",
         {Call::Step, "INSERT OR REPLACE INTO settings"},
         write(&Sqlite3DB::insertOrReplace),
         {{"insertOrReplace Failed", code, "name"}}},
        {"insert",
         {Call::Prepare, "INSERT INTO settings"},
         write(&Sqlite3DB::insert),
         {{"insert Failed", code, "name"}}},
        {"update",
         {Call::Bind, "UPDATE settings"},
         write(&Sqlite3DB::update),
         {{"update Failed", code, "name"}}},
        {"delete",
         {Call::Step, "DELETE FROM settings"},
         erase(&Sqlite3DB::deleteSetting),
         {{"delete Failed", code, "name"}}},
        {"insertOrReplaceVolatile",
         {Call::Step, "INSERT OR REPLACE INTO volatileSettings"},
         write(&Sqlite3DB::insertOrReplaceVolatile),
         {{"insertOrReplace Volatile Failed", code, "name"}}},
        {"insertVolatile",
         {Call::Step, "INSERT INTO volatileSettings"},
         write(&Sqlite3DB::insertVolatile),
         {{"insert Volatile Failed", code, "name"}}},
        {"updateVolatile",
         {Call::Step, "UPDATE volatileSettings"},
         write(&Sqlite3DB::updateVolatile),
         {{"update Volatile Failed", code, "name"}}},
        {"deleteVolatile",
         {Call::Step, "DELETE FROM volatileSettings"},
         erase(&Sqlite3DB::deleteVolatile),
         {{"delete Volatile Failed", code, "name"}}},
        {"a write that cannot begin",
         {Call::Exec, "BEGIN"},
         write(&Sqlite3DB::insertOrReplace),
         {{"DB Lock", code, ""}, {"insertOrReplace Failed", code, "name"}}},
        {"a write that cannot end",
         {Call::Exec, "END"},
         write(&Sqlite3DB::insertOrReplace),
         {{"DB Unlock", code, ""}, {"insertOrReplace Failed", code, "name"}}},
        {"get: volatile prepare",
         {Call::Prepare, "SELECT settingName, settingValue FROM volatileSettings"},
         get(MODULE_STATUS_NOT_FOUND),
         {{"Get Prepare Volatile Failed", code, "name"}}},
        {"get: volatile step",
         {Call::Step, "SELECT settingName, settingValue FROM volatileSettings"},
         get(0),
         {{"Get Volatile Error", code, "name"}}},
        {"get: standard prepare",
         {Call::Prepare, "SELECT settingName, settingValue FROM settings WHERE "
                         "settingName = ?"},
         get(MODULE_STATUS_NOT_FOUND),
         {{"Get Prepare Failed", code, "name"}}},
        {"get: standard step",
         {Call::Step, "SELECT settingName, settingValue FROM settings WHERE settingName = ?"},
         get(0),
         {{"Get Error", code, "name"}}},
        {"list: prepare",
         {Call::Prepare, "SELECT settingName, settingValue FROM settings WHERE settingName LIKE"},
         list,
         {{"Get Settings Prepare Failed", code, "pre"}}},
        {"list: step",
         {Call::Step, "SELECT settingName, settingValue FROM settings WHERE settingName LIKE"},
         list,
         {{"Get Settings Failed", code, "pre"}}},
        {"prefix delete: begin",
         {Call::Exec, "BEGIN"},
         removeAll(MODULE_STATUS_UNSUCCESSFUL),
         {{"DB Lock", code, ""}, {"deleteSettings lockDB Failed", code, "pre"}}},
        {"prefix delete: end",
         {Call::Exec, "END"},
         removeAll(MODULE_STATUS_UNSUCCESSFUL),
         {{"DB Unlock", code, ""}, {"deleteSettings unlockDB Failed", code, "pre"}}},
        {"prefix delete: standard row",
         {Call::Step, "DELETE FROM settings"},
         removeAll(0),
         {{"deleteSettings Setting Failed", code, "prefixed"}}},
        {"prefix delete: volatile row",
         {Call::Step, "DELETE FROM volatileSettings"},
         removeAll(0),
         {{"deleteSettings Volatile Setting Failed", code, "prefixed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folderPath());
        auto sqlite = std::make_shared<FailingSqlite3API>();
        Sqlite3DB db(nullptr, sqlite);
        ASSERT_EQ(db.openDB(), 0u);
        // The row "prefixed" gives the "pre" delete something to fail on, which is why its events
        // name it.
        ASSERT_EQ(db.insertOrReplace(L"prefixed", L"1"), 0u);
        // Events from the open and the insert above are dropped, so only the failing call's events
        // are compared.
        clearHits();
        // The seam is armed only after the open, so the failure hits the operation under test
        // alone.
        sqlite->arm(c.failure);
        EXPECT_TRUE(c.operation(db));
        // Re-arming with a default Failure lets the check write below go through, as it must.
        sqlite->arm({});
        EXPECT_EQ(hits(), c.hits);
        // The failure left no transaction open behind it.
        EXPECT_EQ(db.insertOrReplace(L"after", L"1"), 0u);
    }
}

} // namespace
