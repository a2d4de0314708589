#pragma once
// The running image of a process, for the entries that report or check it
// (QueryFullProcessImageNameW, the trust check of a process image).
#include <memory>
#include <string>

#include "HandleTable.h"

namespace Platform {

// The /proc link to the running image of `process`: /proc/self/exe for the
// current process, else /proc/PID/exe of the opened process, whose object is
// handed back so the caller can check with processAlive that the answer still
// belongs to it. False with 6 for a handle that names no opened process.
bool processImageLink(HANDLE process, std::string& link, std::shared_ptr<ProcessObject>& object);

// Whether the process behind `pidfd` is still running (its pidfd turns
// readable when it ends).
bool processAlive(int pidfd) noexcept;

} // namespace Platform
