// The base module on its own: what baseInitialize keeps, the fifteen bus
// operations reaching the module's bus client unchanged, direct delivery
// through a real bus client, and the unload request to the host.
#include "modulebase/BaseModule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "busclient/StanlowClient.h"
#include "modulebase/tests/RecordingHost.h"
#include "testing/LogCapture.h"

namespace {

using Brevant::BaseModule;
using Brevant::Message;
using Brevant::MessageFunction;
using Brevant::Reply;
using Brevant::RequestCallback;
using Brevant::StanlowTimeout;

// A bus client that only records: the one way to see what a forwarder handed on.
class RecordingBus : public Brevant::Stanlow {
public:
    // One line per forwarded call, in the form the cases below expect; each case clears it first.
    std::vector<std::wstring> calls;
    // A status no forwarder produces itself, so equality with it proves that the bus client's
    // return came back unchanged.
    MODULE_STATUS answer = 0x1234;

    MODULE_STATUS publish(const std::shared_ptr<Message>& m) override { return note(L"publish", m); }
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& m) override {
        return note(L"publishAsActiveSession", m);
    }
    MODULE_STATUS request(const std::shared_ptr<Message>& m, RequestCallback c,
                          const StanlowTimeout& t) override {
        // A std::function cannot be compared, so only its presence is recorded, as callback or
        // none.
        return note(L"request(callback)", m, c ? L"callback" : L"none", t);
    }
    // The reply argument is not recorded; the empty extra leaves two spaces in the line.
    MODULE_STATUS request(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>&,
                          const StanlowTimeout& t) override {
        return note(L"request(reply)", m, L"", t);
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& m, RequestCallback c,
                                         const StanlowTimeout& t) override {
        return note(L"requestAsActiveSession(callback)", m, c ? L"callback" : L"none", t);
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>& m, std::shared_ptr<Reply>&,
                                         const StanlowTimeout& t) override {
        return note(L"requestAsActiveSession(reply)", m, L"", t);
    }
    MODULE_STATUS subscribe(const std::wstring& n, const std::wstring& a, MessageFunction f) override {
        return subscription(L"subscribe", n, a, f);
    }
    MODULE_STATUS subscribe(const std::wstring& n, MessageFunction f) override {
        // Overloads without an alias record -, so subscribe N - 7 and subscribe N A 7 tell the two
        // apart.
        return subscription(L"subscribe", n, L"-", f);
    }
    MODULE_STATUS subscribeSession(const std::wstring& n, const std::wstring& a, MessageFunction f) override {
        return subscription(L"subscribeSession", n, a, f);
    }
    MODULE_STATUS subscribeSession(const std::wstring& n, MessageFunction f) override {
        return subscription(L"subscribeSession", n, L"-", f);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, const std::wstring& a, MessageFunction f) override {
        return subscription(L"subscribeFilter", p, a, f);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, MessageFunction f) override {
        return subscription(L"subscribeFilter", p, L"-", f);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, const std::wstring& a,
                                         MessageFunction f) override {
        return subscription(L"subscribeFilterSession", p, a, f);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, MessageFunction f) override {
        return subscription(L"subscribeFilterSession", p, L"-", f);
    }
    MODULE_STATUS unsubscribe(const std::wstring& a) override {
        calls.push_back(L"unsubscribe " + a);
        return answer;
    }

private:
    // Line layout is operation, message name, extra, timeout count; the publish forms pass neither
    // extra nor timeout, so publish yields publish Some.Name  0 with two spaces.
    MODULE_STATUS note(const std::wstring& what, const std::shared_ptr<Message>& m,
                       const std::wstring& extra = L"", StanlowTimeout t = StanlowTimeout(0)) {
        calls.push_back(what + L" " + m->getMessageName() + L" " + extra + L" " + std::to_wstring(t.count()));
        return answer;
    }
    MODULE_STATUS subscription(const std::wstring& what, const std::wstring& name, const std::wstring& alias,
                               MessageFunction& f) {
        // The function handed on is the caller's: calling it reaches the caller.
        const uint32_t result = f ? f(Message::create(L"x", L"p", L"")) : 0;
        calls.push_back(what + L" " + name + L" " + alias + L" " + std::to_wstring(result));
        return answer;
    }
};

