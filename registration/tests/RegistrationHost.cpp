// A host of module registration in a process of its own, driven line by line
// over stdin, for the tests that watch registration across processes. It runs
// the service's router from the start; "start" then brings up the modular
// subsystem on the service's module folder and the registration requests on
// the three module folders, each with its default collaborators, so the
// folders come from this program's own folder and the machine root exactly
// as they will in the service. Commands:
//   start      (the modular subsystem, then the registration requests)
//   clients    (the router's client list)
//   stop       (the registration requests, then the modular subsystem)
//   quit       (also at the end of stdin)
// Printed, flushed at once:
//   ready <pid> | started <subsystem: 1 or 0> <requests' status> | clients <JSON list>
//   stopped <subsystem: 1 or 0> | unknown <line> | error <what> | bye
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "foundation/ModuleException.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"
#include "registration/Helpers.h"
#include "registration/ModularSubsystem.h"
#include "registration/RegistrationMessageInterface.h"
#include "testing/PeerOutput.h"
#include "win32/Strings.h"

namespace {

using Testing::say;

class Host {
public:
    void start() {
        if (m_subsystem) {
            say("error already started");
            return;
        }
        bool hosting = false;
        uint32_t requests = MODULE_STATUS_UNSUCCESSFUL;
        try {
            m_subsystem = std::make_unique<Brevant::ModularSubsystem>(Brevant::Helpers::kServiceModuleFolder);
            hosting = m_subsystem->start();
            m_requests = std::make_unique<Vek::RegistrationMessageInterface>(
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            requests = m_requests->start();
        } catch (const Brevant::ModuleException& e) {
            say(std::string("error ") + e.what());
        }
        say("started " + std::to_string(hosting ? 1 : 0) + " " + std::to_string(requests));
    }

    // The requests go first: a registration they answer needs the subsystem's announcement.
    void stop() {
        if (m_requests) {
            (void)m_requests->stop();
            m_requests.reset();
        }
        bool stopped = false;
        if (m_subsystem) {
            stopped = m_subsystem->stop();
            m_subsystem.reset();
        }
        say("stopped " + std::to_string(stopped ? 1 : 0));
    }

    bool startRouter() {
        m_transport = std::make_shared<Brevant::NamedPipeServer>();
        m_router = std::make_shared<Brevant::IPCServer>(m_transport);
        return m_router->initialize() == MODULE_STATUS_SUCCESS && m_router->start() == MODULE_STATUS_SUCCESS;
    }

    void clients() { say("clients " + Platform::toUtf8(m_router->getClientList().at(L"clientList"))); }

    // Hosting ends while the router still carries what its last calls publish.
    void close() {
        if (m_subsystem || m_requests) {
            stop();
        }
        (void)m_router->stop();
        m_router.reset();
        m_transport.reset();
    }

private:
    std::shared_ptr<Brevant::NamedPipeServer> m_transport;
    std::shared_ptr<Brevant::IPCServer> m_router;
    std::unique_ptr<Brevant::ModularSubsystem> m_subsystem;
    std::unique_ptr<Vek::RegistrationMessageInterface> m_requests;
};

} // namespace

int main() {
    Host host;
    if (!host.startRouter()) {
        say("error the router did not start");
        return 4;
    }
    say("ready " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "start") {
            host.start();
        } else if (line == "clients") {
            host.clients();
        } else if (line == "stop") {
            host.stop();
        } else if (line == "quit") {
            break;
        } else if (!line.empty()) {
            say("unknown " + line);
        }
    }
    host.close();
    say("bye");
    return 0;
}
