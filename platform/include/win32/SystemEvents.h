#pragma once
// The session's system events as built-in classes of the runtime, answered
// by CoCreateInstance in any apartment without a registration
// (docs/desktop.md says where each event comes from):
//
// - the event system (CLSID_CEventSystem) with its subscriptions
//   (CLSID_CEventSubscription): a transient subscription to the logon event
//   class SENSGUID_EVENTCLASS_LOGON, stored with IEventSystem::Store, calls
//   its subscriber's ISensLogon for the lock and unlock of the process's own
//   session (every session's without PerUser) and for the screen saver
//   starting and stopping, until IEventSystem::Remove removes it;
// - app visibility (CLSID_AppVisibility): an advised IAppVisibilityEvents
//   hears when the desktop's launcher (GNOME Shell's overview) shows or
//   hides, until Unadvise.
//
// Events come on threads of the runtime's own, in the multithreaded
// apartment, one call at a time per class, never after Remove or Unadvise
// has returned. Only what the platform's users call is offered; the other
// slots answer E_NOTIMPL.
#include "win32/Com.h"

#define CLSCTX_ENABLE_CLOAKING 0x100000u

#define EVENT_E_QUERYSYNTAX (static_cast<HRESULT>(0x80040203u))
#define EVENT_E_QUERYFIELD (static_cast<HRESULT>(0x80040204u))
#define EVENT_E_MISSING_EVENTCLASS (static_cast<HRESULT>(0x8004020Au))

// ---- SENS logon events --------------------------------------------------

