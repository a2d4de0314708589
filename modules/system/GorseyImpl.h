#pragma once
// The system monitor module: tells the system whether the boot delay has
// passed, whether the first run and the first-run delay that follows it are
// over, whether the machine is connected to the Internet, whether a Wi-Fi
// interface is connected, and whether it runs in retail demo mode. It
// publishes on its own initiative and answers six requests; every message
// carries the publisher "Gorsey" and the empty body, except the Wi-Fi ones.
//
// Data model:
// - collaborators: registry reader, timer seam, network monitor, first-run
//   status, retail information, Wi-Fi notifications;
// - `handlers`: request name -> handler, in the map's order;
// - the boot-delay thread (`delayJob`, its timer and exit event) and the
//   first-run delay thread (`oobeJob`, its timer and exit event). Timers are
//   0 and exit events INVALID_HANDLE_VALUE when there are none. The handles
//   of a thread are made before it starts and closed only after it ended,
//   so the thread reads them without a lock;
// - `stopping` (set by stop), `delayPassed` and `oobeDelayPassed` (set once
//   the first-run delay thread saw that delay pass; never reset), atomic;
// - `bootDelay`: milliseconds, read at initialize; the first-run delay has
//   the same length.
//
// A timer or exit event that cannot be made or set does not keep the delay
// from passing: the thread waits for the deadline on the process clock
// instead, and stop ends that wait too.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/AsyncJob.h"
#include "foundation/RegistryAPI.h"
#include "ipc/Message.h"
#include "modulebase/BaseModule.h"
#include "modules/system/NetworkMonitor.h"
#include "modules/system/OOBEStatus.h"
#include "modules/system/RetailInfo.h"
#include "modules/system/TimerAPI.h"
#include "modules/system/WLanNotifications.h"
#include "win32/WinTypes.h"

namespace Brevant {

class GorseyImpl : public BaseModule {
public:
    using Handler = std::function<uint32_t(std::shared_ptr<Message>)>;

    static constexpr const wchar_t* kPublisher = L"Gorsey";
    // The boot delay is read here first, then under the override key.
    static constexpr const wchar_t* kDelayBootKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";
    // The system's own identity in the override tree (fixed, never changes).
    static constexpr const wchar_t* kOverrideGuid = L"2ab22feb-70cc-4b8c-a4c8-cd17413c20a2";
    // "Software\\Ostrel\\Plov\\overrides\\" + kOverrideGuid + "\\Settings\\DelayBoot".
    static std::wstring overrideDelayBootKey();
    static constexpr const wchar_t* kBootDelayValue = L"BootInitialDelay";

    // Each empty collaborator is replaced by a default instance.
    GorseyImpl(std::shared_ptr<RegistryAPI> registry = nullptr, std::shared_ptr<TimerAPI> timer = nullptr,
               std::shared_ptr<NetworkMonitor> network = nullptr, std::shared_ptr<OOBEStatus> oobe = nullptr,
               std::shared_ptr<Vek::RetailInfo> retail = nullptr,
               std::shared_ptr<Vek::WLanNotifications> wlan = nullptr);
    // Stops what still runs.
    ~GorseyImpl() override;

    MODULE_STATUS initialize() override;
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS uninitialize() override;

    // The boot delay in milliseconds, from the registry or the machine's
    // processor count.
    DWORD GetBootDelayTime();
    bool delayPassed() const { return m_delayPassed.load(); }
    DWORD bootDelay() const { return m_bootDelay; }

    // Called by the network monitor on every connectivity event.
    void onNetworkStatusChanged(NetworkStatus oldStatus, NetworkStatus newStatus);

private:
    void initializeHandlers();
    MODULE_STATUS subscribeMessages();
    void unsubscribeMessages();

    void monitorDelay();
    void createOOBEThread();
    void stopOOBEThread();
    void monitorOOBEDelay();
    // Waits for the timer or the exit event; true when the timer fired.
    bool waitForTimer(HANDLE exitEvent, HANDLE timer, const wchar_t* timerText,
                      const wchar_t* unexpectedText);
    // The stand-in for a timer that could not be made or set: waits
    // `milliseconds` on the process clock unless told to end (`ended`, under
    // m_waitMutex); true when the time passed.
    bool waitOnClock(int64_t milliseconds, const bool& ended);

    uint32_t publishDelayStartStatus(bool passed, const std::shared_ptr<Message>& request);
    uint32_t publishOobeStatus(const std::shared_ptr<Message>& request);
    uint32_t publishOobeDelayStatus(const std::shared_ptr<Message>& request);
    uint32_t publishNetworkStatus(const std::shared_ptr<Message>& request);
    uint32_t publishRetailModeStatus(const std::shared_ptr<Message>& request);
    uint32_t publishWiFiStatus(const std::shared_ptr<Message>& request);
    uint32_t publishReply(const std::shared_ptr<Message>& request, const std::wstring& name,
                          const std::wstring& body = std::wstring());

    std::shared_ptr<RegistryAPI> m_registry;
    std::shared_ptr<TimerAPI> m_timer;
    std::shared_ptr<NetworkMonitor> m_network;
    std::shared_ptr<OOBEStatus> m_oobe;
    std::shared_ptr<Vek::RetailInfo> m_retail;
    std::shared_ptr<Vek::WLanNotifications> m_wlan;

    std::map<std::wstring, Handler> m_handlers;

    std::shared_ptr<Halvard::AsyncJob> m_delayJob;
    HANDLE m_delayTimer = nullptr;
    HANDLE m_delayExitEvent = INVALID_HANDLE_VALUE;

    // The host thread's own record that start ran and stop did not.
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_delayPassed{false};
    // A wall clock set back after the first run must not bring the delay
    // back: once passed, it stays passed.
    std::atomic<bool> m_oobeDelayPassed{false};
    DWORD m_bootDelay = 0;

    // Serialises replacement of the first-run delay thread.
    std::mutex m_oobeMutex;
    std::shared_ptr<Halvard::AsyncJob> m_oobeJob;
    HANDLE m_oobeTimer = nullptr;
    HANDLE m_oobeExitEvent = INVALID_HANDLE_VALUE;

    // Ends the waits on the process clock.
    std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    bool m_stopRequested = false;
    bool m_oobeExitRequested = false;
};

} // namespace Brevant
