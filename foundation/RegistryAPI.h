#pragma once
// The registry read seam: string and DWORD values under HKLM, read through a
// key opened for reading in the process's own view and closed again. No
// state; any thread; a test replaces it by a subclass.
#include <string>

#include "foundation/ModuleStatus.h"
#include "win32/WinTypes.h"

namespace Brevant {

class RegistryAPI {
public:
    RegistryAPI() = default;
    virtual ~RegistryAPI() = default;

    // A string value of at most 259 characters. 0 and the text, or
    // MODULE_STATUS_UNSUCCESSFUL when the key cannot be opened or the value
    // cannot be read (missing, of another type, too long); `value` is
    // written on success only.
    virtual MODULE_STATUS readString(const std::wstring& subKey, const std::wstring& valueName,
                                     std::wstring& value);
    // The same for a REG_DWORD value.
    virtual MODULE_STATUS readDWORD(const std::wstring& subKey, const std::wstring& valueName, DWORD& value);
};

} // namespace Brevant
