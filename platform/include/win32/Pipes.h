#pragma once
// Named pipes in message mode, over Unix stream sockets.
//
// A pipe name ("\\.\pipe\<name>", matched without regard to case) maps to the
// socket <runtime>/pipe/<first 32 hex digits of SHA-256 of the lower-cased
// full name, as UTF-16LE>; every message on the socket is preceded by its
// length (4 bytes, little-endian), so one WriteFile is one message and a
// reader sees message boundaries (docs/pipe-transport.md). The runtime folder
// belongs to the root's owner (mode 0755) and the socket is 0666: anyone may
// connect, and the server decides whom it admits by checking the peer's image.
//
// Server: every CreateNamedPipeW handle of one name in a process shares one
// listening socket, bound by the first and removed with the last; an
// instance's ConnectNamedPipe takes the next waiting client from it. Client:
// CreateFileW on a pipe name connects, and succeeds only when the socket file
// and the process at the other end belong to the root's owner (else 5).
//
// Overlapped I/O as Windows gives it: ReadFile, WriteFile and ConnectNamedPipe
// with an OVERLAPPED either complete at once (TRUE; or FALSE with 535 for a
// client that was already waiting) or fail with 997 (pending); the event of
// the OVERLAPPED is reset when the operation starts and set when it
// completes; GetOverlappedResult answers its outcome (996 while pending,
// unless asked to wait). A message longer than the read completes a read with
// 234 and the bytes that fit; the next read continues the same message. The
// peer closing its end fails a read with 109 and a write with 232. Pending
// operations make progress whenever a wait includes their event (or
// GetOverlappedResult is called), so one thread that waits on its events
// drives its own I/O: no thread of the platform's is involved (an operation
// nobody waits for does not move). While pending, the OVERLAPPED's Internal
// is 0x103; once complete it holds the Win32 code and InternalHigh the count.
// A handle runs one read, one write and one connect at a time: starting a
// second of a kind while one is pending fails with 170 (busy). Every send
// uses MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE.
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Security.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u

#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u

#define PIPE_UNLIMITED_INSTANCES 255u
// The longest message a pipe carries (as D-Bus): a longer write fails with
// 87, and a reader ends the connection on a longer length, before any of
// the body is read (the read fails with 13).
#define PLATFORM_PIPE_MAX_MESSAGE_SIZE (128u << 20)
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// Pipes are created 0666 in any case: a descriptor (win32/Security.h) with a
// present, null DACL (everyone) is the only one the platform takes; any other
// DACL fails CreateNamedPipeW with 120 (not supported), so nothing is ever
// opened wider than asked.

// One server instance of the pipe. Only PIPE_ACCESS_DUPLEX with
// FILE_FLAG_OVERLAPPED and the message type and read mode are taken (else 87
// or 120). 231 when `maxInstances` instances of the name exist in this
// process; 206 (with a log line) when the socket path does not fit a socket
// address; 5 when the runtime folder or the socket cannot be made safely; a
// socket file left at the path by nobody listening is replaced, one that
// answers fails the call with 231 (another server has the name).
TESSARIL_PLATFORM_API HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                              DWORD maxInstances, DWORD outBufferSize, DWORD inBufferSize,
                                              DWORD defaultTimeOut,
                                              LPSECURITY_ATTRIBUTES securityAttributes) noexcept;
