#include "registration/Helpers.h"

#include "diagnostics/Logging.h"
#include "win32/Clock.h"

namespace Brevant::Helpers {
namespace {

constexpr const wchar_t* kLogSource = L"ModuleRegistryHelpers";
constexpr int kReadAttempts = 5;
constexpr uint64_t kReadRetryDelayMs = 500;

bool isNameCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

} // namespace

bool isValidModuleName(std::wstring_view name) {
    if (name.empty() || name.size() > kMaxModuleNameLength) {
        return false;
    }
    for (const wchar_t c : name) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

std::wstring getModuleFilePath(const std::wstring& folder, const std::wstring& name) {
    return folder + L"\\" + name + L".xml";
}

bool readFile(const std::wstring& path, std::wstring& content, const std::shared_ptr<PathAPI>& pathAPI) {
    const std::shared_ptr<PathAPI> files = pathAPI ? pathAPI : std::make_shared<PathAPI>();
    for (int attempt = 1;; ++attempt) {
        std::wstring read;
        if (files->readFile(path, read) && !read.empty()) {
            content = std::move(read);
            return true;
        }
        if (attempt == kReadAttempts) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Failed to read file. Reached maximum attempts. File Path: %ls.", path);
            return false;
        }
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to read file. Retrying. Attempt: %i. File Path: %ls.", attempt, path);
        Platform::Clock::sleepFor(kReadRetryDelayMs);
    }
}

} // namespace Brevant::Helpers
