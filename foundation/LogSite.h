#pragma once
// Where a log line comes from: the call site's line and the name of the
// function that writes it. Both loggers (Halvard::CLogger in
// foundation/CLogger.h and the process logger's front end in
// diagnostics/Logging.h) take a LogFormat, which
// the format text converts to implicitly at the call site, so a call reads
//   ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"%ls failed (%lu)", name, status);
// and shows the enclosing function and the call's line.
//
// The function name comes from the compiler's signature of that function
// (std::source_location::function_name() in g++) and reads as we write it by
// hand: "Brevant::StanlowImpl::subscribe". QualifiedFunctionName is
// constexpr, so a name can be checked against a literal at compile time.
//
// From the signature we drop the return type and storage words ("static",
// also a return type that wraps the name: "int (* f(int))()"), the parameter
// list and what follows it (qualifiers, " [with T = int]", and the
// "::<lambda(...)>" of a lambda, which logs under its enclosing function),
// template arguments of each scope ("Box<int>" is "Box") and anonymous
// namespaces. Operators keep their symbol: "operator bool", "operator()",
// "operator<<".
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

namespace Halvard {

namespace internal {

constexpr bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `signature` holds the word "operator" at `at`.
constexpr bool operatorAt(std::string_view signature, std::size_t at) {
    constexpr std::string_view kOperator = "operator";
    if (signature.substr(at, kOperator.size()) != kOperator) {
        return false;
    }
    const std::size_t after = at + kOperator.size();
    return (at == 0 || !isIdentifierChar(signature[at - 1])) &&
           (after == signature.size() || !isIdentifierChar(signature[after]));
}

} // namespace internal

constexpr std::wstring QualifiedFunctionName(std::string_view signature) {
    constexpr std::string_view kAnonymous = "{anonymous}::";
    // The name runs from the last space outside brackets before the
    // parameter list (none for constructors) to that list's '('; an operator
    // name runs on to the '(' that follows its symbol.
    std::size_t start = 0;
    std::size_t end = signature.size();
    std::size_t operatorStart = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (depth == 0 && internal::operatorAt(signature, i)) {
            operatorStart = i;
            std::size_t j = i + 8;
            if (signature.substr(j, 2) == "()") {
                j += 2;
            }
            while (j < signature.size() && signature[j] != '(') {
                ++j;
            }
            end = j;
            break;
        }
        if (c == '(' && depth == 0) {
            // "R (* name(params))(...)": a function returning a function
            // pointer or reference; its name follows the declarator's "(*".
            if (i + 1 < signature.size() && (signature[i + 1] == '*' || signature[i + 1] == '&')) {
                start = signature.substr(i + 2, 1) == " " ? i + 3 : i + 2;
                ++i;
                continue;
            }
            end = i;
            break;
        }
        if (c == '<' || c == '(' || c == '[') {
            ++depth;
        } else if ((c == '>' || c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    const std::size_t scopeEnd = operatorStart == std::string_view::npos ? end : operatorStart;
    std::wstring name;
    int templateDepth = 0;
    for (std::size_t i = start; i < end; ++i) {
        const char c = signature[i];
        if (i >= scopeEnd) {
            name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            continue;
        }
        if (c == '<') {
            ++templateDepth;
        } else if (c == '>') {
            --templateDepth;
        } else if (templateDepth == 0) {
            if (signature.substr(i, kAnonymous.size()) == kAnonymous) {
                i += kAnonymous.size() - 1;
                continue;
            }
            name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        }
    }
    return name;
}

// A format text with the place that logs it. Built implicitly from the text,
// so the location is the call site's; a helper that logs for its caller
// passes the caller's location on ({text, where}).
struct LogFormat {
    LogFormat(const wchar_t* format, std::source_location where = std::source_location::current()) noexcept
        : text(format), location(where) {}

    const wchar_t* text;
    std::source_location location;
};

// The function name a line shows where it is not the enclosing function's: a
// C entry logging under its exported name, a helper logging under its
// caller's. Explicit, so a format text never converts to it.
struct LoggedAs {
    explicit LoggedAs(const wchar_t* functionName) noexcept : name(functionName) {}

    const wchar_t* name;
};

} // namespace Halvard
