#pragma once
// What the file calls share of the access lists (win32/Security.h).
#include <sys/types.h>

#include "win32/WinTypes.h"

namespace Platform::Security {

// The read and write bits a descriptor's list gives a file that belongs to
// `fileOwner` (the header's data model); false when the descriptor holds no
// list or is not whole, and the caller keeps its own default.
bool modeFromDescriptor(const void* descriptor, DWORD fileOwner, mode_t& mode) noexcept;

} // namespace Platform::Security
