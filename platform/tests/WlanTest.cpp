// The WLAN client API against python3-dbusmock's NetworkManager on a private
// system bus: devices, connections and state changes are made through the
// stand-in's own controls, and what the API lists and calls back must
// follow. The stand-in logs every call it receives, so the tests can tell
// that no secret was ever asked for.
#include <systemd/sd-bus.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/NetworkManagerStandIn.h"
#include "testing/SystemBusStandIn.h"
#include "testing/TestSupport.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"
#include "win32/WinError.h"
#include "win32/Wlan.h"

namespace {

// StringFromGUID2 returns the characters written, including the terminator: 38 for the braced text
// plus 1. Any other result gives an empty string, so comparisons fail visibly.
std::wstring guidText(const GUID& guid) {
    wchar_t text[40] = {};
    return StringFromGUID2(guid, text, 40) == 39 ? std::wstring(text) : std::wstring();
}

// One record as the callback saw it, copied while the call lasted.
struct Seen {
    DWORD source = 0;
    DWORD code = 0;
    GUID guid{};
    DWORD size = 0;
    WLAN_CONNECTION_NOTIFICATION_DATA data{};
    std::vector<unsigned char> bytes; // the whole data block
};

class Recorder {
public:
    // Copies everything it needs before returning, since the test reads records later. The handle
    // to close is taken out under the lock with exchange, so only the first call gets it, and the
    // close runs outside the lock. The count rises last, so a waiter that sees it also sees the
    // record and m_closeResult.
    static void WINAPI callback(PWLAN_NOTIFICATION_DATA data, PVOID context) {
        auto* self = static_cast<Recorder*>(context);
        Seen seen;
        seen.source = data->NotificationSource;
        seen.code = data->NotificationCode;
        seen.guid = data->InterfaceGuid;
        seen.size = data->dwDataSize;
        // Only blocks at least as large as a connection record are copied. A smaller block leaves
        // `data` zeroed and `bytes` empty, with its size still kept in `size`.
        if (data->pData != nullptr && data->dwDataSize >= sizeof(WLAN_CONNECTION_NOTIFICATION_DATA)) {
            std::memcpy(&seen.data, data->pData, sizeof seen.data);
            const auto* first = static_cast<const unsigned char*>(data->pData);
            seen.bytes.assign(first, first + data->dwDataSize);
        }
        HANDLE closeNow = nullptr;
        {
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_seen.push_back(std::move(seen));
            closeNow = std::exchange(self->m_closeOnFirst, nullptr);
        }
        if (closeNow != nullptr) {
            // Closes the handle whose registration is running this very callback.
            self->m_closeResult = WlanCloseHandle(closeNow, nullptr);
        }
        self->m_count.add();
    }

    // Waits until `count` records came; false past the deadline.
    bool waitFor(int count) const { return m_count.waitFor(count); }
    // Reads the current count without waiting.
    int count() const { return m_count.value(); }
    // Returns a copy under the lock, so tests can read while callbacks keep arriving.
    std::vector<Seen> seen() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // The first record's call closes `handle` from inside the callback.
    void closeOnFirst(HANDLE handle) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closeOnFirst = handle;
    }
    DWORD closeResult() const { return m_closeResult; }

private:
    // Mutable so that the const seen() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    HANDLE m_closeOnFirst = nullptr;
    // Stays at its initial value unless a close ran inside the callback.
    DWORD m_closeResult = 0xFFFFFFFFu; // written by the callback before the count rises
    Testing::Counter m_count;
};

using Testing::octets;
using Profile = Testing::WifiProfile;

