// Power capabilities from the selected sleep state under the test root, and
// power-setting registrations as handles.
#include "win32/Power.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/TestSupport.h"
#include "win32/Kernel.h"

namespace {

class PowerTest : public ::testing::Test {
protected:
    // Each test starts and ends with no mem_sleep file under the test root, so a file written by
    // one case or test is never read by the next.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    static std::filesystem::path memSleep() {
        return std::filesystem::path(Testing::rootFolder()) / "sys/power/mem_sleep";
    }
    // remove_all on a path that does not exist removes nothing and does not fail. It also removes
    // the folder that the unreadable-file test puts in the file's place.
    static void clear() { std::filesystem::remove_all(memSleep()); }

    // AoAc as read, with every other byte of the record checked to be zero.
    static BYTE aoAc() {
        unsigned char record[sizeof(SYSTEM_POWER_CAPABILITIES)];
        // Filling the record with 0xAB before the call means any byte the call leaves unwritten
        // shows up as nonzero in the loop below. So the loop proves every byte but byte 20 is
        // written as zero, not just left zero.
        std::memset(record, 0xAB, sizeof record);
        EXPECT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, record, sizeof record),
                  STATUS_SUCCESS);
        for (size_t i = 0; i < sizeof record; ++i) {
            if (i != 20) {
                EXPECT_EQ(record[i], 0) << "byte " << i;
            }
        }
        return record[20];
    }
};

TEST_F(PowerTest, ConnectedStandbyIsTheSelectedSuspendToIdle) {
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        BYTE aoAc;
    };
    // Only a bracketed s2idle yields 1. "s2idle\n" offers the state without selecting it, and a
    // bracket on another state selects that state instead; both give 0.
    const Case cases[] = {
        {"no file", std::nullopt, 0},
        {"empty", "", 0},
        {"idle selected of two", "[s2idle] deep\n", 1},
        {"idle selected alone", "[s2idle]\n", 1},
        {"deep selected", "s2idle [deep]\n", 0},
        {"shallow selected", "s2idle [shallow] deep\n", 0},
        {"idle offered, none selected", "s2idle\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case keeps an earlier case's file from being read by a case that expects no
        // file.
        clear();
        if (c.text) {
            std::filesystem::create_directories(memSleep().parent_path());
            // The ofstream is a temporary, so it is flushed and closed at the end of this
            // statement, before aoAc reads the file.
            std::ofstream(memSleep()) << *c.text;
        }
        EXPECT_EQ(aoAc(), c.aoAc);
    }
}

TEST_F(PowerTest, AnUnreadableFileIsNoConnectedStandbyAndNoFailure) {
    // A folder where the file should be: it opens, and every read fails.
    std::filesystem::create_directories(memSleep());
    EXPECT_EQ(aoAc(), 0);
}

TEST_F(PowerTest, CapabilityCallsOutsideTheRecordAreRefused) {
    SYSTEM_POWER_CAPABILITIES record{};
    int input = 0;
    struct Case {
        const char* name;
        POWER_INFORMATION_LEVEL level;
        PVOID input;
        ULONG inputLength;
        PVOID output;
        ULONG outputLength;
        NTSTATUS status;
    };
    // The "no output" case passes the full length with a null buffer, so a null output is refused
    // as too small even when the stated length fits.
    const Case cases[] = {
        {"another level", static_cast<POWER_INFORMATION_LEVEL>(0), nullptr, 0, &record, sizeof record,
         STATUS_NOT_IMPLEMENTED},
        {"input given", SystemPowerCapabilities, &input, sizeof input, &record, sizeof record,
         STATUS_INVALID_PARAMETER},
        {"short output", SystemPowerCapabilities, nullptr, 0, &record, sizeof record - 1,
         STATUS_BUFFER_TOO_SMALL},
        {"no output", SystemPowerCapabilities, nullptr, 0, nullptr, sizeof record, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallNtPowerInformation(c.level, c.input, c.inputLength, c.output, c.outputLength),
                  c.status);
    }
}

TEST_F(PowerTest, ARegistrationEndsOnceAndOtherHandlesAreNotRegistrations) {
    // The recipient is a manual-reset, unsignalled event. The SetEvent and CloseHandle at the end
    // show the registration did not take it over or close it.
    HANDLE recipient = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(recipient, nullptr);
    HPOWERNOTIFY registration =
        RegisterPowerSettingNotification(recipient, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE);
    ASSERT_NE(registration, nullptr);
    EXPECT_TRUE(UnregisterPowerSettingNotification(registration));
    // Clearing the last error first shows that the second unregister sets ERROR_INVALID_HANDLE
    // itself, rather than leaving an earlier value.
    SetLastError(0);
    EXPECT_FALSE(UnregisterPowerSettingNotification(registration));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    SetLastError(0);
    // The recipient is a live handle but not a registration, so it is refused in the same way as
    // the ended one.
    EXPECT_FALSE(UnregisterPowerSettingNotification(recipient));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(recipient)); // still the caller's event
    EXPECT_TRUE(CloseHandle(recipient));
}

TEST_F(PowerTest, RegistrationsNeedAServiceRecipientAndASetting) {
    // A non-null value that is never opened in this test. Every case expects a null result, so no
    // registration is left behind to end.
    const HANDLE recipient = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000));
    struct Case {
        const char* name;
        HANDLE recipient;
        LPCGUID setting;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no recipient", nullptr, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE,
         ERROR_INVALID_PARAMETER},
        {"no setting", recipient, nullptr, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
        {"unknown flags", recipient, &GUID_MONITOR_POWER_ON, 2, ERROR_INVALID_PARAMETER},
        {"a window", recipient, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_CALL_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so the error compared is the one this call set and not one left by the
        // previous case.
        SetLastError(0);
        EXPECT_EQ(RegisterPowerSettingNotification(c.recipient, c.setting, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

} // namespace
