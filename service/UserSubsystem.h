#pragma once
// The per-session host's whole work: runs the modules registered for user
// mode until the service publishes this session's termination message. Lives
// on the host's main thread (run); the termination handler runs on a bus
// thread.
//
// Data model:
// - `busClient`: the host's bus client; a new one bound to the bus library
//   when none is given;
// - `terminationSignal`: raised once per termination message received;
// - `modularSubsystem`: the module hosting on the user module folder, built
//   by run when none is given.
#include <memory>
#include <string>

#include "busclient/StanlowClient.h"
#include "foundation/ModuleStatus.h"
#include "foundation/Semaphore.h"
#include "ipc/Message.h"
#include "registration/ModularSubsystem.h"

namespace Brevant {

class UserSubsystem {
public:
    // The folder into which "register" with "userMode" true writes.
    static constexpr const wchar_t* kUserModuleFolder = L"$(FOLDERID_ProgramData)\\Ostrel\\Tessaril\\Modules";
    static constexpr const wchar_t* kUnloadResponse = L"UserSubsystem.Unload.Response";
    static constexpr const wchar_t* kPublisher = L"TessarilService";

    // Either part may be null. Building the default bus client may throw
    // ModuleException (the bus library cannot be bound).
    explicit UserSubsystem(std::shared_ptr<StanlowClient> busClient = nullptr,
                           std::shared_ptr<ModularSubsystem> modularSubsystem = nullptr);
    // Ends the termination subscription, so no handler reaches a gone object.
    virtual ~UserSubsystem();
    UserSubsystem(const UserSubsystem&) = delete;
    UserSubsystem& operator=(const UserSubsystem&) = delete;

    // Subscribes `terminationMessageName`, starts the modules, blocks until
    // the termination message arrives, then stops them. True when both start
    // and stop succeeded; a failed start returns false at once, stopping
    // nothing.
    virtual bool run(const std::wstring& terminationMessageName);
    // The bus handler of the termination message: wakes run and publishes
    // "UserSubsystem.Unload.Response". Returns 0.
    virtual MODULE_STATUS handleTerminationMessage(const std::shared_ptr<Message>& message);

private:
    std::shared_ptr<StanlowClient> busClient;
    Halvard::Semaphore terminationSignal{0, 0};
    std::shared_ptr<ModularSubsystem> modularSubsystem;
    // The termination message subscribed by run, for the destructor.
    std::wstring subscribedName;
};

} // namespace Brevant
