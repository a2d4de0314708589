/*
 * Reads and writes the module request bodies with JSONFormatter. Both parse methods check the
 * required members first and return false before touching any output. Optional members are then
 * filled with their defaults through boolOr and stringOr. writeModuleStatus builds the reply from
 * a definition, splitting and rejoining subscriptions by their isRegex flag.
 */
#include "registration/RegistrationMessageParser.h"

#include <vector>

#include "ipc/JSONFormatter.h"

namespace Vek {
namespace {

using Brevant::JSONFormatter;
using Brevant::SubscriptionDefinition;

// Seeds the result with the default, which stays the result when the key holds no bool.
bool boolOr(const JSONFormatter& json, const wchar_t* key, bool absent) {
    bool value = absent;
    json.getBool(key, value);
    return value;
}

std::wstring stringOr(const JSONFormatter& json, const wchar_t* key, const wchar_t* absent = L"") {
    std::wstring value = absent;
    json.getString(key, value);
    return value;
}

} // namespace

bool RegistrationMessageParser::parseRegistration(const std::wstring& body, bool& isUserMode,
                                                  bool& isProtectedMode,
                                                  Brevant::ModuleDefinition& definition) {
    JSONFormatter json;
    std::wstring name;
    std::wstring binaryFile;
    std::wstring binaryPath;
    // A missing required member fails the parse before any output is written, so on false the
    // caller's values are unchanged.
    if (!json.parse(body) || !json.getString(L"name", name) || !json.getString(L"binaryFile", binaryFile) ||
        !json.getString(L"binaryPath", binaryPath)) {
        return false;
    }

    // Anything but an array of objects only is a member of another type,
    // so it counts as absent.
    std::vector<JSONFormatter> entries;
    if (!json.getObjectArray(L"subscriptions", entries)) {
        // Cleared so that entries left from a failed read are never taken as subscriptions.
        entries.clear();
    }
    std::vector<SubscriptionDefinition> subscriptions;
    std::vector<SubscriptionDefinition> regexSubscriptions;
    for (const JSONFormatter& entry : entries) {
        SubscriptionDefinition subscription;
        // One entry without a name rejects the whole body, even after earlier entries were
        // accepted.
        if (!entry.getString(L"name", subscription.name)) {
            return false;
        }
        subscription.triggerLoad = boolOr(entry, L"isTriggerLoaded", false);
        subscription.sessionFilter = boolOr(entry, L"isSessionFiltered", false);
        (boolOr(entry, L"isRegex", false) ? regexSubscriptions : subscriptions)
            .push_back(std::move(subscription));
    }

    // Assigned whole only once every entry has parsed; absent strings become empty and an absent
    // startType becomes kStartTypeDelayed.
    definition = Brevant::ModuleDefinition(
        std::move(name), stringOr(json, L"configFile"), stringOr(json, L"configPath"), std::move(binaryFile),
        std::move(binaryPath), stringOr(json, L"logGroupName"), std::move(subscriptions),
        std::move(regexSubscriptions), stringOr(json, L"startType", Brevant::kStartTypeDelayed),
        boolOr(json, L"isFactoryEnabled", false));
    isUserMode = boolOr(json, L"isUserMode", false);
    isProtectedMode = boolOr(json, L"isProtectedMode", false);
    return true;
}

bool RegistrationMessageParser::parseModuleRequest(const std::wstring& body, bool& isUserMode,
                                                   bool& isProtectedMode, std::wstring& name) {
    JSONFormatter json;
    std::wstring read;
    if (!json.parse(body) || !json.getString(L"name", read)) {
        return false;
    }
    // Moved only after success, so a failed parse leaves the caller's name as it was.
    name = std::move(read);
    isUserMode = boolOr(json, L"isUserMode", false);
    isProtectedMode = boolOr(json, L"isProtectedMode", false);
    return true;
}

bool RegistrationMessageParser::writeModuleStatus(const Brevant::ModuleDefinition& definition,
                                                  bool isUserMode, bool isProtectedMode, std::wstring& text) {
    JSONFormatter json;
    json.setString(L"name", definition.name);
    json.setString(L"binaryFile", definition.binaryFile);
    json.setString(L"binaryPath", definition.binaryPath);
    json.setString(L"configFile", definition.configFile);
    json.setString(L"configPath", definition.configPath);
    json.setString(L"startType", definition.startType);
    json.setBool(L"isFactoryEnabled", definition.factoryEnabled);
    json.setBool(L"isUserMode", isUserMode);
    json.setBool(L"isProtectedMode", isProtectedMode);
    json.setString(L"logGroupName", definition.logGroupName);
    // Plain subscriptions are written first with isRegex false, then regex ones with true, so
    // parseRegistration puts each back in its own list.
    for (const bool isRegex : {false, true}) {
        for (const SubscriptionDefinition& subscription :
             isRegex ? definition.regexSubscriptions : definition.subscriptions) {
            JSONFormatter entry;
            entry.setString(L"name", subscription.name);
            entry.setBool(L"isSessionFiltered", subscription.sessionFilter);
            entry.setBool(L"isTriggerLoaded", subscription.triggerLoad);
            entry.setBool(L"isRegex", isRegex);
            json.appendObject(L"subscriptions", entry);
        }
    }
    // Replaces the caller's text whole; no step can fail.
    text = json.toString();
    return true;
}

} // namespace Vek
