#include "modules/system/RetailInfo.h"

#include "foundation/CRegKey.h"
#include "win32/Registry.h"
#include "win32/WinError.h"

namespace Vek {

namespace {

constexpr const wchar_t* kRetailKey = L"Software\\Ostrel\\Tessaril";
constexpr const wchar_t* kRetailValue = L"RetailDemoMode";
constexpr DWORD kWindows81 = 10;

} // namespace

RetailInfo::RetailInfo(std::shared_ptr<OSInfo> osInfo) {
    m_product = (osInfo ? osInfo : std::make_shared<OSInfo>())->getProduct();
}

bool RetailInfo::isDemoModeEnabled() {
    if (m_product <= kWindows81) {
        return false;
    }
    // A key of its own per call: key objects have no lock, and this runs on
    // whichever bus thread carries the request.
    Halvard::CRegKey key;
    DWORD status = key.Open(HKEY_LOCAL_MACHINE, kRetailKey, KEY_READ);
    if (status == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (status != ERROR_SUCCESS) {
        throw RetailInfoError("retail demo mode: the key cannot be opened", status);
    }
    DWORD value = 0;
    status = key.QueryDWORDValue(kRetailValue, value);
    if (status == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (status != ERROR_SUCCESS) {
        throw RetailInfoError("retail demo mode: the value cannot be read", status);
    }
    return value != 0;
}

} // namespace Vek
