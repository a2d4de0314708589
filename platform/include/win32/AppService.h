#pragma once
// App-service connections: a value set sent to the app service of an app
// package and the value set it answers, over the user's session D-Bus
// (docs/app-services.md gives the contract for app authors). A package is the
// bus name "com.ostrel.Tessaril.Pkg." followed by its escaped family name,
// started by the bus's activation when no process owns it yet; its app
// service is an object there with the interface
// "com.ostrel.Tessaril.AppService1" (Open() and SendMessage(a{sv}) -> a{sv}).
//
// The calls that reach an app run on a thread that called RoInitialize, over
// that thread's connection, and wait for the app within a time limit of the
// caller's. A connection is an object of the handle table, closed with
// CloseHandle.
#include "win32/ValueSet.h"
#include "win32/WinError.h"
#include "win32/WinTypes.h"

enum RO_INIT_TYPE : int {
    RO_INIT_SINGLETHREADED = 0,
    RO_INIT_MULTITHREADED = 1,
};

#define E_ILLEGAL_METHOD_CALL (static_cast<HRESULT>(0x8000000Eu))

// Opens the calling thread's connection to the session bus: S_OK, S_FALSE
// when the thread has it open already (each success is matched by one
// RoUninitialize), E_INVALIDARG for another type, E_FAIL when there is no
// session bus (no DBUS_SESSION_BUS_ADDRESS and no XDG_RUNTIME_DIR/bus) or it
// does not finish greeting the connection within 5 s.
TESSARIL_PLATFORM_API HRESULT RoInitialize(RO_INIT_TYPE type) noexcept;
// Matches one successful RoInitialize; the last one closes the thread's
// connection. A thread that ends closes it as well.
TESSARIL_PLATFORM_API void RoUninitialize(void) noexcept;

enum AppServiceConnectionStatus : int {
    AppServiceConnectionStatus_Success = 0,
    AppServiceConnectionStatus_AppNotInstalled = 1,
    AppServiceConnectionStatus_AppUnavailable = 2,
    AppServiceConnectionStatus_AppServiceUnavailable = 3,
    AppServiceConnectionStatus_Unknown = 4,
};

enum AppServiceResponseStatus : int {
    AppServiceResponseStatus_Success = 0,
    AppServiceResponseStatus_Failure = 1,
    AppServiceResponseStatus_ResourceLimitsExceeded = 2,
    AppServiceResponseStatus_Unknown = 3,
};

typedef HANDLE HAPPSERVICECONNECTION;

// Called once when the app that answered Open leaves the bus (its process
// ended or dropped its connection), on a thread of the runtime. Never called
// once CloseHandle of the connection has returned, unless CloseHandle was
// called from this callback.
typedef void(CALLBACK* APPSERVICE_CLOSED_CALLBACK)(HAPPSERVICECONNECTION connection, void* context);

// A connection to app service `appServiceName` of package
// `packageFamilyName` (both copied), not yet open. `closed` may be null.
// E_POINTER for a null name or out pointer, E_OUTOFMEMORY.
TESSARIL_PLATFORM_API HRESULT AppServiceConnectionCreate(LPCWSTR appServiceName, LPCWSTR packageFamilyName,
                                                         APPSERVICE_CLOSED_CALLBACK closed, void* context,
                                                         HAPPSERVICECONNECTION* connection) noexcept;
// Asks the package for its app service, starting the package when the bus
// can, and waits at most `timeoutMs` (activation included). *status says how
// it went: Success (the app answered; the connection now speaks to the
// process that did), AppNotInstalled (no process owns the package's name and
// the bus cannot start one; also a family name too long for a bus name),
// AppServiceUnavailable (the package has no such app service), AppUnavailable
// (the package could not be started, or its process ended right after
// answering), Unknown (no answer in time, or any other failure). Returns S_OK
// with the status, E_HANDLE for another handle, E_POINTER for a null status,
// E_INVALIDARG for a time limit of 0 or INFINITE, E_ILLEGAL_METHOD_CALL for a
// connection opened before, CO_E_NOTINITIALIZED on a thread without
// RoInitialize.
TESSARIL_PLATFORM_API HRESULT AppServiceConnectionOpen(HAPPSERVICECONNECTION connection, DWORD timeoutMs,
                                                       AppServiceConnectionStatus* status) noexcept;
// Sends `message` to the app that answered Open and waits at most
// `timeoutMs` for its answer, reading it included. *status is Success with
// the answer in *response (a new set, the caller's to close), Failure when
// the app answered with an error or has left, Unknown when it did not answer
// in time, ResourceLimitsExceeded for an answer of more than 10000 values
// (counted over every nested set) or of sets nested more than 16 levels deep
// (the answer itself is the first; one log line); *response is null unless
// Success. Returns S_OK with the status, E_HANDLE
// for another connection handle, E_INVALIDARG for a message that is not a
// value set or holds a null value or a text that is not valid Unicode, or a
// time limit of 0 or INFINITE, E_POINTER for a null status or response,
// E_ILLEGAL_METHOD_CALL for a connection that is not open,
// CO_E_NOTINITIALIZED on a thread without RoInitialize.
TESSARIL_PLATFORM_API HRESULT AppServiceConnectionSendMessage(HAPPSERVICECONNECTION connection,
                                                              HVALUESET message, DWORD timeoutMs,
                                                              AppServiceResponseStatus* status,
                                                              HVALUESET* response) noexcept;
