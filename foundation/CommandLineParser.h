#pragma once
// Turns a program's wide argument vector into named options, checked against
// the program's fixed option table, and renders that table as usage text.
// An option is one argument "/name", "-name", "/name=value" or "-name=value";
// the value runs to the end and may hold "=". Names compare exactly, with case.
// argv[0] is the program's path and never an option. One owner; no locks.
#include <string>
#include <vector>

namespace Brevant {

// One entry of a program's option table; both texts are static.
struct CommandLineOption {
    const wchar_t* name;
    const wchar_t* help;
};

struct ParsedOption {
    const wchar_t* name; // the table's own name text
    std::wstring value;  // empty when none was given
};

class CommandLineParser {
public:
    explicit CommandLineParser(std::vector<CommandLineOption> options);

    // True when every option argument from argv[1] on named a known option;
    // other arguments are ignored. Stops at the first unknown option (also
    // "/" or "-" alone) and returns false, keeping the options parsed before
    // it. A null vector, a null element or a negative count give false.
    // Every failure is logged.
    bool parse(int argc, const wchar_t* const* argv);
    bool hasOption(const std::wstring& name) const;
    // The value of the first occurrence; empty when absent or given without one.
    std::wstring getOptionValue(const std::wstring& name) const;
    // "name - help\n" per table entry, in table order, nothing else.
    std::wstring getUsage() const;

private:
    const CommandLineOption* findOption(const std::wstring& name) const;

    std::vector<CommandLineOption> m_options;
    std::vector<ParsedOption> m_parsed;
};

} // namespace Brevant
