#pragma once
// The protected launch of a service whose record asks for it (LaunchProtected
// not 0): the supervisor runs the program only from a file it has checked,
// and the very file it checked. The image must be a regular file of the
// administrator's (or root's) that nobody else may write, so its content
// cannot change between the check and the start, and it must pass the
// code-trust check of the build's signer set: a signer with an allowed name
// whose chain ends at an allowed root, over exactly this content. The
// supervisor then starts it through the checked descriptor (execveat), never
// by its path again, and tells the runtime in the program to make the process
// not dumpable before any of the program's own code runs.
#include <string>

#include "kernel/Fd.h"
#include "win32/WinTypes.h"

namespace SvcMon {

// The checked image, open; an empty descriptor with the Win32 error (577
// when the signature does not pass, 5 for a file others may write, the
// open's error otherwise) and a log line naming the reason.
Platform::Fd openProtectedImage(const std::string& path, DWORD& error);

} // namespace SvcMon
