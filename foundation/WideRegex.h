#pragma once
// One regular-expression engine for every message-name match in the system: the bus, the router, the
// bus client and the proxies. Names come from other processes, so matching must survive any length:
// the engine is Boost.Regex (non-recursive), and a match that exceeds its complexity limit counts as no
// match instead of taking the process down. The engine is TessarilRegex.dll beside the runtime library,
// loaded through the trusted loader with the first expression a process compiles (foundation/RegexEngine.h).
//
// Grammar: ECMAScript, no sub-expressions, the whole name must match.

#include <memory>
#include <stdexcept>
#include <string>

namespace Brevant {

class WideRegex {
public:
    // A pattern that does not compile; what() carries the engine's text.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws Error when the pattern does not compile, or when the engine cannot be loaded (logged once).
    explicit WideRegex(const std::wstring& pattern);

    // True when the whole name matches. Never throws: an engine error (complexity limit, memory) logs a
    // Warning and answers false.
    bool matches(const std::wstring& name) const noexcept;

    const std::wstring& pattern() const noexcept { return pattern_; }

    // `literal` as an expression that matches exactly that text: every character the grammar gives a
    // meaning is escaped. A name put into an expression goes through here, or a rule that speaks of
    // the name literally ("Korvane.Notify.") is evaded by a name that only the expression matches
    // ("Korvane_Notify_").
    static std::wstring escape(const std::wstring& literal);

private:
    struct Compiled;
    std::wstring pattern_;
    std::shared_ptr<const Compiled> compiled_; // immutable once built, so copies share it across threads
};

} // namespace Brevant