class WlanTest : public ::testing::Test {
protected:
    // When m_nm reports it cannot run, the test is skipped, except when CI is set, where the same
    // reason fails it. start() returns an empty string on success, otherwise the failure text.
    void SetUp() override {
        std::string why;
        if (!Testing::NetworkManagerStandIn::available(why)) {
            // scripts/setup installs both; a CI run without them is broken.
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const std::string failure = m_nm.start();
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Runs before the members are destroyed, so each recorder still exists while its handle is
    // closed. Tests that close a handle themselves take it out of m_handles.
    void TearDown() override {
        for (HANDLE handle : m_handles) {
            WlanCloseHandle(handle, nullptr);
        }
    }

    // Asks for client version 2 and expects version 2.0 back. A handle that opened is kept for
    // TearDown; on failure nullptr is returned after the failure is recorded.
    HANDLE open() {
        DWORD version = 0;
        HANDLE handle = nullptr;
        EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &handle), ERROR_SUCCESS);
        EXPECT_EQ(version, WLAN_API_VERSION_2_0);
        if (handle != nullptr) {
            m_handles.push_back(handle);
        }
        return handle;
    }

    std::string addWifiDevice(const char* name, const char* interfaceName, const char* address) {
        return m_nm.addWifiDevice(name, interfaceName, address);
    }
    std::string addConnection(const Profile& profile) { return m_nm.addConnection(profile); }
    void activate(const std::string& device, const std::string& connection) {
        m_nm.activate(device, connection);
    }
    void disconnect(const std::string& device) { m_nm.disconnect(device); }
    void announceState(const std::string& device, uint32_t now, uint32_t before, uint32_t reason) {
        m_nm.announceState(device, now, before, reason);
    }
    std::string callLog() const { return m_nm.callLog(); }

    // Each entry is the GUID text and the description, joined by a space, along with the state.
    // WlanFreeMemory also gets nullptr when enumeration failed; BadArgumentsAndHandlesAreRefused
    // shows it accepts that.
    std::vector<std::pair<std::wstring, WLAN_INTERFACE_STATE>> interfaces(HANDLE handle) {
        std::vector<std::pair<std::wstring, WLAN_INTERFACE_STATE>> out;
        PWLAN_INTERFACE_INFO_LIST list = nullptr;
        EXPECT_EQ(WlanEnumInterfaces(handle, nullptr, &list), ERROR_SUCCESS);
        if (list != nullptr) {
            for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
                out.emplace_back(guidText(list->InterfaceInfo[i].InterfaceGuid) + L" " +
                                     list->InterfaceInfo[i].strInterfaceDescription,
                                 list->InterfaceInfo[i].isState);
            }
        }
        WlanFreeMemory(list);
        return out;
    }

    // A recorder that outlives every handle the test opened (TearDown
    // closes them first).
    Recorder& recorder() { return m_recorders.emplace_back(); }

    Testing::NetworkManagerStandIn m_nm;
    std::deque<Recorder> m_recorders;
    std::vector<HANDLE> m_handles;
};

TEST_F(WlanTest, InterfacesAreTheWifiDevicesInOrderWithStableGuids) {
    // Addresses in both letter cases, plus an ethernet device that must not be listed.
    const std::string first = addWifiDevice("wifi0", "wlan0", "aa:bb:cc:dd:ee:01");
    m_nm.addEthernetDevice("wired0", "eth0");
    const std::string second = addWifiDevice("wifi1", "wlan1", "AA:BB:CC:DD:EE:02");
    // Without a permanent address the interface name names the device.
    addWifiDevice("wifi9", "wlan9", "");
    // Only wlan1 gets an active connection, so it alone is listed as connected.
    activate(second, addConnection({"Office", octets("office"), "infrastructure", false}));

    HANDLE handle = open();
    // Listed in the order the devices were added. GUIDs are compared as fixed text, so the same
    // device must give the same GUID in every run and every handle.
    const std::vector<std::pair<std::wstring, WLAN_INTERFACE_STATE>> expected = {
        {L"{08A18844-8AF1-5F01-ADE1-377A194A1062} wlan0", wlan_interface_state_disconnected},
        {L"{3A6A88AC-C68D-5781-B511-0F7DC57650F4} wlan1", wlan_interface_state_connected},
        {L"{4194CCA1-D3BD-5C7D-A94F-22C581804284} wlan9", wlan_interface_state_disconnected},
    };
    EXPECT_EQ(interfaces(handle), expected);
    EXPECT_EQ(interfaces(open()), expected) << "the same in every handle";
}

