#include "registration/Helpers.h"

#include <string>

#include "diagnostics/Logging.h"
#include "win32/Clock.h"
#include "win32/Files.h"
#include "win32/Strings.h"

namespace Brevant::Helpers {
namespace {

constexpr const wchar_t* kLogSource = L"ModuleRegistryHelpers";
constexpr int kReadAttempts = 5;
constexpr uint64_t kReadRetryDelayMs = 500;
constexpr DWORD kReadChunk = 65536;

enum class Attempt { Read, Failed, Refused };

// Closes a handle of the seam when the scope ends.
class OpenFile {
public:
    OpenFile(PathAPI& files, HANDLE handle) : m_files(files), m_handle(handle) {}
    ~OpenFile() {
        if (valid()) {
            m_files.CloseHandle(m_handle);
        }
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }

private:
    PathAPI& m_files;
    HANDLE m_handle;
};

Attempt refuseAsNoRegularFile(const std::wstring& path) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to read file. Not a regular file. File Path: %ls.", path);
    return Attempt::Refused;
}

Attempt refuseAsTooLarge(const std::wstring& path) {
    ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                        L"Failed to read file. Larger than %llu bytes. File Path: %ls.",
                        kMaxDefinitionFileSize, path);
    return Attempt::Refused;
}

// One read of the whole file. The open never waits on what stands under the
// name (a FIFO would hold it until a writer came); what is not a regular file,
// or is larger than a definition may be, is refused without being read, and
// neither changes by waiting. A file that grows past the limit while it is
// read is refused as well, so no more than the limit is ever held.
Attempt readOnce(PathAPI& files, const std::wstring& path, std::wstring& content) {
    const OpenFile file(files,
                        files.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        // A folder never opens as a file.
        return files.directoryExists(path) ? refuseAsNoRegularFile(path) : Attempt::Failed;
    }
    // A folder cannot be open here, so a disk file is a regular one.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return refuseAsNoRegularFile(path);
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        return Attempt::Failed;
    }
    if (static_cast<uint64_t>(size.QuadPart) > kMaxDefinitionFileSize) {
        return refuseAsTooLarge(path);
    }
    std::string bytes;
    char chunk[kReadChunk];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            return Attempt::Failed;
        }
        if (got == 0) {
            break;
        }
        if (bytes.size() + got > kMaxDefinitionFileSize) {
            return refuseAsTooLarge(path);
        }
        bytes.append(chunk, got);
    }
    if (bytes.empty()) {
        return Attempt::Failed;
    }
    content = Platform::fromUtf8(bytes);
    return Attempt::Read;
}

} // namespace

std::wstring getModuleFilePath(const std::wstring& folder, const std::wstring& name) {
    return folder + L"\\" + name + L".xml";
}

std::vector<std::wstring> splitTriggers(const std::wstring& value) {
    std::vector<std::wstring> items;
    size_t begin = 0;
    while (begin < value.size()) {
        const size_t comma = value.find(L',', begin);
        if (comma == std::wstring::npos) {
            items.push_back(value.substr(begin));
            break;
        }
        items.push_back(value.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return items;
}

bool readFile(const std::wstring& path, std::wstring& content, const std::shared_ptr<PathAPI>& pathAPI) {
    const std::shared_ptr<PathAPI> files = pathAPI ? pathAPI : std::make_shared<PathAPI>();
    for (int attempt = 1;; ++attempt) {
        std::wstring read;
        switch (readOnce(*files, path, read)) {
        case Attempt::Read:
            content = std::move(read);
            return true;
        case Attempt::Refused:
            return false;
        case Attempt::Failed:
            break;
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
