// The main of every test program. It gives the run a root folder of its own:
// when TESSARIL_ROOT is unset it makes one under /tmp (short enough for
// socket paths), mode 0755, and removes it at the end; a process that finds
// TESSARIL_ROOT set (a death-test child, a helper, a program a test started)
// uses that root and leaves it alone. "/" is refused: tests never touch the
// machine's own folders.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win32/Clock.h"

// Threads of a library loaded at run time keep their thread_local blocks in
// memory that the dynamic loader frees at thread exit and reuses for the next
// thread; ThreadSanitizer does not see that hand-over and reports the reuse as
// a race between two threads that never share the memory. Only that frame is
// suppressed, for every test program.
//
// boost's regular expressions take their matcher's state blocks from a cache
// in the uninstrumented libboost_regex.so, handed from thread to thread
// through atomics ThreadSanitizer does not see; a process in which both the
// bus router and a bus engine match expressions (the service's controller)
// then shows a block reused by another thread as a race inside
// boost::re_detail. The matchers themselves share nothing.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:_dl_deallocate_tls\n"
           "race:boost::re_detail\n";
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    std::string ownedRoot;
    const char* inherited = std::getenv("TESSARIL_ROOT");
    if (inherited == nullptr || *inherited == '\0') {
        char templ[] = "/tmp/tessaril-test-XXXXXX";
        if (::mkdtemp(templ) == nullptr || ::chmod(templ, 0755) != 0) {
            std::fprintf(stderr, "test main: cannot make the test root: %s\n", std::strerror(errno));
            return 2;
        }
        ownedRoot = templ;
        ::setenv("TESSARIL_ROOT", templ, 1);
    } else if (std::strcmp(inherited, "/") == 0) {
        std::fprintf(stderr, "test main: TESSARIL_ROOT=/ is refused: tests run under a root of their own\n");
        return 2;
    }

    // A process that never had the manual clock registers no wait with it
    // (win32/Clock.h); a test may switch to the manual clock while threads of
    // an earlier test still wait, so every wait of a test program registers.
    PlatformClockSetManual(TRUE);
    PlatformClockSetManual(FALSE);

    const int result = RUN_ALL_TESTS();

    if (!ownedRoot.empty()) {
        ::nftw(ownedRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return result;
}