TEST_F(WlanTest, ActivationAndDisconnectGiveConnectionRecordsWithoutSecrets) {
    HANDLE handle = open();
    Recorder& recorder = this->recorder();
    // Starts at a value the call must overwrite, so the check below shows `previous` was written.
    DWORD previous = 0xFFu;
    ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ALL, TRUE, &Recorder::callback,
                                       &recorder, nullptr, &previous),
              ERROR_SUCCESS);
    EXPECT_EQ(previous, WLAN_NOTIFICATION_SOURCE_NONE);
    // A device that comes after the registration is followed too (with the
    // stand-in's own permanent address).
    const std::string device = addWifiDevice("wifi0", "wlan0", nullptr);
    // The profile is marked secured, which the records must report as bSecurityEnabled.
    activate(device, addConnection({"Office profile", octets("office-net"), "infrastructure", true}));
    ASSERT_TRUE(recorder.waitFor(1));
    disconnect(device);
    ASSERT_TRUE(recorder.waitFor(2));
    // Closing the handle ends the registration before the records are read. The handle is dropped
    // from m_handles, so TearDown does not close it again.
    ASSERT_EQ(WlanCloseHandle(handle, nullptr), ERROR_SUCCESS);
    m_handles.clear();

    const std::vector<Seen> seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2u) << "one record per change; activated to activated gives none";
    const DWORD codes[] = {wlan_notification_acm_connection_complete, wlan_notification_acm_disconnected};
    const DWORD reasons[] = {0, 1}; // the stand-in's reason is 1 both times
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].source, WLAN_NOTIFICATION_SOURCE_ACM);
        EXPECT_EQ(seen[i].code, codes[i]);
        // The device takes m_nm's own default address, so its GUID text is the same one the
        // late-start test expects for a device added the same way.
        EXPECT_EQ(guidText(seen[i].guid), L"{776694E3-3094-55A5-B9FE-2DB8617013D4}");
        EXPECT_EQ(seen[i].size, sizeof(WLAN_CONNECTION_NOTIFICATION_DATA));
        const WLAN_CONNECTION_NOTIFICATION_DATA& data = seen[i].data;
        EXPECT_EQ(data.wlanConnectionMode, wlan_connection_mode_profile);
        // The profile name is the connection's id, and the SSID is compared octet by octet up to
        // its length.
        EXPECT_EQ(std::wstring(data.strProfileName), L"Office profile");
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(data.dot11Ssid.ucSSID), data.dot11Ssid.uSSIDLength),
            "office-net");
        EXPECT_EQ(data.dot11BssType, dot11_BSS_type_infrastructure);
        EXPECT_EQ(data.bSecurityEnabled, TRUE);
        EXPECT_EQ(data.wlanReasonCode, reasons[i]);
        EXPECT_EQ(data.dwFlags, 0u);
        // No profile XML is carried.
        EXPECT_EQ(data.strProfileXml[0], L'\0');
        // The key is in the stand-in's settings; no record may carry it, in
        // any encoding.
        const std::string block(seen[i].bytes.begin(), seen[i].bytes.end());
        EXPECT_EQ(block.find("correct-horse"), std::string::npos);
        const std::wstring wide(reinterpret_cast<const wchar_t*>(seen[i].bytes.data()),
                                seen[i].bytes.size() / sizeof(wchar_t));
        EXPECT_EQ(wide.find(L"correct-horse"), std::wstring::npos);
    }
    // The log must show the settings were read, and it must not contain a request for secrets.
    const std::string calls = callLog();
    EXPECT_NE(calls.find("GetSettings"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("GetSecrets"), std::string::npos) << calls;
}

