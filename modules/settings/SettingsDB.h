#pragma once
// The settings database: standard and volatile settings by name. One owner
// thread (the settings module's executor) makes every call; `openDB` comes
// first, and the other operations are used only after it returned 0.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/settings/DBResult.h"

namespace Brevant {

class SettingsDB {
public:
    virtual ~SettingsDB() = default;

    // 0, or the MODULE_STATUS_* of the step that failed (logged there).
    virtual uint32_t openDB() = 0;
    // The volatile table first, then the standard one.
    virtual std::shared_ptr<DBResult> getSetting(const std::wstring& name) = 0;
    // Both tables, names matched with SQL LIKE against the prefix followed
    // by "%" (ASCII letters in any case; "%" and "_" in the prefix match too).
    // A prefix holding a NUL, which LIKE cannot match, finds nothing.
    virtual std::vector<std::shared_ptr<DBResult>> getSettings(const std::wstring& prefix) = 0;
    virtual uint32_t insertOrReplace(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t insert(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t update(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t deleteSetting(const std::wstring& name) = 0;
    // Deletes every setting getSettings(prefix) finds, from both tables, in
    // one transaction; `results` gets one entry per row with its own status,
    // 0 only when the deletes of its name from both tables succeeded.
    // MODULE_STATUS_INVALID_PARAMETER for a prefix holding a NUL.
    virtual uint32_t deleteSettings(const std::wstring& prefix,
                                    std::vector<std::shared_ptr<DBResult>>& results) = 0;
    virtual uint32_t insertOrReplaceVolatile(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t insertVolatile(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t updateVolatile(const std::wstring& name, const std::wstring& value) = 0;
    virtual uint32_t deleteVolatile(const std::wstring& name) = 0;
};

} // namespace Brevant
