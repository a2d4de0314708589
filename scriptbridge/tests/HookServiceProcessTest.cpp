// The script bridge end to end: the real service under its supervisor,
// installed under the test root, hosts the system monitor (Gorsey.dll) and
// DemoModule.dll, registered with the service's command line; Orrimel.dll is
// registered with tessaril-regsvr; JavaScript files (scripts/) run in
// tessaril-scripthost, a process of its own, create COrrimel through its
// registration and the secure factory and call the hook. Other bus peers are
// BusPeer processes and, to read the order in which the bus numbered what
// the script published, a bus client of this process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/StanlowClient.h"
#include "busclient/tests/BusPeerProcess.h"
#include "ipc/MessageHeader.h"
#include "service/tests/TessarilServiceProcess.h"
#include "testing/ServiceInRoot.h"
#include "testing/TestSupport.h"
#include "win32/Strings.h"

// Named: the test sources are compiled in batches.
namespace HookServiceTesting {

using namespace std::chrono_literals;
using BusTesting::BusPeerProcess;

constexpr const char* kGreeting = "received 1 Demo.Module.Greeting DemoModule hello back from DemoModule";

std::string bin(const std::string& name) {
    return Testing::binFolder() + "/" + name;
}

std::string script(const std::string& name) {
    return Testing::pathIn(TESSARIL_SCRIPTBRIDGE_SCRIPTS, name);
}

int regsvr(std::vector<std::string> options) {
    options.push_back(bin("Orrimel.dll"));
    return Testing::runProgramCapturing(bin("tessaril-regsvr"), options, 30s).exitCode;
}

// What the bus delivers to a subscription of this process: each message's
// body and publisher, with the number its publisher's bus gave it.
class Heard {
public:
    struct Message {
        uint64_t sequence = 0;
        std::string publisher;
        std::string body;
    };

