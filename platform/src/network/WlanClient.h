#pragma once
// A WLAN client handle (internal): its connection to the system bus, which
// the calls on the handle share one at a time, and its notification
// registration, whose dispatch thread listens on a connection of its own.
#include <memory>
#include <mutex>

#include "kernel/HandleTable.h"
#include "dbus/SystemBus.h"
#include "win32/Wlan.h"

namespace Platform::Wlan {

struct Dispatch; // one registration's thread and state (WlanNotify.cpp)

class WlanClient : public Platform::KernelObject {
public:
    explicit WlanClient(SystemBus::Bus bus) noexcept : m_bus(std::move(bus)) {}
    ~WlanClient() override;

    // The handle's bus, for one call at a time: hold the lock while using it.
    sd_bus* bus() const noexcept { return m_bus.get(); }
    std::mutex& busMutex() noexcept { return m_busMutex; }

    // WlanRegisterNotification on this handle (arguments checked).
    DWORD registerNotification(DWORD source, BOOL ignoreDuplicate, WLAN_NOTIFICATION_CALLBACK callback,
                               void* context, DWORD* previousSource);
    // Ends the registration; no callback runs once this returns, except
    // when called from the callback itself, whose thread then ends as soon
    // as the callback returns. Later registrations fail with 6.
    void closing() noexcept override;

private:
    SystemBus::Bus m_bus;
    std::mutex m_busMutex;

    std::mutex m_mutex;
    bool m_closed = false;                          // under m_mutex
    DWORD m_source = WLAN_NOTIFICATION_SOURCE_NONE; // under m_mutex
    std::shared_ptr<Dispatch> m_dispatch;           // under m_mutex; null without ACM
};

} // namespace Platform::Wlan
