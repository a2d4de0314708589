// Test plug-in whose loading leaves a trace: its constructor creates the
// file TESSARIL_TEST_MARKER_FILE names, so a test can tell that a refused
// library was never mapped.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {
__attribute__((constructor)) void leaveMarker() {
    const char* marker = std::getenv("TESSARIL_TEST_MARKER_FILE");
    if (marker != nullptr) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}
} // namespace

extern "C" __attribute__((visibility("default"))) int TrustMarkerAnswer() {
    return 7;
}
