/*
 * Serves module registration, unregistration and status requests arriving on the bus through three
 * folder clients (system, user and protected), choosing one from the mode flags the parser reads
 * out of the request. Registration and unregistration first subscribe to the matching confirmation
 * message, then write or delete the definition file. They then wait until the expected number of
 * hosts confirm the module's name and answer the request with the name as JSON. The request
 * handlers all run under one request mutex, so this instance serves one request at a time and its
 * single confirmation alias is never subscribed twice at once. start subscribes the handlers and
 * then creates the folders; the destructor closes the request gate and ends the handler
 * subscriptions.
 */
#include "registration/RegistrationMessageInterface.h"

#include <condition_variable>

#include "busclient/StanlowClient.h"
#include "foundation/ModuleException.h"
#include "foundation/ModuleStatus.h"
#include "ipc/JSONFormatter.h"
#include "registration/Helpers.h"
#include "win32/Clock.h"

namespace Vek {

namespace {

constexpr const wchar_t* kLogSource = L"RegistrationMessageInterface";
// The same publisher string as RegistrationManager::kPublisher.
constexpr const wchar_t* kPublisher = L"TessarilService";

constexpr const wchar_t* kRegisterRequest = L"Tessaril.Register.Module";
constexpr const wchar_t* kUnregisterRequest = L"Tessaril.Unregister.Module";
constexpr const wchar_t* kStatusRequest = L"Tessaril.Get.ModuleStatus";

// The same names the registration manager publishes after the supervisor accepts or purges a
// module, with the module name as the whole body.
constexpr const wchar_t* kRegisteredConfirmation = L"Gorsey.ModuleRegistration.Registered";
constexpr const wchar_t* kUnregisteredConfirmation = L"Gorsey.ModuleRegistration.Unregistered";
// The confirmation handler's own alias, so that no other subscription of the
// shared bus client to the same name is ended with it.
constexpr const wchar_t* kConfirmationAlias = L"RegistrationMessageInterface.Confirmation";
// The request handlers' aliases: the destructor ends exactly these, and waits
// for a handler still running on a bus thread, which holds `this`.
constexpr const wchar_t* kRequestAliasPrefix = L"RegistrationMessageInterface.";

constexpr const wchar_t* kInvalidRequest = L"Tessaril.InvalidRequest";
constexpr const wchar_t* kRegistered = L"Tessaril.Module.Registered";
constexpr const wchar_t* kUnregistered = L"Tessaril.Module.Unregistered";
constexpr const wchar_t* kFailed = L"Tessaril.Module.Failed";
// Sent both when a module has no file and when its file cannot be read and parsed.
constexpr const wchar_t* kNotFound = L"Tessaril.ModuleStatus.NotFound";
constexpr const wchar_t* kStatus = L"Tessaril.ModuleStatus";

// Builds a client only when none was given, on the folder named by `folder` after its macros are
// expanded in place. A failed expansion throws, so the interface is never built with an unexpanded
// folder.
std::shared_ptr<Brevant::internal::ModuleRegistryClient>
clientOn(std::shared_ptr<Brevant::internal::ModuleRegistryClient> given, const wchar_t* folder,
         const std::shared_ptr<Brevant::PathHelpers>& pathHelpers) {
    if (given) {
        return given;
    }
    std::wstring expanded = folder;
    if (!pathHelpers->replace(expanded)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to resolve module registry directory.");
        throw Brevant::ModuleException("Failed to resolve module registry directory.");
    }
    // The fourth constructor argument is the PathHelpers one, so each built client shares this
    // interface's helpers; its parser and path API stay empty and are defaulted by the client.
    return std::make_shared<Brevant::internal::ModuleRegistryClient>(std::move(expanded), nullptr, nullptr,
                                                                     pathHelpers);
}

std::shared_ptr<Brevant::Stanlow> busOrDefault(std::shared_ptr<Brevant::Stanlow> bus) {
    return bus ? std::move(bus) : std::make_shared<Brevant::StanlowClient>();
}

} // namespace

// Shared by a request handler and its confirmation handler, which may still
// be delivering when the request handler has given up.
struct RegistrationMessageInterface::Confirmations {
    // Guards both counters; the confirmation handler writes `received` under it and the waiter
    // reads it in the predicate.
    std::mutex mutex;
    std::condition_variable changed;
    // Set once in listen before the subscription exists, so the handler never sees it change.
    unsigned expected = 0;
    unsigned received = 0;
};

RegistrationMessageInterface::RegistrationMessageInterface(
    std::shared_ptr<Brevant::Stanlow> bus,
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> systemFolderClient,
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> userFolderClient,
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> protectedFolderClient,
    std::shared_ptr<Brevant::PathHelpers> pathHelpers, std::shared_ptr<RegistrationMessageParser> parser,
    std::shared_ptr<RegistrationMessageInterfaceHelper> helper)
    : m_bus(busOrDefault(std::move(bus))),
      m_pathHelpers(pathHelpers ? std::move(pathHelpers) : std::make_shared<Brevant::PathHelpers>()),
      m_parser(parser ? std::move(parser) : std::make_shared<RegistrationMessageParser>()),
      m_helper(helper ? std::move(helper) : std::make_shared<RegistrationMessageInterfaceHelper>()) {
    // Built in the body rather than the initializer list because clientOn needs m_pathHelpers
    // already defaulted.
    m_systemFolderClient =
        clientOn(std::move(systemFolderClient), Brevant::Helpers::kServiceModuleFolder, m_pathHelpers);
    m_userFolderClient =
        clientOn(std::move(userFolderClient), Brevant::Helpers::kUserModuleFolder, m_pathHelpers);
    m_protectedFolderClient =
        clientOn(std::move(protectedFolderClient), Brevant::Helpers::kProtectedModuleFolder, m_pathHelpers);
}

RegistrationMessageInterface::~RegistrationMessageInterface() {
    // A handler may still run, and may subscribe or unsubscribe on the bus
    // client, which must not happen while the client removes a subscription
    // here: wait for it under the request mutex and let later calls return.
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_closed = true;
    }
    // Only the handler aliases are ended here; the confirmation alias is ended by each request as
    // it finishes.
    for (const std::wstring& alias : m_requestAliases) {
        (void)m_bus->unsubscribe(alias);
    }
}