TEST_F(WlanTest, RecordsCarryTheSsidOctetsAndBssTypeOfTheProfile) {
    std::vector<unsigned char> longest;
    for (unsigned char c = 0; c < DOT11_SSID_MAX_LENGTH; ++c) {
        longest.push_back(static_cast<unsigned char>(0xE0 + c)); // 32 octets, none zero, none ASCII
    }
    struct Case {
        const char* name;
        Profile profile;
        DOT11_BSS_TYPE bssType;
    };
    // Mode "adhoc" maps to independent, "ap" to any, and no mode to infrastructure. None of the
    // profiles is secured.
    const Case cases[] = {
        {"32 octets, ad hoc", {"Longest", longest, "adhoc", false}, dot11_BSS_type_independent},
        {"access point", {"Hotspot", octets("hot"), "ap", false}, dot11_BSS_type_any},
        {"no mode means infrastructure",
         {"Plain", octets("plain"), nullptr, false},
         dot11_BSS_type_infrastructure},
    };
    const std::string device = addWifiDevice("wifi0", "wlan0", "AA:BB:CC:DD:EE:01");
    HANDLE handle = open();
    Recorder& recorder = this->recorder();
    ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &Recorder::callback,
                                       &recorder, nullptr, nullptr),
              ERROR_SUCCESS);
    // Each case adds two records, one for the activation and one for the disconnect. After case n
    // there are 2n, and the last two are this case's.
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(device, addConnection(c.profile));
        ASSERT_TRUE(recorder.waitFor(++expected));
        disconnect(device);
        ASSERT_TRUE(recorder.waitFor(++expected));
        const std::vector<Seen> seen = recorder.seen();
        // Both records, the disconnect's included, carry the profile's name, SSID and BSS type.
        for (const Seen& record : {seen[expected - 2], seen[expected - 1]}) {
            EXPECT_EQ(std::wstring(record.data.strProfileName),
                      std::wstring(c.profile.id.begin(), c.profile.id.end()));
            ASSERT_EQ(record.data.dot11Ssid.uSSIDLength, c.profile.ssid.size());
            EXPECT_EQ(std::memcmp(record.data.dot11Ssid.ucSSID, c.profile.ssid.data(), c.profile.ssid.size()),
                      0);
            EXPECT_EQ(record.data.dot11BssType, c.bssType);
            EXPECT_EQ(record.data.bSecurityEnabled, FALSE);
        }
    }
}

TEST_F(WlanTest, StateChangesBecomeRecordsByTheTransition) {
    const std::string device = addWifiDevice("wifi0", "wlan0", "AA:BB:CC:DD:EE:01");
    HANDLE handle = open();
    Recorder& recorder = this->recorder();
    ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &Recorder::callback,
                                       &recorder, nullptr, nullptr),
              ERROR_SUCCESS);
    struct Case {
        const char* name;
        uint32_t now, before, reason;
        bool record;
        DWORD code, reasonCode;
    };
    // Each case announces a state, its previous state and a reason; the names give the meaning.
    // Entering 100 from another state gives connection_complete. 110 from 100 gives disconnected
    // with the reason. 120 gives connection_complete with the reason when the previous state is 50
    // or 90, with 0 answered as 1, but nothing from 30. 30 gives disconnected from 100 and nothing
    // from 30.
    const Case cases[] = {
        {"activated from below", 100, 70, 1, true, wlan_notification_acm_connection_complete, 0},
        {"activated again", 100, 100, 1, false, 0, 0},
        {"deactivating", 110, 100, 39, true, wlan_notification_acm_disconnected, 39},
        {"activating", 50, 30, 0, false, 0, 0},
        {"failed while activating", 120, 50, 7, true, wlan_notification_acm_connection_complete, 7},
        {"failed without a reason", 120, 90, 0, true, wlan_notification_acm_connection_complete, 1},
        {"failed while not activating", 120, 30, 5, false, 0, 0},
        {"disconnected from disconnected", 30, 30, 2, false, 0, 0},
        {"back to activated", 100, 80, 0, true, wlan_notification_acm_connection_complete, 0},
        {"disconnected", 30, 100, 3, true, wlan_notification_acm_disconnected, 3},
    };
    // Points into `cases`, which outlives this vector's use.
    std::vector<const Case*> expected;
    for (const Case& c : cases) {
        announceState(device, c.now, c.before, c.reason);
        if (c.record) {
            expected.push_back(&c);
        }
    }
    // The changes arrive in order, so the last record means all were seen.
    ASSERT_TRUE(recorder.waitFor(static_cast<int>(expected.size())));
    const std::vector<Seen> seen = recorder.seen();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i]->name);
        EXPECT_EQ(seen[i].code, expected[i]->code);
        EXPECT_EQ(seen[i].data.wlanReasonCode, expected[i]->reasonCode);
    }
}

