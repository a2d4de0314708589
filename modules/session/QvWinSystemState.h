#pragma once
// The sink of the session's system events: the logon events' lock, unlock
// and screen saver, and the launcher's visibility. It keeps no state of its
// own: lock, screen saver and launcher go into the process's desktop flags
// (QvEnvironmentState), and the screen saver and launcher are published on
// the bus through a bus client of its own made for each message. Created
// in process by the registrar only; its events come on the runtime's threads
// in the multithreaded apartment, possibly at once, so its count is atomic
// and it takes no lock.
#include <functional>
#include <memory>
#include <string>

#include "busclient/Stanlow.h"
#include "foundation/ModuleStatus.h"
#include "foundation/SecureClassFactory.h"
#include "win32/Atl.h"
#include "win32/SystemEvents.h"

namespace Ostrel {

// The sink's own dual interface, with nothing beyond IDispatch.
struct IQvWinSystemState : public IDispatch {};
// The type library that describes it, which the library does not carry:
// its IDispatch answers what the load of an unregistered library answers.
// {4B8D2F61-9E07-4A3C-8F15-C26A07E3B94D}
inline constexpr GUID LIBID_QvWinSystemStateLib = {
    0x4B8D2F61u, 0x9E07u, 0x4A3Cu, {0x8F, 0x15, 0xC2, 0x6A, 0x07, 0xE3, 0xB9, 0x4D}};
// {9C3F1E7B-24A6-4D85-B0E2-7A15C8D63F90}
inline constexpr IID IID_IQvWinSystemState = {
    0x9C3F1E7Bu, 0x24A6u, 0x4D85u, {0xB0, 0xE2, 0x7A, 0x15, 0xC8, 0xD6, 0x3F, 0x90}};
// The sink's class in the module's object map.
// {E5A2B806-7F31-4C9D-A64E-3B90D1C7285F}
inline constexpr CLSID CLSID_QvWinSystemState = {
    0xE5A2B806u, 0x7F31u, 0x4C9Du, {0xA6, 0x4E, 0x3B, 0x90, 0xD1, 0xC7, 0x28, 0x5F}};

class CQvWinSystemState
    : public ATL::IDispatchImpl<IQvWinSystemState, &IID_IQvWinSystemState, &LIBID_QvWinSystemStateLib>,
      public ATL::IDispatchImpl<ISensLogon, &IID_ISensLogon, &LIBID_SensEvents, 2, 0>,
      public IAppVisibilityEvents,
      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    // Makes the bus client a publication goes through, which the sink drops
    // before the publication returns; null when none can be made.
    using BusClientFactory = std::function<std::shared_ptr<Brevant::Stanlow>()>;

    static constexpr const wchar_t* kPublisher = L"Hethra";

    // IDispatch is ISensLogon's, served from the logon events' type library
    // (win32/SystemEvents.h), so the events also come late-bound.
    BEGIN_COM_MAP(CQvWinSystemState)
    COM_INTERFACE_ENTRY_IID(IID_IQvWinSystemState, IQvWinSystemState)
    COM_INTERFACE_ENTRY2_IID(IID_IDispatch, IDispatch, ISensLogon)
    COM_INTERFACE_ENTRY_IID(IID_ISensLogon, ISensLogon)
    COM_INTERFACE_ENTRY_IID(IID_IAppVisibilityEvents, IAppVisibilityEvents)
    END_COM_MAP()

    // ISensLogon: lock and unlock set the lock flag only; the screen saver
    // sets its flag and publishes; the other three answer E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE Logon(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE Logoff(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE StartShell(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE DisplayLock(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE DisplayUnlock(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE StartScreenSaver(BSTR userName) override;
    HRESULT STDMETHODCALLTYPE StopScreenSaver(BSTR userName) override;

    // IAppVisibilityEvents.
    HRESULT STDMETHODCALLTYPE AppVisibilityOnMonitorChanged(HMONITOR monitor,
                                                            MONITOR_APP_VISIBILITY previousMode,
                                                            MONITOR_APP_VISIBILITY currentMode) override;
    HRESULT STDMETHODCALLTYPE LauncherVisibilityChange(BOOL currentVisibleState) override;

    // Each sets its flag, then publishes its message; the publication's status.
    MODULE_STATUS sendScreenSaverEntry();
    MODULE_STATUS sendScreenSaverExit();
    MODULE_STATUS sendMetroModeEntry();
    MODULE_STATUS sendMetroModeExit();

    // Publishes on a bus client made for this call, publisher "Hethra".
    MODULE_STATUS PublishMessage(const std::wstring& name, const std::wstring& userData);

    // Where every sink of the process gets its bus clients; a null factory
    // restores the default (the bus library's own client). A test hands a
    // recording bus, or one that cannot be made.
    static void setBusClientFactory(BusClientFactory factory);
};

// The library's COM module: the lock count of its live objects, its ids, the
// "APPID" replacement and its object map, which names the sink's class with
// the secure class factory as its class-object creator. No class object is exported: the registrar
// creates the sink directly.
class CQvWinSystemStateModule : public ATL::CAtlDllModule {
public:
    static constexpr GUID kLibId = LIBID_QvWinSystemStateLib;
    // The "APPID" the module adds to the replacements of its registry
    // scripts (the library carries none), in registry form with braces.
    // {71C0E5A9-3B64-4F2E-9D87-5A1B0C6E8F23}
    static constexpr GUID kAppId = {
        0x71C0E5A9u, 0x3B64u, 0x4F2Eu, {0x9D, 0x87, 0x5A, 0x1B, 0x0C, 0x6E, 0x8F, 0x23}};

    CQvWinSystemStateModule();
};

// The library's one module.
CQvWinSystemStateModule& systemStateModule() noexcept;

} // namespace Ostrel
