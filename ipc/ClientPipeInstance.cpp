#include "ipc/ClientPipeInstance.h"

#include <exception>
#include <utility>

#include "diagnostics/Logging.h"

namespace Brevant {

ClientPipeInstance::ClientPipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemAPI, HANDLE pipe,
                                       MessageCallback messageCallback, DisconnectCallback disconnectCallback)
    : PipeInstance(std::move(systemAPI), pipe, std::move(messageCallback), std::move(disconnectCallback)) {}

ClientPipeInstance::~ClientPipeInstance() {
    // The worker runs run() of this class: it must be gone before this part
    // of the object is.
    stop();
}

void ClientPipeInstance::run() {
    static constexpr const wchar_t* kText =
        L"Failed to run client pipe instance. An exception was thrown in the client pipe thread. Handle: %p";
    try {
        readWriteLoop();
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, L"ClientPipeInstance", kText, pipeHandle());
    }
    // An exception escaping the owner's callback must not end the process
    // from a thread of ours.
    try {
        notifyDisconnected();
    } catch (...) {
        ETWLogging::LogHere(ETWLogging::Error, L"ClientPipeInstance", kText, pipeHandle());
    }
}

} // namespace Brevant