// A peer that is not NetworkManager addresses signals NetworkManager's
// registration listens for straight to the process's connections, which the
// matches on NetworkManager's name do not keep out: a device's activation,
// and the bus's word that NetworkManager's name lost its owner (which would
// make the registration forget its devices). Neither counts: only the
// activation and disconnect that NetworkManager then announces are recorded.
TEST_F(WlanTest, SignalsFromAnotherPeerGiveNoRecord) {
    const std::string device = addWifiDevice("wifi0", "wlan0", "AA:BB:CC:DD:EE:01");
    HANDLE handle = open();
    Recorder& recorder = this->recorder();
    ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &Recorder::callback,
                                       &recorder, nullptr, nullptr),
              ERROR_SUCCESS);
    // The test sends through m_nm's own bus connection, which does not own NetworkManager's name.
    sd_bus* peer = m_nm.bus().bus();
    // The bus connections of this process; each gets the signals addressed straight to it.
    const std::vector<std::string> connections = Testing::processConnections(peer);
    ASSERT_FALSE(connections.empty());
    struct Case {
        const char* name;
        std::function<bool(const std::string& connection)> spoof;
    };
    const Case cases[] = {
        {"a device's activation",
         [&](const std::string& connection) {
             // An activation of the device; if it counted, it would add a connection_complete
             // record.
             return Testing::sendAddressedSignal(peer, connection, device.c_str(),
                                                 "org.freedesktop.NetworkManager.Device", "StateChanged",
                                                 "uuu", 100u, 70u, 1u);
         }},
        {"NetworkManager's name losing its owner",
         [&](const std::string& connection) {
             // NameOwnerChanged with an empty new owner. If it counted, the registration would
             // drop its devices, and the real announcements below would give no records.
             return Testing::sendAddressedSignal(peer, connection, "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                                                 "org.freedesktop.NetworkManager", ":1.1", "");
         }},
    };
    std::vector<DWORD> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& connection : connections) {
            ASSERT_TRUE(c.spoof(connection)) << connection;
        }
        // Then a real activation and disconnect through m_nm. `expected` grows by exactly these
        // two per case.
        announceState(device, 100, 70, 1);
        announceState(device, 30, 100, 3);
        expected.insert(expected.end(),
                        {wlan_notification_acm_connection_complete, wlan_notification_acm_disconnected});
        // Not asserted: if records are missing or extra, the comparison of codes below shows it.
        recorder.waitFor(static_cast<int>(expected.size()));
        std::vector<DWORD> codes;
        for (const Seen& seen : recorder.seen()) {
            codes.push_back(seen.code);
        }
        EXPECT_EQ(codes, expected);
    }
}

