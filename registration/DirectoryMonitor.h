#pragma once
// Watches one folder, not its subfolders, and reports each file that is added,
// removed, renamed (its new name) or written, with its full path, to one
// callback on the monitor's own thread. The owner starts and stops it from
// one thread; the callback must not stop its own monitor.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ModuleStatus.h"
#include "foundation/OwnedThread.h"
#include "foundation/PathAPI.h"

namespace Brevant::internal {

class DirectoryMonitor {
public:
    // The kind of change handed to the callback.
    enum Action {
        Add = 0,
        Remove = 1,
        Rename = 2, // with the new name
        Modify = 3,
    };
    using Callback = std::function<void(Action action, const std::wstring& path)>;

    // The size of each of the two change buffers.
    static constexpr size_t kBufferSize = 16384;

    // Null `pathAPI`: a new default one. Created stopped.
    explicit DirectoryMonitor(std::shared_ptr<PathAPI> pathAPI = nullptr);
    // Stops a running monitor first.
    virtual ~DirectoryMonitor();
    DirectoryMonitor(const DirectoryMonitor&) = delete;
    DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

    // 0, or 0x80000002 (logged) when the folder cannot be opened or the
    // monitor already runs.
    virtual MODULE_STATUS start(const std::wstring& directory, Callback callback);
    // Stops watching, waits for the thread (a callback running finishes; the
    // changes of its read not yet reported are dropped) and closes the
    // folder; 0. Called
    // from the callback it logs an Error and returns 0x80000002 with nothing
    // stopped: the thread cannot wait for itself.
    virtual MODULE_STATUS stop();

private:
    bool openDirectory();
    // Issues the next change read; false (logged) when it cannot.
    bool startRead();
    static void WINAPI notificationCompletion(DWORD errorCode, DWORD bytesTransferred,
                                              LPOVERLAPPED overlapped);
    void processNotification(DWORD bytes);
    void monitorLoop();

    std::shared_ptr<PathAPI> m_pathAPI;
    std::wstring m_directory;
    Callback m_callback;
    HANDLE m_directoryHandle = nullptr;
    // Ends the monitor thread's wait also when no read is pending (the first
    // read failed, or a completion came between the cancel and the flag).
    HANDLE m_stopEvent = nullptr;
    // Target of the pending read, and the copy of the last one that is parsed
    // while the next read is already pending.
    std::vector<unsigned char> m_readBuffer;
    std::vector<unsigned char> m_parseBuffer;
    // Of the pending read; its event member carries the monitor to the
    // completion routine.
    OVERLAPPED m_overlapped{};
    std::atomic<bool> m_stopRequested{false};
    Halvard::OwnedThread m_thread; // last: ends before the members it uses go
};

} // namespace Brevant::internal
