/*
 * Forwards each registry call to the one monitored key it owns, passing arguments and return codes
 * through unchanged, so the named-pipe client's watch can be replaced by overriding these virtual
 * members.
 */
#include "bus/RegKeyMonitor.h"

namespace Brevant {

// m_key is never null after construction, so the forwarding members below dereference it without a
// check.
RegKeyMonitor::RegKeyMonitor(std::unique_ptr<Halvard::monitored_reg_key> key)
    : m_key(key ? std::move(key) : std::make_unique<Halvard::monitored_reg_key>()) {}

RegKeyMonitor::~RegKeyMonitor() = default;

DWORD RegKeyMonitor::create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                            LPSECURITY_ATTRIBUTES securityAttributes, LPDWORD disposition) {
    return m_key->create(parent, subKey, keyClass, options, access, securityAttributes, disposition);
}

DWORD RegKeyMonitor::open(HKEY parent, LPCWSTR subKey, REGSAM access) {
    return m_key->open(parent, subKey, access);
}

DWORD RegKeyMonitor::close() {
    return m_key->close();
}

bool RegKeyMonitor::startMonitoring(const Callback& callback, BYTE watchSubtree, DWORD notifyFilter) {
    return m_key->start_monitoring(callback, watchSubtree, notifyFilter);
}

bool RegKeyMonitor::stopMonitoring() {
    return m_key->stop_monitoring();
}

} // namespace Brevant
