#pragma once
// A module's registration as every host table holds it: who the module is,
// where its library and configuration lie, its log group, the messages it
// subscribes to and which of them load it on demand. Plain values, copied and
// moved member by member; paths are kept as written, macros included.
#include <string>
#include <utility>
#include <vector>

namespace Brevant {

// One subscription of a module: a message name, or a regular expression over
// whole names when it stands among the regular-expression subscriptions.
struct SubscriptionDefinition {
    std::wstring name;
    // A message of this subscription loads the module when it is not loaded.
    bool triggerLoad = false;
    // Only messages of the host's own session (or of none) reach the module
    // through this subscription or load it.
    bool sessionFilter = false;
};

// The start-type names; compared exactly and case-sensitively.
enum class ModuleStartType { disabled = 0, delayed = 1, ondemand = 2 };
inline constexpr const wchar_t* kStartTypeDisabled = L"disabled";
inline constexpr const wchar_t* kStartTypeDelayed = L"delayed";
inline constexpr const wchar_t* kStartTypeOnDemand = L"ondemand";

struct ModuleDefinition {
    ModuleDefinition() = default;
    ModuleDefinition(std::wstring name_, std::wstring configFile_, std::wstring configPath_,
                     std::wstring binaryFile_, std::wstring binaryPath_, std::wstring logGroupName_,
                     std::vector<SubscriptionDefinition> subscriptions_,
                     std::vector<SubscriptionDefinition> regexSubscriptions_, std::wstring startType_,
                     bool factoryEnabled_)
        : name(std::move(name_)), configFile(std::move(configFile_)), configPath(std::move(configPath_)),
          binaryFile(std::move(binaryFile_)), binaryPath(std::move(binaryPath_)),
          logGroupName(std::move(logGroupName_)), subscriptions(std::move(subscriptions_)),
          regexSubscriptions(std::move(regexSubscriptions_)), startType(std::move(startType_)),
          factoryEnabled(factoryEnabled_) {}

    // The module's identity in every table of a host, compared exactly.
    std::wstring name;
    std::wstring configFile;
    // May hold path macros.
    std::wstring configPath;
    std::wstring binaryFile;
    // May hold path macros; empty: the host's search folders are searched.
    std::wstring binaryPath;
    // Handed to the module when its instance is created.
    std::wstring logGroupName;
    std::vector<SubscriptionDefinition> subscriptions;
    std::vector<SubscriptionDefinition> regexSubscriptions;
    // Carried and reported by the supervisor, never interpreted there.
    std::wstring startType = kStartTypeDelayed;
    // May load while the first-run phase is not over.
    bool factoryEnabled = false;
};

} // namespace Brevant