    Brevant::MessageFunction function() {
        return [this](std::shared_ptr<Brevant::Message> message) -> uint32_t {
            uint64_t sequence = 0;
            std::memcpy(&sequence, message->getHeader()->messageId + 16, sizeof sequence);
            {
                const std::lock_guard<std::mutex> guard(m_mutex);
                m_messages.push_back({sequence, Platform::toUtf8(message->getPublisher()),
                                      Platform::toUtf8(message->getUserData())});
            }
            m_changed.notify_all();
            return 0;
        };
    }
    // The messages of `publisher` once `count` of them came, or those there
    // are after `timeout`.
    std::vector<Message> waitFor(const std::string& publisher, size_t count,
                                 std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::vector<Message> found;
        m_changed.wait_for(lock, timeout, [&] {
            found.clear();
            for (const Message& message : m_messages) {
                if (message.publisher == publisher) {
                    found.push_back(message);
                }
            }
            return found.size() >= count;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages; // under m_mutex
};

class HookServiceProcessTest : public ServiceTesting::TessarilServiceProcessTest {
protected:
    void SetUp() override {
        TessarilServiceProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(m_installed.prepare());
        ASSERT_NO_FATAL_FAILURE(m_installed.installAndStart());
        ASSERT_TRUE(m_installed.waitForState(SERVICE_RUNNING));
        ASSERT_EQ(service({"/register=DemoModule", "/binaryFile=DemoModule.dll",
                           "/binaryPath=" + m_installed.folder()}),
                  0);
        ASSERT_EQ(regsvr({"/s"}), 0);
        m_registered = true;

        // The listener hears the module's greetings and what scripts say they
        // are ready for; the module answers once the service has loaded it
        // (and the router then has the listener's subscriptions, sent before
        // on the same way).
        ASSERT_TRUE(m_listener.start()) << m_listener.transcript();
        ASSERT_EQ(m_listener.ask("subscribe Demo.Module.Greeting", "subscribed "), "subscribed 1 0");
        ASSERT_EQ(m_listener.ask("subscribe Script.Ready", "subscribed "), "subscribed 2 0");
        bool answered = false;
        for (int attempt = 0; attempt < 30 && !answered; ++attempt) {
            const size_t from = m_listener.lineCount();
            ASSERT_EQ(m_listener.ask("publish Demo.Module.Hello are you there", "published "), "published 0");
            answered = m_listener.waitForLine(kGreeting, 2s, from).has_value();
        }
        ASSERT_TRUE(answered) << m_listener.transcript();
    }

    void TearDown() override {
        (void)m_listener.finish();
        if (m_registered) {
            EXPECT_EQ(regsvr({"/u", "/s"}), 0);
        }
        TessarilServiceProcessTest::TearDown();
        m_installed.cleanUp();
    }

    int service(const std::vector<std::string>& arguments) const { return m_installed.run(arguments); }

    Testing::ServiceInRoot m_installed{{{"DemoModule.dll"}}};
    bool m_registered = false;
    BusPeerProcess m_listener{"Listener"};
};

// Wrong arguments give their codes and queue nothing; three publications
// reach a subscriber of another process in the order the script made them,
// each followed by its success callback; the system monitor answers a
// request with its reply's body; a request nobody serves fails at once, long
// before its time-out; a release of the hook inside one of its own
// callbacks lets the host carry on and end.
TEST_F(HookServiceProcessTest, PublishesAndRequestsReachTheServiceAndCallBack) {
    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    ASSERT_NE(bus, nullptr);
    Heard heard;
    ASSERT_EQ(bus->subscribe(L"Script.Sequence", L"sequence", heard.function()), 0u);
    // The router has the subscription once a message of another process
    // reaches it.
    bool routed = false;
    for (int attempt = 0; attempt < 30 && !routed; ++attempt) {
        ASSERT_EQ(m_listener.ask("publish Script.Sequence probe", "published "), "published 0");
        routed = !heard.waitFor("Listener", 1, 1s).empty();
    }
    ASSERT_TRUE(routed);

    const Testing::ProgramRun run =
        Testing::runProgramCapturing(bin("tessaril-scripthost"), {script("calls.js")}, 120s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string done = R"({"status":"success","statuscode":"0"})";
    EXPECT_EQ(run.out, "empty name 105\n"
                       "double time-out 104\n"
                       "publish one 1\n"
                       "publish two 1\n"
                       "publish three 1\n"
                       "request 1\n"
                       "request nobody 1\n"
                       "published one " +
                           done +
                           "\n"
                           "published two " +
                           done +
                           "\n"
                           "published three " +
                           done +
                           "\n"
                           "refused {\"status\":\"error\",\"statuscode\":\"2147483650\"}\n"
                           "answered \"\"\n"
                           "all answered true\n"
                           "publish last 1\n"
                           "released inside " +
                           done +
                           "\n"
                           "last answered true\n");

    std::vector<Heard::Message> messages = heard.waitFor("ORRIMEL", 4);
    (void)bus->unsubscribe(L"sequence");
    bus.reset();
    ASSERT_EQ(messages.size(), 4u);
    std::sort(messages.begin(), messages.end(),
              [](const Heard::Message& a, const Heard::Message& b) { return a.sequence < b.sequence; });
    const char* const bodies[] = {"one", "two", "three", "last"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].body, bodies[i]);
    }
}

// A subscription's messages reach the script's function as JSON with the
// subscription id known from the success callback; after the unsubscription
// the module's next greeting, which the listener hears, does not reach the
// script, and a later marker message does.
TEST_F(HookServiceProcessTest, SubscriptionDeliversUntilUnsubscribed) {
    BusPeerProcess host(script("subscription.js"), bin("tessaril-scripthost"));
    ASSERT_TRUE(host.start()) << host.transcript();
    const std::optional<std::string> subscribed = host.waitForLine("subscribed ", 30s);
    ASSERT_TRUE(subscribed) << host.transcript();
    EXPECT_TRUE(std::regex_match(
        *subscribed,
        std::regex(
            R"(subscribed \{"status":"success","statuscode":"0","subscriptionid":"Demo\.Module\.Greeting_[1-9][0-9]*"\})")))
        << *subscribed;

    ASSERT_TRUE(m_listener.waitForLine("received 2 Script.Ready ORRIMEL subscribed", 30s))
        << m_listener.transcript() << host.transcript();
    ASSERT_EQ(m_listener.ask("publish Demo.Module.Hello from another process", "published "), "published 0");
    EXPECT_EQ(host.waitForLine("greeting ", 30s).value_or(host.transcript()),
              R"(greeting {"name":"Demo.Module.Greeting","data":"hello back from DemoModule"})");

    EXPECT_EQ(host.waitForLine("unsubscribed ", 30s).value_or(host.transcript()),
              R"(unsubscribed {"status":"success","statuscode":"0"})");
    // The module greets again; the listener hears it, then sends the marker.
    const size_t from = m_listener.lineCount();
    ASSERT_EQ(m_listener.ask("publish Demo.Module.Hello once more", "published "), "published 0");
    ASSERT_TRUE(m_listener.waitForLine(kGreeting, 30s, from)) << m_listener.transcript();
    ASSERT_EQ(m_listener.ask("publish Script.Marker last", "published "), "published 0");
    EXPECT_EQ(host.waitForLine("marker {", 30s).value_or(host.transcript()),
              R"(marker {"name":"Script.Marker","data":"last"})");
    EXPECT_EQ(host.waitForLine("greetings ", 30s).value_or(host.transcript()), "greetings 1");
    EXPECT_EQ(host.linesStarting("unexpected").size(), 0u) << host.transcript();
    EXPECT_EQ(host.finish(), 0) << host.transcript();
}

} // namespace HookServiceTesting