// Waits for a client on an instance that has none. Overlapped: TRUE never;
// FALSE with 535 when a client was waiting and is now connected, FALSE with
// 997 when pending (its event is set once a client connects). Without an
// OVERLAPPED it blocks. 535 too for an instance already connected; 232 for
// one whose client went away until DisconnectNamedPipe; 1 for a client end.
TESSARIL_PLATFORM_API BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) noexcept;
// Ends the instance's connection (its pending I/O fails with 109); the
// instance can connect the next client. 1 for a client end.
TESSARIL_PLATFORM_API BOOL DisconnectNamedPipe(HANDLE pipe) noexcept;
// TRUE once a connection to the name would not be refused as busy, within
// `timeOut` ms of the process clock (NMPWAIT_WAIT_FOREVER: no limit;
// NMPWAIT_USE_DEFAULT_WAIT: 50 ms); FALSE with 2 when no server has the name
// (also a socket file nobody listens on), 121 when the time ran out. The
// server's queue is read from the kernel's socket diagnostics (nothing
// connects); nothing announces room in it, so a full queue is looked at
// again every 10 ms of the process clock.
TESSARIL_PLATFORM_API BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) noexcept;
// Only the message read mode (with or without the other arguments null) is
// taken; PIPE_READMODE_BYTE or PIPE_NOWAIT fail with 87.
TESSARIL_PLATFORM_API BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                                   LPDWORD collectDataTimeout) noexcept;
// The process at the other end as the kernel saw it when the connection was
// made (SO_PEERCRED); asked of its own end (the client id of a client end,
// the server id of a server end), the caller's pid, as Windows answers. 233
// for an instance without a client.
TESSARIL_PLATFORM_API BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) noexcept;
TESSARIL_PLATFORM_API BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) noexcept;
// The user id of the client process as SO_PEERCRED gave it at connection,
// on a server end only (87 on a client end, 233 without a client).
TESSARIL_PLATFORM_API BOOL PlatformGetNamedPipeClientUserId(HANDLE pipe, PDWORD clientUserId) noexcept;

// One message of a gathered write: `size` bytes at `data` (null when 0).
typedef struct _PLATFORM_PIPE_MESSAGE {
    const void* data;
    DWORD size;
} PLATFORM_PIPE_MESSAGE;
// The most messages one gathered write takes.
#define PLATFORM_PIPE_MAX_GATHER 64u

// WriteFile of `count` messages at once (1 to PLATFORM_PIPE_MAX_GATHER): the
// reader sees `count` messages, in order, as if each had been written by its
// own WriteFile, but the lengths and bytes of all of them go to the socket in
// one system call while it has room. Overlapped and blocking as WriteFile;
// the count is the sum of the messages' sizes, and the operation uses the
// handle's one write slot (170 while another write is pending). 87 for a null
// array, a count out of range, a message longer than a pipe carries or a total
// that does not fit a DWORD.
TESSARIL_PLATFORM_API BOOL PlatformWritePipeMessages(HANDLE pipe, const PLATFORM_PIPE_MESSAGE* messages,
                                                     DWORD count, LPDWORD bytesWritten,
                                                     LPOVERLAPPED overlapped) noexcept;

// The outcome of an overlapped ReadFile, WriteFile or ConnectNamedPipe on
// `file`: TRUE with the count; FALSE with the operation's error; FALSE with
// 996 while it is pending and `wait` is FALSE (with `wait` TRUE it blocks
// until it completes).
TESSARIL_PLATFORM_API BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                               LPDWORD numberOfBytesTransferred, BOOL wait) noexcept;

// The image path of a process (its module handle must be null here: one
// image per process). Win32 sizing as GetModuleFileNameW.
TESSARIL_PLATFORM_API DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName,
                                                 DWORD size) noexcept;

// Also for pipe handles (win32/Files.h): CreateFileW on "\\.\pipe\..." with
// GENERIC_READ | GENERIC_WRITE and OPEN_EXISTING opens the client end (2 when
// no server has the name, 231 when its backlog is full, 5 as above);
// ReadFile and WriteFile with an OVERLAPPED are overlapped as described, and
// without one they block; CancelIoEx (null OVERLAPPED: all of the handle's)
// ends pending operations with 995 and sets their events (FALSE with 1168
// when none is pending); FlushFileBuffers waits for nothing and succeeds;
// CloseHandle ends what is pending (995, events set) and closes the
// connection. A read on an instance without a client fails with 233.
