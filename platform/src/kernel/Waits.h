#pragma once
// The runtime's waits with an object that has no handle (internal): the
// message-queue waits (win32/Messages.h) add the caller's queue to the
// objects a wait polls.
#include <memory>

#include "kernel/HandleTable.h"
#include "win32/Kernel.h"

namespace Platform::Waits {

// WaitForMultipleObjectsEx over `handles` and, after them at index `count`,
// `extra` (when not null; then at most MAXIMUM_WAIT_OBJECTS - 1 handles, and
// none at all is allowed).
DWORD waitWith(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable,
               std::shared_ptr<KernelObject> extra) noexcept;

} // namespace Platform::Waits