TEST_F(WlanTest, NoCallbackRunsOnceTheRegistrationEnded) {
    const std::string device = addWifiDevice("wifi0", "wlan0", "AA:BB:CC:DD:EE:01");
    // Five handles, each registered with its own recorder; `replaced` later gets replacingRecorder
    // in place of its first one.
    HANDLE closed = open();
    HANDLE unregistered = open();
    HANDLE replaced = open();
    HANDLE closedInside = open();
    HANDLE witness = open();
    Recorder& closedRecorder = recorder();
    Recorder& unregisteredRecorder = recorder();
    Recorder& replacedRecorder = recorder();
    Recorder& replacingRecorder = recorder();
    Recorder& insideRecorder = recorder();
    Recorder& witnessRecorder = recorder();
    const std::pair<HANDLE, Recorder*> registrations[] = {
        {closed, &closedRecorder},       {unregistered, &unregisteredRecorder}, {replaced, &replacedRecorder},
        {closedInside, &insideRecorder}, {witness, &witnessRecorder},
    };
    for (const auto& [handle, recorder] : registrations) {
        ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &Recorder::callback,
                                           recorder, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    // insideRecorder closes closedInside from its first callback.
    insideRecorder.closeOnFirst(closedInside);

    // Three ways to end a registration: closing the handle, registering source NONE (previous
    // reports ACM), and registering again with another recorder.
    ASSERT_EQ(WlanCloseHandle(closed, nullptr), ERROR_SUCCESS);
    DWORD previous = 0;
    ASSERT_EQ(WlanRegisterNotification(unregistered, WLAN_NOTIFICATION_SOURCE_NONE, FALSE, nullptr, nullptr,
                                       nullptr, &previous),
              ERROR_SUCCESS);
    EXPECT_EQ(previous, WLAN_NOTIFICATION_SOURCE_ACM);
    ASSERT_EQ(WlanRegisterNotification(replaced, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, &Recorder::callback,
                                       &replacingRecorder, nullptr, &previous),
              ERROR_SUCCESS);
    EXPECT_EQ(previous, WLAN_NOTIFICATION_SOURCE_ACM);

    const std::string connection = addConnection({"Office", octets("office"), "infrastructure", false});
    // Two rounds of activate and disconnect give live registrations two records each, so witness
    // and replacing reach 2 × round. Waiting for them gives the ended registrations the same time
    // to receive anything.
    for (int round = 1; round <= 2; ++round) {
        activate(device, connection);
        // The callback that closes its own handle comes first; what the
        // others see after it shows whether it was the last.
        ASSERT_TRUE(insideRecorder.waitFor(1));
        disconnect(device);
        ASSERT_TRUE(witnessRecorder.waitFor(2 * round));
        ASSERT_TRUE(replacingRecorder.waitFor(2 * round));
    }
    EXPECT_EQ(closedRecorder.count(), 0);
    EXPECT_EQ(unregisteredRecorder.count(), 0);
    EXPECT_EQ(replacedRecorder.count(), 0);
    EXPECT_EQ(insideRecorder.count(), 1) << "the callback that closed its handle was the last";
    EXPECT_EQ(insideRecorder.closeResult(), ERROR_SUCCESS);
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    // The handle closed inside the callback is now refused.
    EXPECT_EQ(WlanEnumInterfaces(closedInside, nullptr, &list), ERROR_INVALID_HANDLE);
}

TEST_F(WlanTest, BadArgumentsAndHandlesAreRefused) {
    HANDLE handle = open();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE closed = open();
    ASSERT_EQ(WlanCloseHandle(closed, nullptr), ERROR_SUCCESS);
    // `closed` was the last handle added, so pop_back keeps TearDown from closing it a second
    // time.
    m_handles.pop_back();
    // Any non-null reserved pointer must be refused.
    void* const reserved = &handle;
    DWORD version = 0;
    HANDLE out = nullptr;
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    // A local recorder: every registration that uses it is expected to fail, so no callback can
    // reach it after the test returns.
    Recorder recorder;
    const WLAN_NOTIFICATION_CALLBACK callback = &Recorder::callback;
    struct Case {
        const char* name;
        DWORD result;
        DWORD expected;
    };
    // All calls run in order while the array is built, before any check; the results are compared
    // afterwards under each case's name.
    const Case cases[] = {
        {"open version 3", WlanOpenHandle(3, nullptr, &version, &out), ERROR_INVALID_PARAMETER},
        {"open version 0", WlanOpenHandle(0, nullptr, &version, &out), ERROR_INVALID_PARAMETER},
        {"open reserved", WlanOpenHandle(2, reserved, &version, &out), ERROR_INVALID_PARAMETER},
        {"open without version", WlanOpenHandle(2, nullptr, nullptr, &out), ERROR_INVALID_PARAMETER},
        {"open without handle", WlanOpenHandle(1, nullptr, &version, nullptr), ERROR_INVALID_PARAMETER},
        {"enumerate without list", WlanEnumInterfaces(handle, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {"enumerate reserved", WlanEnumInterfaces(handle, reserved, &list), ERROR_INVALID_PARAMETER},
        {"enumerate null handle", WlanEnumInterfaces(nullptr, nullptr, &list), ERROR_INVALID_HANDLE},
        {"enumerate closed handle", WlanEnumInterfaces(closed, nullptr, &list), ERROR_INVALID_HANDLE},
        {"enumerate event", WlanEnumInterfaces(event, nullptr, &list), ERROR_INVALID_HANDLE},
        {"register without callback",
         WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, nullptr, nullptr, nullptr,
                                  nullptr),
         ERROR_INVALID_PARAMETER},
        {"register unknown source",
         WlanRegisterNotification(handle, 0x10000u, FALSE, callback, &recorder, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"register reserved",
         WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, callback, &recorder, reserved,
                                  nullptr),
         ERROR_INVALID_PARAMETER},
        {"register closed handle",
         WlanRegisterNotification(closed, WLAN_NOTIFICATION_SOURCE_ACM, FALSE, callback, &recorder, nullptr,
                                  nullptr),
         ERROR_INVALID_HANDLE},
        {"close reserved", WlanCloseHandle(handle, reserved), ERROR_INVALID_PARAMETER},
        {"close closed handle", WlanCloseHandle(closed, nullptr), ERROR_INVALID_HANDLE},
        {"close event", WlanCloseHandle(event, nullptr), ERROR_INVALID_HANDLE},
        {"close pseudo handle", WlanCloseHandle(GetCurrentProcess(), nullptr), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    // `out` and `list` were passed to failing calls only, so they must still be null.
    EXPECT_EQ(out, nullptr) << "out parameters are written on success only";
    EXPECT_EQ(list, nullptr);
    // The refusals on the event handle left it open.
    EXPECT_TRUE(SetEvent(event)) << "the event stays open";
    EXPECT_TRUE(CloseHandle(event));
    // Freeing nullptr is accepted.
    WlanFreeMemory(nullptr);
}

// NetworkManager that starts after the handle is opened and registered, as
// at a boot where the service comes first, and that leaves and comes back.
class WlanLateNetworkManagerTest : public WlanTest {
protected:
    // Only the bus is started here; the test starts and stops the service itself through
    // startService and stopService.
    void SetUp() override {
        std::string why;
        if (!Testing::NetworkManagerStandIn::available(why)) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        const std::string failure = m_nm.startBus();
        ASSERT_TRUE(failure.empty()) << failure;
    }
};

TEST_F(WlanLateNetworkManagerTest, NotificationsFollowNetworkManagerStartingAndComingBack) {
    HANDLE handle = open();
    // A handle opens with the bus alone.
    ASSERT_NE(handle, nullptr) << "a handle opens on the bus alone";
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    // Without the service, enumeration fails with ERROR_SERVICE_NOT_ACTIVE and leaves `list` null.
    EXPECT_EQ(WlanEnumInterfaces(handle, nullptr, &list), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(list, nullptr);
    Recorder& recorder = this->recorder();
    ASSERT_EQ(WlanRegisterNotification(handle, WLAN_NOTIFICATION_SOURCE_ALL, TRUE, &Recorder::callback,
                                       &recorder, nullptr, nullptr),
              ERROR_SUCCESS);

    struct Round {
        const char* name;
        const char* profile;
    };
    const Round rounds[] = {
        {"starting after the registration", "First start"},
        {"back after it left", "Second start"},
    };
    // Counts one connection_complete per round.
    int records = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        // Starts the service after the registration; in the second round it starts again after
        // stopService.
        const std::string failure = m_nm.startService();
        ASSERT_TRUE(failure.empty()) << failure;
        // The template's own permanent address: one set after the device is
        // made might come after the registration read it.
        const std::string device = addWifiDevice("wifi0", "wlan0", nullptr);
        activate(device, addConnection({round.profile, octets("office-net"), "infrastructure", false}));
        ASSERT_TRUE(recorder.waitFor(++records));
        // The departure before this round made no record of its own.
        const Seen last = recorder.seen().back();
        EXPECT_EQ(last.code, static_cast<DWORD>(wlan_notification_acm_connection_complete));
        EXPECT_EQ(std::wstring(last.data.strProfileName), Platform::fromUtf8(round.profile));
        EXPECT_EQ(guidText(last.guid), L"{776694E3-3094-55A5-B9FE-2DB8617013D4}");
        // While the service runs, the one device is listed.
        EXPECT_EQ(interfaces(handle).size(), 1u);
        // After the stop, enumeration fails again. The stop itself gives no record, which the
        // final count checks.
        m_nm.stopService();
        list = nullptr;
        EXPECT_EQ(WlanEnumInterfaces(handle, nullptr, &list), ERROR_SERVICE_NOT_ACTIVE);
        EXPECT_EQ(list, nullptr);
    }
    // The count equals the rounds, so the departures added no records.
    EXPECT_EQ(recorder.count(), records);
}

TEST(WlanEntriesTest, TheSystemLibraryNameAnswersThem) {
    // Loading the library by name must give the same entry addresses as the functions this test
    // links against.
    HMODULE module = LoadLibraryW(L"wlanapi.dll");
    ASSERT_NE(module, nullptr);
    const std::pair<const char*, void*> entries[] = {
        {"WlanOpenHandle", reinterpret_cast<void*>(&WlanOpenHandle)},
        {"WlanCloseHandle", reinterpret_cast<void*>(&WlanCloseHandle)},
        {"WlanRegisterNotification", reinterpret_cast<void*>(&WlanRegisterNotification)},
        {"WlanEnumInterfaces", reinterpret_cast<void*>(&WlanEnumInterfaces)},
        {"WlanFreeMemory", reinterpret_cast<void*>(&WlanFreeMemory)},
    };
    for (const auto& [name, address] : entries) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, name)), address);
    }
    EXPECT_TRUE(FreeLibrary(module));
}

