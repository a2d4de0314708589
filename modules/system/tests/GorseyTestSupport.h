#pragma once
// What the system monitor's tests share: a chosen Windows product number (the
// machine always answers 11) and writes to the registry store.
#include <string>

#include "foundation/CRegKey.h"
#include "foundation/OSInfoProxy.h"
#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace GorseyTesting {

using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

// Another Windows cannot be made on this machine.
class ProductOSInfo : public OSInfo {
public:
    explicit ProductOSInfo(DWORD product) : m_product(product) {}
    DWORD getProduct() override { return m_product; }

private:
    DWORD m_product;
};

inline DWORD setDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    Halvard::CRegKey k;
    DWORD status = k.Create(HKEY_LOCAL_MACHINE, key);
    return status != 0 ? status : k.SetDWORDValue(name, value);
}

inline DWORD setString(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
    Halvard::CRegKey k;
    DWORD status = k.Create(HKEY_LOCAL_MACHINE, key);
    return status != 0 ? status : k.SetStringValue(name, value);
}

inline void deleteValue(const wchar_t* key, const wchar_t* name) {
    Halvard::CRegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ | KEY_WRITE) == 0) {
        k.DeleteValue(name);
    }
}

inline void deleteTree(const wchar_t* key) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
}

} // namespace GorseyTesting
