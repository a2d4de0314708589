#pragma once
// Reads another process's command line, by which the service recognises a
// host process it did not start itself. Any thread.
#include <string>

#include "win32/WinTypes.h"

namespace Brevant {

// True when the command line was reached: `commandLine` is then its text,
// arguments joined by one blank, empty for a process that has none (a kernel
// thread). False, with `commandLine` untouched and nothing logged, when the
// process cannot be read (gone, another user's, not a process handle).
bool getProcessCommandLine(HANDLE process, std::wstring& commandLine);

} // namespace Brevant
