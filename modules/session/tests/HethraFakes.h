#pragma once
// Fakes of the session monitor's seams for the module's own tests: a session
// state whose answers and failures the test sets (the desktop cannot fail a
// query on demand), a window manager that keeps the handler list so the test
// calls the handlers as the window thread would (a real window thread would
// make the test wait for the desktop), a process API with a chosen session,
// and a recording bus that can refuse a subscription or fail a publication,
// and hands each publication to a subscriber of the test's own while the
// publisher still waits for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "busclient/Stanlow.h"
#include "foundation/ProcessAPI.h"
#include "ipc/MessageHeader.h"
#include "modules/session/SessionState.h"
#include "modules/session/WindowManager.h"

namespace HethraTesting {

using Colours = std::vector<std::pair<std::wstring, std::wstring>>;

inline Colours eightColours() {
    return {{L"SystemColorWindowTextColor", L"FFFFFF"}, {L"SystemColorHotlightColor", L"FFFF00"},
            {L"SystemColorGrayTextColor", L"3FF23F"},   {L"SystemColorHighlightTextColor", L"000000"},
            {L"SystemColorHighlightColor", L"1AEBFF"},  {L"SystemColorButtonTextColor", L"FFFFFF"},
            {L"SystemColorButtonFaceColor", L"000000"}, {L"SystemColorWindowColor", L"000000"}};
}

// The JSON text of the eight colours above, as the module writes them.
inline std::wstring eightColoursText() {
    return LR"({"SystemColorWindowTextColor":"FFFFFF","SystemColorHotlightColor":"FFFF00",)"
           LR"("SystemColorGrayTextColor":"3FF23F","SystemColorHighlightTextColor":"000000",)"
           LR"("SystemColorHighlightColor":"1AEBFF","SystemColorButtonTextColor":"FFFFFF",)"
           LR"("SystemColorButtonFaceColor":"000000","SystemColorWindowColor":"000000"})";
}

class FakeSessionState : public Brevant::SessionState {
public:
    int32_t dpi = 100;
    bool dpiFails = false;
    int32_t notification = 1;
    bool notificationFails = false;
    uint16_t language = 0x0409;
    std::map<uint16_t, std::wstring> localeNames{{0x0409, L"en-US"}, {0x0407, L"de-DE"}};
    bool contrast = false;
    bool contrastFails = false;

    bool getDpiPercent(int32_t& percent) override {
        if (dpiFails) {
            return false;
        }
        percent = dpi;
        return true;
    }
    bool getUserNotificationState(int32_t& state) override {
        state = notificationFails ? 0 : notification;
        return !notificationFails;
    }
    bool getUILanguage(uint16_t& out) override {
        out = language;
        return true;
    }
    bool getLocaleName(uint16_t id, std::wstring& name) override {
        const auto found = localeNames.find(id);
        if (found == localeNames.end()) {
            return false;
        }
        name = found->second;
        return true;
    }
    bool getHighContrastMode(bool& on) override {
        if (contrastFails) {
            return false;
        }
        on = contrast;
        return true;
    }
    bool getSysColors(Colours& colours) override {
        colours = eightColours();
        return true;
    }
};

class FakeWindowManager : public Brevant::WindowManager {
public:
    bool startAnswer = true;
    bool stopAnswer = true;
    Brevant::WindowMessageHandlers handlers;
    int starts = 0;
    int stops = 0;

    bool start(Brevant::WindowMessageHandlers list) override {
        ++starts;
        handlers = std::move(list);
        return startAnswer;
    }
    bool stop() override {
        ++stops;
        return stopAnswer;
    }
    // Calls the handler of `message` as the window thread would; false when
    // there is none.
    bool send(UINT message, WPARAM wParam, LPARAM lParam) {
        for (const auto& [id, handler] : handlers) {
            if (id == message) {
                handler(nullptr, message, wParam, lParam);
                return true;
            }
        }
        return false;
    }
};

class FakeProcess : public Brevant::ProcessAPI {
public:
    DWORD session = 7;
    bool fails = false;

