#pragma once
// The seam of every operating-system call of the pipe layer: each operation
// forwards its arguments unchanged to the call of its name and returns its
// result, so tests can inject the failures the system cannot produce on
// demand. Stateless; any thread.
#include <string>

#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Pipes.h"
#include "win32/Process.h"
#include "win32/WinTypes.h"

namespace Brevant {

struct NamedPipeSystemAPI {
    virtual ~NamedPipeSystemAPI() = default;

    virtual BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
    virtual BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                                           BOOL daclDefaulted);
    virtual HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile);
    virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                          LPOVERLAPPED overlapped);
    virtual BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                           LPOVERLAPPED overlapped);
    virtual BOOL PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages, DWORD count,
                                           LPDWORD bytesWritten, LPOVERLAPPED overlapped);
    virtual HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                    DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                                    LPSECURITY_ATTRIBUTES securityAttributes);
    virtual BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
    virtual BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
    virtual BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                         LPDWORD collectDataTimeout);
    virtual BOOL DisconnectNamedPipe(HANDLE pipe);
    virtual BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
    virtual BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);
    virtual BOOL PlatformGetNamedPipeClientUserId(HANDLE pipe, PDWORD clientUserId);
    virtual BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
    virtual BOOL FlushFileBuffers(HANDLE file);
    virtual HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                LPCWSTR name);
    virtual BOOL SetEvent(HANDLE event);
    virtual BOOL ResetEvent(HANDLE event);
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
    virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds);
    virtual BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD numberOfBytesTransferred,
                                     BOOL wait);
    virtual BOOL CloseHandle(HANDLE object);
    virtual DWORD GetLastError();
    virtual HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
    virtual DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);
    // 0 when the code the process runs is trusted, 5 when a file of it is
    // refused (named in `file`), else why it could not be read
    // (foundation/CodeTrust.h).
    virtual DWORD VerifyProcessTrust(HANDLE process, std::wstring& file);
    // The process tracing `process` (0: none), as win32/Process.h says.
    virtual BOOL PlatformGetProcessTracerId(HANDLE process, PDWORD tracerProcessId);
    // Who but the administrator could steer `process`, as win32/Process.h says.
    virtual BOOL PlatformGetProcessExposure(HANDLE process, PDWORD exposure);
};

} // namespace Brevant