using ModuleBaseTesting::Host;
using ModuleBaseTesting::hostUnload;

// The shim calls hostUnload with this Host as its context, so every unload request is recorded in
// host.names and host.synchronous.
std::shared_ptr<Brevant::internal::PellrowShim> shimFor(Host& host) {
    return std::make_shared<Brevant::internal::PellrowShim>(&host, hostUnload);
}

TEST(BaseModuleTest, EveryBusOperationReachesTheBusClientUnchanged) {
    BaseModule module;
    Host host;
    auto bus = std::make_shared<RecordingBus>();
    // The recorder is the module's bus client, so every operation below is seen by it and by
    // nothing else.
    ASSERT_EQ(module.baseInitialize(L"M", L"", {}, shimFor(host), bus), MODULE_STATUS_SUCCESS);
    const auto m = Message::create(L"Some.Name", L"M", L"");
    std::shared_ptr<Reply> reply;
    // 250 appears as the last field of every request line, which shows the timeout arrived
    // unchanged.
    const StanlowTimeout t(250);
    // Each subscription line ends in 7, the value this function returns when RecordingBus calls
    // it, which shows the caller's own function was handed on.
    const MessageFunction f = [](std::shared_ptr<Message>) { return 7u; };
    const RequestCallback c = [](std::shared_ptr<Reply>) {};
    struct Case {
        std::function<MODULE_STATUS()> call;
        const wchar_t* seen;
    };
    const Case cases[] = {
        {[&] { return module.publish(m); }, L"publish Some.Name  0"},
        {[&] { return module.publishAsActiveSession(m); }, L"publishAsActiveSession Some.Name  0"},
        {[&] { return module.request(m, c, t); }, L"request(callback) Some.Name callback 250"},
        {[&] { return module.request(m, reply, t); }, L"request(reply) Some.Name  250"},
        {[&] { return module.requestAsActiveSession(m, c, t); },
         L"requestAsActiveSession(callback) Some.Name callback 250"},
        {[&] { return module.requestAsActiveSession(m, reply, t); },
         L"requestAsActiveSession(reply) Some.Name  250"},
        {[&] { return module.subscribe(L"N", L"A", f); }, L"subscribe N A 7"},
        {[&] { return module.subscribe(L"N", f); }, L"subscribe N - 7"},
        {[&] { return module.subscribeSession(L"N", L"A", f); }, L"subscribeSession N A 7"},
        {[&] { return module.subscribeSession(L"N", f); }, L"subscribeSession N - 7"},
        {[&] { return module.subscribeFilter(L"P.*", L"A", f); }, L"subscribeFilter P.* A 7"},
        {[&] { return module.subscribeFilter(L"P.*", f); }, L"subscribeFilter P.* - 7"},
        {[&] { return module.subscribeFilterSession(L"P.*", L"A", f); }, L"subscribeFilterSession P.* A 7"},
        {[&] { return module.subscribeFilterSession(L"P.*", f); }, L"subscribeFilterSession P.* - 7"},
        {[&] { return module.unsubscribe(L"A"); }, L"unsubscribe A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.seen, c.seen + std::wcslen(c.seen)));
        bus->calls.clear();
        // Each forwarder must make exactly one bus call and return the bus's answer, not a status
        // of its own.
        EXPECT_EQ(c.call(), bus->answer);
        ASSERT_EQ(bus->calls.size(), 1u);
        EXPECT_EQ(bus->calls[0], c.seen);
    }
}

TEST(BaseModuleTest, BaseInitializeKeepsWhatTheHostGaveAndReplacesItOnASecondCall) {
    Testing::LogCapture log;
    BaseModule module;
    Host host;
    EXPECT_EQ(module.getName(), L"");
    // A fresh module has an empty name and nothing registered under kBusRegistration.
    EXPECT_FALSE(module.getContainer()->contains<Brevant::Stanlow>(BaseModule::kBusRegistration));

    auto first = std::make_shared<RecordingBus>();
    ASSERT_EQ(module.baseInitialize(L"First", L"first.xml", {{L"k", L"1"}}, shimFor(host), first), 0u);
    EXPECT_EQ(module.getName(), L"First");
    EXPECT_EQ(module.getConfigFile(), L"first.xml");
    EXPECT_EQ(module.getParameters(), (BaseModule::Parameters{{L"k", L"1"}}));
    // The container hands back the very object registered, so the registration holds the bus
    // client itself.
    EXPECT_EQ(
        module.getContainer()->resolve<Brevant::Stanlow>(BaseModule::kBusRegistration)->createInstance(),
        first);

    auto second = std::make_shared<RecordingBus>();
    // The second call replaces everything, parameters included, which become empty.
    ASSERT_EQ(module.baseInitialize(L"Second", L"", {}, shimFor(host), second), 0u);
    EXPECT_EQ(module.getName(), L"Second");
    EXPECT_EQ(module.getConfigFile(), L"");
    EXPECT_TRUE(module.getParameters().empty());
    EXPECT_EQ(
        module.getContainer()->resolve<Brevant::Stanlow>(BaseModule::kBusRegistration)->createInstance(),
        second);

    // A missing shim or bus client is refused; what came before it is kept.
    EXPECT_EQ(module.baseInitialize(L"Third", L"", {}, nullptr, first), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains(L"Invalid pellrow object passed to base initialize."));
    // The refused call has still replaced the name, because the name is written before the shim
    // check.
    EXPECT_EQ(module.getName(), L"Third");
    EXPECT_EQ(module.baseInitialize(L"Fourth", L"", {}, shimFor(host), nullptr),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains(L"Invalid stanlow object passed to base initialize."));
    // The refused bus client left the registration from the second call in place.
    EXPECT_EQ(
        module.getContainer()->resolve<Brevant::Stanlow>(BaseModule::kBusRegistration)->createInstance(),
        second);
    // The shim given with the refused bus client was kept: unload reaches the host.
    EXPECT_EQ(module.unload(), MODULE_STATUS_SUCCESS);
    // Exactly one unload was asked, carrying the name from the refused Fourth call.
    EXPECT_EQ(host.names, std::vector<std::wstring>{L"Fourth"});
}

TEST(BaseModuleTest, UnloadAsksTheHostWithoutWaitingAndReportsWhatItSays) {
    Testing::LogCapture log;
    BaseModule module;
    // Before any shim: nothing was asked, and the caller hears so.
    EXPECT_EQ(module.unload(), MODULE_STATUS_INVALID_STATE);
    EXPECT_TRUE(log.contains(L"Failed to unload module due to nullptr"));

    Host host;
    ASSERT_EQ(module.baseInitialize(L"Mod", L"", {}, shimFor(host), std::make_shared<RecordingBus>()), 0u);
    EXPECT_EQ(module.unload(), MODULE_STATUS_SUCCESS);
    // The host's answer is passed through as the result, and the Error line carries it as an
    // unsigned decimal.
    host.answer = MODULE_STATUS_UNSUCCESSFUL;
    EXPECT_EQ(module.unload(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(log.contains(L"Failed to unload module. Error code: 2147483650."));
    // Both requests reached the host with the module's name, each marked non-synchronous.
    EXPECT_EQ(host.names, (std::vector<std::wstring>{L"Mod", L"Mod"}));
    EXPECT_EQ(host.synchronous, (std::vector<uint8_t>{0, 0}));

    // A host that gave no function.
    ASSERT_EQ(module.baseInitialize(L"Mod", L"", {},
                                    std::make_shared<Brevant::internal::PellrowShim>(nullptr, nullptr),
                                    std::make_shared<RecordingBus>()),
              0u);
    // The shim with no callback refuses, and unload returns its MODULE_STATUS_INVALID_STATE.
    EXPECT_EQ(module.unload(), MODULE_STATUS_INVALID_STATE);
}

// Direct delivery runs the module's own subscriptions on the caller's thread:
// names equal to the message's (with case), expressions matching the whole name.
TEST(BaseModuleTest, DirectMessagesReachTheModulesOwnSubscriptions) {
    Testing::LogCapture log;
    BaseModule module;
    const auto message = Message::create(L"Probe.Direct", L"Host", L"body");
    // Before baseInitialize there is no bus client, so the cast in directMessage fails.
    EXPECT_EQ(module.directMessage(message), MODULE_STATUS_INVALID_STATE);
    EXPECT_TRUE(log.contains(L"Failed to process direct message. Invalid stanlow client."));

    Host host;
    ASSERT_EQ(module.baseInitialize(L"Mod", L"", {}, shimFor(host), std::make_shared<RecordingBus>()), 0u);
    log.clear();
    // A RecordingBus is a Stanlow but not a StanlowClient, so the cast fails in the same way.
    EXPECT_EQ(module.directMessage(message), MODULE_STATUS_INVALID_STATE) << "a bus client of another kind";
    EXPECT_TRUE(log.contains(L"Failed to process direct message. Invalid stanlow client."));

    // A real StanlowClient, the only kind directMessage accepts; the subscriptions below reach it
    // through the module's forwarders.
    auto client = std::make_shared<Brevant::StanlowClient>();
    ASSERT_EQ(module.baseInitialize(L"Mod", L"", {}, shimFor(host), client), 0u);
    std::vector<std::wstring> seen;
    const auto record = [&seen](const std::wstring& alias) {
        return [&seen, alias](std::shared_ptr<Message> m) {
            seen.push_back(alias + L":" + m->getMessageName() + L":" + m->getUserData());
            return 0u;
        };
    };
    // Two subscriptions to the same name under different aliases: both run for a matching message.
    ASSERT_EQ(module.subscribe(L"Probe.Direct", L"exact", record(L"exact")), 0u);
    ASSERT_EQ(module.subscribe(L"Probe.Direct", L"again", record(L"again")), 0u);
    // The dot is escaped, so this matches Probe.Direct and Probe.Directory but no name that does
    // not start with Probe.Dir.
    ASSERT_EQ(module.subscribeFilter(L"Probe\\.Dir.*", L"filter", record(L"filter")), 0u);
    // As a whole-name expression, Probe matches only the name Probe, not Probe.Direct.
    ASSERT_EQ(module.subscribeFilter(L"Probe", L"firstWord", record(L"firstWord")), 0u);
    struct Case {
        const wchar_t* name;
        std::vector<std::wstring> delivered;
    };
    // Probe.Direct runs both exact subscriptions and the filter; probe.direct runs none, because
    // names compare with case; Probe.Directory runs only the filter; Probe runs only firstWord.
    const Case cases[] = {
        {L"Probe.Direct", {L"exact:Probe.Direct:b", L"again:Probe.Direct:b", L"filter:Probe.Direct:b"}},
        {L"probe.direct", {}},
        {L"Probe.Directory", {L"filter:Probe.Directory:b"}},
        {L"Probe", {L"firstWord:Probe:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        seen.clear();
        // Every name returns success, including one that no subscription matches.
        EXPECT_EQ(module.directMessage(Message::create(c.name, L"Host", L"b")), MODULE_STATUS_SUCCESS);
        // Both lists are sorted because the order in which subscriptions run is not part of what
        // is checked.
        std::vector<std::wstring> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::wstring> expected = c.delivered;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected);
    }
    // Each alias given above is removed, and every unsubscribe succeeds.
    for (const wchar_t* alias : {L"exact", L"again", L"filter", L"firstWord"}) {
        EXPECT_EQ(module.unsubscribe(alias), 0u);
    }
}

} // namespace
