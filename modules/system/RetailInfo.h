#pragma once
// Whether the machine runs in retail demo mode: the DWORD "RetailDemoMode"
// under HKLM "Software\Ostrel\Tessaril", not 0 meaning on, absent (value or
// key) meaning off (docs/retail-mode.md). Systems older than Windows 10
// (product number 10 or less, or unknown) never run in it.
//
// Data model: the Windows product number, fixed at construction (0 when
// unknown). Any thread.
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/OSInfoProxy.h"
#include "win32/WinTypes.h"

namespace Vek {

// What isDemoModeEnabled raises when the mode cannot be read: the value has
// another type, or the key or value cannot be read. `code` is the registry's
// Win32 code.
class RetailInfoError : public std::runtime_error {
public:
    RetailInfoError(const std::string& what, DWORD code) : std::runtime_error(what), m_code(code) {}
    DWORD code() const noexcept { return m_code; }

private:
    DWORD m_code;
};

class RetailInfo {
public:
    using OSInfo = Halvard::internal::OSInfoProxy<Halvard::WinOSVersionAPI>;

    // An empty OS information is replaced by a new default one.
    explicit RetailInfo(std::shared_ptr<OSInfo> osInfo = nullptr);
    virtual ~RetailInfo() = default;

    // Throws RetailInfoError when the mode cannot be read.
    virtual bool isDemoModeEnabled();

private:
    DWORD m_product = 0;
};

} // namespace Vek
