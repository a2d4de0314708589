/*
 * Implements every operation of NamedPipeSystemAPI as a single call to the global function of the
 * same name, passing each argument through and returning the result untouched, with no state or
 * checks of its own. PipeFactory and PipeInstance reach the system only through these virtual
 * methods, so a subclass that overrides one changes what they see. Such an override should also
 * override GetLastError, since both classes read the error through this object right after a call
 * fails.
 */
#include "ipc/NamedPipeSystemAPI.h"

#include "foundation/CodeTrust.h"

namespace Brevant {

// The :: qualifier is needed in every method here: unqualified, the name would find this member
// first, and the call would recurse into itself.
BOOL NamedPipeSystemAPI::InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    return ::InitializeSecurityDescriptor(descriptor, revision);
}

BOOL NamedPipeSystemAPI::SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent,
                                                   PACL dacl, BOOL daclDefaulted) {
    return ::SetSecurityDescriptorDacl(descriptor, daclPresent, dacl, daclDefaulted);
}

// Callers treat both INVALID_HANDLE_VALUE and null as failure; PipeFactory::createClientPipe then
// retries only when GetLastError gives ERROR_PIPE_BUSY.
HANDLE NamedPipeSystemAPI::CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                       LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                       DWORD flagsAndAttributes, HANDLE templateFile) {
    return ::CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                         flagsAndAttributes, templateFile);
}

// With an OVERLAPPED, PipeInstance::startRead takes FALSE with ERROR_IO_PENDING or ERROR_MORE_DATA
// as a read in progress, not a failure.
BOOL NamedPipeSystemAPI::ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                  LPOVERLAPPED overlapped) {
    return ::ReadFile(file, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL NamedPipeSystemAPI::WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                   LPOVERLAPPED overlapped) {
    return ::WriteFile(file, buffer, bytesToWrite, bytesWritten, overlapped);
}

// PipeInstance::startWrite passes every gathered message in one call: TRUE means finished at once,
// FALSE with ERROR_IO_PENDING means still pending.
BOOL NamedPipeSystemAPI::PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages,
                                                   DWORD count, LPDWORD bytesWritten,
                                                   LPOVERLAPPED overlapped) {
    return ::PlatformWritePipeMessages(pipe, messages, count, bytesWritten, overlapped);
}

HANDLE NamedPipeSystemAPI::CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                            DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                                            LPSECURITY_ATTRIBUTES securityAttributes) {
    return ::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize, inBufferSize,
                              defaultTimeOut, securityAttributes);
}

BOOL NamedPipeSystemAPI::ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    return ::ConnectNamedPipe(pipe, overlapped);
}

BOOL NamedPipeSystemAPI::WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
    return ::WaitNamedPipeW(name, timeOut);
}

BOOL NamedPipeSystemAPI::SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                                 LPDWORD collectDataTimeout) {
    return ::SetNamedPipeHandleState(pipe, mode, maxCollectionCount, collectDataTimeout);
}

BOOL NamedPipeSystemAPI::DisconnectNamedPipe(HANDLE pipe) {
    return ::DisconnectNamedPipe(pipe);
}

BOOL NamedPipeSystemAPI::GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) {
    return ::GetNamedPipeClientProcessId(pipe, clientProcessId);
}

BOOL NamedPipeSystemAPI::GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) {
    return ::GetNamedPipeServerProcessId(pipe, serverProcessId);
}

// The cleanup in PipeInstance::readWriteLoop waits in GetOverlappedResult only after this returns
// TRUE.
BOOL NamedPipeSystemAPI::CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    return ::CancelIoEx(file, overlapped);
}

BOOL NamedPipeSystemAPI::FlushFileBuffers(HANDLE file) {
    return ::FlushFileBuffers(file);
}

HANDLE NamedPipeSystemAPI::CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                        LPCWSTR name) {
    return ::CreateEventW(attributes, manualReset, initialState, name);
}

BOOL NamedPipeSystemAPI::SetEvent(HANDLE event) {
    return ::SetEvent(event);
}

BOOL NamedPipeSystemAPI::ResetEvent(HANDLE event) {
    return ::ResetEvent(event);
}

DWORD NamedPipeSystemAPI::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return ::WaitForSingleObject(object, milliseconds);
}

// PipeInstance passes three or four events and maps the returned WAIT_OBJECT_0-based index to its
// place among all four, so an override must return indices in the order of the handles passed.
DWORD NamedPipeSystemAPI::WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                 DWORD milliseconds) {
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL NamedPipeSystemAPI::GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                             LPDWORD numberOfBytesTransferred, BOOL wait) {
    return ::GetOverlappedResult(file, overlapped, numberOfBytesTransferred, wait);
}

BOOL NamedPipeSystemAPI::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

DWORD NamedPipeSystemAPI::GetLastError() {
    return ::GetLastError();
}

// PipeFactory::validatePipe treats null or INVALID_HANDLE_VALUE as failure and closes any other
// handle it gets.
HANDLE NamedPipeSystemAPI::OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    return ::OpenProcess(desiredAccess, inheritHandle, processId);
}

DWORD NamedPipeSystemAPI::GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    return ::GetModuleFileNameExW(process, module, fileName, size);
}

BOOL NamedPipeSystemAPI::PlatformGetNamedPipeClientUserId(HANDLE pipe, PDWORD clientUserId) {
    return ::PlatformGetNamedPipeClientUserId(pipe, clientUserId);
}

// PipeFactory labels its rejected-connection event with `file` only when this returns
// ERROR_ACCESS_DENIED.
DWORD NamedPipeSystemAPI::VerifyProcessTrust(HANDLE process, std::wstring& file) {
    return ::VerifyProcessTrust(process, file);
}

// Called only after the exposure query succeeds; any tracer id other than 0 refuses the client.
BOOL NamedPipeSystemAPI::PlatformGetProcessTracerId(HANDLE process, PDWORD tracerProcessId) {
    return ::PlatformGetProcessTracerId(process, tracerProcessId);
}

// PipeFactory::validatePipe starts `exposure` at PLATFORM_PROCESS_CLOSED and refuses the client
// when this returns FALSE or leaves any other value.
BOOL NamedPipeSystemAPI::PlatformGetProcessExposure(HANDLE process, PDWORD exposure) {
    return ::PlatformGetProcessExposure(process, exposure);
}

} // namespace Brevant
