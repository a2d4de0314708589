// Korvane.dll hosted as the platform hosts modules: the real supervisor
// library (Pellrow.dll) loads it, and the real bus library (Stanlow.dll)
// carries requests, replies and notifications within this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "foundation/ModuleStatus.h"
#include "modules/settings/Sqlite3DB.h"
#include "modules/settings/tests/KorvaneRequestCases.h"
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::Message;
using SettingsTesting::Published;
using SettingsTesting::RequestCase;
using SettingsTesting::requestCases;

bool korvaneMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("Korvane.dll") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The request table over the real bus: each reply exact, and its copy and
// the notifications reach an expression subscriber. The bus's pool threads
// deliver one request's publications in any order, so each request's are
// compared as a set (their order is the recording-bus test's).
TEST(KorvaneHostTest, HostedModuleAnswersRequestsAndAnnouncesChangesThenLeaves) {
    std::filesystem::remove_all(Testing::rootFolder() + "/var/lib/Ostrel/Tessaril");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Brevant::Sqlite3DB::kKeyPath);

    Brevant::StanlowClient bus;
    std::mutex mutex;
    std::vector<Published> seen;
    Testing::Counter count;
    ASSERT_EQ(
        bus.subscribeFilter(
            L"(Korvane\\.Notify\\..*)|(KORVANE_(PROPERTY_SET|PROPERTY_REMOVED|GET_PROPERTY_RESPONSE))|"
            L"(Korvane\\.(Set|Get|Remove)Properties\\.Result)",
            [&](std::shared_ptr<Message> message) -> uint32_t {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back({message->getMessageName(), message->getPublisher(), message->getUserData()});
                count.add();
                return 0;
            }),
        MODULE_STATUS_SUCCESS);

    auto host = std::make_unique<Brevant::PellrowClient>(false);
    ASSERT_EQ(host->initialize(std::make_shared<Brevant::AppConfig>(), {}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(host->start(), MODULE_STATUS_SUCCESS);
    std::vector<Brevant::PellrowModuleResult> results;
    ASSERT_EQ(host->addModuleList({Brevant::ModuleDefinition(L"Korvane", L"", L"", L"Korvane.dll",
                                                             Platform::fromUtf8(Testing::binFolder()),
                                                             L"Korvane", {}, {}, L"delayed", false)},
                                  results),
              MODULE_STATUS_SUCCESS);

    size_t total = 0;
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(Platform::toUtf8(std::wstring(c.request) + L" " + c.body));
        const auto answer = std::find_if(c.expected.begin(), c.expected.end(), [](const Published& one) {
            return one.name.rfind(L"Korvane.Notify.", 0) != 0;
        });
        ASSERT_NE(answer, c.expected.end());
        std::shared_ptr<Brevant::Reply> reply;
        ASSERT_EQ(bus.request(Message::create(c.request, L"KorvaneHostTest", c.body), reply,
                              std::chrono::seconds(30)),
                  MODULE_STATUS_SUCCESS);
        ASSERT_EQ(reply->getStatus(), 0u);
        ASSERT_NE(reply->getMessage(), nullptr);
        EXPECT_EQ(reply->getMessage()->getMessageName(), answer->name);
        EXPECT_EQ(reply->getMessage()->getUserData(), answer->body);
        EXPECT_EQ(reply->getMessage()->getPublisher(), L"Korvane");

        total += c.expected.size();
        ASSERT_TRUE(count.waitFor(static_cast<int>(total)));
        std::vector<Published> these;
        {
            std::lock_guard<std::mutex> lock(mutex);
            these.assign(seen.end() - static_cast<std::ptrdiff_t>(c.expected.size()), seen.end());
        }
        for (const Published& one : these) {
            EXPECT_EQ(one.publisher, L"Korvane") << one;
        }
        std::vector<Published> expected = c.expected;
        std::sort(these.begin(), these.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(these, expected);
    }

    EXPECT_EQ(host->stop(), MODULE_STATUS_SUCCESS);
    host.reset();
    EXPECT_EQ(count.value(), static_cast<int>(total)) << "more was published than the requests asked";
    EXPECT_FALSE(korvaneMapped());
}

} // namespace
