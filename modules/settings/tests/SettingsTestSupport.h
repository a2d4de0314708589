#pragma once
// What the settings tests share: where the store keeps its file under the
// test root, how a file looks from outside, and a connection of the test's
// own to it through SQLCipher, keyed or not.
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestSupport.h"

namespace SettingsTesting {

inline constexpr const char* kDefaultKey = "5EC0A7D1B94F2E68C3A0917DFB5264E8A1C7093BD6F4E285B0C9A7613DE84F2A";

inline std::string folderPath() {
    return Testing::rootFolder() + "/var/lib/Ostrel/Tessaril";
}
inline std::string dbPath() {
    return folderPath() + "/korvane.db";
}
inline std::string copyPath() {
    return folderPath() + "/newKorvane.db";
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}
inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
inline bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}
inline std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
inline bool isPlainSqlite(const std::string& path) {
    return contentOf(path).compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

// A connection of the test's own to a database file, keyed or not.
class Connection {
public:
    explicit Connection(const std::string& path, const char* key = kDefaultKey) {
        EXPECT_EQ(::sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        if (key != nullptr) {
            EXPECT_EQ(::sqlite3_key(m_db, key, static_cast<int>(std::strlen(key))), SQLITE_OK);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::sqlite3_close(m_db); }
    int exec(const std::string& sql) { return ::sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }
    // The first column of every row, NULL as "<null>"; empty on failure.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        if (::sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            return rows;
        }
        while (::sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = ::sqlite3_column_text(statement, 0);
            rows.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
        }
        ::sqlite3_finalize(statement);
        return rows;
    }
    sqlite3* get() { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// A plain (unencrypted) database with the settings schema and two rows.
inline void makePlainDatabase(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Connection plain(path, nullptr);
    ASSERT_EQ(plain.exec("CREATE TABLE settings(settingName varchar(100) PRIMARY KEY, settingValue "
                         "varchar(100));INSERT INTO settings VALUES('Größe', 'wert ü');INSERT INTO settings "
                         "VALUES('plain', 'yes');"),
              SQLITE_OK);
}

} // namespace SettingsTesting
