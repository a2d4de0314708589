// A process of its own for the process snapshot tests, which need processes
// started with an environment of the test's choosing and a snapshot taken
// under a root other than the test program's:
//   "lists <pid>"  prints "listed" or "not listed" as this process's
//                  snapshot shows process <pid>;
//   "wait"         prints "ready" and waits for the end of its input;
//   "wait-closed"  the same, closed to readers of its memory and environment
//                  (not dumpable) first.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/Kernel.h"
#include "win32/Process.h"

namespace {

bool listed(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::exit(3);
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        found = found || entry.th32ProcessID == pid;
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "lists") == 0) {
        std::puts(listed(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10))) ? "listed" : "not listed");
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "wait") == 0 || std::strcmp(argv[1], "wait-closed") == 0)) {
        if (std::strcmp(argv[1], "wait-closed") == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return 3;
        }
        std::puts("ready");
        std::fflush(stdout);
        char byte = 0;
        while (::read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s lists <pid> | wait | wait-closed\n", argv[0]);
    return 2;
}
