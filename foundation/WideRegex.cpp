#include "foundation/WideRegex.h"

#include <string_view>

#include "foundation/CLogger.h"
#include "foundation/CodeTrust.h"
#include "foundation/RegexEngine.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace Brevant {
namespace {

constexpr wchar_t kEngineFile[] = L"TessarilRegex.dll";
constexpr size_t kErrorTextSize = 256;

// The engine lies beside the runtime library, as every file of an install or
// a build tree does. Loaded once, on the first expression, and kept for the
// process's life: compiled expressions point into it from any thread.
const TessarilRegexTable* loadEngine() {
    wchar_t runtime[MAX_PATH + 1] = {};
    std::wstring path;
    if (PlatformModulePathFromAddress(reinterpret_cast<const void*>(&GetProcAddress), runtime,
                                      MAX_PATH + 1)) {
        path = runtime;
        path.erase(path.find_last_of(L'/') + 1);
    }
    path += kEngineFile;
    const HMODULE module = TrustedLoadLibraryEx(path.c_str(), 0);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        Halvard::CLogger::ProcessWriteHere(Halvard::ProcessLevel::Error, L"WideRegex",
                                           L"The regular expression engine %ls was not loaded (error %lu)",
                                           path.c_str(), error);
        return nullptr;
    }
    const auto open = reinterpret_cast<TessarilRegexOpenFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, TESSARIL_REGEX_OPEN)));
    const TessarilRegexTable* table = open != nullptr ? open(sizeof(TessarilRegexTable)) : nullptr;
    if (table == nullptr) {
        Halvard::CLogger::ProcessWriteHere(Halvard::ProcessLevel::Error, L"WideRegex",
                                           L"The regular expression engine %ls does not fit this program",
                                           path.c_str());
    }
    return table;
}

const TessarilRegexTable* engine() {
    static const TessarilRegexTable* const table = loadEngine();
    return table;
}

} // namespace

struct WideRegex::Compiled {
    Compiled(const TessarilRegexTable* table, void* expression) : table(table), expression(expression) {}
    ~Compiled() { table->release(expression); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    const TessarilRegexTable* table;
    void* expression;
};

WideRegex::WideRegex(const std::wstring& pattern) : pattern_(pattern) {
    const TessarilRegexTable* table = engine();
    if (table == nullptr) {
        throw Error("the regular expression engine is not loaded");
    }
    char error[kErrorTextSize] = {};
    void* expression = table->compile(pattern.data(), pattern.size(), error, sizeof error);
    if (expression == nullptr) {
        throw Error(error);
    }
    try {
        compiled_ = std::make_shared<const Compiled>(table, expression);
    } catch (...) {
        table->release(expression);
        throw;
    }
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
    char error[kErrorTextSize] = {};
    const int32_t found =
        compiled_->table->match(compiled_->expression, name.data(), name.size(), error, sizeof error);
    if (found == TESSARIL_REGEX_GAVE_UP) {
        // Boost gives up on patterns that would take exponential time on this name; a name that
        // cannot be decided is not delivered rather than stalling the caller.
        try {
            Halvard::CLogger::ProcessWriteHere(
                Halvard::ProcessLevel::Warning, L"WideRegex",
                L"Regular expression \"%ls\" could not be matched against a name of %llu characters "
                L"[caught: %hs]",
                pattern_.c_str(), static_cast<unsigned long long>(name.size()), error);
        } catch (...) {
        }
    }
    return found == TESSARIL_REGEX_MATCH;
}

} // namespace Brevant
