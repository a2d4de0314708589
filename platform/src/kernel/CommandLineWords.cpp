// Command lines written and split by the Windows rules. A command line is
// written quoting where a blank or quote would otherwise split or merge
// arguments, so that splitting it gives the arguments back.
#include "kernel/CommandLineWords.h"

#include "win32/Strings.h"

namespace Platform {
namespace {

void appendArgument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    // Backslashes count only before a quote: doubled there (and before the
    // closing quote), taken literally elsewhere.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program's word: splitting takes it to the next quote when it starts
// with one, else to the next blank, with no escapes. So it is written as it
// is where that gives it back, else quoted whole; a quote cannot stand in a
// quoted program word, and is left out there, so the arguments after it
// still split as they were written.
void appendProgram(std::wstring& line, const std::wstring& program) {
    if (!program.empty() && program.front() != L'"' && program.find_first_of(L" \t") == std::wstring::npos) {
        line += program;
        return;
    }
    line += L'"';
    for (const wchar_t c : program) {
        if (c != L'"') {
            line += c;
        }
    }
    line += L'"';
}

} // namespace

std::wstring commandLineOf(std::string_view arguments) {
    std::wstring line;
    std::size_t start = 0;
    while (start < arguments.size()) {
        std::size_t end = arguments.find('\0', start);
        end = end == std::string_view::npos ? arguments.size() : end;
        const std::wstring argument = Platform::fromUtf8(arguments.substr(start, end - start));
        if (start > 0) {
            line += L' ';
            appendArgument(line, argument);
        } else {
            appendProgram(line, argument);
        }
        start = end + 1;
    }
    return line;
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> out;
    size_t i = 0;
    auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    if (i == line.size()) {
        return out;
    }
    std::wstring program;
    if (line[i] == L'"') {
        const size_t close = line.find(L'"', i + 1);
        program.assign(line.substr(i + 1, close == std::wstring_view::npos ? line.npos : close - i - 1));
        i = close == std::wstring_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !blank(line[i])) {
            program += line[i++];
        }
    }
    out.push_back(std::move(program));
    for (;;) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        if (i == line.size()) {
            return out;
        }
        std::wstring argument;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                argument.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    argument += L'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    argument += L'"'; // "" inside quotes is a quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, L'\\');
                if (i < line.size() && (quoted || !blank(line[i]))) {
                    argument += line[i++];
                }
            }
        }
        out.push_back(std::move(argument));
    }
}

} // namespace Platform