uint32_t RegistrationMessageInterface::start() {
    struct Request {
        const wchar_t* name;
        uint32_t (RegistrationMessageInterface::*handler)(const std::shared_ptr<Brevant::Message>&);
        const wchar_t* failure;
    };
    const Request requests[] = {
        {kRegisterRequest, &RegistrationMessageInterface::handleModuleRegistrationRequest,
         L"Could not subscribe to module registration requests."},
        {kUnregisterRequest, &RegistrationMessageInterface::handleModuleUnregistrationRequest,
         L"Could not subscribe to module unregistration requests."},
        {kStatusRequest, &RegistrationMessageInterface::handleModuleStatusRequest,
         L"Could not subscribe to module status requests."},
    };
    for (const Request& request : requests) {
        // Example: kRequestAliasPrefix + kRegisterRequest gives
        // "RegistrationMessageInterface.Tessaril.Register.Module".
        const std::wstring alias = std::wstring(kRequestAliasPrefix) + request.name;
        const uint32_t status =
            m_bus->subscribe(request.name, alias,
                             [this, handler = request.handler](std::shared_ptr<Brevant::Message> message) {
                                 // Held for the handler's whole run, including its wait for
                                 // confirmations, so a second request of any kind waits until the
                                 // first has replied.
                                 std::lock_guard<std::mutex> lock(m_requestMutex);
                                 if (m_closed) {
                                     return static_cast<uint32_t>(MODULE_STATUS_INVALID_STATE);
                                 }
                                 return (this->*handler)(message);
                             });
        // On failure the aliases already subscribed stay recorded, so the destructor still ends
        // them; the folder clients are then not initialized.
        if (status == MODULE_STATUS_SUCCESS) {
            m_requestAliases.push_back(alias);
        } else {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, request.failure);
            return status;
        }
    }
    const struct {
        Brevant::internal::ModuleRegistryClient* client;
        const wchar_t* failure;
    } clients[] = {
        {m_systemFolderClient.get(), L"Failed to initialize system module registry client. Returning."},
        {m_userFolderClient.get(), L"Failed to initialize user module registry client. Returning."},
        {m_protectedFolderClient.get(), L"Failed to initialize protected module registry client. Returning."},
    };
    // The folders are created in order and the first failure stops the rest; a client's own result
    // code is replaced by MODULE_STATUS_UNSUCCESSFUL.
    for (const auto& entry : clients) {
        if (entry.client->initialize() != Brevant::internal::ModuleRegistryClient::Success) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, entry.failure);
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// The handlers stay subscribed; only the destructor ends them.
uint32_t RegistrationMessageInterface::stop() {
    return MODULE_STATUS_SUCCESS;
}

