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
#include "testing/TestSupport.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

using Brevant::Message;

bool korvaneMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("Korvane.dll") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(KorvaneHostTest, HostedModuleAnswersRequestsAndAnnouncesChangesThenLeaves) {
    std::filesystem::remove_all(Testing::rootFolder() + "/var/lib/Ostrel/Tessaril");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Brevant::Sqlite3DB::kKeyPath);

    Brevant::StanlowClient bus;
    std::mutex mutex;
    std::vector<std::pair<std::wstring, std::wstring>> seen; // every Korvane message, in order
    Testing::Counter count;
    ASSERT_EQ(bus.subscribeFilter(L"(Korvane\\.Notify\\..*)|(KORVANE_PROPERTY_SET)",
                                  [&](std::shared_ptr<Message> message) -> uint32_t {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      seen.emplace_back(message->getMessageName(), message->getUserData());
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

    std::shared_ptr<Brevant::Reply> reply;
    ASSERT_EQ(bus.request(Message::create(L"KORVANE_SET_PROPERTY", L"KorvaneHostTest",
                                          LR"({"name":"a","value":"1"})"),
                          reply, std::chrono::seconds(30)),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->getStatus(), 0u);
    const std::wstring body = LR"({"name":"a","value":"1","volatile":false,"status":true})";
    ASSERT_NE(reply->getMessage(), nullptr);
    EXPECT_EQ(reply->getMessage()->getUserData(), body);
    EXPECT_EQ(reply->getMessage()->getPublisher(), L"Korvane");

    // The reply's copy reaches the subscribers of its name, and the
    // notification follows it; the bus's pool threads may deliver the two
    // in either order.
    ASSERT_TRUE(count.waitFor(2));
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, std::wstring>>{
                            {L"KORVANE_PROPERTY_SET", body}, {L"Korvane.Notify.Set.a", body}}));
    }

    ASSERT_EQ(bus.request(Message::create(L"KORVANE_GET_PROPERTY", L"KorvaneHostTest", LR"({"name":"a"})"),
                          reply, std::chrono::seconds(30)),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->getStatus(), 0u);
    ASSERT_NE(reply->getMessage(), nullptr);
    EXPECT_EQ(reply->getMessage()->getUserData(), LR"({"name":"a","value":"1","status":true})");

    EXPECT_EQ(host->stop(), MODULE_STATUS_SUCCESS);
    host.reset();
    EXPECT_FALSE(korvaneMapped());
}

} // namespace
