#pragma once
// Makes pipe instances: on the server side over a handle a client has just
// connected, once the client process's image is trusted; on the client side
// by opening the pipe by name. Held by std::shared_ptr; any thread.
#include <memory>
#include <string>

#include "ipc/PipeInstance.h"
#include "ipc/NamedPipeSystemAPI.h"

namespace Brevant {

class PipeFactory {
public:
    // How long to wait for a free server instance each time the pipe is busy.
    static constexpr DWORD kBusyWaitMs = 5000;

    // A null system API means the real one.
    explicit PipeFactory(std::shared_ptr<NamedPipeSystemAPI> systemAPI = nullptr);
    PipeFactory(const PipeFactory&) = delete;
    PipeFactory& operator=(const PipeFactory&) = delete;
    virtual ~PipeFactory();

    // Empty (and the handle stays with the caller) when the connected client
    // fails validation; else an instance that owns the handle, not started.
    virtual std::shared_ptr<PipeInstance>
    createPipeInstance(HANDLE pipe, PipeInstance::MessageCallback messageCallback,
                       PipeInstance::DisconnectCallback disconnectCallback);
    // Opens the pipe by its full name ("\\.\pipe\..."), waiting up to
    // kBusyWaitMs at a time while every server instance is busy, and sets
    // message read mode. Empty on failure (logged); the instance is not
    // started.
    virtual std::shared_ptr<PipeInstance>
    createClientPipe(const std::wstring& pipeName, PipeInstance::MessageCallback messageCallback,
                     PipeInstance::DisconnectCallback disconnectCallback);
    // True when the process at the other end (the server when
    // `validateServer`, else the client) runs trusted code: its image and
    // every file it maps executable (VerifyProcessTrust); a client must also
    // be traced by nobody and be closed to its user: not dumpable, in this
    // process's user namespace, under no seccomp filter of its user's (a
    // Warning naming which when it is not). A file refused is logged
    // and sends the rejected-connection analytics event, labelled with that
    // file.
    virtual bool validatePipe(HANDLE pipe, bool validateServer);

private:
    std::shared_ptr<NamedPipeSystemAPI> m_systemAPI;
};

} // namespace Brevant
