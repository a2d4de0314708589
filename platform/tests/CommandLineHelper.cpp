// Prints its own command line as GetCommandLineW gives it (UTF-8), for the
// tests of how arguments are joined and quoted.
#include <cstdio>

#include "win32/Kernel.h"
#include "win32/Strings.h"

int main() {
    std::fputs(Platform::toUtf8(GetCommandLineW()).c_str(), stdout);
    return 0;
}