    DWORD GetCurrentProcessId() override { return 4242; }
    BOOL ProcessIdToSessionId(DWORD, DWORD* out) override {
        if (fails) {
            return FALSE;
        }
        *out = session;
        return TRUE;
    }
};

struct Published {
    std::wstring name;
    std::wstring publisher;
    std::wstring body;
    bool reply = false;
    bool operator==(const Published&) const = default;
};

// The module's bus: what it published, and the handlers it subscribed
// (with whether they are session-filtered).
class RecordingStanlow : public Brevant::Stanlow {
public:
    using Message = Brevant::Message;
    using MessageFunction = Brevant::MessageFunction;

    // Subscribing this name answers this status.
    std::wstring refuse;
    MODULE_STATUS refusal = 0;
    // Called with each publication once it is recorded, on the publisher's
    // thread before its publish returns, as a subscriber that hears it at
    // once; it may ask the module's handlers. Set before the module runs.
    std::function<void(const Published&)> subscriber;

    // The answers of the coming publications, in order; 0 past them.
    void answerPublications(std::vector<MODULE_STATUS> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers = std::move(answers);
    }
    std::vector<Published> published() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_published;
    }
    std::vector<Published> waitForCount(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_published.size() >= count; });
        return m_published;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published.clear();
    }
    std::vector<std::pair<std::wstring, bool>> subscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribed;
    }
    std::vector<std::wstring> unsubscribed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unsubscribed;
    }
    // A request of `name` with `body` to the handler subscribed under it; the
    // handler's status.
    MODULE_STATUS ask(const std::wstring& name, const std::wstring& body = L"") {
        std::shared_ptr<Message> request = Message::create(name, L"Asker", body);
        request->getHeader()->setFlag(Brevant::kRequestFlag);
        MessageFunction handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_handlers.at(name);
        }
        return handler(request);
    }

    MODULE_STATUS publish(const std::shared_ptr<Message>& m) override {
        const Brevant::MessageHeader* header = m->getHeader();
        const Published published{m->getMessageName(), m->getPublisher(), m->getUserData(),
                                  header->testFlag(Brevant::kReplyFlag)};
        MODULE_STATUS answer = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_published.push_back(published);
            m_changed.notify_all();
            if (!m_answers.empty()) {
                answer = m_answers.front();
                m_answers.erase(m_answers.begin());
            }
        }
        if (subscriber) {
            subscriber(published);
        }
        return answer;
    }
    MODULE_STATUS publishAsActiveSession(const std::shared_ptr<Message>& m) override { return publish(m); }
    MODULE_STATUS request(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                          const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS request(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                          const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, Brevant::RequestCallback,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS requestAsActiveSession(const std::shared_ptr<Message>&, std::shared_ptr<Brevant::Reply>&,
                                         const Brevant::StanlowTimeout&) override {
        return MODULE_STATUS_NOT_IMPLEMENTED;
    }
    MODULE_STATUS subscribe(const std::wstring& n, const std::wstring&, MessageFunction f) override {
        return add(n, std::move(f), false);
    }
    MODULE_STATUS subscribe(const std::wstring& n, MessageFunction f) override {
        return add(n, std::move(f), false);
    }
    MODULE_STATUS subscribeSession(const std::wstring& n, const std::wstring&, MessageFunction f) override {
        return add(n, std::move(f), true);
    }
    MODULE_STATUS subscribeSession(const std::wstring& n, MessageFunction f) override {
        return add(n, std::move(f), true);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, const std::wstring&, MessageFunction f) override {
        return add(p, std::move(f), false);
    }
    MODULE_STATUS subscribeFilter(const std::wstring& p, MessageFunction f) override {
        return add(p, std::move(f), false);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, const std::wstring&,
                                         MessageFunction f) override {
        return add(p, std::move(f), true);
    }
    MODULE_STATUS subscribeFilterSession(const std::wstring& p, MessageFunction f) override {
        return add(p, std::move(f), true);
    }
    MODULE_STATUS unsubscribe(const std::wstring& alias) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unsubscribed.push_back(alias);
        m_handlers.erase(alias);
        return 0;
    }

private:
    MODULE_STATUS add(const std::wstring& name, MessageFunction f, bool session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribed.emplace_back(name, session);
        if (name == refuse) {
            return refusal;
        }
        m_handlers[name] = std::move(f);
        return 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Published> m_published;
    std::vector<MODULE_STATUS> m_answers;
    std::vector<std::pair<std::wstring, bool>> m_subscribed;
    std::vector<std::wstring> m_unsubscribed;
    std::map<std::wstring, MessageFunction> m_handlers;
};

} // namespace HethraTesting
