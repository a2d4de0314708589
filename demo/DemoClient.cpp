// tessaril-demo-client: a bus peer of the running service, for scripts/run.
//
//   tessaril-demo-client delay-start    asks "Gorsey.Get.DelayStart.Status"
//                                       and prints the system monitor's answer
//   tessaril-demo-client hello <text>   publishes "Demo.Module.Hello" with
//                                       <text> and prints DemoModule's
//                                       "Demo.Module.Greeting"
//   tessaril-demo-client register <name> <binary file> <binary folder>
//                                       asks the service to register a module
//                                       ("Tessaril.Register.Module") and
//                                       prints its answer
//   tessaril-demo-client unregister <name>
//                                       asks it to unregister one
//                                       ("Tessaril.Unregister.Module")
//   tessaril-demo-client setting-set <name> <value>
//   tessaril-demo-client setting-get <name>
//   tessaril-demo-client setting-remove <name>
//                                       asks the settings store Korvane.dll
//                                       ("KORVANE_SET_PROPERTY",
//                                       "KORVANE_GET_PROPERTY",
//                                       "KORVANE_REMOVE_PROPERTY")
//   tessaril-demo-client publish <name> <text>
//                                       publishes message <name> with <text>
//                                       once
//   tessaril-demo-client desktop        asks the session monitor Hethra.dll
//                                       of this peer's session
//                                       ("Hethra.Get.EnvironmentValues") and
//                                       prints what it says of the desktop
//
// Exit codes: 0 answered (a registration confirmed, a setting's answer with
// its "status" true) or published, 1 no answer within 30 s or another answer
// (or the publication failed), 2 bad usage.
//
// The service's modules subscribe on their own time, and a subscription of
// this peer reaches the service's router after the call returns: until then
// a request finds no subscriber and fails at once, and a hello goes unheard.
// So each is sent again, once a second, until it is answered or the time is
// up.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "busclient/StanlowClient.h"
#include "foundation/ModuleStatus.h"
#include "ipc/JSONFormatter.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"
#include "win32/Clock.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kPublisher = L"tessaril-demo-client";
constexpr DWORD kTotalMs = 30000;
constexpr DWORD kRetryMs = 1000;

void print(const std::wstring& text) {
    std::printf("%s\n", Platform::toUtf8(text).c_str());
    std::fflush(stdout);
}

int askDelayStart(Brevant::StanlowClient& bus) {
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(kTotalMs);
    for (;;) {
        std::shared_ptr<Brevant::Reply> reply;
        const MODULE_STATUS asked =
            bus.request(Brevant::Message::create(L"Gorsey.Get.DelayStart.Status", kPublisher, L""), reply,
                        Brevant::StanlowTimeout(5000));
        if (asked == MODULE_STATUS_SUCCESS && reply && reply->getStatus() == Brevant::ReplyStatus::Arrived &&
            reply->getMessage()) {
            const std::shared_ptr<Brevant::Message> answer = reply->getMessage();
            print(L"Gorsey.Get.DelayStart.Status answered: " + answer->getMessageName() + L" from " +
                  answer->getPublisher());
            return 0;
        }
        if (Platform::Clock::passed(deadline)) {
            print(std::wstring(L"Gorsey.Get.DelayStart.Status not answered: ") +
                  Brevant::moduleStatusToString(asked));
            return 1;
        }
        Platform::Clock::sleepFor(kRetryMs);
    }
}

int sayHello(Brevant::StanlowClient& bus, const std::wstring& text) {
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::wstring greeting;
    };
    auto heard = std::make_shared<Heard>();
    const MODULE_STATUS subscribed = bus.subscribe(
        L"Demo.Module.Greeting", L"greeting", [heard](std::shared_ptr<Brevant::Message> message) -> uint32_t {
            const std::lock_guard<std::mutex> lock(heard->mutex);
            heard->greeting = message->getUserData() + L" (from " + message->getPublisher() + L")";
            heard->changed.notify_all();
            return 0;
        });
    if (subscribed != MODULE_STATUS_SUCCESS) {
        print(std::wstring(L"Demo.Module.Greeting: cannot subscribe: ") +
              Brevant::moduleStatusToString(subscribed));
        return 1;
    }
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(kTotalMs);
    std::wstring greeting;
    while (greeting.empty() && !Platform::Clock::passed(deadline)) {
        (void)bus.publish(Brevant::Message::create(L"Demo.Module.Hello", kPublisher, text));
        std::unique_lock<std::mutex> lock(heard->mutex);
        (void)Platform::Clock::waitFor(heard->changed, lock, kRetryMs,
                                       [&] { return !heard->greeting.empty(); });
        greeting = heard->greeting;
    }
    (void)bus.unsubscribe(L"greeting");
    if (greeting.empty()) {
        print(L"Demo.Module.Hello not answered");
        return 1;
    }
    print(L"Demo.Module.Hello \"" + text + L"\" answered: " + greeting);
    return 0;
}

