// The service object's life, as reasons:
// - The dispatcher accepts no control before start's first report (running),
//   so the status handle is known before the handler can run.
// - A stop waits for start (m_mutex); start then finds the state no longer
//   running and builds nothing. Stop raises the controller's stop token
//   before it waits, so a controller start that waits for the delayed start
//   ends and the start thread can be joined.
// - Parts that cannot be built (the controller throws) report stopped with
//   an exit code, 1064: the service did not start.
// - A controller start that fails reports stopped from the start thread; the
//   dispatcher then returns with that thread, the controller, the event
//   handler and its bus client still alive. run therefore ends them in
//   finish, as stop would have: whatever way the service ended, nothing the
//   start began outlives run, no thread object is destroyed joinable and the
//   controller is stopped exactly once.
#include "service/TessarilService.h"

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "foundation/ModuleStatus.h"
#include "service/ServiceEventHandler.h"
#include "win32/Power.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"TessarilService";
// A POWERBROADCAST_SETTING: its data length at byte 16; the structure with
// its data spans data length + 23 bytes.
constexpr std::size_t kDataLengthOffset = 16;
constexpr std::size_t kPowerSettingExtra = 23;
constexpr std::size_t kSessionNotificationSize = 8;
// The exit code of a start whose parts could not be built (the bus's pipe
// could not be made, say): ERROR_EXCEPTION_IN_SERVICE, so the supervisor
// shows the service stopped with an error.
constexpr DWORD kPartsNotBuilt = 1064;

} // namespace

std::atomic<TessarilService*> TessarilService::s_instance{nullptr};
std::atomic<uint32_t> TessarilService::s_checkPoint{1};

TessarilService::TessarilService(std::wstring serviceName, ControllerFactory makeController)
    : m_serviceName(std::move(serviceName)), m_logController(L"Marrick"),
      m_makeController(std::move(makeController)) {}

TessarilService::~TessarilService() {
    try {
        const std::lock_guard<std::mutex> lock(m_mutex);
        finish();
    } catch (...) {
        // finish logs its own failures; nothing may leave a destructor.
    }
    TessarilService* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

BOOL TessarilService::run() {
    TessarilService* expected = nullptr;
    if (!s_instance.compare_exchange_strong(expected, this)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    std::vector<wchar_t> name(m_serviceName.begin(), m_serviceName.end());
    name.push_back(L'\0');
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &TessarilService::serviceMain}, {nullptr, nullptr}};
    const BOOL result = StartServiceCtrlDispatcherW(table);
    const DWORD error = GetLastError();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        finish();
    }
    s_instance.store(nullptr);
    SetLastError(error);
    return result;
}

void WINAPI TessarilService::serviceMain(DWORD, LPWSTR*) {
    TessarilService* self = s_instance.load();
    if (self == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Invalid state - pointer to TessarilService object is null. Returning.");
        return;
    }
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
        self->m_serviceName.c_str(), &TessarilService::serviceCtrlHandler, nullptr);
    if (handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Service registration failed (%d).",
                            static_cast<int>(GetLastError()));
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(self->m_statusMutex);
        self->m_statusHandle = handle;
    }
    self->start();
}

DWORD WINAPI TessarilService::serviceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    TessarilService* self = s_instance.load();
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_SHUTDOWN:
        if (self != nullptr) {
            self->stop();
        }
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT: {
        const auto* bytes = static_cast<const uint8_t*>(eventData);
        if (bytes != nullptr) {
            // The dispatcher hands over the structure with its data, padded to this size.
            DWORD dataLength = 0;
            std::memcpy(&dataLength, bytes + kDataLengthOffset, sizeof dataLength);
            ServiceEventHandler::getInstance().queueEvent(
                control, eventType,
                std::vector<uint8_t>(bytes, bytes + std::size_t{dataLength} + kPowerSettingExtra));
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Queued POWERBROADCAST_SETTING event ctrl : %lu type : %lu", control,
                                eventType);
        } else {
            ServiceEventHandler::getInstance().queueEvent(control, eventType, {});
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Queued POWEREVENT event ctrl : %lu type : %lu", control, eventType);
        }
        return NO_ERROR;
    }
    case SERVICE_CONTROL_SESSIONCHANGE: {
        const auto* bytes = static_cast<const uint8_t*>(eventData);
        ServiceEventHandler::getInstance().queueEvent(
            control, eventType,
            bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + kSessionNotificationSize)
                             : std::vector<uint8_t>());
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                            L"Queued WTSSESSSION_NOTIFICATION event ctrl : %lu type : %lu", control,
                            eventType);
        return NO_ERROR;
    }
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void TessarilService::start() {
    report(SERVICE_RUNNING, kRunningControls, NO_ERROR, 0);
    m_logController.Start(m_logController.ApplicationName().c_str());

    const std::lock_guard<std::mutex> lock(m_mutex);
    if (currentState() != SERVICE_RUNNING) {
        return; // a stop came first
    }
    try {
        m_connectedStandbyMonitor = std::make_unique<Vek::ConnectedStandbyMonitor>();
        m_controller = m_makeController(m_stopRequested.get_token());
        // After the controller: its router runs before the handler's bus client exists.
        m_eventHandler = &ServiceEventHandler::getInstance();
        m_eventHandler->start();
        m_connectedStandbyRegistered = m_connectedStandbyMonitor->registerConnectedStandBy(m_statusHandle);
        if (!m_connectedStandbyRegistered) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to register connected standby.");
        }
        m_startThread.start([this] { runController(); });
    } catch (DWORD code) {
        report(SERVICE_STOPPED, kOtherControls, code, 0);
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"The service could not start: %hs", e.what());
        report(SERVICE_STOPPED, kOtherControls, kPartsNotBuilt, 0);
    } catch (...) {
        report(SERVICE_STOPPED, kOtherControls, kPartsNotBuilt, 0);
    }
}

