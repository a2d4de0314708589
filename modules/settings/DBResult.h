#pragma once
// The result of one lookup in the settings database: a status, whether a
// setting was found, the setting itself (name, value) and the table it came
// from.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Brevant {

// A setting's name and value.
using SettingRecord = std::pair<std::wstring, std::wstring>;

class DBResult {
public:
    virtual ~DBResult() = default;

    // MODULE_STATUS_* of the lookup.
    virtual uint32_t getStatus() const = 0;
    virtual bool isFound() const = 0;
    // The shared (name, value) when found, else empty.
    virtual std::shared_ptr<SettingRecord> getRecord() const = 0;
    // The setting came from the volatile table.
    virtual bool isVolatile() const = 0;
};

} // namespace Brevant
