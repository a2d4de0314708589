// "tessaril-pending-ops": carries out the renames and deletions put off to
// the next start, once per boot. The install runs it at every start (where
// systemd runs the machine, the oneshot unit that installing a service
// writes); a second run within the same boot does nothing. Exit codes: 0 done or
// nothing to do, 1 usage, 3 refused (not the administrator), 4 failed.
#include <cstdio>
#include <cstring>

#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/WinError.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs("usage: tessaril-pending-ops\n"
                   "Carries out the renames and deletions recorded for the next start, once per boot.\n",
                   help ? stdout : stderr);
        return help ? 0 : 1;
    }
    BOOL ran = FALSE;
    if (!PlatformRunPendingFileOperations(&ran)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "tessaril-pending-ops: failed (error %u)\n", static_cast<unsigned>(error));
        return error == ERROR_ACCESS_DENIED ? 3 : 4;
    }
    return 0;
}
