#pragma once
// The network list manager: whether this machine reaches the Internet, and
// an event whenever that may have changed. It is a built-in class of the
// runtime library: CoCreateInstance(CLSID_NetworkListManager) answers it in
// any apartment without a registration.
//
// Its source is NetworkManager on the system bus while that bus name has an
// owner (Internet: Connectivity 4 "full", or State 70 "connected globally"
// while Connectivity is 0 "unknown"), else the kernel's routing tables over
// rtnetlink (Internet: a default route of the main table through a link that
// is up and running, not loopback, and holds a global address of the route's
// family). Nothing is ever sent to probe the Internet. No system bus means no
// NetworkManager. docs/network.md gives the rules.
//
// Only what the platform's users call is answered: get_IsConnectedToInternet,
// get_IsConnected, GetConnectivity and the connection point of
// INetworkListManagerEvents. The network and connection lists, the simulated
// profile and the automation slots answer E_NOTIMPL.
#include "win32/Com.h"

enum NLM_CONNECTIVITY : int {
    NLM_CONNECTIVITY_DISCONNECTED = 0,
    NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
    NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
    NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
    NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
    NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
    NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
    NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
    NLM_CONNECTIVITY_IPV6_INTERNET = 0x400,
};

enum NLM_ENUM_NETWORK : int {
    NLM_ENUM_NETWORK_CONNECTED = 0x1,
    NLM_ENUM_NETWORK_DISCONNECTED = 0x2,
    NLM_ENUM_NETWORK_ALL = 0x3,
};

enum NLM_CONNECTION_COST : int {
    NLM_CONNECTION_COST_UNKNOWN = 0,
    NLM_CONNECTION_COST_UNRESTRICTED = 0x1,
    NLM_CONNECTION_COST_FIXED = 0x2,
    NLM_CONNECTION_COST_VARIABLE = 0x4,
};

typedef struct NLM_SIMULATED_PROFILE_INFO {
    WCHAR ProfileName[256];
    NLM_CONNECTION_COST cost;
    DWORD UsageInMegabytes;
    DWORD DataLimitInMegabytes;
} NLM_SIMULATED_PROFILE_INFO;

struct INetwork;
struct IEnumNetworks;
struct INetworkConnection;
struct IEnumNetworkConnections;

struct INetworkListManager : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetwork(GUID networkId, INetwork** network) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** connections) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID connectionId,
                                                           INetworkConnection** connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* connected) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO* profile) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearSimulatedProfileInfo() = 0;
};

// The sink advised on the manager's connection point. ConnectivityChanged is
// called on a thread of the runtime's own, one call at a time: for
// NetworkManager whenever it reported a change that may concern
// connectivity (also when the flags stayed the same), for the kernel's
// tables when the flags changed; never after Unadvise has returned.
struct INetworkListManagerEvents : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY connectivity) = 0;
};

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
inline constexpr CLSID CLSID_NetworkListManager = {
    0xDCB00C01u, 0x570Fu, 0x4A9Bu, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
// {DCB00000-570F-4A9B-8D69-199FDBA5723B}
inline constexpr IID IID_INetworkListManager = {
    0xDCB00000u, 0x570Fu, 0x4A9Bu, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
// {DCB00001-570F-4A9B-8D69-199FDBA5723B}
inline constexpr IID IID_INetworkListManagerEvents = {
    0xDCB00001u, 0x570Fu, 0x4A9Bu, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
