#pragma once
// Stand-ins and wrappers around the real bus and the real module supervisor
// for the tests of the registration manager and of the hosting built on it:
// messages as the bus delivered them, a bus client answering the system
// monitor's status inquiries, a watcher of the registration announcements,
// and the real supervisor with the lists it was handed kept and failures
// injected on request.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "foundation/ModuleStatus.h"
#include "ipc/MessageHeader.h"
#include "registration/RegistrationManager.h"
#include "testing/TestSupport.h"

namespace RegistrationTesting {

using Brevant::Message;
using Brevant::ModuleDefinition;
using Brevant::PellrowModuleResult;

// A message as a bus subscriber or the bus wrapper saw it.
struct Seen {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    bool request = false;
    uint64_t sequence = 0; // the bus engine's publication order
    bool operator==(const Seen& other) const {
        return name == other.name && publisher == other.publisher && body == other.body;
    }
};

inline void PrintTo(const Seen& seen, std::ostream* out) {
    *out << std::string(seen.name.begin(), seen.name.end()) << "|"
         << std::string(seen.publisher.begin(), seen.publisher.end()) << "|"
         << std::string(seen.body.begin(), seen.body.end());
}

inline Seen seenOf(const Message& message) {
    Seen seen{message.getMessageName(), message.getPublisher(), message.getUserData(),
              message.getHeader()->testFlag(Brevant::kRequestFlag), 0};
    std::memcpy(&seen.sequence, message.getHeader()->messageId + 16, sizeof(seen.sequence));
    return seen;
}

// Messages kept in arrival order, waited on with a deadline of real time.
class Inbox {
public:
    void add(Seen seen) {
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(std::move(seen));
        }
        m_changed.notify_all();
    }
    // The first `times` messages named `name`, once that many arrived; none after the deadline.
    std::optional<std::vector<Seen>> waitFor(const std::wstring& name, size_t times = 1,
                                             std::chrono::milliseconds timeout = Testing::kDefaultTimeout) {
        std::unique_lock lock(m_mutex);
        std::vector<Seen> found;
        const bool arrived = m_changed.wait_for(lock, timeout, [&] {
            found.clear();
            for (const Seen& seen : m_seen) {
                if (seen.name == name && found.size() < times) {
                    found.push_back(seen);
                }
            }
            return found.size() == times;
        });
        return arrived ? std::optional(found) : std::nullopt;
    }
    std::vector<Seen> all() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

// Stands in for the system monitor: records every status inquiry and answers
// it with the scripted name (an empty name: no answer), as a reply to a
// request and as a plain message to a plain inquiry.
class MonitorStandIn {
public:
    struct Script {
        std::wstring delayStart;
        std::wstring oobe;
        std::wstring oobeDelay;
    };

    explicit MonitorStandIn(Script script) : m_script(std::move(script)) {
        for (const wchar_t* inquiry :
             {Brevant::RegistrationManager::kGetDelayStart, Brevant::RegistrationManager::kGetOobe,
              Brevant::RegistrationManager::kGetOobeDelay}) {
            EXPECT_EQ(m_bus.subscribe(inquiry,
                                      [this](std::shared_ptr<Message> message) {
                                          inquiries.add(seenOf(*message));
                                          const std::wstring answer = answerTo(message->getMessageName());
                                          if (answer.empty()) {
                                              return 0u;
                                          }
                                          return m_bus.publish(
                                              Message::createReplyTo(message, answer, L"Gorsey", L""));
                                      }),
                      MODULE_STATUS_SUCCESS);
        }
    }

    void setScript(Script script) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }
    // A status message on the monitor's own initiative.
    MODULE_STATUS publish(const std::wstring& name) {
        return m_bus.publish(Message::create(name, L"Gorsey", L""));
    }

    Inbox inquiries;

private:
    std::wstring answerTo(const std::wstring& inquiry) {
        std::lock_guard lock(m_mutex);
        return inquiry == Brevant::RegistrationManager::kGetDelayStart ? m_script.delayStart
               : inquiry == Brevant::RegistrationManager::kGetOobe     ? m_script.oobe
                                                                       : m_script.oobeDelay;
    }

    std::mutex m_mutex;
    Script m_script;
    Brevant::StanlowClient m_bus;
};

// Everything the manager and the monitor say about registrations, as the bus delivers it.
class RegistrationWatcher {
public:
    RegistrationWatcher() {
        EXPECT_EQ(m_bus.subscribeFilter(L"Gorsey\\.(ModuleRegistration|Get)\\..*",
                                        [this](std::shared_ptr<Message> message) {
                                            inbox.add(seenOf(*message));
                                            return 0u;
                                        }),
                  MODULE_STATUS_SUCCESS);
    }
    Inbox inbox;

private:
    Brevant::StanlowClient m_bus;
};

// The real supervisor in on-demand mode, with the lists it was handed kept
// and a failure or an action injected where a test asks.
class SupervisorWrapper : public Brevant::Pellrow {
public:
    std::map<std::string, MODULE_STATUS> failures; // by operation, instead of the real call
    std::function<void()> beforeAdd;               // runs before the real addModuleList

    std::vector<std::vector<ModuleDefinition>> lists() {
        std::lock_guard lock(m_mutex);
        return m_lists;
    }

    MODULE_STATUS initialize(std::shared_ptr<Brevant::AppConfig> config,
                             const Brevant::PellrowParameters& parameters) override {
        return failed("initialize").value_or(m_real.initialize(std::move(config), parameters));
    }
    MODULE_STATUS start() override { return failed("start").value_or(m_real.start()); }
    MODULE_STATUS stop() override { return failed("stop").value_or(m_real.stop()); }
    MODULE_STATUS wait() override { return m_real.wait(); }
    MODULE_STATUS addModule(const ModuleDefinition& definition) override {
        return m_real.addModule(definition);
    }
    MODULE_STATUS addModuleList(const std::vector<ModuleDefinition>& definitions,
                                std::vector<PellrowModuleResult>& results) override {
        {
            std::lock_guard lock(m_mutex);
            m_lists.push_back(definitions);
        }
        if (const auto failure = failed("addModuleList")) {
            return *failure;
        }
        if (beforeAdd) {
            beforeAdd();
        }
        return m_real.addModuleList(definitions, results);
    }
    MODULE_STATUS loadModule(const ModuleDefinition& definition) override {
        return m_real.loadModule(definition);
    }
    MODULE_STATUS loadModuleList(const std::vector<ModuleDefinition>& definitions,
                                 std::vector<PellrowModuleResult>& results) override {
        return m_real.loadModuleList(definitions, results);
    }
    MODULE_STATUS unloadModule(const std::wstring& name, bool synchronous) override {
        return m_real.unloadModule(name, synchronous);
    }
    MODULE_STATUS purgeModule(const std::wstring& name, bool synchronous) override {
        return m_real.purgeModule(name, synchronous);
    }
    std::shared_ptr<Brevant::Stanlow>
    createStanlowBridge(const std::wstring& name, std::shared_ptr<Halvard::IOCContainer> container) override {
        return m_real.createStanlowBridge(name, std::move(container));
    }

private:
    std::optional<MODULE_STATUS> failed(const std::string& operation) const {
        const auto found = failures.find(operation);
        return found == failures.end() ? std::nullopt : std::optional(found->second);
    }

    Brevant::PellrowClient m_real{true};
    std::mutex m_mutex;
    std::vector<std::vector<ModuleDefinition>> m_lists;
};

} // namespace RegistrationTesting