// Each method gets the user name of the session the event concerns.
struct ISensLogon : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Logon(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Logoff(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartShell(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisplayLock(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisplayUnlock(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartScreenSaver(BSTR userName) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopScreenSaver(BSTR userName) = 0;
};
// {D597BAB3-5B9F-11D1-8DD2-00AA004ABD5E}
inline constexpr IID IID_ISensLogon = {
    0xD597BAB3u, 0x5B9Fu, 0x11D1u, {0x8D, 0xD2, 0x00, 0xAA, 0x00, 0x4A, 0xBD, 0x5E}};
// The logon events' type library, SensEvents 2.0: the runtime describes it
// itself, as Windows registers it, so LoadRegTypeLib answers it without a
// registration. Its dual ISensLogon gives the methods above dispids 1 to 7
// in their order, each with one [in] BSTR "bstrUserName".
// {D597DEED-5B9F-11D1-8DD2-00AA004ABD5E}
inline constexpr GUID LIBID_SensEvents = {
    0xD597DEEDu, 0x5B9Fu, 0x11D1u, {0x8D, 0xD2, 0x00, 0xAA, 0x00, 0x4A, 0xBD, 0x5E}};
// {D5978630-5B9F-11D1-8DD2-00AA004ABD5E}
inline constexpr GUID SENSGUID_EVENTCLASS_LOGON = {
    0xD5978630u, 0x5B9Fu, 0x11D1u, {0x8D, 0xD2, 0x00, 0xAA, 0x00, 0x4A, 0xBD, 0x5E}};

// ---- the event system ---------------------------------------------------

struct IEventObjectCollection;

// A subscription: SubscriptionID, SubscriptionName, EventClassID (braced
// GUID texts), SubscriberInterface and PerUser are kept; other properties
// answer E_NOTIMPL. A get of a text never set answers an empty text.
struct IEventSubscription : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_SubscriptionID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SubscriptionID(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SubscriptionName(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SubscriptionName(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PublisherID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PublisherID(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EventClassID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_EventClassID(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MethodName(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MethodName(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SubscriberCLSID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SubscriberCLSID(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SubscriberInterface(IUnknown** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SubscriberInterface(IUnknown* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PerUser(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PerUser(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_OwnerSID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_OwnerSID(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Enabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Enabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Description(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Description(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_MachineName(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MachineName(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPublisherProperty(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutPublisherProperty(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemovePublisherProperty(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPublisherPropertyCollection(IEventObjectCollection** collection) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubscriberProperty(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE PutSubscriberProperty(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveSubscriberProperty(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetSubscriberPropertyCollection(IEventObjectCollection** collection) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_InterfaceID(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_InterfaceID(BSTR value) = 0;
};

// The process's store of transient subscriptions. Store (progId
// PROGID_EventSubscription) keeps a subscription under its SubscriptionID,
// replacing one stored under the same id; E_INVALIDARG without a subscriber
// interface or an id, EVENT_E_MISSING_EVENTCLASS for an event class other
// than SENSGUID_EVENTCLASS_LOGON, E_NOINTERFACE for a subscriber without
// ISensLogon, the watcher's failure (as an HRESULT) when its thread cannot
// start. Remove takes the query "SubscriptionID == {...}" (the id may be
// quoted) and removes what it names, S_OK also when nothing was stored;
// EVENT_E_QUERYSYNTAX (errorIndex at the fault) or EVENT_E_QUERYFIELD for
// another query. Other progIds: E_INVALIDARG. Query, QueryS, RemoveS and
// get_EventObjectChangeEventClassID answer E_NOTIMPL.
struct IEventSystem : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Query(BSTR progId, BSTR query, int* errorIndex, IUnknown** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE Store(BSTR progId, IUnknown* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove(BSTR progId, BSTR query, int* errorIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EventObjectChangeEventClassID(BSTR* classId) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryS(BSTR progId, BSTR query, IUnknown** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveS(BSTR progId, BSTR query) = 0;
};

#define PROGID_EventSubscription L"EventSystem.EventSubscription"

// {4E14FB9F-2E22-11D1-9964-00C04FBBB345}
inline constexpr IID IID_IEventSystem = {
    0x4E14FB9Fu, 0x2E22u, 0x11D1u, {0x99, 0x64, 0x00, 0xC0, 0x4F, 0xBB, 0xB3, 0x45}};
// {4A6B0E15-2E38-11D1-9965-00C04FBBB345}
inline constexpr IID IID_IEventSubscription = {
    0x4A6B0E15u, 0x2E38u, 0x11D1u, {0x99, 0x65, 0x00, 0xC0, 0x4F, 0xBB, 0xB3, 0x45}};
// {4E14FBA2-2E22-11D1-9964-00C04FBBB345}
inline constexpr CLSID CLSID_CEventSystem = {
    0x4E14FBA2u, 0x2E22u, 0x11D1u, {0x99, 0x64, 0x00, 0xC0, 0x4F, 0xBB, 0xB3, 0x45}};
// {7542E960-79C7-11D1-88F9-0080C7D771BF}
inline constexpr CLSID CLSID_CEventSubscription = {
    0x7542E960u, 0x79C7u, 0x11D1u, {0x88, 0xF9, 0x00, 0x80, 0xC7, 0xD7, 0x71, 0xBF}};

// ---- app visibility -----------------------------------------------------

struct HMONITOR__;
typedef HMONITOR__* HMONITOR;

typedef enum MONITOR_APP_VISIBILITY {
    MAV_UNKNOWN = 0,
    MAV_NO_APP_VISIBLE = 1,
    MAV_APP_VISIBLE = 2,
} MONITOR_APP_VISIBILITY;

struct IAppVisibilityEvents : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AppVisibilityOnMonitorChanged(HMONITOR monitor,
                                                                    MONITOR_APP_VISIBILITY previousMode,
                                                                    MONITOR_APP_VISIBILITY currentMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE LauncherVisibilityChange(BOOL currentVisibleState) = 0;
};

// IsLauncherVisible reads the launcher now (FALSE where there is none).
// Advise: LauncherVisibilityChange with each change of the launcher from
// what it was when the advise returned; CONNECT_E_CANNOTCONNECT for a sink
// without IAppVisibilityEvents. Unadvise: CONNECT_E_NOCONNECTION for an
// unknown cookie. GetAppVisibilityOnMonitor answers E_NOTIMPL.
struct IAppVisibility : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAppVisibilityOnMonitor(HMONITOR monitor,
                                                                MONITOR_APP_VISIBILITY* mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsLauncherVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IAppVisibilityEvents* callback, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
};

// {7E5FE3D9-985F-4908-91F9-EE19F9FD1514}
inline constexpr CLSID CLSID_AppVisibility = {
    0x7E5FE3D9u, 0x985Fu, 0x4908u, {0x91, 0xF9, 0xEE, 0x19, 0xF9, 0xFD, 0x15, 0x14}};
// {2246EA2D-CAEA-4444-A3C4-6DE827E44313}
inline constexpr IID IID_IAppVisibility = {
    0x2246EA2Du, 0xCAEAu, 0x4444u, {0xA3, 0xC4, 0x6D, 0xE8, 0x27, 0xE4, 0x43, 0x13}};
// {6584CE6B-7D82-49C2-89C9-C6BC02BA8C38}
inline constexpr IID IID_IAppVisibilityEvents = {
    0x6584CE6Bu, 0x7D82u, 0x49C2u, {0x89, 0xC9, 0xC6, 0xBC, 0x02, 0xBA, 0x8C, 0x38}};
