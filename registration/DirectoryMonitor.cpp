#include "registration/DirectoryMonitor.h"

// The monitor thread issues a change read whose completion routine runs on
// that same thread while it waits alertably. The routine issues the next read
// before it reports the changes of the last one, so nothing that changes while
// the callback runs is missed. stop sets the flag and the stop event and
// cancels the pending read: whichever the wait sees first ends the loop, so
// the thread also ends when no read is pending. The folder handle is closed
// only after the thread has ended, which drops a read still pending then.
#include <cstddef>
#include <cstring>

#include "diagnostics/Logging.h"
#include "win32/Kernel.h"

namespace Brevant::internal {
namespace {

constexpr const wchar_t* kLogSource = L"Registration\\DirectoryMonitor";
constexpr DWORD kNotifyFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr size_t kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
// Less than this is not one whole change record.
constexpr DWORD kMinRecordBytes = kRecordHeader + sizeof(WCHAR);
// A file name part this short with a "~" may be an 8.3 short name.
constexpr size_t kShortNameLength = 12;
constexpr DWORD kLongPathLength = 260;

} // namespace

DirectoryMonitor::DirectoryMonitor(std::shared_ptr<PathAPI> pathAPI)
    : m_pathAPI(pathAPI ? std::move(pathAPI) : std::make_shared<PathAPI>()) {
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

DirectoryMonitor::~DirectoryMonitor() {
    if (m_thread.joinable() && !m_thread.isCurrentThread()) {
        stop();
    }
    if (m_directoryHandle != nullptr && !m_thread.joinable()) {
        m_pathAPI->CloseHandle(m_directoryHandle);
    }
    if (m_stopEvent != nullptr) {
        CloseHandle(m_stopEvent);
    }
}

MODULE_STATUS DirectoryMonitor::start(const std::wstring& directory, Callback callback) {
    if (m_thread.joinable() || m_stopEvent == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Cannot start directory monitor. Directory: %ls.",
                            directory.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_directory = directory;
    m_callback = std::move(callback);
    if (!openDirectory()) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = this;
    m_readBuffer.assign(kBufferSize, 0);
    m_parseBuffer.assign(kBufferSize, 0);
    m_stopRequested = false;
    ResetEvent(m_stopEvent);
    m_thread.start([this] { monitorLoop(); });
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS DirectoryMonitor::stop() {
    if (m_thread.isCurrentThread()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Directory monitor cannot be stopped from its own callback. Directory: %ls.",
                            m_directory.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    m_stopRequested = true;
    if (m_stopEvent != nullptr) {
        SetEvent(m_stopEvent);
    }
    if (m_directoryHandle != nullptr && !m_pathAPI->CancelIoEx(m_directoryHandle, nullptr)) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to cancel ReadDirectoryChangesW operation. Windows error code: %lu",
                            m_pathAPI->GetLastError());
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_directoryHandle != nullptr) {
        m_pathAPI->CloseHandle(m_directoryHandle);
        m_directoryHandle = nullptr;
    }
    return MODULE_STATUS_SUCCESS;
}

bool DirectoryMonitor::openDirectory() {
    HANDLE handle = m_pathAPI->CreateFileW(
        m_directory.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to open handle to directory. Directory: %ls. Windows error code: %lu.",
                            m_directory.c_str(), m_pathAPI->GetLastError());
        return false;
    }
    m_directoryHandle = handle;
    return true;
}

bool DirectoryMonitor::startRead() {
    if (!m_pathAPI->ReadDirectoryChangesW(
            m_directoryHandle, m_readBuffer.data(), static_cast<DWORD>(m_readBuffer.size()), FALSE,
            kNotifyFilter, nullptr, &m_overlapped, &DirectoryMonitor::notificationCompletion)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to execute ReadDirectoryChangesW. Directory: %ls. Windows error code: %lu.",
            m_directory.c_str(), m_pathAPI->GetLastError());
        return false;
    }
    return true;
}

void WINAPI DirectoryMonitor::notificationCompletion(DWORD errorCode, DWORD bytesTransferred,
                                                     LPOVERLAPPED overlapped) {
    auto* self = static_cast<DirectoryMonitor*>(overlapped->hEvent);
    if (errorCode == ERROR_OPERATION_ABORTED) {
        ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"ReadDirectoryChangesW operation cancelled.");
        return;
    }
    if (bytesTransferred < kMinRecordBytes) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Invalid number of bytes read. Retry ReadDirectoryChangesW. Bytes read %lu",
                            bytesTransferred);
        if (!self->m_stopRequested) {
            self->startRead();
        }
        return;
    }
    const DWORD bytes = bytesTransferred < kBufferSize ? bytesTransferred : static_cast<DWORD>(kBufferSize);
    std::memcpy(self->m_parseBuffer.data(), self->m_readBuffer.data(), bytes);
    if (!self->m_stopRequested) {
        self->startRead();
    }
    self->processNotification(bytes);
}

void DirectoryMonitor::processNotification(DWORD bytes) {
    // Once stop is asked for, the rest of the read is dropped: each report may
    // take long (a file still being written is waited for), and stop waits.
    for (size_t at = 0; at + kRecordHeader <= bytes && !m_stopRequested;) {
        FILE_NOTIFY_INFORMATION info;
        std::memcpy(&info, m_parseBuffer.data() + at, kRecordHeader);
        const size_t nameBytes = info.FileNameLength;
        if (at + kRecordHeader + nameBytes > bytes) {
            break; // a record that runs past the read: nothing after it can be trusted
        }
        std::wstring name(nameBytes / sizeof(WCHAR), L'\0');
        std::memcpy(name.data(), m_parseBuffer.data() + at + kRecordHeader, name.size() * sizeof(WCHAR));
        std::wstring path = m_directory + L"/" + name;

        const std::wstring fileName = m_pathAPI->PathFindFileNameW(path.c_str());
        if (fileName.size() <= kShortNameLength && fileName.find(L'~') != std::wstring::npos) {
            wchar_t longPath[kLongPathLength];
            const DWORD length = m_pathAPI->GetLongPathNameW(path.c_str(), longPath, kLongPathLength);
            if (length != 0 && length < kLongPathLength) {
                path.assign(longPath, length);
            }
        }

        switch (info.Action) {
        case FILE_ACTION_ADDED:
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Notified of File Add %ls", path.c_str());
            m_callback(Add, path);
            break;
        case FILE_ACTION_REMOVED:
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Notified of File Removed %ls",
                                path.c_str());
            m_callback(Remove, path);
            break;
        case FILE_ACTION_MODIFIED:
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Notified of File Modified %ls",
                                path.c_str());
            m_callback(Modify, path);
            break;
        case FILE_ACTION_RENAMED_NEW_NAME:
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource, L"Notified of File Renamed %ls",
                                path.c_str());
            m_callback(Rename, path);
            break;
        default:
            ETWLogging::LogHere(ETWLogging::Normal, kLogSource,
                                L"Uninteresting file change action occured in: %ls.", m_directory.c_str());
            break;
        }
        if (info.NextEntryOffset == 0) {
            break;
        }
        at += info.NextEntryOffset;
    }
}

void DirectoryMonitor::monitorLoop() {
    if (!startRead()) {
        return;
    }
    while (!m_stopRequested) {
        if (m_pathAPI->WaitForSingleObjectEx(m_stopEvent, INFINITE, TRUE) == WAIT_FAILED) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"Failed to wait for directory changes. Directory: %ls. Windows error code: %lu.",
                m_directory.c_str(), m_pathAPI->GetLastError());
            return;
        }
    }
}

} // namespace Brevant::internal
