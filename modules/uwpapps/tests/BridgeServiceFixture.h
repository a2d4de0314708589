#pragma once
// The real service under its supervisor, installed under the test root with
// the settings store: the fixture of the tests that reach Korvane.dll
// through the service's router. Sessions come from the root's session
// table; the service never reaches this machine's system bus.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "foundation/CRegKey.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/TestSupport.h"
#include "win32/FirstRun.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace BridgeTesting {

using namespace std::chrono_literals;

inline constexpr const wchar_t* kInstallKey = L"SOFTWARE\\OSTREL\\TESRIN";
inline constexpr const wchar_t* kDelayBootKey = L"Software\\Ostrel\\Tessaril\\DelayBoot";
inline constexpr const char* kSystemBus = "DBUS_SYSTEM_BUS_ADDRESS";

class BridgeServiceTest : public ServiceTesting::TessarilServiceProcessTest {
protected:
    // The files the install folder gets besides the service's own.
    virtual std::vector<std::string> extraFiles() const { return {}; }

    void SetUp() override {
        TessarilServiceProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        BusTesting::removePublishedPipe();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, TESSARIL_FIRST_RUN_KEY);
        Halvard::CRegKey delay;
        ASSERT_EQ(delay.Create(HKEY_LOCAL_MACHINE, kDelayBootKey), 0u);
        ASSERT_EQ(delay.SetDWORDValue(L"BootInitialDelay", 1000), 0u);
        if (const char* address = std::getenv(kSystemBus)) {
            m_savedSystemBus = address;
        }
        const std::string noBus = "unix:path=" + Testing::rootFolder() + "/no-system-bus";
        ::setenv(kSystemBus, noBus.c_str(), 1);
        std::vector<std::string> files{"TessarilService", "tessaril-svcmon", "Stanlow.dll",    "Pellrow.dll",
                                       "Gorsey.dll",      "Korvane.dll",     "bus-policy.conf"};
        for (const std::string& file : extraFiles()) {
            files.push_back(file);
        }
        m_install = Testing::copyForAnyUser(files);
        std::filesystem::remove_all(std::filesystem::path(m_install) / "Modules");
        std::filesystem::remove_all(userModules());
        std::filesystem::remove_all(std::filesystem::path(Testing::rootFolder()) /
                                    "var/lib/Ostrel/Tessaril/korvane.db");
        Halvard::CRegKey install;
        ASSERT_EQ(install.Create(HKEY_LOCAL_MACHINE, kInstallKey), 0u);
        ASSERT_EQ(install.SetStringValue(L"Install Dir", Platform::fromUtf8(m_install).c_str()), 0u);
    }
    void TearDown() override {
        m_peers.clear();
        TessarilServiceProcessTest::TearDown();
        Halvard::CRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            key.DeleteValue(L"Install Dir");
        }
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDelayBootKey);
        BusTesting::removePublishedPipe();
        if (m_savedSystemBus) {
            ::setenv(kSystemBus, m_savedSystemBus->c_str(), 1);
        } else {
            ::unsetenv(kSystemBus);
        }
    }

    int service(const std::vector<std::string>& arguments) const {
        return Testing::runProgram(m_install + "/TessarilService", arguments).exitCode;
    }

    // Installs and starts the service as a boot does, then registers the
    // settings store with it.
    void startWithSettingsStore() {
        ASSERT_EQ(service({"/install"}), 0);
        ASSERT_NO_FATAL_FAILURE(startService());
        ASSERT_TRUE(waitForState(SERVICE_RUNNING));
        ASSERT_EQ(service({"/register=Korvane", "/binaryFile=Korvane.dll", "/binaryPath=" + m_install}), 0);
    }

    // A bus peer of its own process, of session `session` (none when empty).
    BusTesting::BusPeerProcess& peer(const std::string& name, const std::string& session = "") {
        m_peers.push_back(std::make_unique<BusTesting::BusPeerProcess>(name, "BusPeer", session));
        EXPECT_TRUE(m_peers.back()->start());
        return *m_peers.back();
    }

    // The reply line of a request a peer makes ("reply <tag> <status> <name>
    // <publisher> <body>"), or what went wrong.
    static std::string ask(BusTesting::BusPeerProcess& asker, const std::string& name,
                           const std::string& body) {
        const std::optional<std::string> requested =
            asker.ask("request " + name + " " + body + " 5000", "requested ");
        if (!requested || requested->substr(requested->rfind(' ') + 1) != "0") {
            return "not requested: " + requested.value_or("no answer");
        }
        const std::string tag = requested->substr(10, requested->rfind(' ') - 10);
        return asker.waitForLine("reply " + tag + " ", 30s).value_or("no reply");
    }

    std::string m_install;
    std::optional<std::string> m_savedSystemBus;
    std::vector<std::unique_ptr<BusTesting::BusPeerProcess>> m_peers;
};

} // namespace BridgeTesting
