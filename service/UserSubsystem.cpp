#include "service/UserSubsystem.h"

#include <utility>

namespace Brevant {

UserSubsystem::UserSubsystem(std::shared_ptr<StanlowClient> busClient,
                             std::shared_ptr<ModularSubsystem> modularSubsystem)
    : busClient(busClient ? std::move(busClient) : std::make_shared<StanlowClient>()),
      modularSubsystem(std::move(modularSubsystem)) {}

UserSubsystem::~UserSubsystem() {
    if (!subscribedName.empty()) {
        busClient->unsubscribe(subscribedName);
    }
}

bool UserSubsystem::run(const std::wstring& terminationMessageName) {
    // A failed subscription leaves the host to the service's terminate after
    // its stop wait.
    if (busClient->subscribe(terminationMessageName, [this](std::shared_ptr<Message> message) {
            return handleTerminationMessage(message);
        }) == MODULE_STATUS_SUCCESS) {
        subscribedName = terminationMessageName;
    }
    if (!modularSubsystem) {
        modularSubsystem = std::make_shared<ModularSubsystem>(kUserModuleFolder);
    }
    if (!modularSubsystem->start()) {
        return false;
    }
    terminationSignal.wait();
    if (!modularSubsystem->stop()) {
        return false;
    }
    modularSubsystem.reset();
    return true;
}

MODULE_STATUS UserSubsystem::handleTerminationMessage(const std::shared_ptr<Message>& message) {
    terminationSignal.notify(1);
    if (std::shared_ptr<Message> response =
            Message::createReplyTo(message, kUnloadResponse, kPublisher, L"")) {
        busClient->publish(response);
    }
    return MODULE_STATUS_SUCCESS;
}

} // namespace Brevant
