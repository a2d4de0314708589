#pragma once
// The arguments of one log line as the log writers format them. A log is
// read line by line, and a string argument often carries a name from outside
// (a module's name, a message name a peer sent), so each string argument is
// made to stay on its line and to stay short:
//   - control characters become visible: line feed, carriage return and tab
//     as "\n", "\r" and "\t"; the other C0 controls, DEL and the C1 controls
//     as "\xNN"; the line and paragraph separators as "\u2028" and "\u2029";
//   - a string longer than kMaxLoggedChars characters (once escaped) keeps
//     its first characters up to that bound (never half an escape), followed
//     by "...(<its length> characters)".
// Other arguments, and strings without such characters within the bound,
// are passed on untouched, so the texts of ordinary lines stay byte for byte
// as their formats give them. Only log writers use this; the formatter itself
// (foundation/FormatString.h) prints every string whole.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/FormatString.h"

namespace Halvard {

class LogArguments {
public:
    static constexpr size_t kMaxLoggedChars = 1024;

    // Borrows `args` (which must outlive this object) and keeps the cleaned
    // copies of the strings that need one. Throws std::bad_alloc.
    explicit LogArguments(const FormatArgs& args);
    LogArguments(const LogArguments&) = delete;
    LogArguments& operator=(const LogArguments&) = delete;

    operator FormatArgs() const { return m_view; }

private:
    FormatArgs m_view;
    std::unique_ptr<FormatArg[]> m_copies;
    std::unique_ptr<std::wstring[]> m_texts;
};

// The text a string argument is logged as (see above).
std::wstring LoggedText(std::wstring_view text);

} // namespace Halvard
