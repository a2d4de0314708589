#pragma once
// What the file entries hand over to the pipe layer: CreateFileW on a
// "\\.\pipe\" name opens a client end; ReadFile, WriteFile, CancelIoEx and
// FlushFileBuffers on a pipe handle are pipe operations (Pipes.cpp).
#include <memory>

#include "kernel/HandleTable.h"
#include "win32/WinTypes.h"

namespace Platform::Pipes {

// True for a name that starts with "\\.\pipe\" (any case).
bool isPipeName(LPCWSTR name) noexcept;
// The client end of the pipe `name`; INVALID_HANDLE_VALUE with the last error.
HANDLE openClient(LPCWSTR name, DWORD creationDisposition) noexcept;
// Whether `object` is a pipe end.
bool isPipe(const KernelObject* object) noexcept;
// ReadFile (`write` false) or WriteFile on the pipe end `pipe`.
BOOL transfer(const std::shared_ptr<KernelObject>& pipe, void* buffer, DWORD count, LPDWORD done,
              LPOVERLAPPED overlapped, bool write) noexcept;
// CancelIoEx on the pipe end `pipe`.
BOOL cancel(const std::shared_ptr<KernelObject>& pipe, LPOVERLAPPED overlapped) noexcept;

} // namespace Platform::Pipes
