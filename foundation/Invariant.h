#pragma once
// The one check for a state that our own code cannot produce: a null message
// in the bus's delivery once publish has refused null, a report helper handed
// nothing by a caller that has just used it. Input from callers, files, peers
// or modules never goes through it; that gets a status. A broken invariant is
// a fault of ours, and going on would hide it (a silent return reads like an
// input check) or let it corrupt what follows. So the check writes one
// Critical line through the process logger, naming the place that states the
// invariant, and aborts the process. It is on in every build.
//
//   Halvard::Invariant(message != nullptr, L"a queued message is never null");
#include <source_location>

namespace Halvard {

// Writes "Invariant broken at <file>(<line>): <what>" under the function of
// `where` at the Critical level, then aborts. Never returns.
[[noreturn]] void InvariantBroken(const wchar_t* what, const std::source_location& where) noexcept;

// Nothing when `holds`; else InvariantBroken from the caller's place.
inline void Invariant(bool holds, const wchar_t* what,
                      const std::source_location& where = std::source_location::current()) noexcept {
    if (!holds) [[unlikely]] {
        InvariantBroken(what, where);
    }
}

} // namespace Halvard
