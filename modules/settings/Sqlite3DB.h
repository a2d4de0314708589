#pragma once
// The settings database on SQLCipher: one encrypted file,
// <ProgramData>/Ostrel/Tessaril/korvane.db, with a standard and a volatile
// settings table (the volatile one emptied once per boot), a versions table
// and an admin table. Owned and called by one thread, the settings module's
// executor; no lock of its own.
//
// Tables:
//   settings(settingName PRIMARY KEY, settingValue)          standard settings
//   volatileSettings(settingName PRIMARY KEY, settingValue)  volatile settings
//   versions(versionNum PRIMARY KEY)                         "1.0.1" at every open
//   admin(name PRIMARY KEY, value)   "volatileClearTimestamp": ms since 1970 of the last clearing
// Texts are stored as UTF-8; a stored byte that is not UTF-8 reads as
// U+DC80+byte and is written back as that byte.
//
// The file is keyed with the passphrase of the REG_SZ "DatabaseKey" under
// HKLM "Software\Ostrel\Tessaril\Korvane" (absent: the built-in one). The
// folder must be one only the administrator can write. The file's access
// list gives the system and the administrators all access and nobody else
// any: the owner's alone (0600), from its creation and at every open.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/PathAPI.h"
#include "modules/settings/SettingsDB.h"
#include "modules/settings/Sqlite3API.h"

namespace Brevant {

class Sqlite3DB : public SettingsDB {
public:
    // Null seams are replaced by default ones. Holds no handle until openDB.
    Sqlite3DB(std::shared_ptr<PathAPI> pathAPI, std::shared_ptr<Sqlite3API> sqlite);
    ~Sqlite3DB() override;
    Sqlite3DB(const Sqlite3DB&) = delete;
    Sqlite3DB& operator=(const Sqlite3DB&) = delete;

    uint32_t openDB() override;
    std::shared_ptr<DBResult> getSetting(const std::wstring& name) override;
    std::vector<std::shared_ptr<DBResult>> getSettings(const std::wstring& prefix) override;
    uint32_t insertOrReplace(const std::wstring& name, const std::wstring& value) override;
    uint32_t insert(const std::wstring& name, const std::wstring& value) override;
    uint32_t update(const std::wstring& name, const std::wstring& value) override;
    uint32_t deleteSetting(const std::wstring& name) override;
    uint32_t deleteSettings(const std::wstring& prefix,
                            std::vector<std::shared_ptr<DBResult>>& results) override;
    uint32_t insertOrReplaceVolatile(const std::wstring& name, const std::wstring& value) override;
    uint32_t insertVolatile(const std::wstring& name, const std::wstring& value) override;
    uint32_t updateVolatile(const std::wstring& name, const std::wstring& value) override;
    uint32_t deleteVolatile(const std::wstring& name) override;

    // The folder of the database, as a path with macros, and the registry
    // place of its key.
    static constexpr const wchar_t* kFolder = L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\";
    static constexpr const wchar_t* kKeyPath = L"Software\\Ostrel\\Tessaril\\Korvane";
    static constexpr const wchar_t* kKeyValue = L"DatabaseKey";

private:
    // Closes a held handle through the seam.
    struct Closer {
        std::shared_ptr<Sqlite3API> sqlite;
        void operator()(sqlite3* db) const;
    };
    using Handle = std::unique_ptr<sqlite3, Closer>;

    // A write of one row: its statement, failure label, name and value (none
    // for a delete), bound value first for an update.
    uint32_t writeSetting(const char* statement, const wchar_t* label, const std::wstring& name,
                          const std::wstring* value, bool valueFirst);

    bool readKey(std::string& key);
    bool openFile(const std::wstring& path);
    int readCheck();
    bool createPrivateFile(const std::wstring& path);
    void applyAccessList(const std::wstring& path);
    uint32_t prepareAndExec(const char* statement, const std::vector<std::string>& parameters,
                            int& errorCode);
    uint32_t prepareAndExecLocked(const char* statement, const std::vector<std::string>& parameters,
                                  int& errorCode);
    uint32_t lockDb(int& errorCode);
    uint32_t unlockDb(int& errorCode);
    uint32_t createTables();
    uint32_t updateDBVersion();
    bool hasVolatileBeenCleared();
    uint32_t clearVolatileTable();
    uint32_t writeVolatileTimestampMs();
    bool exportAndEncryptDB(const std::wstring& folder, const std::string& key, DWORD& fileError,
                            int& sqliteError);

    std::shared_ptr<PathAPI> m_pathAPI;
    std::shared_ptr<Sqlite3API> m_sqlite;
    Handle m_db;
};

} // namespace Brevant
