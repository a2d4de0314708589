// tessaril-regsvr: registers and unregisters in-process COM servers as
// administrators do with regsvr32.
//
//   tessaril-regsvr [/u] [/s] [/i[:cmdline]] [/n] LIBRARY
//
// The library is loaded through the signature-checked loader (an untrusted
// file is not loaded) in a single-threaded apartment, then its
// DllRegisterServer, DllUnregisterServer or DllInstall runs. Exit codes are
// regsvr32's (kUsageText lists them).
#include <cstdio>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CodeTrust.h"
#include "tools/ToolExit.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace {

// regsvr32's exit codes.
enum Exit {
    // The values are fixed by regsvr32's convention and are the process's exit code, so they must
    // not be renumbered.
    kDone = 0,
    kBadArguments = 1,
    kApartmentFailed = 2,
    kLoadFailed = 3,
    kEntryMissing = 4,
    kCallFailed = 5,
};

const char kUsageText[] =
    "usage: tessaril-regsvr [/u] [/s] [/i[:cmdline]] [/n] LIBRARY\n"
    "Registers the in-process COM server LIBRARY (its DllRegisterServer), or with /u\n"
    "unregisters it (DllUnregisterServer). The library must pass the code-trust check.\n"
    "  /u            unregister\n"
    "  /s            silent: print nothing\n"
    "  /i[:cmdline]  also call DllInstall with TRUE (with /u: FALSE) and cmdline\n"
    "                (null without \":\"); registering calls DllRegisterServer first,\n"
    "                unregistering calls DllUnregisterServer after it\n"
    "  /n            with /i: do not call DllRegisterServer or DllUnregisterServer\n"
    "Options start with / or - and are read in any case; an argument starting with /\n"
    "that is no option is the library's path (write ./u for a library named u).\n"
    "TESSARIL_ROOT is the root folder the tool works under; unset or empty means \"/\",\n"
    "the real machine.\n"
    "Exit codes: 0 done, 1 bad arguments, 2 the apartment could not be set up (or, from the\n"
    "runtime library as the tool first reaches a machine folder, TESSARIL_ROOT is not an\n"
    "absolute path to an existing folder), 3 the library could not be loaded (missing, not trusted, not a\n"
    "library), 4 an entry point is missing, 5 an entry point returned a failure.\n"
    "--help (-h) prints this text and --version the version.\n";

struct Options {
    bool unregister = false;
    bool silent = false;
    bool install = false;
    bool noRegister = false;
    bool haveCommandLine = false;
    std::wstring commandLine;
    std::wstring library;
};

// Compares lengths first, then byte by byte with only `given` lowercased, so `option` must be
// written in lower case: "I:" matches "i:", but an upper-case option text would never match.
bool sameOption(std::string_view given, std::string_view option) {
    if (given.size() != option.size()) {
        return false;
    }
    for (size_t i = 0; i < given.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(given[i])) != option[i]) {
            return false;
        }
    }
    return true;
}

// Reads one option ("u", "s", "n", "i" or "i:cmdline", in any case);
// false when `option` is none of them.
bool readOption(std::string_view option, Options& options) {
    // An exact "i" is tested before the "i:" prefix. "/i" leaves the command line null, while
    // "/i:" sets an empty but present command line. A later "/i:x" replaces an earlier one's text.
    if (sameOption(option, "u")) {
        options.unregister = true;
    } else if (sameOption(option, "s")) {
        options.silent = true;
    } else if (sameOption(option, "n")) {
        options.noRegister = true;
    } else if (sameOption(option, "i")) {
        options.install = true;
    } else if (option.size() >= 2 && sameOption(option.substr(0, 2), "i:")) {
        options.install = true;
        options.haveCommandLine = true;
        options.commandLine = Platform::fromUtf8(option.substr(2));
    } else {
        return false;
    }
    return true;
}

// An empty text when the arguments are good, else the problem. An argument
// starting with "-" is an option; one starting with "/" is an option when it
// reads as one, else a path (absolute paths start with "/" here).
std::string parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && readOption(arg.substr(1), options)) {
            continue;
        }
        if (arg.size() >= 1 && arg[0] == '-') {
            return "unknown option " + std::string(arg);
        }
        if (!options.library.empty()) {
            return "more than one library given";
        }
        options.library = Platform::fromUtf8(arg);
    }
    if (options.library.empty()) {
        return "no library given";
    }
    // These checks run after every argument has been read, so here /n may come before or after /i.
    if (options.noRegister && !options.install) {
        return "/n needs /i";
    }
    return "";
}

