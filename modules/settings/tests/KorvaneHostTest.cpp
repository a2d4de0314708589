// Korvane.dll hosted as the platform hosts modules: the real supervisor
// library (Pellrow.dll) loads it, and the real bus library (Stanlow.dll)
// carries requests, replies and notifications within this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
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

// An empty store, then Korvane.dll added to a started supervisor as the
// service adds it.
void hostKorvane(std::unique_ptr<Brevant::PellrowClient>& host) {
    std::filesystem::remove_all(Testing::rootFolder() + "/var/lib/Ostrel/Tessaril");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Brevant::Sqlite3DB::kKeyPath);
    host = std::make_unique<Brevant::PellrowClient>(false);
    ASSERT_EQ(host->initialize(std::make_shared<Brevant::AppConfig>(), {}), MODULE_STATUS_SUCCESS);
    ASSERT_EQ(host->start(), MODULE_STATUS_SUCCESS);
    std::vector<Brevant::PellrowModuleResult> results;
    ASSERT_EQ(host->addModuleList({Brevant::ModuleDefinition(L"Korvane", L"", L"", L"Korvane.dll",
                                                             Platform::fromUtf8(Testing::binFolder()),
                                                             L"Korvane", {}, {}, L"delayed", false)},
                                  results),
              MODULE_STATUS_SUCCESS);
}

// The reply to `request` with `body` over the real bus; empty when the
// request failed or its reply carries an error status.
std::shared_ptr<Message> ask(Brevant::StanlowClient& bus, const std::wstring& request,
                             const std::wstring& body) {
    std::shared_ptr<Brevant::Reply> reply;
    if (bus.request(Message::create(request, L"KorvaneHostTest", body), reply, std::chrono::seconds(30)) !=
            MODULE_STATUS_SUCCESS ||
        reply->getStatus() != 0) {
        return nullptr;
    }
    return reply->getMessage();
}

// The request table over the real bus: each reply exact, and its copy and
// the notifications reach an expression subscriber. The bus's pool threads
// deliver one request's publications in any order, so each request's are
// compared as a set (their order is the recording-bus test's).
TEST(KorvaneHostTest, HostedModuleAnswersRequestsAndAnnouncesChangesThenLeaves) {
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

    std::unique_ptr<Brevant::PellrowClient> host;
    ASSERT_NO_FATAL_FAILURE(hostKorvane(host));

    size_t total = 0;
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(Platform::toUtf8(std::wstring(c.request) + L" " + c.body));
        const auto answer = std::find_if(c.expected.begin(), c.expected.end(), [](const Published& one) {
            return one.name.rfind(L"Korvane.Notify.", 0) != 0;
        });
        ASSERT_NE(answer, c.expected.end());
        const std::shared_ptr<Message> replied = ask(bus, c.request, c.body);
        ASSERT_NE(replied, nullptr);
        EXPECT_EQ(replied->getMessageName(), answer->name);
        EXPECT_EQ(replied->getUserData(), answer->body);
        EXPECT_EQ(replied->getPublisher(), L"Korvane");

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

// The bus carries a message's name only up to its first NUL, so a change to
// a name holding one, announced, would reach the subscribers of the name cut
// there as a change of that other setting, with the value it was given. Such
// a change is made and answered, but not announced; a later change's
// announcement shows that nothing came before it.
TEST(KorvaneHostTest, ChangeOfANameHoldingANulIsNotAnnouncedAsAnotherSettings) {
    Brevant::StanlowClient bus;
    std::mutex mutex;
    std::vector<Published> seen;
    Testing::Counter markers;
    ASSERT_EQ(
        bus.subscribeFilter(
            L"Korvane\\.Notify\\..*",
            [&](std::shared_ptr<Message> message) -> uint32_t {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back({message->getMessageName(), message->getPublisher(), message->getUserData()});
                if (message->getMessageName() == L"Korvane.Notify.Set.marker") {
                    markers.add();
                }
                return 0;
            }),
        MODULE_STATUS_SUCCESS);

    std::unique_ptr<Brevant::PellrowClient> host;
    ASSERT_NO_FATAL_FAILURE(hostKorvane(host));

    struct Case {
        const wchar_t* request;
        const wchar_t* body;
        const wchar_t* reply;
    };
    const Case cases[] = {
        {L"KORVANE_SET_PROPERTY", LR"({"name":"a\u0000b","value":"spoof"})",
         LR"({"name":"a\u0000b","value":"spoof","volatile":false,"status":true})"},
        {L"KORVANE_REMOVE_PROPERTY", LR"({"name":"a\u0000b"})", LR"({"name":"a\u0000b","status":true})"},
        {L"Korvane.SetProperties.Request", LR"({"properties":[{"name":"a\u0000c","value":"x"}]})",
         LR"({"responses":[{"name":"a\u0000c","value":"x","volatile":false,"status":true}]})"},
        {L"Korvane.RemoveProperties.Request", LR"({"properties":[{"name":"a","isPrefix":true}]})",
         LR"({"responses":[{"name":"a","status":true}]})"},
        {L"KORVANE_SET_PROPERTY", LR"({"name":"marker","value":"m"})",
         LR"({"name":"marker","value":"m","volatile":false,"status":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::toUtf8(std::wstring(c.request) + L" " + c.body));
        const std::shared_ptr<Message> replied = ask(bus, c.request, c.body);
        ASSERT_NE(replied, nullptr);
        EXPECT_EQ(replied->getUserData(), c.reply);
    }
    ASSERT_TRUE(markers.waitFor(1));

    EXPECT_EQ(host->stop(), MODULE_STATUS_SUCCESS);
    host.reset();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen,
              (std::vector<Published>{{L"Korvane.Notify.Set.marker", L"",
                                       LR"({"name":"marker","value":"m","volatile":false,"status":true})"}}));
}

} // namespace
