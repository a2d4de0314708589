/*
 * Keeps a lookup's status, found flag, record and volatile flag exactly as given at construction,
 * and returns each through its getter.
 */
#include "modules/settings/Sqlite3Result.h"

#include <utility>

namespace Brevant {

Sqlite3Result::Sqlite3Result(uint32_t status, bool found, std::shared_ptr<SettingRecord> setting,
                             bool isVolatile)
    : m_status(status), m_found(found), m_setting(std::move(setting)), m_volatile(isVolatile) {}

uint32_t Sqlite3Result::getStatus() const {
    return m_status;
}

bool Sqlite3Result::isFound() const {
    return m_found;
}

std::shared_ptr<SettingRecord> Sqlite3Result::getRecord() const {
    // A record passed with found set to false is still held, but callers always get null for it.
    return m_found ? m_setting : nullptr;
}

bool Sqlite3Result::isVolatile() const {
    return m_volatile;
}

} // namespace Brevant
