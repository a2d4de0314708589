#pragma once
// The pipe instance both ends of the service's pipe use: its worker runs the
// read/write loop and then tells the owner the connection has ended. Held by
// std::shared_ptr.
#include <memory>

#include "ipc/PipeInstance.h"

namespace Brevant {

class ClientPipeInstance : public PipeInstance {
public:
    // Both callbacks must be non-empty. Owns `pipe` from here on.
    ClientPipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemAPI, HANDLE pipe,
                       MessageCallback messageCallback, DisconnectCallback disconnectCallback);
    // Stops the worker before the part of the object it runs in goes.
    ~ClientPipeInstance() override;

protected:
    // The loop inside a guard that catches every exception, then the
    // disconnect callback, however the loop ended.
    void run() override;
};

} // namespace Brevant
