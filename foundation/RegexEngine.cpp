// TessarilRegex.dll: Boost.Regex behind the table WideRegex loads
// (foundation/RegexEngine.h).
#include "foundation/RegexEngine.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/regex.hpp>

namespace {

// Copies at most errorSize - 1 bytes and always terminates the result: with errorSize 8, "unknown
// error" becomes its first 7 characters and a NUL. A null buffer or a size of 0 receives nothing.
void copyText(const char* text, char* error, size_t errorSize) {
    if (error == nullptr || errorSize == 0) {
        return;
    }
    const size_t length = std::min(std::strlen(text), errorSize - 1);
    std::memcpy(error, text, length);
    error[length] = '\0';
}

// The expression is freed by the unique_ptr if assign throws; it is released to the caller only
// after compiling succeeds, and the caller must give it back through release.
void* compile(const wchar_t* pattern, size_t length, char* error, size_t errorSize) {
    try {
        auto expression = std::make_unique<boost::wregex>();
        expression->assign(pattern, pattern + length,
                           boost::regex_constants::ECMAScript | boost::regex_constants::nosubs |
                               boost::regex_constants::optimize);
        return expression.release();
    } catch (const std::exception& e) {
        copyText(e.what(), error, errorSize);
    } catch (...) {
        copyText("unknown error", error, errorSize);
    }
    return nullptr;
}

// regex_match succeeds only when the whole range matches. Boost throws when its complexity or
// memory limit is hit, and that case is reported as GAVE_UP.
int32_t match(const void* expression, const wchar_t* name, size_t length, char* error, size_t errorSize) {
    try {
        return boost::regex_match(name, name + length, *static_cast<const boost::wregex*>(expression))
                   ? TESSARIL_REGEX_MATCH
                   : TESSARIL_REGEX_NO_MATCH;
    } catch (const std::exception& e) {
        copyText(e.what(), error, errorSize);
    } catch (...) {
        copyText("unknown error", error, errorSize);
    }
    return TESSARIL_REGEX_GAVE_UP;
}

void release(void* expression) {
    delete static_cast<boost::wregex*>(expression);
}

const TessarilRegexTable kTable{sizeof(TessarilRegexTable), &compile, &match, &release};

} // namespace

// A caller whose table is larger than this library's gets null, so it never reads entries the
// library lacks; an equal or smaller table is served.
extern "C" __attribute__((visibility("default"))) const TessarilRegexTable* TessarilRegexOpen(uint32_t size) {
    return size <= sizeof(TessarilRegexTable) ? &kTable : nullptr;
}
