// One process's bus engine, driven line by line over stdin so that tests can put two engines in two
// processes and watch what crosses the service's router. It binds the bus library through the bus
// client exactly as a module does. Commands (one per line):
//   subscribe <name> | subscribe-regex <expression> | unsubscribe <alias>
//   publish <name> <body> | request <name> <body> <timeout ms>
//   reply-with <text>  (from now on every request that reaches a subscription is answered with <text>)
//   manual-clock       (stops this process's clock: from then on nothing here can end on a time-out)
//   advance <ms>       (moves the stopped clock on, waking what waits for that time)
//   quit               (also at the end of stdin)
// Every line it prints is flushed at once:
//   ready <pid> | subscribed <alias> <status> | unsubscribed <alias> <status> | published <status>
//   received <alias> <name> <publisher> <body> | replied <status>
//   requested <tag> <status> | reply <tag> <reply status> [<name> <publisher> <body>]
//   clock manual | advanced <ms> <result> | unknown <line> | bye
// The first argument names the publisher of what this peer publishes and replies.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "busclient/StanlowClient.h"
#include "ipc/MessageHeader.h"
#include "ipc/Reply.h"
#include "win32/Clock.h"
#include "testing/PeerOutput.h"
#include "win32/Strings.h"

namespace {

using Testing::say;

std::string utf8(const std::wstring& text) {
    return Platform::toUtf8(text);
}

// Splits "word rest of line" at the first space; rest is empty without one.
void splitFirst(const std::string& line, std::string& first, std::string& rest) {
    const size_t space = line.find(' ');
    first = line.substr(0, space);
    rest = space == std::string::npos ? std::string() : line.substr(space + 1);
}

class Peer {
public:
    Peer(std::unique_ptr<Brevant::StanlowClient> client, std::wstring publisher)
        : m_client(std::move(client)), m_publisher(std::move(publisher)) {}

    // False once the script says quit.
    bool run(const std::string& line) {
        std::string command;
        std::string arguments;
        splitFirst(line, command, arguments);
        if (command == "subscribe" || command == "subscribe-regex" || command == "subscribe-session") {
            const std::wstring alias = std::to_wstring(++m_lastAlias);
            const std::wstring target = Platform::fromUtf8(arguments);
            const MODULE_STATUS status =
                command == "subscribe"           ? m_client->subscribe(target, alias, receiver(alias))
                : command == "subscribe-session" ? m_client->subscribeSession(target, alias, receiver(alias))
                                                 : m_client->subscribeFilter(target, alias, receiver(alias));
            say("subscribed " + utf8(alias) + " " + std::to_string(status));
        } else if (command == "unsubscribe") {
            say("unsubscribed " + arguments + " " +
                std::to_string(m_client->unsubscribe(Platform::fromUtf8(arguments))));
        } else if (command == "publish" || command == "publish-active") {
            std::string name;
            std::string body;
            splitFirst(arguments, name, body);
            const auto message =
                Brevant::Message::create(Platform::fromUtf8(name), m_publisher, Platform::fromUtf8(body));
            say("published " + std::to_string(command == "publish"
                                                  ? m_client->publish(message)
                                                  : m_client->publishAsActiveSession(message)));
        } else if (command == "request" || command == "request-active") {
            request(arguments, command == "request-active");
        } else if (command == "reply-with") {
            const std::lock_guard<std::mutex> lock(m_replyMutex);
            m_replyText = Platform::fromUtf8(arguments);
        } else if (command == "manual-clock") {
            PlatformClockSetManual(TRUE);
            say("clock manual");
        } else if (command == "advance") {
            say("advanced " + arguments + " " +
                std::to_string(PlatformClockAdvance(std::stoull(arguments.empty() ? "0" : arguments))));
        } else if (command == "quit") {
            return false;
        } else {
            say("unknown " + line);
        }
        return true;
    }

    // Subscriptions end first (each waits for its calls in flight, which may publish replies through
    // the client), then the client with its pending requests.
    void close() {
        for (unsigned alias = 1; alias <= m_lastAlias; ++alias) {
            (void)m_client->unsubscribe(std::to_wstring(alias));
        }
        m_client.reset();
    }

private:
    Brevant::MessageFunction receiver(const std::wstring& alias) {
        return [this, alias](std::shared_ptr<Brevant::Message> message) -> uint32_t {
            say("received " + utf8(alias) + " " + utf8(message->getMessageName()) + " " +
                utf8(message->getPublisher()) + " " + utf8(message->getUserData()));
            if (!message->getHeader()->testFlag(Brevant::kRequestFlag)) {
                return 0;
            }
            std::wstring text;
            {
                const std::lock_guard<std::mutex> lock(m_replyMutex);
                text = m_replyText;
            }
            if (!text.empty()) {
                say("replied " + std::to_string(m_client->publish(message->createReply(
                                     message->getMessageName() + L".Reply", m_publisher, text))));
            }
            return 0;
        };
    }

    // "<name> <body> <timeout ms>": the body may hold spaces, the time-out is the last word.
    void request(const std::string& arguments, bool activeSession) {
        const std::string tag = std::to_string(++m_lastRequest);
        std::string name;
        std::string rest;
        splitFirst(arguments, name, rest);
        const size_t lastSpace = rest.rfind(' ');
        unsigned long timeoutMs = 0;
        try {
            timeoutMs = std::stoul(rest.substr(lastSpace == std::string::npos ? 0 : lastSpace + 1));
        } catch (const std::exception&) {
            say("unknown request " + arguments);
            return;
        }
        const std::string body = lastSpace == std::string::npos ? std::string() : rest.substr(0, lastSpace);
        const auto message =
            Brevant::Message::create(Platform::fromUtf8(name), m_publisher, Platform::fromUtf8(body));
        const auto onReply = [tag](std::shared_ptr<Brevant::Reply> reply) {
            std::string line = "reply " + tag + " " + std::to_string(reply->status());
            if (const std::shared_ptr<Brevant::Message> answer = reply->getMessage()) {
                line += " " + utf8(answer->getMessageName()) + " " + utf8(answer->getPublisher()) + " " +
                        utf8(answer->getUserData());
            }
            say(line);
        };
        const MODULE_STATUS status =
            activeSession
                ? m_client->requestAsActiveSession(message, onReply, Brevant::StanlowTimeout(timeoutMs))
                : m_client->request(message, onReply, Brevant::StanlowTimeout(timeoutMs));
        say("requested " + tag + " " + std::to_string(status));
    }

    std::unique_ptr<Brevant::StanlowClient> m_client;
    const std::wstring m_publisher;
    unsigned m_lastAlias = 0;   // script thread only
    unsigned m_lastRequest = 0; // script thread only
    std::mutex m_replyMutex;
    std::wstring m_replyText;
};

} // namespace

int main(int argc, char** argv) {
    const std::wstring publisher = Platform::fromUtf8(argc > 1 ? argv[1] : "BusPeer");
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (client == nullptr) {
        say("no client");
        return 1;
    }
    Peer peer(std::move(client), publisher);
    say("ready " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line) && peer.run(line)) {
    }
    peer.close();
    say("bye");
    return 0;
}
