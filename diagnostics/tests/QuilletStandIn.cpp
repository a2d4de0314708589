// A stand-in for the maker's log-controller DLL. Each call it receives is
// appended as one line to "quillet-calls.txt" in the test root, so a test
// can see what was called, with which arguments and in which order. Start
// answers the number in QUILLET_START_STATUS (0 when unset). Built twice: the
// second copy lacks FlushBuffers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win32/WinTypes.h"

namespace {

void record(const std::string& line) {
    const char* root = std::getenv("TESSARIL_ROOT");
    if (root == nullptr) {
        return;
    }
    const std::string path = std::string(root) + "/quillet-calls.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != L'\0'; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return text == nullptr ? "(null)" : out;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void DllAddRef() {
    record("DllAddRef");
}
__attribute__((visibility("default"))) void DllRelease() {
    record("DllRelease");
}
__attribute__((visibility("default"))) DWORD Start(const wchar_t* applicationName) {
    record("Start " + narrow(applicationName));
    const char* status = std::getenv("QUILLET_START_STATUS");
    return status == nullptr ? 0 : static_cast<DWORD>(std::strtoul(status, nullptr, 10));
}
__attribute__((visibility("default"))) DWORD Stop(DWORD flag, const wchar_t* applicationName) {
    record("Stop " + std::to_string(flag) + " " + narrow(applicationName));
    return 0;
}
__attribute__((visibility("default"))) DWORD RestartSession(const wchar_t* applicationName) {
    record("RestartSession " + narrow(applicationName));
    return 0;
}
#ifndef QUILLET_WITHOUT_FLUSH
__attribute__((visibility("default"))) DWORD FlushBuffers(const wchar_t* applicationName) {
    record("FlushBuffers " + narrow(applicationName));
    return 0;
}
#endif
}
