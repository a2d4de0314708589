/*
 * Implements the fixture helpers with plain standard-stream file work and with runs of the build's
 * signing tool in a child process. sign and strip only build argument lists for signTool. signTool
 * forks, silences the child's output, execs the tool and waits up to 60 seconds for it to exit. A
 * failed fork, a timeout or a child that does not exit normally all come back as -1. readFile
 * yields an empty string for a file it cannot read, and refusedSerial builds on it.
 */
#include "TrustFixtures.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/TestSupport.h"
#include "win32/Strings.h"

namespace TrustFixtures {

// Both folders are fixed when the tests are built, through the TESSARIL_TEST_PKI_DIR and
// TESSARIL_BIN_DIR macros.
std::string pkiDir() {
    return TESSARIL_TEST_PKI_DIR;
}
std::string binDir() {
    return TESSARIL_BIN_DIR;
}

std::string makeFolder(const std::string& prefix) {
    std::string pattern = Testing::rootFolder() + "/" + prefix + "XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place, so pattern itself becomes the new folder's
    // name. An empty string signals failure.
    return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Returns false before copying when either file fails to open; by then out has already created
    // or truncated the target.
    if (!in || !out) {
        return false;
    }
    // Streaming the whole source buffer copies the file byte for byte, and the result reflects
    // whether the writing succeeded.
    out << in.rdbuf();
    return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int signTool(const std::vector<std::string>& args) {
    const std::string tool = binDir() + "/tessaril-sign";
    std::vector<char*> argv;
    // execv takes non-const char pointers. The tool's path is argument zero, and the list ends
    // with the null pointer execv requires.
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    // In the child, standard output and error go to /dev/null before exec. If exec fails, _exit
    // ends the child without running the parent's exit handlers or flushing its streams.
    if (child == 0) {
        // The tool's output would only clutter the test log.
        if (FILE* null = std::fopen("/dev/null", "w"); null != nullptr) {
            ::dup2(fileno(null), 1);
            ::dup2(fileno(null), 2);
        }
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A tool that has not exited within 60 seconds yields -1.
    if (!Testing::waitForExit(child, status, std::chrono::seconds(60))) {
        return -1;
    }
    // A child ended by a signal has no exit code, so it also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool sign(const std::string& file, const std::string& signer, const std::string& tsa, const std::string& time,
          const std::string& stamp) {
    const std::string pki = pkiDir() + "/";
    // Every signature uses the PKI's <signer>.pem and .key plus the shared chain.pem. Time-stamp
    // options are added only when tsa is non-empty, and --time only on top of those.
    std::vector<std::string> args{
        "sign",           file, "--cert", pki + signer + ".pem", "--key", pki + signer + ".key", "--chain",
        pki + "chain.pem"};
    if (!tsa.empty()) {
        args.insert(args.end(),
                    {"--tsa-cert", pki + tsa + ".pem", "--tsa-key", pki + tsa + ".key", "--stamp", stamp});
        if (!time.empty()) {
            args.insert(args.end(), {"--time", time});
        }
    }
    return signTool(args) == 0;
}

bool strip(const std::string& file) {
    return signTool({"strip", file}) == 0;
}

bool tamper(const std::string& file) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    char byte = 0;
    // The byte at offset 16 is the one flipped. A file of 16 bytes or fewer cannot be read there,
    // so it returns false unchanged.
    if (!io.seekg(16) || !io.get(byte)) {
        return false;
    }
    // XOR with the non-zero mask 0x5A always changes the byte, and tampering a second time would
    // restore it.
    byte = static_cast<char>(byte ^ 0x5A);
    // The write position is set back to 16 explicitly, because get has moved the stream past the
    // byte.
    io.seekp(16);
    io.put(byte);
    return static_cast<bool>(io);
}

std::string refusedSerial() {
    std::string text = readFile(pkiDir() + "/refused-serial.txt");
    // Drops trailing newlines, carriage returns and spaces, so the serial can be put into a list
    // line as it is.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::wstring wide(const std::string& text) {
    return Platform::fromUtf8(text);
}

} // namespace TrustFixtures
