// A helper for the pipe tests that need a process of their own (a root that
// the test program's own cannot be): "create <pipe name>" creates a server
// instance and prints the last error (0 on success).
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/Kernel.h"
#include "win32/Pipes.h"
#include "win32/Strings.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "create") != 0) {
        std::fprintf(stderr, "usage: %s create <pipe name>\n", argv[0]);
        return 2;
    }
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const std::wstring name = Platform::fromUtf8(argv[2]);
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    const DWORD error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    std::printf("%u\n", error);
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
    return 0;
}
