/*
 * Gives the tests field-by-field equality and gtest printing for subscription and module
 * definitions. EXPECT_EQ on definitions, or on vectors of them, then compares every listed field
 * and prints each string field as UTF-8 on a mismatch. The module comparison uses the subscription
 * comparison for its two subscription vectors. The module printer likewise calls the subscription
 * printer once per entry.
 */
#pragma once
// Field-by-field comparison and printing of definitions for the tests.
#include <ostream>
#include <tuple>

#include "moduledef/ModuleDefinition.h"
#include "win32/Strings.h"

namespace Brevant {

// std::tie puts the three fields in one tuple comparison, so two subscriptions are equal only when
// name, trigger flag and session filter all match.
inline bool operator==(const SubscriptionDefinition& a, const SubscriptionDefinition& b) {
    return std::tie(a.name, a.triggerLoad, a.sessionFilter) ==
           std::tie(b.name, b.triggerLoad, b.sessionFilter);
}

// Both subscription vectors are compared element by element in order, so the same subscriptions
// listed in another order make the definitions unequal.
inline bool operator==(const ModuleDefinition& a, const ModuleDefinition& b) {
    return std::tie(a.name, a.configFile, a.configPath, a.binaryFile, a.binaryPath, a.logGroupName,
                    a.subscriptions, a.regexSubscriptions, a.startType, a.factoryEnabled) ==
           std::tie(b.name, b.configFile, b.configPath, b.binaryFile, b.binaryPath, b.logGroupName,
                    b.subscriptions, b.regexSubscriptions, b.startType, b.factoryEnabled);
}

inline void PrintTo(const SubscriptionDefinition& s, std::ostream* os) {
    *os << "{" << Platform::toUtf8(s.name) << " trigger=" << s.triggerLoad << " session=" << s.sessionFilter
        << "}";
}

inline void PrintTo(const ModuleDefinition& d, std::ostream* os) {
    *os << "{name=" << Platform::toUtf8(d.name) << " configFile=" << Platform::toUtf8(d.configFile)
        << " configPath=" << Platform::toUtf8(d.configPath)
        << " binaryFile=" << Platform::toUtf8(d.binaryFile)
        << " binaryPath=" << Platform::toUtf8(d.binaryPath)
        << " logGroup=" << Platform::toUtf8(d.logGroupName) << " startType=" << Platform::toUtf8(d.startType)
        << " factory=" << d.factoryEnabled << " subs=[";
    // Entries are printed back to back with no separator, each in its own braces, plain
    // subscriptions first and then the regex ones.
    for (const SubscriptionDefinition& s : d.subscriptions) {
        PrintTo(s, os);
    }
    *os << "] regex=[";
    for (const SubscriptionDefinition& s : d.regexSubscriptions) {
        PrintTo(s, os);
    }
    *os << "]}";
}

} // namespace Brevant
