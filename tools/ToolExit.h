#pragma once
// The exit codes and the common end of the usage text of the administration
// tools. 2 is left out: the runtime library ends a process with 2 when
// TESSARIL_ROOT is not an absolute path to an existing folder, before the
// tool has done anything, and a script must be able to tell that apart.

namespace Tools {

enum Exit {
    kDone = 0,
    kUsageError = 1,
    kBadRoot = 2, // never returned by a tool: the runtime's
    kRefused = 3, // access denied, not trusted
    kFailed = 4,
    kNotFound = 5,
};

inline constexpr char kCommonUsage[] =
    "TESSARIL_ROOT is the root folder the tool works under; unset or empty means \"/\", the real machine.\n"
    "Exit codes: 0 done, 1 usage error, 3 refused (access denied or not trusted), 4 failed, 5 not found;\n"
    "2 comes from the runtime library when TESSARIL_ROOT is not an absolute path to an existing folder.\n"
    "--help (-h) prints this text and --version the version.\n";

#ifndef TESSARIL_VERSION
#define TESSARIL_VERSION "unknown"
#endif
inline constexpr char kVersion[] = TESSARIL_VERSION;

} // namespace Tools
