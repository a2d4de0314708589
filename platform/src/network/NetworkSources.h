#pragma once
// Where the network list manager's answers come from: NetworkManager over
// the system D-Bus while its name has an owner, else the kernel's link,
// address and routing tables over rtnetlink. Both answer in the manager's
// connectivity flags; nothing here ever sends a packet to probe the
// Internet.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string_view>

#include "dbus/BusCalls.h"
#include "kernel/Fd.h"
#include "dbus/SystemBus.h"
#include "win32/NetworkList.h"

namespace Platform::Network {

inline constexpr std::wstring_view kLogPrefix = L"Tessaril network: ";
inline constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
inline constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
// How long one reading of NetworkManager may wait for its answers (the
// connectivity's two properties; a Wi-Fi device listing with each device's
// properties): one that has not answered by then is one that does not answer
// (docs/network.md, docs/wlan.md).
inline constexpr uint32_t kNetworkManagerAnswerMs = 5000;

inline constexpr NLM_CONNECTIVITY kInternet =
    static_cast<NLM_CONNECTIVITY>(NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET);

// NetworkManager's Connectivity and State properties as flags: Connectivity
// 4 (full), or 0 (unknown: checks off or not run yet) with State 70
// (connected globally), is IPV4_INTERNET, as NetworkManager does not tell the
// families apart; otherwise State 50 or above (some connection is up) is
// IPV4_LOCALNETWORK, and anything else disconnected.
NLM_CONNECTIVITY flagsFromNetworkManager(uint32_t connectivity, uint32_t state) noexcept;

// Reads NetworkManager's properties over `bus`. False (one log line) when
// it does not answer; `flags` is written on success only.
bool networkManagerFlags(sd_bus* bus, NLM_CONNECTIVITY& flags) noexcept;

// A NETLINK_ROUTE socket, non-blocking, joined to the multicast `groups`
// (RTMGRP_*; 0 for a socket that only dumps). Empty on failure, errno set.
Platform::Fd openRouteSocket(uint32_t groups) noexcept;

// A fresh dump of the kernel's links, addresses and routes, per family:
// *_INTERNET for a unicast default route of the main table whose output
// link is up and running (operstate up or unknown), not loopback, and holds
// a global address of the route's family; else *_LOCALNETWORK for any such
// link holding a global address of the family. False (one log line) when
// the kernel does not answer; `flags` is written on success only.
bool kernelFlags(NLM_CONNECTIVITY& flags) noexcept;

// The flags from the source that answers now. E_FAIL when it does not.
HRESULT currentFlags(NLM_CONNECTIVITY& flags) noexcept;

} // namespace Platform::Network
