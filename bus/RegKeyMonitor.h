#pragma once
// The watch on the registry key that names the service's pipe: a thin
// adapter that owns one monitored key and forwards every operation to it
// unchanged, so the named-pipe client can be given another watch. Same
// threading as the monitored key: one owner thread calls it, the callback
// runs on the monitor's own thread.
#include <memory>

#include "foundation/monitored_reg_key.h"
#include "win32/Registry.h"
#include "win32/WinTypes.h"

namespace Brevant {

class RegKeyMonitor {
public:
    using Callback = Halvard::monitored_reg_key::callback_type;

    // A null key makes a default one.
    explicit RegKeyMonitor(std::unique_ptr<Halvard::monitored_reg_key> key = nullptr);
    // Destroys the key (which stops monitoring and closes it).
    virtual ~RegKeyMonitor();
    RegKeyMonitor(const RegKeyMonitor&) = delete;
    RegKeyMonitor& operator=(const RegKeyMonitor&) = delete;

    virtual DWORD create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr,
                         DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                         LPSECURITY_ATTRIBUTES securityAttributes = nullptr, LPDWORD disposition = nullptr);
    virtual DWORD open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ);
    virtual DWORD close();
    virtual bool startMonitoring(const Callback& callback, BYTE watchSubtree, DWORD notifyFilter);
    virtual bool stopMonitoring();

private:
    std::unique_ptr<Halvard::monitored_reg_key> m_key;
};

} // namespace Brevant
