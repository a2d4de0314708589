#pragma once
// The running image of a process, for the entries that report or check it
// (QueryFullProcessImageNameW, the trust check of a process image).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/HandleTable.h"

namespace Platform {

// The /proc link to the running image of `process`: /proc/self/exe for the
// current process, else /proc/PID/exe of the opened process, whose object is
// handed back so the caller can check with processAlive that the answer still
// belongs to it. False with 6 for a handle that names no opened process.
bool processImageLink(HANDLE process, std::string& link, std::shared_ptr<ProcessObject>& object);

// Whether the process behind `pidfd` is still running (its pidfd turns
// readable when it ends).
bool processAlive(int pidfd) noexcept;

// Whether the process behind `pidfd` still holds its process id: it runs,
// or it has ended and its parent has not reaped it yet. Until then the
// kernel gives that id to no other process.
bool processHoldsItsId(int pidfd) noexcept;

// The `index`th number of field `name` ("TracerPid", "Uid") of a process's
// /proc status text, or `missing` when the kernel writes no such field.
std::optional<DWORD> statusNumber(const std::string& status, std::string_view name, size_t index,
                                  std::optional<DWORD> missing = std::nullopt);

enum class ProcessIdentity { Same, Different, Unknown };

// Whether two pidfds name the same process, for good: pidfds of the
// kernel's pidfd file system (Linux 6.9) carry an inode number that is never
// given to another process, whether the process has ended or not. Unknown
// when either descriptor is missing or is not of that file system.
ProcessIdentity compareProcesses(int pidfd, int otherPidfd) noexcept;

} // namespace Platform
