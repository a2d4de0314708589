// The connected-standby monitor over the platform's power calls: support read
// from the selected sleep state under the test root, the registration for
// display changes and its end. A scripted seam gives what a machine cannot:
// a failed capability read, AoAc values other than 0 and 1, a refused
// registration.
#include "service/ConnectedStandbyMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>

#include "diagnostics/Logging.h"
#include "foundation/ModuleException.h"
#include "testing/LogCapture.h"
#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

// Forwards to the platform unless a result is scripted; counts the calls.
class ScriptedPower : public Vek::PowerSettingsAPI {
public:
    std::optional<NTSTATUS> status;
    std::optional<BYTE> aoAc;
    std::optional<DWORD> registerError;
    int registrations = 0;
    int unregistrations = 0;
    HPOWERNOTIFY lastHandle = nullptr;

    NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID input, ULONG inputLength,
                                    PVOID output, ULONG outputLength) override {
        if (status) {
            return *status;
        }
        const NTSTATUS result =
            PowerSettingsAPI::CallNtPowerInformation(level, input, inputLength, output, outputLength);
        if (aoAc) {
            static_cast<SYSTEM_POWER_CAPABILITIES*>(output)->AoAc = *aoAc;
        }
        return result;
    }
    HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, LPCGUID setting, DWORD flags) override {
        ++registrations;
        EXPECT_EQ(std::memcmp(setting, &GUID_MONITOR_POWER_ON, sizeof(GUID)), 0);
        EXPECT_EQ(flags, DEVICE_NOTIFY_SERVICE_HANDLE);
        if (registerError) {
            SetLastError(*registerError);
            return nullptr;
        }
        lastHandle = PowerSettingsAPI::RegisterPowerSettingNotification(recipient, setting, flags);
        return lastHandle;
    }
    BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) override {
        ++unregistrations;
        EXPECT_EQ(handle, lastHandle);
        return PowerSettingsAPI::UnregisterPowerSettingNotification(handle);
    }
};

const SERVICE_STATUS_HANDLE kStatusHandle =
    reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x40));

class ConnectedStandbyMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove_all(memSleep()); }
    void TearDown() override { std::filesystem::remove_all(memSleep()); }

    static std::filesystem::path memSleep() {
        return std::filesystem::path(Testing::rootFolder()) / "sys/power/mem_sleep";
    }
    static void selectSleep(const std::string& text) {
        std::filesystem::create_directories(memSleep().parent_path());
        std::ofstream(memSleep()) << text;
    }

    bool logged(DWORD level, const std::wstring& text) const {
        for (const Testing::LogLine& line : m_capture.lines()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }

    Testing::LogCapture m_capture;
};

TEST_F(ConnectedStandbyMonitorTest, SupportFollowsAoAcAndOnlyOneRegisters) {
    struct Case {
        const char* name;
        std::optional<std::string> memSleep; // none: no file
        std::optional<BYTE> aoAc;            // scripted over what the file gives
        bool supported;
    };
    const Case cases[] = {
        {"suspend-to-idle selected", "[s2idle] deep\n", std::nullopt, true},
        {"deep selected", "s2idle [deep]\n", std::nullopt, false},
        {"no file", std::nullopt, std::nullopt, false},
        {"AoAc 2", "[s2idle]\n", BYTE{2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(memSleep());
        if (c.memSleep) {
            selectSleep(*c.memSleep);
        }
        m_capture.clear();
        auto power = std::make_shared<ScriptedPower>();
        power->aoAc = c.aoAc;
        Vek::ConnectedStandbyMonitor monitor(power);
        EXPECT_TRUE(logged(ETWLogging::Normal, c.supported ? L"Connected Standby is  supported."
                                                           : L"Connected Standby is NOT supported."));
        EXPECT_TRUE(monitor.registerConnectedStandBy(kStatusHandle));
        EXPECT_TRUE(monitor.unregisterConnectedStandBy());
        EXPECT_EQ(power->registrations, c.supported ? 1 : 0);
        EXPECT_EQ(power->unregistrations, c.supported ? 1 : 0);
        if (!c.supported) {
            EXPECT_TRUE(logged(ETWLogging::Normal, L"Connected StandBy state is not supported. Returning."));
            EXPECT_TRUE(logged(ETWLogging::Normal, L"Connected standby state not supported. Returning."));
        }
    }
}

TEST_F(ConnectedStandbyMonitorTest, UnreadableCapabilitiesFailTheConstructor) {
    auto power = std::make_shared<ScriptedPower>();
    power->status = STATUS_UNSUCCESSFUL;
    try {
        Vek::ConnectedStandbyMonitor monitor(power);
        ADD_FAILURE() << "constructed";
    } catch (const Brevant::ModuleException& error) {
        EXPECT_STREQ(error.what(), "Failed to get connected standby state.");
    }
    EXPECT_TRUE(logged(ETWLogging::Error, L"Call to CallNTPowerInformation failed. Error -1073741823"));
}

TEST_F(ConnectedStandbyMonitorTest, ARegistrationEndsOnceAndTheSecondEndIsLogged) {
    selectSleep("[s2idle]\n");
    auto power = std::make_shared<ScriptedPower>();
    Vek::ConnectedStandbyMonitor monitor(power);

    EXPECT_FALSE(monitor.unregisterConnectedStandBy()); // nothing registered yet
    EXPECT_EQ(power->unregistrations, 0);

    EXPECT_FALSE(monitor.registerConnectedStandBy(nullptr));
    EXPECT_TRUE(logged(ETWLogging::Error, L"Invalid service status handle."));
    EXPECT_EQ(power->registrations, 0);

    EXPECT_TRUE(monitor.registerConnectedStandBy(kStatusHandle));
    EXPECT_TRUE(logged(ETWLogging::Normal, L"Power registration successful"));
    EXPECT_TRUE(monitor.unregisterConnectedStandBy());
    EXPECT_FALSE(logged(ETWLogging::Error, L"Failed to unregisterPowerSettingsNotificaiton. Error 6l"));
    EXPECT_FALSE(monitor.unregisterConnectedStandBy());
    EXPECT_TRUE(logged(ETWLogging::Error, L"Failed to unregisterPowerSettingsNotificaiton. Error 6l"));
    EXPECT_EQ(power->unregistrations, 2);
}

TEST_F(ConnectedStandbyMonitorTest, ARefusedRegistrationIsLoggedWithItsError) {
    selectSleep("[s2idle]\n");
    auto power = std::make_shared<ScriptedPower>();
    power->registerError = ERROR_ACCESS_DENIED;
    Vek::ConnectedStandbyMonitor monitor(power);
    EXPECT_FALSE(monitor.registerConnectedStandBy(kStatusHandle));
    EXPECT_TRUE(logged(ETWLogging::Error, L"RegisterPowerSettingNotification failed. Error 5l"));
    EXPECT_FALSE(monitor.unregisterConnectedStandBy());
    EXPECT_EQ(power->unregistrations, 0);
}

} // namespace