// Sends a request until a module takes it, and prints the answer;
// `confirmed` is the reply that means it was done.
int askService(Brevant::StanlowClient& bus, const std::wstring& name, const Brevant::JSONFormatter& body,
               const std::wstring& confirmed) {
    const Platform::Clock::TimePoint deadline = Platform::Clock::deadlineAfter(kTotalMs);
    for (;;) {
        std::shared_ptr<Brevant::Reply> reply;
        // The service waits up to 5 s for a host to confirm a registration.
        const MODULE_STATUS asked = bus.request(Brevant::Message::create(name, kPublisher, body.toString()),
                                                reply, Brevant::StanlowTimeout(15000));
        if (asked == MODULE_STATUS_SUCCESS && reply && reply->getStatus() == Brevant::ReplyStatus::Arrived &&
            reply->getMessage()) {
            const std::shared_ptr<Brevant::Message> answer = reply->getMessage();
            print(name + L" answered: " + answer->getMessageName() + L" " + answer->getUserData());
            Brevant::JSONFormatter result;
            bool status = true;
            // The settings store answers a failure under the same name, with "status" false.
            const bool failed =
                result.parse(answer->getUserData()) && result.getBool(L"status", status) && !status;
            return answer->getMessageName() == confirmed && !failed ? 0 : 1;
        }
        if (asked == MODULE_STATUS_SUCCESS || Platform::Clock::passed(deadline)) {
            print(name + L" not answered: " + Brevant::moduleStatusToString(asked));
            return 1;
        }
        // Nobody takes the request yet: the service's subscriptions are still on their way.
        Platform::Clock::sleepFor(kRetryMs);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (!(command == "delay-start" && argc == 2) && !(command == "hello" && argc == 3) &&
        !(command == "register" && argc == 5) && !(command == "unregister" && argc == 3) &&
        !(command == "setting-set" && argc == 4) && !(command == "setting-get" && argc == 3) &&
        !(command == "setting-remove" && argc == 3) && !(command == "publish" && argc == 4) &&
        !(command == "desktop" && argc == 2)) {
        std::fprintf(stderr, "usage: tessaril-demo-client delay-start | hello <text> | "
                             "register <name> <binary file> <binary folder> | unregister <name> | "
                             "setting-set <name> <value> | setting-get <name> | setting-remove <name> | "
                             "publish <name> <text> | desktop\n");
        return 2;
    }
    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    if (bus == nullptr) {
        print(L"the bus library could not be loaded");
        return 1;
    }
    if (command == "delay-start") {
        return askDelayStart(*bus);
    }
    if (command == "hello") {
        return sayHello(*bus, Platform::fromUtf8(argv[2]));
    }
    if (command == "publish") {
        const std::wstring name = Platform::fromUtf8(argv[2]);
        const MODULE_STATUS published =
            bus->publish(Brevant::Message::create(name, kPublisher, Platform::fromUtf8(argv[3])));
        print(name + L" published: " + Brevant::moduleStatusToString(published));
        return published == MODULE_STATUS_SUCCESS ? 0 : 1;
    }
    Brevant::JSONFormatter body;
    if (command == "desktop") {
        return askService(*bus, L"Hethra.Get.EnvironmentValues", body, L"Hethra.Get.EnvironmentValues.Reply");
    }
    body.setString(L"name", Platform::fromUtf8(argv[2]));
    if (command == "setting-set") {
        body.setString(L"value", Platform::fromUtf8(argv[3]));
        return askService(*bus, L"KORVANE_SET_PROPERTY", body, L"KORVANE_PROPERTY_SET");
    }
    if (command == "setting-get") {
        return askService(*bus, L"KORVANE_GET_PROPERTY", body, L"KORVANE_GET_PROPERTY_RESPONSE");
    }
    if (command == "setting-remove") {
        return askService(*bus, L"KORVANE_REMOVE_PROPERTY", body, L"KORVANE_PROPERTY_REMOVED");
    }
    if (command == "unregister") {
        return askService(*bus, L"Tessaril.Unregister.Module", body, L"Tessaril.Module.Unregistered");
    }
    body.setString(L"binaryFile", Platform::fromUtf8(argv[3]));
    body.setString(L"binaryPath", Platform::fromUtf8(argv[4]));
    return askService(*bus, L"Tessaril.Register.Module", body, L"Tessaril.Module.Registered");
}
