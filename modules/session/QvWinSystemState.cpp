/*
 * Receives the session's system events and turns them into the process's desktop flags and bus
 * messages. Lock and unlock only set the lock flag. Screen saver and launcher changes set their
 * flag first, then publish a message through a bus client made for that single publication. That
 * client comes from a process-wide factory that setBusClientFactory replaces under a mutex, or
 * from the bus library's instance when none is set. The file also defines the library's COM
 * module, whose object map pairs the sink's class with the cached secure class factory, and the
 * module's one instance.
 */
#include "modules/session/QvWinSystemState.h"

#include <mutex>
#include <utility>

#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "ipc/Message.h"
#include "modules/session/QvEnvironmentState.h"

namespace Ostrel {

namespace {

constexpr const wchar_t* kLogSource = L"QvWinSystemState";

// The four message names the sink publishes, one for each direction of the screen saver and the
// launcher.
constexpr const wchar_t* kScreenSaverStarted = L"Hethra.ScreenSaver.Started";
constexpr const wchar_t* kScreenSaverStopped = L"Hethra.ScreenSaver.Stopped";
constexpr const wchar_t* kMetroModeActive = L"Hethra.MetroMode.Active";
constexpr const wchar_t* kMetroModeInactive = L"Hethra.MetroMode.Inactive";

std::shared_ptr<Brevant::Stanlow> defaultBusClient() {
    return Brevant::StanlowClient::getInstance();
}

std::mutex g_factoryMutex;
// An empty function stands for the default, so resetting to null needs no stored default.
CQvWinSystemState::BusClientFactory g_busClientFactory; // under g_factoryMutex; empty: the default

std::shared_ptr<Brevant::Stanlow> makeBusClient() {
    // The factory is copied under the lock and called outside it, so a slow factory, or one that
    // calls setBusClientFactory itself, neither holds nor re-locks the mutex; a replacement made
    // meanwhile affects only later publications.
    CQvWinSystemState::BusClientFactory factory;
    {
        const std::lock_guard<std::mutex> guard(g_factoryMutex);
        factory = g_busClientFactory;
    }
    return factory ? factory() : defaultBusClient();
}

using SecureFactoryObject = ATL::CComObjectCached<CQvATLSecureClassFactory<CQvSecureClassFactory>>;

// A single entry: its class-object creator makes the cached secure class factory, and its object
// creator refuses aggregation.
constexpr ATL::AtlObjectMapEntry kObjectMap[] = {
    {&CLSID_QvWinSystemState, &ATL::CComCreator<SecureFactoryObject>::CreateInstance,
     &ATL::CComNotAggregatableCreator<CQvWinSystemState>::CreateInstance},
};

} // namespace

// Logon, logoff and shell start are not handled; the event system gets E_NOTIMPL for each.
HRESULT CQvWinSystemState::Logon(BSTR) {
    return E_NOTIMPL;
}

HRESULT CQvWinSystemState::Logoff(BSTR) {
    return E_NOTIMPL;
}

HRESULT CQvWinSystemState::StartShell(BSTR) {
    return E_NOTIMPL;
}

HRESULT CQvWinSystemState::DisplayLock(BSTR) {
    // Sets the flag only; no message is published for lock or unlock.
    environmentState().setSessionLocked(true);
    return S_OK;
}

HRESULT CQvWinSystemState::DisplayUnlock(BSTR) {
    environmentState().setSessionLocked(false);
    return S_OK;
}

HRESULT CQvWinSystemState::StartScreenSaver(BSTR) {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"ScreenSaver running");
    // The publication's status is dropped: the event source always gets S_OK.
    sendScreenSaverEntry();
    return S_OK;
}

HRESULT CQvWinSystemState::StopScreenSaver(BSTR) {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"ScreenSaver stopped");
    sendScreenSaverExit();
    return S_OK;
}

// Per-monitor visibility changes are not handled.
HRESULT CQvWinSystemState::AppVisibilityOnMonitorChanged(HMONITOR, MONITOR_APP_VISIBILITY,
                                                         MONITOR_APP_VISIBILITY) {
    return E_NOTIMPL;
}

HRESULT CQvWinSystemState::LauncherVisibilityChange(BOOL currentVisibleState) {
    // Any nonzero BOOL counts as visible.
    if (currentVisibleState) {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Metro mode active");
        sendMetroModeEntry();
    } else {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Metro mode inactive");
        sendMetroModeExit();
    }
    return S_OK;
}

MODULE_STATUS CQvWinSystemState::sendScreenSaverEntry() {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Publishing %s", kScreenSaverStarted);
    // The flag is set before publishing, so a request answered meanwhile already sees the new
    // state, and a failed publication leaves the flag set.
    environmentState().setScreenSaver(true);
    return PublishMessage(kScreenSaverStarted, L"");
}

MODULE_STATUS CQvWinSystemState::sendScreenSaverExit() {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Publishing %s", kScreenSaverStopped);
    environmentState().setScreenSaver(false);
    return PublishMessage(kScreenSaverStopped, L"");
}

MODULE_STATUS CQvWinSystemState::sendMetroModeEntry() {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Publishing %s", kMetroModeActive);
    environmentState().setMetroMode(true);
    return PublishMessage(kMetroModeActive, L"");
}

MODULE_STATUS CQvWinSystemState::sendMetroModeExit() {
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Publishing %s", kMetroModeInactive);
    environmentState().setMetroMode(false);
    return PublishMessage(kMetroModeInactive, L"");
}

MODULE_STATUS CQvWinSystemState::PublishMessage(const std::wstring& name, const std::wstring& userData) {
    const std::shared_ptr<Brevant::Stanlow> client = makeBusClient();
    // The message is made before the client is checked, so when both fail, only the missing
    // message is reported.
    const std::shared_ptr<Brevant::Message> message = Brevant::Message::create(name, kPublisher, userData);
    if (!message) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Create Message %s Failed.", name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!client) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Creating stanlow client failed.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The bus's failure status is returned unchanged after it is logged.
    const MODULE_STATUS status = client->publish(message);
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to publish %s message,  error code:%d",
                            name, static_cast<int>(status));
        return status;
    }
    ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Published message %s successfully!", name);
    return MODULE_STATUS_SUCCESS;
}

void CQvWinSystemState::setBusClientFactory(BusClientFactory factory) {
    const std::lock_guard<std::mutex> guard(g_factoryMutex);
    // Stored under the same lock that makeBusClient copies it under.
    g_busClientFactory = std::move(factory);
}

CQvWinSystemStateModule::CQvWinSystemStateModule() : CAtlDllModule(kObjectMap) {
    // 40 characters hold the 38 of the braced registry form plus its terminator.
    wchar_t appId[40] = {};
    StringFromGUID2(kAppId, appId, 40);
    // The module's registry scripts see %APPID% replaced by this text.
    AddCommonReplacement(L"APPID", appId);
}

namespace {
// Made when the library loads and gone when it unloads, as a DLL's module.
CQvWinSystemStateModule g_module;
} // namespace

// Returns the one module defined above, which lives as long as the library stays loaded.
CQvWinSystemStateModule& systemStateModule() noexcept {
    return g_module;
}

} // namespace Ostrel