class Reporter {
public:
    // Silent mode suppresses both success and failure output; fail still returns its code, so
    // callers can write `return report.fail(...)`.
    explicit Reporter(bool silent) : m_silent(silent) {}
    void done(const std::string& text) const {
        if (!m_silent) {
            std::printf("%s\n", text.c_str());
        }
    }
    int fail(int code, const std::string& text) const {
        if (!m_silent) {
            std::fprintf(stderr, "tessaril-regsvr: %s\n", text.c_str());
        }
        return code;
    }

private:
    bool m_silent;
};

// Prints the HRESULT's bit pattern as eight zero-padded hex digits; "0x" plus 8 digits plus the
// terminator is 11 bytes, which fits the 16-byte buffer.
std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

using ServerEntry = HRESULT (*)();
using InstallEntry = HRESULT (*)(BOOL, LPCWSTR);

int run(const Options& options, const Reporter& report) {
    const std::string library = Platform::toUtf8(options.library);
    HMODULE module = TrustedLoadLibraryEx(options.library.c_str(), 0);
    if (module == nullptr) {
        // The error is read straight after the failed load, before the message is built, since
        // building strings could change the thread's last error.
        const DWORD error = GetLastError();
        return report.fail(kLoadFailed, "the library \"" + library + "\" could not be loaded: " +
                                            Tools::errorText(error) + " (" + std::to_string(error) + ")");
    }
    const char* serverName = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto server = Platform::procAddress<ServerEntry>(module, serverName);
    auto install = Platform::procAddress<InstallEntry>(module, "DllInstall");
    // The server entry is skipped only for /i together with /n. Both entries are looked up either
    // way, but only the ones that will be called are required.
    const bool callServer = !options.install || !options.noRegister;
    // The server entry is checked first, so when both are missing only its name is reported.
    // Because no entry runs while any needed one is missing, a library is never left half
    // registered by this path.
    const char* missing = callServer && server == nullptr         ? serverName
                          : options.install && install == nullptr ? "DllInstall"
                                                                  : nullptr;
    int code = kDone;
    if (missing != nullptr) {
        code = report.fail(kEntryMissing, "the library \"" + library + "\" was loaded but its entry point " +
                                              missing + " was not found");
    } else {
        // Both lambdas run only after `missing` was null, so the entry each one calls is known to
        // be non-null. Each turns a failing HRESULT into kCallFailed, and the first failure stops
        // the steps after it.
        const auto callInstall = [&] {
            const HRESULT hr = install(options.unregister ? FALSE : TRUE,
                                       options.haveCommandLine ? options.commandLine.c_str() : nullptr);
            return FAILED(hr)
                       ? report.fail(kCallFailed, "DllInstall in \"" + library + "\" failed with " + hex(hr))
                       : kDone;
        };
        const auto callServerEntry = [&] {
            const HRESULT hr = server();
            return FAILED(hr) ? report.fail(kCallFailed, std::string(serverName) + " in \"" + library +
                                                             "\" failed with " + hex(hr))
                              : kDone;
        };
        // Registering: the server's registration, then DllInstall;
        // unregistering: DllInstall, then the server's unregistration.
        if (options.install && options.unregister) {
            code = callInstall();
        }
        if (code == kDone && callServer) {
            code = callServerEntry();
        }
        if (code == kDone && options.install && !options.unregister) {
            code = callInstall();
        }
        if (code == kDone) {
            // The message names what ran; for example "/i /n" gives "DllInstall", and "/i" with
            // registering gives "DllRegisterServer and DllInstall".
            std::string what = callServer ? serverName : "";
            if (options.install) {
                what += what.empty() ? "DllInstall" : " and DllInstall";
            }
            report.done(what + " in \"" + library + "\" succeeded.");
        }
    }
    // The library is freed on both paths, after its last call; the entry pointers are not used
    // past this point.
    FreeLibrary(module);
    return code;
}

} // namespace

// --help, -h and --version are looked for anywhere among the arguments before parsing, and the
// first one found wins. They print even with /s and would otherwise be rejected as unknown
// options.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsageText, stdout);
            return kDone;
        }
        if (arg == "--version") {
            std::printf("tessaril-regsvr %s\n", Tools::kVersion);
            return kDone;
        }
    }
    Options options;
    const std::string problem = parse(argc, argv, options);
    if (!problem.empty()) {
        // On a parse error, only a /s read before the failing argument silences the message.
        if (!options.silent) {
            std::fprintf(stderr, "tessaril-regsvr: %s\n%s", problem.c_str(), kUsageText);
        }
        return kBadArguments;
    }
    const Reporter report(options.silent);
    // FAILED lets S_FALSE (the thread already in an apartment) count as success, and each
    // successful call is balanced by the CoUninitialize after run.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        return report.fail(kApartmentFailed, "the apartment could not be set up: " + hex(init));
    }
    const int code = run(options, report);
    CoUninitialize();
    return code;
}
