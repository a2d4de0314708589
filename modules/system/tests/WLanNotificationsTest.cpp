/*
 * Drives WLanNotifications over FakeWlan, a seam that records each call and returns results set by
 * the test, and over a bus client whose publishes land in RecordingBus. The tests cover the open,
 * register and close sequence of Initialize, Uninitialize and destruction, and how failures are
 * returned and logged. They also cover which notifications OnWlanCallback turns into Connected or
 * Disconnected publishes, the JSON body, SSID decoding and GetWifiConnectionStatus. The fixture
 * resets the recording bus around each test, and looping tests reset the bus, the log or the fake
 * per case, so each case sees only its own output.
 */
#include "modules/system/WLanNotifications.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "busclient/StanlowShimImpl.h"
#include "busclient/tests/RecordingBus.h"
#include "diagnostics/Logging.h"
#include "testing/LogCapture.h"

namespace {

// kSecond is the interface every notification() carries, and kSecondText is its braced text form;
// kFirst and kThird only fill other interface slots.
constexpr GUID kFirst = {0x00000001u, 0x0001u, 0x0001u, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kSecond = {0x12345678u, 0x9ABCu, 0xDEF0u, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
constexpr GUID kThird = {0xFFFFFFFFu, 0x0003u, 0x0003u, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr const wchar_t* kSecondText = L"{12345678-9ABC-DEF0-0102-030405060708}";
// The fake opens with this value, and closeHandle records a plain "close" only for it, so the call
// lists show the object closes the handle it was given.
const HANDLE kClientHandle = reinterpret_cast<HANDLE>(0x5150);

// Level and whole text must match exactly, so a line with extra words or at another level does not
// count.
bool hasLevelLine(const Testing::LogCapture& log, DWORD level, const std::wstring& text) {
    for (const auto& line : log.lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

// A WLAN client whose answers the test sets. No machine here has Wi-Fi
// hardware, and a real client cannot be made to fail a close or to send an
// MSM record; the seam is faked for that.
class FakeWlan : public Vek::WlanWrapper {
public:
    // Each result is returned as is: 0 lets the call succeed, and any other value makes it fail
    // with that code.
    DWORD openResult = 0;
    DWORD registerResult = 0;
    DWORD closeResult = 0;
    DWORD enumResult = 0;
    std::vector<std::pair<GUID, WLAN_INTERFACE_STATE>> interfaces;

    // Calls in order, with their version or source number; tests compare the whole list, so an
    // extra or missing call fails them.
    std::vector<std::string> calls;
    std::vector<DWORD> sources;
    // Kept from the last registration for a real source only, so the source-0 registration at
    // teardown does not wipe what a test later calls through.
    WLAN_NOTIFICATION_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    BOOL ignoreDuplicate = FALSE;
    // Counted so a test can check that every enumerated list comes back to freeMemory.
    int listsHandedOut = 0;
    int listsFreed = 0;

    DWORD openHandle(DWORD clientVersion, PVOID, PDWORD negotiatedVersion, PHANDLE clientHandle) override {
        calls.push_back("open " + std::to_string(clientVersion));
        if (openResult != 0) {
            return openResult;
        }
        *negotiatedVersion = WLAN_API_VERSION_2_0;
        *clientHandle = kClientHandle;
        return 0;
    }
    DWORD closeHandle(HANDLE clientHandle, PVOID) override {
        calls.push_back(clientHandle == kClientHandle ? "close" : "close of another handle");
        return closeResult;
    }
    DWORD registerNotification(HANDLE, DWORD source, BOOL ignore, WLAN_NOTIFICATION_CALLBACK function,
                               PVOID callbackContext, PVOID, PDWORD) override {
        calls.push_back("register " + std::to_string(source));
        sources.push_back(source);
        if (source != WLAN_NOTIFICATION_SOURCE_NONE) {
            callback = function;
            context = callbackContext;
            ignoreDuplicate = ignore;
        }
        return registerResult;
    }
    DWORD enumInterfaces(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST* list) override {
        if (enumResult != 0) {
            return enumResult;
        }
        // Room for at least one entry even when there are none: with 3 interfaces the block is the
        // header plus 3 entries, and with 0 it is the header plus 1.
        const size_t size = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                            std::max<size_t>(1, interfaces.size()) * sizeof(WLAN_INTERFACE_INFO);
        // calloc zeroes the block, and freeMemory releases it with the matching std::free.
        auto* block = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, size));
        block->dwNumberOfItems = static_cast<DWORD>(interfaces.size());
        for (size_t i = 0; i < interfaces.size(); ++i) {
            block->InterfaceInfo[i].InterfaceGuid = interfaces[i].first;
            block->InterfaceInfo[i].isState = interfaces[i].second;
        }
        *list = block;
        ++listsHandedOut;
        return 0;
    }
    void freeMemory(PVOID memory) override {
        ++listsFreed;
        std::free(memory);
    }
};

// A connection record as the WLAN API lays it out, with room for the
// profile XML that runs on past the structure.
struct Record {
    // Zeroing first leaves every unset field at 0, so a case sets only what it checks.
    Record() { std::memset(&bytes, 0, sizeof(bytes)); }
    WLAN_CONNECTION_NOTIFICATION_DATA* data() { return &bytes.data; }
    // At most 255 characters are copied into the 256-character array, so its last element keeps
    // the zero from the constructor.
    void setProfile(const std::wstring& name) { std::wcsncpy(bytes.data.strProfileName, name.c_str(), 255); }
    // The octets are capped at the 32-byte array but the length is stored as given, so a test can
    // claim more octets than exist (4000) or fewer than were written.
    void setSsid(const std::vector<unsigned char>& octets, ULONG length) {
        if (!octets.empty()) {
            std::memcpy(bytes.data.dot11Ssid.ucSSID, octets.data(), std::min<size_t>(octets.size(), 32));
        }
        bytes.data.dot11Ssid.uSSIDLength = length;
    }
    // The XML starts at strProfileXml and spills into tail; the 33-character test string needs 34
    // WCHARs with its terminator, which fit in the one in the structure plus the 64 spare.
    void setProfileXml(const std::wstring& xml) {
        auto* at =
            reinterpret_cast<char*>(&bytes) + offsetof(WLAN_CONNECTION_NOTIFICATION_DATA, strProfileXml);
        std::memcpy(at, xml.c_str(), (xml.size() + 1) * sizeof(WCHAR));
    }
    // The size covers the tail too, so dwDataSize tells the code the whole record is present.
    DWORD size() const { return sizeof(bytes); }

    struct {
        WLAN_CONNECTION_NOTIFICATION_DATA data;
        WCHAR tail[64];
    } bytes;
};

// The object as the system monitor makes it, over the fake seam and a bus
// client over the recording bus table (see RecordingBus.h).
class WLanNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { RecordingBus::reset(); }
    void TearDown() override { RecordingBus::reset(); }

    // Each call makes a new object over the current fake; the fake is reset in place, so objects
    // made after a reset see the cleared state.
    std::unique_ptr<Vek::WLanNotifications> make() {
        auto shim = std::make_shared<Brevant::StanlowShimImpl>(RecordingBus::handle(), RecordingBus::table());
        return std::make_unique<Vek::WLanNotifications>(wlan, std::make_shared<Brevant::StanlowClient>(shim));
    }
    static std::vector<std::wstring> published() {
        std::vector<std::wstring> names;
        for (const auto& publish : RecordingBus::state().publishes) {
            names.push_back(publish.messageName);
        }
        return names;
    }
    // Every notification names kSecond; without a record, both the size and the pointer are zero.
    static WLAN_NOTIFICATION_DATA notification(DWORD source, DWORD code, Record* record) {
        WLAN_NOTIFICATION_DATA data{};
        data.NotificationSource = source;
        data.NotificationCode = code;
        data.InterfaceGuid = kSecond;
        data.dwDataSize = record != nullptr ? record->size() : 0;
        data.pData = record != nullptr ? record->data() : nullptr;
        return data;
    }

    Testing::LogCapture log;
    std::shared_ptr<FakeWlan> wlan = std::make_shared<FakeWlan>();
};

TEST_F(WLanNotificationsTest, InitializeOpensAndRegistersForEverySource) {
    auto wifi = make();
    EXPECT_EQ(wifi->Initialize(), 0u);

    // 2 is the client version asked for, and 65535 is the all-sources mask.
    EXPECT_EQ(wlan->calls, (std::vector<std::string>{"open 2", "register 65535"}));
    EXPECT_EQ(wlan->callback, &Vek::WLanNotifications::WlanNotificationCallback);
    EXPECT_EQ(wlan->context, wifi.get());
    EXPECT_TRUE(wlan->ignoreDuplicate);
    EXPECT_TRUE(hasLevelLine(log, ETWLogging::Normal, L"WLanNotifications::Initialize() Called"));

    // A second Uninitialize succeeds without another call: the list holds one close and three
    // entries in all.
    EXPECT_EQ(wifi->Uninitialize(), 0u);
    EXPECT_EQ(wifi->Uninitialize(), 0u);
    EXPECT_EQ(wlan->calls.back(), "close");
    EXPECT_EQ(wlan->calls.size(), 3u);
}

TEST_F(WLanNotificationsTest, FailuresAreReturnedWithTheirLines) {
    {
        wlan->openResult = 1062;
        auto wifi = make();
        EXPECT_EQ(wifi->Initialize(), 1062u);
        EXPECT_TRUE(hasLevelLine(log, ETWLogging::Error, L"WlanOpenHandle failed. Error: 1062"));
        EXPECT_EQ(wifi->Uninitialize(), 0u);
        // A failed open leaves no handle, so nothing is registered and Uninitialize closes
        // nothing.
        EXPECT_EQ(wlan->calls, (std::vector<std::string>{"open 2"}));
    }
    {
        *wlan = FakeWlan();
        // The reset comes after the previous object was destroyed, so whatever its destruction
        // recorded stays out of this block's expected list.
        wlan->registerResult = 5;
        auto wifi = make();
        EXPECT_EQ(wifi->Initialize(), 5u);
        EXPECT_TRUE(
            hasLevelLine(log, ETWLogging::Error, L"Error calling WlanRegisterNotification. Error: 5"));
        // The handle stays open until Uninitialize.
        EXPECT_EQ(wifi->Uninitialize(), 0u);
        EXPECT_EQ(wlan->calls, (std::vector<std::string>{"open 2", "register 65535", "close"}));
    }
    {
        *wlan = FakeWlan();
        wlan->closeResult = 6;
        auto wifi = make();
        ASSERT_EQ(wifi->Initialize(), 0u);
        EXPECT_EQ(wifi->Uninitialize(), 6u);
        EXPECT_TRUE(hasLevelLine(log, ETWLogging::Error, L"Error calling WlanCloseHandle. Error: 6"));
        // The handle is kept, so the close is tried again.
        wlan->closeResult = 0;
        EXPECT_EQ(wifi->Uninitialize(), 0u);
        EXPECT_EQ(wlan->calls, (std::vector<std::string>{"open 2", "register 65535", "close", "close"}));
    }
}

TEST_F(WLanNotificationsTest, DestructionEndsNotificationsBeforeItCloses) {
    // The object dies at the end of the block with no Uninitialize call, so the last two calls
    // come from its destructor.
    wlan->closeResult = 6;
    {
        auto wifi = make();
        ASSERT_EQ(wifi->Initialize(), 0u);
    }
    // Registering for no source ends the callbacks even though the close failed.
    EXPECT_EQ(wlan->calls, (std::vector<std::string>{"open 2", "register 65535", "register 0", "close"}));
}

TEST_F(WLanNotificationsTest, OnWlanCallbackPublishesConnectionsMadeAndLost) {
    constexpr DWORD ONEX = WLAN_NOTIFICATION_SOURCE_ONEX;
    constexpr DWORD ACM = WLAN_NOTIFICATION_SOURCE_ACM;
    constexpr DWORD MSM = WLAN_NOTIFICATION_SOURCE_MSM;
    // None passes no record, Short passes one whose size stops before dwFlags, and Full passes the
    // whole record.
    enum Block { None, Short, Full };
    struct Case {
        const char* name;
        bool nullData;
        Block block;
        DWORD source;
        DWORD code;
        DWORD reason;
        bool result;
        const wchar_t* message;
    };
    // Per the cases, only ACM 10 and MSM 4 with reason 0 publish Connected, while ACM 21 and MSM
    // 10 publish Disconnected even with a nonzero reason; every other pairing, and the 802.1X
    // source, publishes nothing.
    const Case cases[] = {
        {"null data", true, Full, ACM, 10, 0, false, nullptr},
        {"no data block", false, None, ACM, 10, 0, true, nullptr},
        {"block shorter than a record", false, Short, ACM, 10, 0, true, nullptr},
        {"802.1X source", false, Full, ONEX, 10, 0, true, nullptr},
        {"ACM connection complete", false, Full, ACM, 10, 0, true, L"Gorsey.WiFiStatus.Connected"},
        {"ACM connection complete with a reason", false, Full, ACM, 10, 5, true, nullptr},
        {"ACM disconnected with a reason", false, Full, ACM, 21, 5, true, L"Gorsey.WiFiStatus.Disconnected"},
        {"ACM attempt failed", false, Full, ACM, 11, 0, true, nullptr},
        {"ACM code of an MSM connect", false, Full, ACM, 4, 0, true, nullptr},
        {"MSM connected", false, Full, MSM, 4, 0, true, L"Gorsey.WiFiStatus.Connected"},
        {"MSM connected with a reason", false, Full, MSM, 4, 2, true, nullptr},
        {"MSM disconnected", false, Full, MSM, 10, 3, true, L"Gorsey.WiFiStatus.Disconnected"},
        {"MSM code of an ACM disconnect", false, Full, MSM, 21, 0, true, nullptr},
    };
    // One object serves all cases; resetting the bus and the log per case keeps each case's checks
    // to its own output.
    auto wifi = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBus::reset();
        log.clear();
        Record record;
        record.data()->wlanReasonCode = c.reason;
        WLAN_NOTIFICATION_DATA data = notification(c.source, c.code, c.block == None ? nullptr : &record);
        if (c.block == Short) {
            data.dwDataSize = offsetof(WLAN_CONNECTION_NOTIFICATION_DATA, dwFlags);
        }

        // Only a null notification returns false; a missing or short record still returns true.
        EXPECT_EQ(wifi->OnWlanCallback(c.nullData ? nullptr : &data), c.result);

        const auto expected =
            c.message != nullptr ? std::vector<std::wstring>{c.message} : std::vector<std::wstring>{};
        EXPECT_EQ(published(), expected);
        if (c.nullData) {
            EXPECT_TRUE(hasLevelLine(log, ETWLogging::Error,
                                     L"WLanNotifications::OnWlanCallback() wLanNotification Data is null."));
        }
        // No record and a short record lead to the same warning.
        if (c.block != Full) {
            EXPECT_TRUE(hasLevelLine(log, ETWLogging::Warning, L"Pemberfold: pConnectionData Data is null."));
        }
    }
}

TEST_F(WLanNotificationsTest, OneConnectionReportedByBothSourcesIsPublishedTwice) {
    auto wifi = make();
    ASSERT_EQ(wifi->Initialize(), 0u);
    Record record;
    WLAN_NOTIFICATION_DATA acm = notification(WLAN_NOTIFICATION_SOURCE_ACM, 10, &record);
    WLAN_NOTIFICATION_DATA msm = notification(WLAN_NOTIFICATION_SOURCE_MSM, 4, &record);

    // Through the function registered with the API, as its thread calls it.
    wlan->callback(&acm, wlan->context);
    wlan->callback(&msm, wlan->context);

    // Nothing merges the two reports of one connection, so two Connected messages are expected.
    EXPECT_EQ(published(),
              (std::vector<std::wstring>{L"Gorsey.WiFiStatus.Connected", L"Gorsey.WiFiStatus.Connected"}));
    for (const auto& publish : RecordingBus::state().publishes) {
        EXPECT_EQ(publish.publisher, L"Gorsey");
    }
    EXPECT_TRUE(
        hasLevelLine(log, ETWLogging::Normal, L"WLanNotifications::WlanNotificationCallback() Called"));
    EXPECT_TRUE(hasLevelLine(log, ETWLogging::Normal, L"WLanNotifications::OnConnect() Called"));
}

TEST_F(WLanNotificationsTest, CallbackWithoutContextIsRefused) {
    Record record;
    WLAN_NOTIFICATION_DATA data = notification(WLAN_NOTIFICATION_SOURCE_ACM, 10, &record);
    Vek::WLanNotifications::WlanNotificationCallback(&data, nullptr);

    EXPECT_TRUE(hasLevelLine(log, ETWLogging::Error,
                             L"WLanNotifications::WlanNotificationCallback() pContextData Data is null."));
    EXPECT_TRUE(RecordingBus::state().publishes.empty());
}

TEST_F(WLanNotificationsTest, DisconnectBodyHasTheEightMembersInOrder) {
    auto wifi = make();
    Record record;
    record.data()->wlanConnectionMode = wlan_connection_mode_discovery_secure;
    // A quote and a backslash in the name make the expected body show JSON escaping.
    record.setProfile(L"Home \"net\"\\2");
    record.setSsid({'c', 'a', 'f', 'e'}, 4);
    record.data()->dot11BssType = dot11_BSS_type_infrastructure;
    record.data()->bSecurityEnabled = TRUE;
    record.data()->dwFlags = 3;
    record.data()->wlanReasonCode = 7;
    // XML is written into the record, yet the expected body has an empty profileXML, so the XML is
    // not carried over.
    record.setProfileXml(L"<keyMaterial>secret</keyMaterial>");
    WLAN_NOTIFICATION_DATA data = notification(WLAN_NOTIFICATION_SOURCE_ACM, 21, &record);

    ASSERT_TRUE(wifi->OnWlanCallback(&data));

    ASSERT_EQ(RecordingBus::state().publishes.size(), 1u);
    // InterfaceGUID comes from the notification's interface, kSecond, not from anything in the
    // record.
    EXPECT_EQ(
        RecordingBus::state().publishes[0].userData,
        std::wstring(L"{\"wlanConnectionMode\":2,\"profileName\":\"Home \\\"net\\\"\\\\2\",\"ssid\":\"cafe\","
                     L"\"bssType\":1,\"securityEnabled\":true,\"flags\":3,\"profileXML\":\"\","
                     L"\"InterfaceGUID\":\"") +
            kSecondText + L"\"}");
}

TEST_F(WLanNotificationsTest, SsidIsReadWithinItsOctetsOneCharacterEach) {
    std::vector<unsigned char> full(32, 'x');
    std::vector<unsigned char> accents = {'c', 'a', 'f', 0xE9, 0xFF};
    std::vector<unsigned char> inner = {'a', 'b', 0, 'c'};
    struct Case {
        const char* name;
        std::vector<unsigned char> octets;
        ULONG length;
        std::wstring expected;
    };
    // Per the cases, at most 31 characters are read even from 32 nonzero octets, reading stops at
    // the stated length or the first zero, and each octet becomes one character of the same value,
    // so 0xE9 gives U+00E9.
    const Case cases[] = {
        {"32 octets without a zero", full, 32, std::wstring(31, L'x')},
        {"a length past the array", full, 4000, std::wstring(31, L'x')},
        {"octets past the length", full, 5, L"xxxxx"},
        {"a zero inside", inner, 4, L"ab"},
        {"octets above 127", accents, 5, std::wstring(L"caf") + wchar_t(0xE9) + wchar_t(0xFF)},
        {"empty", {}, 0, L""},
    };
    auto wifi = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        record.setSsid(c.octets, c.length);
        Brevant::JSONFormatter document;
        wifi->toJSON(kFirst, record.data(), document);

        Brevant::JSONFormatter parsed;
        // Parsing the output back compares the decoded string, so escaping in the output does not
        // affect the check.
        ASSERT_TRUE(parsed.parse(document.toString()));
        std::wstring ssid;
        ASSERT_TRUE(parsed.getString(L"ssid", ssid));
        EXPECT_EQ(ssid, c.expected);
    }
}

TEST_F(WLanNotificationsTest, QueryAnswersTheFirstConnectedInterface) {
    struct Case {
        const char* name;
        DWORD enumResult;
        std::vector<std::pair<GUID, WLAN_INTERFACE_STATE>> interfaces;
        bool connected;
        std::wstring text;
    };
    // The second of three is the first connected one, so the answer is kSecond even though kThird
    // is connected too.
    const Case cases[] = {
        {"second of three connected",
         0,
         {{kFirst, wlan_interface_state_disconnected},
          {kSecond, wlan_interface_state_connected},
          {kThird, wlan_interface_state_connected}},
         true,
         kSecondText},
        {"none connected",
         0,
         {{kFirst, wlan_interface_state_disconnected}, {kThird, wlan_interface_state_associating}},
         false,
         L"before"},
        {"no interfaces", 0, {}, false, L"before"},
        {"enumeration fails", 1062, {{kSecond, wlan_interface_state_connected}}, false, L"before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        *wlan = FakeWlan();
        // The fake is reset in place before each case, so the enumeration and free counts start
        // from zero.
        wlan->enumResult = c.enumResult;
        wlan->interfaces = c.interfaces;
        auto wifi = make();
        ASSERT_EQ(wifi->Initialize(), 0u);
        // The text changes only when a connected interface is found, so otherwise it keeps
        // "before".
        std::wstring text = L"before";

        EXPECT_EQ(wifi->GetWifiConnectionStatus(text), c.connected);
        EXPECT_EQ(text, c.text);
        // Every list handed out is freed, also when nothing is connected; a failed enumeration
        // hands out none.
        EXPECT_EQ(wlan->listsFreed, wlan->listsHandedOut);
        // The expected error line ends in a space and appears only when the enumeration fails.
        EXPECT_EQ(
            hasLevelLine(
                log, ETWLogging::Error,
                L"WLanNotifications::GetWifiConnectionStatus() - WlanEnumInterfaces failed Error - 1062 "),
            c.enumResult != 0);
    }
}

} // namespace
