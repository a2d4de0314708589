// Stands in for the maker's installer that the core registration tool runs
// to uninstall the platform: it records its arguments, one per line, in
// "qvinst-arguments" beside itself and exits with the number found in
// "qvinst-exit-code" there (0 without one).
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 99;
    }
    std::string folder(self, static_cast<size_t>(n));
    folder.resize(folder.rfind('/'));
    std::ofstream out(folder + "/qvinst-arguments", std::ios::trunc);
    for (int i = 1; i < argc; ++i) {
        out << argv[i] << '\n';
    }
    int code = 0;
    std::ifstream(folder + "/qvinst-exit-code") >> code;
    return code;
}