uint32_t RegistrationMessageInterface::handleModuleRegistrationRequest(
    const std::shared_ptr<Brevant::Message>& request) {
    bool isUserMode = false;
    bool isProtectedMode = false;
    Brevant::ModuleDefinition definition;
    const bool parsed =
        m_parser->parseRegistration(request->getUserData(), isUserMode, isProtectedMode, definition);
    // Parsing is checked inside clientForRequest, which also sends the invalid-request reply, so
    // an empty client here needs no reply of its own.
    const std::shared_ptr<Brevant::internal::ModuleRegistryClient> client =
        clientForRequest(request, parsed, isUserMode, isProtectedMode);
    if (!client) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Listening starts before the file is written; a host that confirms very quickly would
    // otherwise publish before anyone listens.
    const std::shared_ptr<Confirmations> confirmations = listen(
        kRegisteredConfirmation, definition.name, L"ModuleRegistration Register received 1 confirmation.",
        L"ModuleRegistration Register completed for %ls.", ETWLogging::Normal,
        expectedConfirmations(isUserMode));
    if (client->registerModule(definition.name, definition) !=
        Brevant::internal::ModuleRegistryClient::Success) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not register module %ls",
                            definition.name.c_str());
        (void)m_bus->unsubscribe(kConfirmationAlias);
        replyWithName(request, kFailed, definition.name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!awaitConfirmations(confirmations)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Never received module registration confirmation for %ls.",
                            definition.name.c_str());
        // A registration answered as failed leaves nothing behind: a kept
        // definition would be loaded by whichever host reads the folder next
        // (a protected host started later, the host of a later session).
        (void)client->unregisterModule(definition.name);
        replyWithName(request, kFailed, definition.name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Sent once enough confirmations with this module's name arrived.
    replyWithName(request, kRegistered, definition.name);
    return MODULE_STATUS_SUCCESS;
}

uint32_t RegistrationMessageInterface::handleModuleUnregistrationRequest(
    const std::shared_ptr<Brevant::Message>& request) {
    bool isUserMode = false;
    bool isProtectedMode = false;
    std::wstring name;
    const std::shared_ptr<Brevant::internal::ModuleRegistryClient> client =
        clientOfRegisteredModule(request, isUserMode, isProtectedMode, name);
    if (!client) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const std::shared_ptr<Confirmations> confirmations =
        listen(kUnregisteredConfirmation, name, L"ModuleRegistration Unregister received 1 confirmation.",
               L"ModuleRegistration Unregister completed.", ETWLogging::Information,
               expectedConfirmations(isUserMode));
    // Deleting the file is what the watching hosts act on; their unregistration confirmations are
    // counted from here on.
    const unsigned result = client->unregisterModule(name);
    if (result != Brevant::internal::ModuleRegistryClient::Success) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to unregister module. Name: %ls. Status:%d Returning.", name.c_str(),
                            static_cast<int>(result));
        (void)m_bus->unsubscribe(kConfirmationAlias);
        replyWithName(request, kFailed, name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The file is already gone at this point and is not written back; only the reply reports the
    // failure.
    if (!awaitConfirmations(confirmations)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Never received enough module unregistration confirmation for %ls. Returning "
                            L"ERROR_UNSUCCESSFUL.",
                            name.c_str());
        replyWithName(request, kFailed, name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    replyWithName(request, kUnregistered, name);
    return MODULE_STATUS_SUCCESS;
}

uint32_t
RegistrationMessageInterface::handleModuleStatusRequest(const std::shared_ptr<Brevant::Message>& request) {
    bool isUserMode = false;
    bool isProtectedMode = false;
    std::wstring name;
    const std::shared_ptr<Brevant::internal::ModuleRegistryClient> client =
        clientOfRegisteredModule(request, isUserMode, isProtectedMode, name);
    if (!client) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    Brevant::ModuleDefinition definition;
    // Reads the definition back from "<name>.xml" under the client's expanded folder; `definition`
    // is left default when this fails.
    if (!client->getModuleDefinitionFromXML(Brevant::Helpers::getModuleFilePath(client->directory(), name),
                                            definition)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Could not find module %ls xml.", name.c_str());
        replyWithName(request, kNotFound, name);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    std::wstring body;
    (void)m_parser->writeModuleStatus(definition, isUserMode, isProtectedMode, body);
    reply(request, kStatus, body);
    return MODULE_STATUS_SUCCESS;
}

std::shared_ptr<Brevant::internal::ModuleRegistryClient>
RegistrationMessageInterface::clientOfRegisteredModule(const std::shared_ptr<Brevant::Message>& request,
                                                       bool& isUserMode, bool& isProtectedMode,
                                                       std::wstring& name) {
    // isRegistered below also refuses names that break the name rule, so the caller gets only a
    // client whose file exists.
    const bool parsed =
        m_parser->parseModuleRequest(request->getUserData(), isUserMode, isProtectedMode, name);
    std::shared_ptr<Brevant::internal::ModuleRegistryClient> client =
        clientForRequest(request, parsed, isUserMode, isProtectedMode);
    if (!client) {
        return nullptr;
    }
    // A name that breaks the name rule has no file: the client says so
    // without touching the folder.
    if (!client->isRegistered(name)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Module %ls does not exist.", name.c_str());
        replyWithName(request, kNotFound, name);
        return nullptr;
    }
    return client;
}

std::shared_ptr<Brevant::internal::ModuleRegistryClient>
RegistrationMessageInterface::clientForRequest(const std::shared_ptr<Brevant::Message>& request, bool parsed,
                                               bool isUserMode, bool isProtectedMode) {
    // The reply carries an empty body because no name could be read.
    if (!parsed) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to parse message %ls payload.",
                            request->getMessageName().c_str());
        reply(request, kInvalidRequest, L"");
        return nullptr;
    }
    if (isUserMode && isProtectedMode) {
        return nullptr;
    }
    // The user flag takes precedence over the protected flag, and the system folder is used when
    // neither is set.
    return isUserMode ? m_userFolderClient : isProtectedMode ? m_protectedFolderClient : m_systemFolderClient;
}