void TessarilService::runController() {
    uint32_t result = MODULE_STATUS_UNSUCCESSFUL;
    try {
        result = m_controller->start();
    } catch (const std::exception& e) {
        // An exception leaving this thread would end the process.
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller start threw: %hs", e.what());
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller start threw.");
    }
    if (result != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller: Start failed.");
        report(SERVICE_STOPPED, kOtherControls, NO_ERROR, 0);
        return;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Controller: Start success.");
}

void TessarilService::stop() {
    const DWORD previous = currentState();
    try {
        report(SERVICE_STOP_PENDING, kOtherControls, NO_ERROR, s_checkPoint.fetch_add(1));
        m_stopRequested.request_stop();

        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_eventHandler != nullptr) {
            m_eventHandler->stop();
            m_eventHandler = nullptr;
        }
        if (!m_connectedStandbyMonitor) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"ConnectedStandby monitor doesn't exist yet.");
        } else {
            m_connectedStandbyRegistered = false;
            if (!m_connectedStandbyMonitor->unregisterConnectedStandBy()) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to unregister connected standby.");
            }
        }
        if (m_startThread.joinable()) {
            m_startThread.join();
        }
        if (!m_controller) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller doesn't exist.");
        } else if (!m_controllerStopped) {
            m_controllerStopped = true;
            if (m_controller->stop() != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller: Stop failed.");
            } else {
                ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Controller: Stop success.");
            }
        }
        m_logController.Stop(1, m_logController.ApplicationName().c_str());
        report(SERVICE_STOPPED, kOtherControls, NO_ERROR, 0);
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"The service could not stop: %hs", e.what());
        setStatus(previous, NO_ERROR);
    } catch (...) {
        setStatus(previous, NO_ERROR);
    }
}

void TessarilService::setStatus(DWORD state, DWORD exitCode) {
    if (state == SERVICE_RUNNING) {
        report(state, kRunningControls, exitCode, 0);
    } else {
        report(state, kOtherControls, exitCode, state == SERVICE_STOPPED ? 0 : s_checkPoint.fetch_add(1));
    }
}

void TessarilService::report(DWORD state, DWORD controls, DWORD exitCode, DWORD checkPoint) {
    const std::lock_guard<std::mutex> lock(m_statusMutex);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = state;
    m_status.dwControlsAccepted = controls;
    m_status.dwWin32ExitCode = exitCode;
    m_status.dwCheckPoint = checkPoint;
    m_status.dwWaitHint = 0;
    if (m_statusHandle != nullptr) {
        SetServiceStatus(m_statusHandle, &m_status);
    }
}

DWORD TessarilService::currentState() {
    const std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_status.dwCurrentState;
}

void TessarilService::finish() {
    try {
        m_stopRequested.request_stop();
        if (m_eventHandler != nullptr) {
            m_eventHandler->stop();
            m_eventHandler = nullptr;
        }
        if (m_connectedStandbyRegistered) {
            m_connectedStandbyRegistered = false;
            if (!m_connectedStandbyMonitor->unregisterConnectedStandBy()) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                    L"Failed to unregister connected standby.");
            }
        }
        if (m_startThread.joinable()) {
            m_startThread.join();
        }
        if (m_controller && !m_controllerStopped) {
            m_controllerStopped = true;
            if (m_controller->stop() != MODULE_STATUS_SUCCESS) {
                ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Controller: Stop failed.");
            } else {
                ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Controller: Stop success.");
            }
        }
    } catch (const std::exception& e) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"The service's parts could not be ended: %hs",
                            e.what());
    }
}

} // namespace Brevant
