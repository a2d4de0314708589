#pragma once
// The lookup result the SQLite settings database hands out; immutable once
// made, so any thread may read it.
#include <cstdint>
#include <memory>

#include "modules/settings/DBResult.h"

namespace Brevant {

class Sqlite3Result : public DBResult {
public:
    Sqlite3Result(uint32_t status, bool found, std::shared_ptr<SettingRecord> setting, bool isVolatile);

    uint32_t getStatus() const override;
    bool isFound() const override;
    std::shared_ptr<SettingRecord> getRecord() const override;
    bool isVolatile() const override;

private:
    uint32_t m_status;
    bool m_found;
    std::shared_ptr<SettingRecord> m_setting;
    bool m_volatile;
};

} // namespace Brevant
