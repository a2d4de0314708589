/*
 * Reads one value from a sub-key of HKEY_LOCAL_MACHINE. A local CRegKey opens the sub-key for
 * reading and queries the value. The method returns MODULE_STATUS_UNSUCCESSFUL at the first step
 * that fails and writes the out value only at the end.
 */
#include "foundation/RegistryAPI.h"

#include "foundation/CRegKey.h"
#include "win32/Registry.h"

namespace Brevant {
namespace {
// The value buffer of a string read, terminator included.
constexpr ULONG kStringChars = 260;
} // namespace

MODULE_STATUS RegistryAPI::readString(const std::wstring& subKey, const std::wstring& valueName,
                                      std::wstring& value) {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, subKey.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    wchar_t buffer[kStringChars] = {};
    // In: the buffer's capacity in characters (260). The query may change it to the count it read.
    ULONG chars = kStringChars;
    if (key.QueryStringValue(valueName.c_str(), buffer, &chars) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Forces a terminator into the last slot, so assign stops inside the buffer even when the
    // stored data lacked one.
    buffer[kStringChars - 1] = L'\0';
    value.assign(buffer);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS RegistryAPI::readDWORD(const std::wstring& subKey, const std::wstring& valueName,
                                     DWORD& value) {
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, subKey.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The value is read into a local copy, so `value` stays untouched when the query fails.
    DWORD read = 0;
    if (key.QueryDWORDValue(valueName.c_str(), read) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    value = read;
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
