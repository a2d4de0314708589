/*
 * Compares two module definitions field by field. sameDefinition checks each named scalar field
 * and hands both subscription lists to sameSubscriptions, which needs equal lengths and, position
 * by position, equal name, triggerLoad and sessionFilter. The same entries in another order count
 * as different.
 */
#pragma once
// What the targets of the module definition's readers share: whether two
// definitions hold the same fields.
#include "moduledef/ModuleDefinition.h"

namespace Fuzz {

inline bool sameSubscriptions(const std::vector<Brevant::SubscriptionDefinition>& a,
                              const std::vector<Brevant::SubscriptionDefinition>& b) {
    // Sizes are compared first, so indexing b[i] below stays in range.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].triggerLoad != b[i].triggerLoad ||
            a[i].sessionFilter != b[i].sessionFilter) {
            return false;
        }
    }
    return true;
}

inline bool sameDefinition(const Brevant::ModuleDefinition& a, const Brevant::ModuleDefinition& b) {
    return a.name == b.name && a.configFile == b.configFile && a.configPath == b.configPath &&
           a.binaryFile == b.binaryFile && a.binaryPath == b.binaryPath && a.logGroupName == b.logGroupName &&
           a.startType == b.startType && a.factoryEnabled == b.factoryEnabled &&
           sameSubscriptions(a.subscriptions, b.subscriptions) &&
           sameSubscriptions(a.regexSubscriptions, b.regexSubscriptions);
}

} // namespace Fuzz
