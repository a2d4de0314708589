#pragma once
// Module registration by bus request: "Tessaril.Register.Module",
// "Tessaril.Unregister.Module" and "Tessaril.Get.ModuleStatus" write, delete
// or read a definition file in one of the three module folders, and the
// answer to a registration or unregistration waits (up to
// `confirmationTimeout`) until the hosts that watch the folder have announced
// the change. Request bodies choose the folder: "isUserMode" the user folder,
// else "isProtectedMode" the protected one, else the service's own; both set
// is refused without a reply.
//
// The request handlers run on bus threads, one at a time under
// `m_requestMutex`. A registration's confirmation state is shared with its
// confirmation handler, which may run on another bus thread before, during
// and after the wait.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "busclient/Stanlow.h"
#include "diagnostics/Logging.h"
#include "foundation/PathHelpers.h"
#include "registration/ModuleRegistryClient.h"
#include "registration/RegistrationMessageInterfaceHelper.h"
#include "registration/RegistrationMessageParser.h"
#include "win32/WinTypes.h"

namespace Vek {

class RegistrationMessageInterface {
public:
    static constexpr DWORD kConfirmationTimeoutMs = 5000;

    // Null collaborators are replaced by defaults; a null client by one on
    // its folder, expanded with `pathHelpers`. Throws ModuleException
    // ("Failed to resolve module registry directory.") when a folder cannot
    // be expanded, or when no bus client can be bound.
    RegistrationMessageInterface(
        std::shared_ptr<Brevant::Stanlow> bus,
        std::shared_ptr<Brevant::internal::ModuleRegistryClient> systemFolderClient,
        std::shared_ptr<Brevant::internal::ModuleRegistryClient> userFolderClient,
        std::shared_ptr<Brevant::internal::ModuleRegistryClient> protectedFolderClient,
        std::shared_ptr<Brevant::PathHelpers> pathHelpers, std::shared_ptr<RegistrationMessageParser> parser,
        std::shared_ptr<RegistrationMessageInterfaceHelper> helper);
    virtual ~RegistrationMessageInterface();
    RegistrationMessageInterface(const RegistrationMessageInterface&) = delete;
    RegistrationMessageInterface& operator=(const RegistrationMessageInterface&) = delete;

    // Subscribes to the three requests, then creates the three folders. A
    // failure leaves the subscriptions made before it in place.
    virtual uint32_t start();
    // Nothing to do: the subscriptions end with this object, whose destructor
    // waits for a handler still running.
    virtual uint32_t stop();

    uint32_t handleModuleRegistrationRequest(const std::shared_ptr<Brevant::Message>& request);
    uint32_t handleModuleUnregistrationRequest(const std::shared_ptr<Brevant::Message>& request);
    uint32_t handleModuleStatusRequest(const std::shared_ptr<Brevant::Message>& request);

private:
    struct Confirmations;

    // The steps every handler starts with: an unreadable body is answered
    // "Tessaril.InvalidRequest", both folder flags get no answer (null for
    // both); else the client of the folder the flags choose.
    std::shared_ptr<Brevant::internal::ModuleRegistryClient>
    clientForRequest(const std::shared_ptr<Brevant::Message>& request, bool parsed, bool isUserMode,
                     bool isProtectedMode);
    // Parses a request naming a module, chooses its folder's client and
    // checks that the module is registered: null when a reply has already
    // been given (invalid request, no folder, "Tessaril.ModuleStatus.NotFound").
    std::shared_ptr<Brevant::internal::ModuleRegistryClient>
    clientOfRegisteredModule(const std::shared_ptr<Brevant::Message>& request, bool& isUserMode,
                             bool& isProtectedMode, std::wstring& name);
    unsigned expectedConfirmations(bool isUserMode) const;
    // Subscribes the confirmation handler for `name` to `messageName`.
    std::shared_ptr<Confirmations> listen(const std::wstring& messageName, const std::wstring& name,
                                          const wchar_t* receivedText, const wchar_t* completedText,
                                          ETWLogging::LogLevel completedLevel, unsigned expected);
    bool awaitConfirmations(const std::shared_ptr<Confirmations>& confirmations);
    void reply(const std::shared_ptr<Brevant::Message>& request, const std::wstring& replyName,
               const std::wstring& body);
    void replyWithName(const std::shared_ptr<Brevant::Message>& request, const std::wstring& replyName,
                       const std::wstring& name);

    std::shared_ptr<Brevant::Stanlow> m_bus;
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> m_systemFolderClient;
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> m_userFolderClient;
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> m_protectedFolderClient;
    std::shared_ptr<Brevant::PathHelpers> m_pathHelpers;
    std::shared_ptr<RegistrationMessageParser> m_parser;
    std::shared_ptr<RegistrationMessageInterfaceHelper> m_helper;
    std::mutex m_requestMutex;
    bool m_closed = false; // under m_requestMutex: set by the destructor
    std::vector<std::wstring> m_requestAliases;
    DWORD m_confirmationTimeout = kConfirmationTimeoutMs;
};

} // namespace Vek
