#pragma once
// A module folder's client that, like the hosts watching the folder, announces
// each module it wrote (by the definition's own name) or deleted on the bus, `confirmations` times,
// before it returns: the confirmations may reach a waiting writer before its
// wait begins. Another module's announcement goes first, and must not count.
#include <atomic>
#include <memory>
#include <string>

#include "busclient/Stanlow.h"
#include "ipc/Message.h"
#include "registration/ModuleRegistryClient.h"
#include "win32/Strings.h"

namespace RegistrationTesting {

class AnnouncingClient : public Brevant::internal::ModuleRegistryClient {
public:
    AnnouncingClient(const std::string& folder, std::shared_ptr<Brevant::Stanlow> bus)
        : ModuleRegistryClient(Platform::fromUtf8(folder)), m_bus(std::move(bus)) {}

    Result registerModule(const std::wstring& name, const Brevant::ModuleDefinition& definition) override {
        const Result result = ModuleRegistryClient::registerModule(name, definition);
        if (result == Success) {
            announce(L"Gorsey.ModuleRegistration.Registered", definition.name);
        }
        return result;
    }
    Result unregisterModule(const std::wstring& name) override {
        const Result result = ModuleRegistryClient::unregisterModule(name);
        if (result == Success) {
            announce(L"Gorsey.ModuleRegistration.Unregistered", name);
        }
        return result;
    }

    std::atomic<int> confirmations{1};

private:
    void announce(const wchar_t* messageName, const std::wstring& name) {
        (void)m_bus->publish(Brevant::Message::create(messageName, L"TessarilService", L"Other"));
        for (int i = 0; i < confirmations.load(); ++i) {
            (void)m_bus->publish(Brevant::Message::create(messageName, L"TessarilService", name));
        }
    }
    std::shared_ptr<Brevant::Stanlow> m_bus;
};

} // namespace RegistrationTesting
