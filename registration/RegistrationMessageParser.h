#pragma once
// The JSON bodies of the module registration requests and of the status
// reply. Registration body members: "name", "binaryFile", "binaryPath"
// (required strings), "configFile", "configPath", "logGroupName" (strings,
// empty when absent), "startType" (string, "delayed"), "isFactoryEnabled",
// "isUserMode", "isProtectedMode" (bools, false), "subscriptions" (array of
// objects with "name" required and the bools "isTriggerLoaded",
// "isSessionFiltered", "isRegex", each false when absent). Unregistration and
// status bodies: "name", "isUserMode", "isProtectedMode". A member of another
// type counts as absent. No state: any thread.
#include <string>

#include "moduledef/ModuleDefinition.h"

namespace Vek {

class RegistrationMessageParser {
public:
    virtual ~RegistrationMessageParser() = default;

    // False when the text is not a JSON object or a required member is
    // missing; the outputs are written only on success, the definition as a
    // whole.
    virtual bool parseRegistration(const std::wstring& body, bool& isUserMode, bool& isProtectedMode,
                                   Brevant::ModuleDefinition& definition);
    virtual bool parseModuleRequest(const std::wstring& body, bool& isUserMode, bool& isProtectedMode,
                                    std::wstring& name);
    // Replaces `text` by the status body: the definition's fields, the two
    // flags as the request gave them, then "subscriptions" (name
    // subscriptions first, then regular-expression ones; absent when there
    // are none). Always true.
    virtual bool writeModuleStatus(const Brevant::ModuleDefinition& definition, bool isUserMode,
                                   bool isProtectedMode, std::wstring& text);
};

} // namespace Vek
