#pragma once
// The real service under its supervisor, installed under the test root with
// the settings store: the fixture of the tests that reach Korvane.dll
// through the service's router. Sessions come from the root's session
// table; the service never reaches this machine's system bus.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/tests/BusPeerProcess.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/ServiceInRoot.h"
#include "testing/TestSupport.h"

namespace BridgeTesting {

using namespace std::chrono_literals;

class BridgeServiceTest : public ServiceTesting::TessarilServiceProcessTest {
protected:
    void SetUp() override {
        TessarilServiceProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(m_installed.prepare());
    }
    void TearDown() override {
        m_peers.clear();
        TessarilServiceProcessTest::TearDown();
        m_installed.cleanUp();
    }

    int service(const std::vector<std::string>& arguments) const { return m_installed.run(arguments); }

    // Installs and starts the service as a boot does, then registers the
    // settings store with it.
    void startWithSettingsStore() {
        ASSERT_NO_FATAL_FAILURE(m_installed.installAndStart());
        ASSERT_TRUE(m_installed.waitForState(SERVICE_RUNNING));
        ASSERT_EQ(
            service({"/register=Korvane", "/binaryFile=Korvane.dll", "/binaryPath=" + m_installed.folder()}),
            0);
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

    // The install folder gets the settings store and `extraFiles` besides
    // the service's own; each test starts without the store's database.
    explicit BridgeServiceTest(std::vector<std::string> extraFiles = {})
        : m_installed({withStore(std::move(extraFiles)), "", false, {"var/lib/Ostrel/Tessaril/korvane.db"}}) {
    }

    Testing::ServiceInRoot m_installed;
    std::vector<std::unique_ptr<BusTesting::BusPeerProcess>> m_peers;

private:
    static std::vector<std::string> withStore(std::vector<std::string> files) {
        files.push_back("Korvane.dll");
        return files;
    }
};

} // namespace BridgeTesting
