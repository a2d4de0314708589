#include "foundation/WideRegex.h"

#include <string_view>

#include <boost/regex.hpp>

#include "foundation/CLogger.h"

namespace Brevant {

struct WideRegex::Compiled {
    boost::wregex expression;
};

WideRegex::WideRegex(const std::wstring& pattern) : pattern_(pattern) {
    auto compiled = std::make_shared<Compiled>();
    try {
        compiled->expression.assign(pattern, boost::regex_constants::ECMAScript |
                                                 boost::regex_constants::nosubs |
                                                 boost::regex_constants::optimize);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    compiled_ = std::move(compiled);
}

std::wstring WideRegex::escape(const std::wstring& literal) {
    // The ECMAScript syntax characters. Nothing else is escaped: a backslash before a letter or a
    // digit would make a class or a back-reference of it.
    static constexpr std::wstring_view kSyntax = L"^$\\.*+?()[]{}|";
    std::wstring escaped;
    escaped.reserve(literal.size());
    for (const wchar_t c : literal) {
        if (kSyntax.find(c) != std::wstring_view::npos) {
            escaped.push_back(L'\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

bool WideRegex::matches(const std::wstring& name) const noexcept {
    try {
        return boost::regex_match(name, compiled_->expression);
    } catch (const std::exception& e) {
        // Boost gives up on patterns that would take exponential time on this name; a name that
        // cannot be decided is not delivered rather than stalling the caller.
        try {
            Halvard::CLogger::ProcessWriteHere(
                Halvard::ProcessLevel::Warning, L"WideRegex",
                L"Regular expression \"%ls\" could not be matched against a name of %llu characters "
                L"[caught: %hs]",
                pattern_.c_str(), static_cast<unsigned long long>(name.size()), e.what());
        } catch (...) {
        }
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace Brevant
