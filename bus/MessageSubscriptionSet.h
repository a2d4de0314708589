#pragma once
// What a process subscribes to, as the IPC client hands it to the router:
// the exact names and the expression patterns, each without duplicates.
#include <set>
#include <string>

namespace Brevant {

struct MessageSubscriptionSet {
    std::set<std::wstring> names;
    std::set<std::wstring> patterns;
};

} // namespace Brevant
