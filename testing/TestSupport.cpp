#include "testing/TestSupport.h"

#include <cstdlib>
#include <thread>

namespace Testing {

std::string rootFolder() {
    const char* root = std::getenv("TESSARIL_ROOT");
    return root ? root : "";
}

std::string binFolder() {
#ifdef TESSARIL_BIN_DIR
    return TESSARIL_BIN_DIR;
#else
    const char* bin = std::getenv("TESSARIL_BIN_DIR");
    return bin ? bin : "";
#endif
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Testing
