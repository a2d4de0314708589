#pragma once
// Buses for the app bridge's tests: one that answers each request as the
// test scripted it and hands out the handlers subscribed, and one that keeps
// subscriptions by alias and delivers a message to them on the test's
// thread. The real bus delivers on pool threads in no fixed order and
// cannot refuse or answer a request with a chosen reply on demand.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "busclient/Stanlow.h"
#include "ipc/Message.h"
#include "ipc/Reply.h"

namespace BridgeTesting {

// A reply that is already what the test says.
class CannedReply : public Brevant::Reply {
public:
    CannedReply(uint32_t status, std::shared_ptr<Brevant::Message> message)
        : m_status(status), m_message(std::move(message)) {}
    uint32_t status() const override { return m_status; }
    std::shared_ptr<Brevant::Message> getMessage() const override {
        return m_status == Brevant::ReplyStatus::Arrived ? m_message : nullptr;
    }
    uint32_t getStatus() override { return m_status; }
    uint32_t waitFor(std::chrono::milliseconds) override { return m_status; }

private:
    uint32_t m_status;
    std::shared_ptr<Brevant::Message> m_message;
};

// Records requests and subscriptions, answers each request as scripted and
// hands the test the subscribed handlers.
class ScriptedBus : public Brevant::Stanlow {
public:
    MODULE_STATUS requestStatus = 0;
    uint32_t replyState = Brevant::ReplyStatus::Arrived;
    std::wstring replyBody;
    // The reply's name; empty: the name the store answers the request with.
    std::wstring replyName;
    std::wstring replyPublisher = L"Korvane";
    std::vector<std::wstring> requestNames;
    std::vector<std::wstring> requestBodies;
    std::vector<std::wstring> subscribed;
    std::vector<std::wstring> unsubscribed;
    std::vector<Brevant::MessageFunction> handlers;

    MODULE_STATUS publish(const std::shared_ptr<Brevant::Message>&) override { return 0; }
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Brevant::Message>&) override { return 0; }
    MODULE_STATUS request(const std::shared_ptr<Brevant::Message>&, Brevant::RequestCallback,
                          const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS request(const std::shared_ptr<Brevant::Message>& message,
                          std::shared_ptr<Brevant::Reply>& reply, const Brevant::StanlowTimeout&) override {
        requestNames.push_back(message->getMessageName());
        requestBodies.push_back(message->getUserData());
        if (requestStatus == 0) {
            const std::wstring name =
                replyName.empty() ? storeReplyName(message->getMessageName()) : replyName;
            reply = std::make_shared<CannedReply>(replyState,
                                                  Brevant::Message::create(name, replyPublisher, replyBody));
        }
        return requestStatus;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Brevant::Message>&, Brevant::RequestCallback,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Brevant::Message>&,
                                         std::shared_ptr<Brevant::Reply>&,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring&,
                            Brevant::MessageFunction f) override {
        return subscribe(name, std::move(f));
    }
    MODULE_STATUS subscribe(const std::wstring& name, Brevant::MessageFunction f) override {
        subscribed.push_back(name);
        handlers.push_back(std::move(f));
        return 0;
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, const std::wstring&,
                                   Brevant::MessageFunction f) override {
        return subscribe(name, std::move(f));
    }
    MODULE_STATUS subscribeSession(const std::wstring& name, Brevant::MessageFunction f) override {
        return subscribe(name, std::move(f));
    }
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, const std::wstring&,
                                  Brevant::MessageFunction f) override {
        return subscribe(pattern, std::move(f));
    }
    MODULE_STATUS subscribeFilter(const std::wstring& pattern, Brevant::MessageFunction f) override {
        return subscribe(pattern, std::move(f));
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, const std::wstring&,
                                         Brevant::MessageFunction f) override {
        return subscribe(pattern, std::move(f));
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& pattern, Brevant::MessageFunction f) override {
        return subscribe(pattern, std::move(f));
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override {
        unsubscribed.push_back(alias);
        return 0;
    }

    // The settings store's answer to each of its requests.
    static std::wstring storeReplyName(const std::wstring& request) {
        static const std::map<std::wstring, std::wstring> kReplies{
            {L"KORVANE_SET_PROPERTY", L"KORVANE_PROPERTY_SET"},
            {L"KORVANE_GET_PROPERTY", L"KORVANE_GET_PROPERTY_RESPONSE"},
            {L"KORVANE_REMOVE_PROPERTY", L"KORVANE_PROPERTY_REMOVED"},
            {L"Korvane.SetProperties.Request", L"Korvane.SetProperties.Result"},
            {L"Korvane.GetProperties.Request", L"Korvane.GetProperties.Result"},
            {L"Korvane.RemoveProperties.Request", L"Korvane.RemoveProperties.Result"},
        };
        const auto found = kReplies.find(request);
        return found != kReplies.end() ? found->second : L"Reply";
    }
};

// Subscriptions by alias; subscribe and unsubscribe may come from any
// thread, deliver from the test's.
class AliasBus : public ScriptedBus {
public:
    using ScriptedBus::subscribe;
    MODULE_STATUS subscribe(const std::wstring& name, const std::wstring& alias,
                            Brevant::MessageFunction f) override {
        std::lock_guard lock(m_mutex);
        m_log.push_back(L"+" + alias);
        m_byAlias[alias].push_back({name, std::move(f)});
        return 0;
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override {
        std::lock_guard lock(m_mutex);
        m_log.push_back(L"-" + alias);
        m_byAlias.erase(alias);
        return 0;
    }
    // Hands the message to every handler of its name; how many there were.
    size_t deliver(const std::wstring& name, const std::wstring& publisher, const std::wstring& body) {
        std::vector<Brevant::MessageFunction> handlers;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [alias, entries] : m_byAlias) {
                for (const auto& [subscribed, handler] : entries) {
                    if (subscribed == name) {
                        handlers.push_back(handler);
                    }
                }
            }
        }
        for (const auto& handler : handlers) {
            handler(Brevant::Message::create(name, publisher, body));
        }
        return handlers.size();
    }
    // "+alias" and "-alias" in call order.
    std::vector<std::wstring> log() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    void clearLog() {
        std::lock_guard lock(m_mutex);
        m_log.clear();
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::vector<std::pair<std::wstring, Brevant::MessageFunction>>> m_byAlias;
    std::vector<std::wstring> m_log;
};

} // namespace BridgeTesting
