#pragma once
// Command lines as one text, written and split by the Windows rules:
// blanks separate, double quotes group, backslashes count only before a
// quote. The process's own command line is written this way (GetCommandLineW),
// and a command line given to start a process is split this way.
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The command line of the arguments `arguments` holds, each ended by a NUL
// as /proc/PID/cmdline gives them (the last one's NUL may be missing). It
// splits back into those arguments, but for a program (the first) that has
// a quote and must be quoted (a blank in it, a quote first): its quotes are
// left out.
std::wstring commandLineOf(std::string_view arguments);

// The words of `line`. The program name (the first word) takes no escapes at
// all, as on Windows; none for a line of blanks only.
std::vector<std::wstring> splitCommandLine(std::wstring_view line);

} // namespace Platform