unsigned RegistrationMessageInterface::expectedConfirmations(bool isUserMode) const {
    // Every user-session host watches the one user folder and confirms on its
    // own; the service's and the protected host's folders have one watcher.
    return isUserMode ? m_helper->getUserSessionCount() : 1;
}

std::shared_ptr<RegistrationMessageInterface::Confirmations>
RegistrationMessageInterface::listen(const std::wstring& messageName, const std::wstring& name,
                                     const wchar_t* receivedText, const wchar_t* completedText,
                                     ETWLogging::LogLevel completedLevel, unsigned expected) {
    // Held both by the returned pointer and by the handler's capture, so the counters stay valid
    // while either side still uses them.
    auto confirmations = std::make_shared<Confirmations>();
    confirmations->expected = expected;
    // A failed subscription is not looked at: the wait then times out and the
    // request is answered as failed.
    (void)m_bus->subscribe(messageName, kConfirmationAlias,
                           [confirmations, name, receivedText, completedText,
                            completedLevel](std::shared_ptr<Brevant::Message> message) -> uint32_t {
                               // Confirmations for other modules are ignored; only a body equal to
                               // the bare name counts.
                               if (message->getUserData() != name) {
                                   return 0;
                               }
                               ETWLogging::LogHere(ETWLogging::Information, kLogSource, receivedText);
                               bool completed = false;
                               {
                                   std::lock_guard<std::mutex> lock(confirmations->mutex);
                                   // Example with expected = 2: the first match makes received 1,
                                   // the second makes it 2 and logs completion, and a third makes
                                   // it 3 and logs nothing more.
                                   completed = ++confirmations->received == confirmations->expected;
                               }
                               if (completed) {
                                   ETWLogging::LogHere(completedLevel, kLogSource, completedText,
                                                       name.c_str());
                               }
                               // Notifies on every match, not only the completing one, so the
                               // waiter re-checks the count each time.
                               confirmations->changed.notify_all();
                               return 0;
                           });
    return confirmations;
}

bool RegistrationMessageInterface::awaitConfirmations(const std::shared_ptr<Confirmations>& confirmations) {
    bool confirmed = false;
    {
        std::unique_lock<std::mutex> lock(confirmations->mutex);
        // Confirmations that came before the wait count: the predicate reads
        // the shared count first.
        confirmed = Platform::Clock::waitFor(confirmations->changed, lock, m_confirmationTimeout, [&] {
            return confirmations->received >= confirmations->expected;
        });
        // No session to confirm: nothing can come, and the request fails.
        confirmed = confirmed && confirmations->expected > 0;
    }
    (void)m_bus->unsubscribe(kConfirmationAlias);
    // The subscription is ended before returning in every case, so the next request can subscribe
    // to the same alias.
    return confirmed;
}

void RegistrationMessageInterface::reply(const std::shared_ptr<Brevant::Message>& request,
                                         const std::wstring& replyName, const std::wstring& body) {
    // The answer is built as a reply to `request`; if it cannot be created, nothing is sent and
    // the requester receives no answer.
    const std::shared_ptr<Brevant::Message> answer =
        Brevant::Message::createReplyTo(request, replyName, kPublisher, body);
    if (answer) {
        (void)m_bus->publish(answer);
    }
}

void RegistrationMessageInterface::replyWithName(const std::shared_ptr<Brevant::Message>& request,
                                                 const std::wstring& replyName, const std::wstring& name) {
    // The body is a JSON object with a single "name" field, for success and failure replies alike.
    Brevant::JSONFormatter body;
    body.setString(L"name", name);
    reply(request, replyName, body.toString());
}

} // namespace Vek
