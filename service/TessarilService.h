#pragma once
// The running service: the service main, the control handler, the status
// reports, and the start and stop of the service's parts (connected-standby
// monitor, controller, service event handler). One instance per process,
// reached by the service main and the control handler through the
// process-wide pointer that run sets.
//
// Threads. start runs on the dispatcher's service thread, stop and the
// queuing of events on the dispatcher's control thread (the one in run), the
// controller's start on the start thread. `m_mutex` serialises start, stop
// and the final clean-up; `m_statusMutex` guards the status alone, as stop
// reports stop pending before it waits for `m_mutex`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "diagnostics/AutoLogController.h"
#include "foundation/OwnedThread.h"
#include "service/ConnectedStandbyMonitor.h"
#include "service/IController.h"
#include "win32/Services.h"

namespace Brevant {

class ServiceEventHandler;

// Builds the service's controller while the service starts; may throw (a
// DWORD is taken as the service's exit code). `stopRequested` is raised once
// a stop or shutdown arrives and before the controller's start is waited
// for, so a start that waits (for the delayed start) can end that wait.
using ControllerFactory = std::function<std::unique_ptr<IController>(std::stop_token stopRequested)>;

class TessarilService {
public:
    // Status reported while running; stop and shutdown only in every other state.
    static constexpr DWORD kRunningControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                              SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
    static constexpr DWORD kOtherControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

    TessarilService(std::wstring serviceName, ControllerFactory makeController);
    // Ends what run would have ended, then stops the log controller.
    virtual ~TessarilService();
    TessarilService(const TessarilService&) = delete;
    TessarilService& operator=(const TessarilService&) = delete;

    // The service's life in this process: makes this the process's instance,
    // enters the dispatcher and, once it has returned, ends whatever still
    // runs however the service ended: the start thread joined, a controller
    // stopped (once over the object's life), the event handler stopped and
    // its bus client released. FALSE with the dispatcher's last error (1063
    // outside the supervisor).
    BOOL run();

    // Handed to the dispatcher; the arguments are not used.
    static void WINAPI serviceMain(DWORD argc, LPWSTR* argv);
    // Registered with RegisterServiceCtrlHandlerExW; runs on the dispatcher's thread.
    static DWORD WINAPI serviceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

    void start();
    void stop();
    void setStatus(DWORD state, DWORD exitCode);

private:
    void report(DWORD state, DWORD controls, DWORD exitCode, DWORD checkPoint);
    DWORD currentState();
    void runController();
    // Joins, stops and releases what start began and no stop ended. Under m_mutex.
    void finish();

    static std::atomic<TessarilService*> s_instance;
    static std::atomic<uint32_t> s_checkPoint;

    std::wstring m_serviceName;
    std::mutex m_statusMutex;
    SERVICE_STATUS m_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, kOtherControls, 0, 0, 0, 0};
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
    std::unique_ptr<Vek::ConnectedStandbyMonitor> m_connectedStandbyMonitor;
    std::unique_ptr<IController> m_controller;
    Halvard::OwnedThread m_startThread;
    ETWLogging::AutoLogController m_logController;
    std::mutex m_mutex;

    ControllerFactory m_makeController;
    std::stop_source m_stopRequested;
    // Under m_mutex: what start began that stop or finish must end.
    ServiceEventHandler* m_eventHandler = nullptr;
    bool m_connectedStandbyRegistered = false;
    bool m_controllerStopped = false;
};

} // namespace Brevant