// Without the stand-in: a bus without NetworkManager opens (it may start
// later) but lists nothing; no bus at all fails the open.
TEST(WlanWithoutNetworkManagerTest, OpenNeedsTheBusAndListingNeedsNetworkManager) {
    std::string why;
    // Skipped, not failed, when the bus cannot be started.
    if (!Testing::SystemBusStandIn::available("networkmanager", why)) {
        GTEST_SKIP() << why;
    }
    DWORD version = 0;
    HANDLE handle = nullptr;
    {
        // The bus lives only in this block; the handle is opened and closed within it.
        Testing::SystemBusStandIn bus;
        const std::string failure = bus.start();
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &handle), ERROR_SUCCESS) << "a bus without it";
        EXPECT_EQ(version, WLAN_API_VERSION_2_0);
        PWLAN_INTERFACE_INFO_LIST list = nullptr;
        EXPECT_EQ(WlanEnumInterfaces(handle, nullptr, &list), ERROR_SERVICE_NOT_ACTIVE);
        // The same error is also left for GetLastError.
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(WlanCloseHandle(handle, nullptr), ERROR_SUCCESS);
        handle = nullptr;
        version = 0;
    }
    // Keeps a copy, because setenv may invalidate the pointer getenv returned.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Testing::rootFolder() + "/no-bus-here").c_str(), 1);
    // The address now names a path under the root folder where no bus listens, so the open fails.
    EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &handle), ERROR_SERVICE_NOT_ACTIVE) << "no bus";
    // Restores the previous value, or removes the variable, so later tests see the environment as
    // it was.
    if (previous != nullptr) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // On failure, neither out parameter was written.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(version, 0u);
}

} // namespace
