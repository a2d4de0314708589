/*
 * Parses the option arguments of a wide argument vector against the option table given at
 * construction, and renders that table as usage text. parse keeps the matched options in m_parsed,
 * in argument order, each with the table's own name pointer; hasOption and getOptionValue then
 * scan that list. findOption does the lookup for parse and refuses the empty name.
 */
#include "foundation/CommandLineParser.h"

#include "foundation/CLogger.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"Foundation\\CommandLineParser";

bool isOptionPrefix(wchar_t c) {
    return c == L'/' || c == L'-';
}

} // namespace

CommandLineParser::CommandLineParser(std::vector<CommandLineOption> options)
    : m_options(std::move(options)) {}

bool CommandLineParser::parse(int argc, const wchar_t* const* argv) {
    // A null vector is accepted only with a count of zero, so argc 0 with null argv succeeds and
    // parses nothing.
    if (argc < 0 || (argc > 0 && argv == nullptr)) {
        Halvard::CLogger::LogHere(2, kLogSource, L"Invalid argument vector (count %d, vector %ls).", argc,
                                  argv == nullptr ? L"null" : L"given");
        return false;
    }
    // argv[0] names the program; on Linux it is often an absolute path, which
    // starts with "/" and must not be read as an option.
    for (int index = 1; index < argc; ++index) {
        const wchar_t* argument = argv[index];
        if (argument == nullptr) {
            Halvard::CLogger::LogHere(2, kLogSource, L"Argument %d is null.", index);
            return false;
        }
        // Plain arguments such as "file.txt" are skipped without a log line.
        if (!isOptionPrefix(argument[0])) {
            continue;
        }
        // Worked example for "/out=a=b": text is "out=a=b", equals is 3, name is "out" and value
        // is "a=b". Without "=", substr(0, npos) keeps the whole text as the name.
        const std::wstring text(argument + 1);
        const auto equals = text.find(L'=');
        const std::wstring name = text.substr(0, equals);
        const CommandLineOption* option = findOption(name);
        if (option == nullptr) {
            Halvard::CLogger::LogHere(2, kLogSource, L"Unknown option \"%ls\".", argument);
            return false;
        }
        // Repeats are appended rather than merged, so the lookups below return the first
        // occurrence.
        m_parsed.push_back(
            {option->name, equals == std::wstring::npos ? std::wstring() : text.substr(equals + 1)});
    }
    return true;
}

bool CommandLineParser::hasOption(const std::wstring& name) const {
    for (const auto& parsed : m_parsed) {
        if (name == parsed.name) {
            return true;
        }
    }
    return false;
}

std::wstring CommandLineParser::getOptionValue(const std::wstring& name) const {
    for (const auto& parsed : m_parsed) {
        if (name == parsed.name) {
            return parsed.value;
        }
    }
    return {};
}

std::wstring CommandLineParser::getUsage() const {
    std::wstring usage;
    for (const auto& option : m_options) {
        // Entries without a name are left out of the usage text.
        if (option.name == nullptr) {
            continue;
        }
        usage += option.name;
        usage += L" - ";
        usage += option.help != nullptr ? option.help : L"";
        usage += L'\n';
    }
    return usage;
}

const CommandLineOption* CommandLineParser::findOption(const std::wstring& name) const {
    // The empty name ("/" or "-" alone) is never an option, whatever the table holds.
    if (name.empty()) {
        return nullptr;
    }
    for (const auto& option : m_options) {
        // Table entries with a null name never match.
        if (option.name != nullptr && name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace Brevant
