// tessaril-trace: starts, stops, lists and prints trace sessions.
//
//   tessaril-trace start NAME PROVIDER[,LEVEL[,ANY[,ALL]]]...
//   tessaril-trace stop NAME
//   tessaril-trace list
//   tessaril-trace print NAME
//
// PROVIDER is a GUID (braces optional); LEVEL 0-255 (default 5, 0 takes every
// level); ANY and ALL are keyword masks (decimal or 0x hex, default 0); a
// classic provider gets ANY's low 32 bits as its enable flags. Only the owner
// of the root folder starts and stops sessions, and only it reads records.
// Exit codes as tools/ToolExit.h gives them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ToolExit.h"
#include "tools/ToolFiles.h"
#include "win32/Clock.h"
#include "win32/Crypto.h"
#include "win32/Files.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Strings.h"
#include "win32/TraceFiles.h"

namespace {

using namespace Platform::Trace;

using Tools::kFailed;
using Tools::kNotFound;
using Tools::kRefused;
using Tools::kUsageError;

// Printed ahead of Tools::kCommonUsage, both by usage on a command-line error and by
// answeredHelpOrVersion for --help or -h.
const char kUsageText[] =
    "usage: tessaril-trace start NAME PROVIDER[,LEVEL[,ANY[,ALL]]]...\n"
    "       tessaril-trace stop NAME\n"
    "       tessaril-trace list\n"
    "       tessaril-trace print NAME\n"
    "PROVIDER is a GUID (braces optional); LEVEL 0-255 (default 5, 0 takes every level);\n"
    "ANY and ALL are keyword masks (decimal or 0x hex, default 0). NAME is letters, digits,\n"
    "\".\", \"_\" and \"-\". Only the owner of the root folder starts and stops sessions\n"
    "and reads records. list shows running sessions and stopped ones whose records remain.\n";

// Writes the message to stderr with the tool's prefix and returns the exit code it is given,
// kFailed by default, so callers can end with `return fail(...)`.
int fail(const std::string& message, int code = kFailed) {
    std::fprintf(stderr, "tessaril-trace: %s\n", message.c_str());
    return code;
}

// The exit code for a failed file system call (ELOOP: a link where
// O_NOFOLLOW refuses one).
int exitFor(int error) {
    // ENOENT gives 5, EACCES, EPERM and ELOOP give 3, and every other errno gives 4.
    return error == ENOENT                                       ? kNotFound
           : error == EACCES || error == EPERM || error == ELOOP ? kRefused
                                                                 : kFailed;
}

// Always returns kUsageError (1). An empty problem prints only the usage text, without a leading
// message line.
int usage(const std::string& problem = std::string()) {
    if (!problem.empty()) {
        std::fprintf(stderr, "tessaril-trace: %s\n", problem.c_str());
    }
    std::fprintf(stderr, "%s%s", kUsageText, Tools::kCommonUsage);
    return kUsageError;
}

// Built anew on every call from the runtime folder: when that folder is "R", the trace folder is
// "R/trace".
std::string traceFolder() {
    return std::string(PlatformRuntimeFolder()) + "/trace";
}

bool ownerOnly(std::string& error) {
    // Only start and stop call this. list and print make no such check.
    if (PlatformEffectiveUser() != PlatformRootOwner()) {
        error = "only the owner of the root folder may start or stop a trace session";
        return false;
    }
    return true;
}

// <root>/run, the runtime folder and the trace folder: made as needed (0755)
// and checked to be ours and closed to others.
bool prepareFolders(std::string& error) {
    const std::string runtime = PlatformRuntimeFolder();
    // Parent first, then child, so each CreateDirectoryW finds its parent already made. The first
    // entry is the runtime folder cut at its last '/'.
    const std::string folders[] = {runtime.substr(0, runtime.find_last_of('/')), runtime, traceFolder()};
    for (const std::string& folder : folders) {
        if (CreateDirectoryW(Platform::fromUtf8(folder).c_str(), nullptr)) {
            PlatformSetFileMode(folder.c_str(), 0755); // whatever the umask left
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot make " + folder + ": " + Tools::errorText(GetLastError());
            return false;
        }
    }
    // The caller is the root's owner (ownerOnly), whose folders these are.
    if (!PlatformIsAdministratorFolder(Platform::fromUtf8(traceFolder()).c_str())) {
        error = "the trace folder " + traceFolder() + " is not a folder of the root's owner closed to others";
        return false;
    }
    return true;
}

// Reads a regular file whole. A FIFO, device or symbolic link is refused
// before any read, so that nothing planted in the trace folder can block the
// tool or send it elsewhere. `code` gets the exit code for a failure.
bool readFile(const std::string& path, std::string& data, std::string& error, int* code = nullptr) {
    // A non-regular file is told apart by the Win32 last error ERROR_BAD_FILE_TYPE. The other open
    // failures are read from errno.
    const Tools::Descriptor fd(PlatformOpenFileForReading(path.c_str(), FALSE));
    if (!fd && GetLastError() == ERROR_BAD_FILE_TYPE) {
        error = "refusing " + path + ": not a regular file";
        if (code != nullptr) {
            *code = kRefused;
        }
        return false;
    }
    if (!fd) {
        const int err = errno;
        error = "cannot open " + path + ": " + (err == ELOOP ? "it is a symbolic link" : std::strerror(err));
        if (code != nullptr) {
            *code = exitFor(err);
        }
        return false;
    }
    // A failed read leaves *code untouched, so the caller's starting value stands. print starts it
    // at kFailed.
    if (!Tools::readAll(fd.get(), data)) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool parseProvider(const std::string& text, ProviderFilter& filter) {
    std::vector<std::string> items;
    size_t start = 0;
    // Each comma starts a new item. "{G},4,0x10" gives three items: level 4, ANY 0x10, and ALL as
    // the ProviderFilter starts it.
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // A fifth item makes the text not a provider, which start reports as a usage error.
    if (items.size() > 4) {
        return false;
    }
    const auto guid = parseGuid(items[0]);
    if (!guid) {
        return false;
    }
    filter.provider = *guid;
    // Parsed as 64 bits but bounded at 255, so the narrowing at the end keeps every value. It is 5
    // when LEVEL is left out.
    uint64_t level = 5;
    if ((items.size() > 1 && !parseUnsigned(items[1], 255, level)) ||
        (items.size() > 2 && !parseUnsigned(items[2], UINT64_MAX, filter.anyKeyword)) ||
        (items.size() > 3 && !parseUnsigned(items[3], UINT64_MAX, filter.allKeyword))) {
        return false;
    }
    filter.level = static_cast<uint8_t>(level);
    return true;
}

bool writeDescriptor(int fd, const SessionDescriptor& session) {
    const std::string text = formatDescriptor(session);
    return Tools::writeAll(fd, text.data(), text.size());
}

// The providers and the descriptor size are checked before ownership, so a malformed command is a
// usage error for any caller. Then come the folders, the running-session check, the handle, the
// records file and the descriptor.
int start(const std::string& name, const std::vector<std::string>& providers) {
    SessionDescriptor session;
    for (const std::string& text : providers) {
        ProviderFilter filter;
        if (!parseProvider(text, filter)) {
            return usage("not a provider: " + text);
        }
        session.providers.push_back(filter);
    }
    // Processes ignore a descriptor larger than this: a session started with
    // one would record nothing. Measured with the longest handle.
    session.handle = 0x7FFFFFFFFFFFFFFFull;
    if (formatDescriptor(session).size() > kMaxDescriptorBytes) {
        return usage("too many providers: a session's descriptor holds at most " +
                     std::to_string(kMaxDescriptorBytes / 1024) + " KiB");
    }
    // Zero again so that the loop below draws a real handle.
    session.handle = 0;
    std::string error;
    if (!ownerOnly(error)) {
        return fail(error, kRefused);
    }
    if (!prepareFolders(error)) {
        return fail(error);
    }
    const std::string base = traceFolder() + "/" + name;
    // This check only gives an early, clear message. The link further down is what keeps two
    // concurrent starts from both succeeding.
    if (GetFileAttributesW(Platform::fromUtf8(base + kSessionSuffix).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return fail("a trace session named " + name + " is already running", kRefused);
    }
    // Masking clears the top bit, which keeps the handle at or below the value measured above. A
    // draw that masks to 0 is drawn again: 0x8000000000000000 becomes 0 and loops.
    while (session.handle == 0 || session.handle == UINT64_MAX) {
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(&session.handle),
                                            sizeof session.handle, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return fail("cannot make a session handle");
        }
        session.handle &= 0x7FFFFFFFFFFFFFFFull;
    }
    // The records file first, so a process that sees the descriptor finds it.
    // A file left by an earlier session is replaced, never reused.
    const std::string records = base + kRecordsSuffix;
    if (!DeleteFileW(Platform::fromUtf8(records).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return fail("cannot remove the old records " + records + ": " + Tools::errorText(GetLastError()));
    }
    Tools::Descriptor fd(PlatformCreateFileForWriting(records.c_str(), 0600));
    // The magic bytes are followed by zero padding up to kRecordsHeaderBytes. The session's handle
    // is put at byte offset 8.
    std::string header(kRecordsMagic, sizeof kRecordsMagic);
    header.resize(kRecordsHeaderBytes);
    putU64(header, 8, session.handle);
    // Synced before closing, so the header is on disk before any descriptor can point processes at
    // this file.
    if (!fd || !Tools::writeAll(fd.get(), header.data(), header.size()) || !PlatformSyncFd(fd.get())) {
        return fail("cannot make the records file " + records + ": " + std::strerror(errno));
    }
    fd.close();
    // The descriptor appears whole: a temporary file renamed into place.
    const std::string temporary =
        traceFolder() + "/." + name + ".session." + std::to_string(GetCurrentProcessId());
    fd = Tools::Descriptor(PlatformCreateFileForWriting(temporary.c_str(), 0644));
    if (!fd || !writeDescriptor(fd.get(), session) || !PlatformSyncFd(fd.get())) {
        // errno is saved before close and DeleteFileW can overwrite it.
        const std::string reason = std::strerror(errno);
        fd.close();
        DeleteFileW(Platform::fromUtf8(temporary).c_str());
        return fail("cannot write the session descriptor: " + reason);
    }
    fd.close();
    // A link refuses to replace a descriptor that a concurrent start made.
    if (!PlatformLinkFile(temporary.c_str(), (base + kSessionSuffix).c_str())) {
        const std::string reason = std::strerror(errno);
        DeleteFileW(Platform::fromUtf8(temporary).c_str());
        return fail("cannot start the trace session " + name + ": " + reason);
    }
    DeleteFileW(Platform::fromUtf8(temporary).c_str());
    std::printf("started trace session %s (handle %llu)\n", name.c_str(),
                static_cast<unsigned long long>(session.handle));
    return 0;
}

// Stopping only deletes the descriptor. The records file stays, so list shows the session as
// stopped and print can still read it.
int stop(const std::string& name) {
    std::string error;
    if (!ownerOnly(error)) {
        return fail(error, kRefused);
    }
    const std::string path = traceFolder() + "/" + name + kSessionSuffix;
    if (!DeleteFileW(Platform::fromUtf8(path).c_str())) {
        const DWORD err = GetLastError();
        // A missing descriptor gets its own message, and exitForError turns it into kNotFound (5).
        return fail(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND
                        ? "no trace session named " + name + " is running"
                        : "cannot stop the trace session " + name + ": " + Tools::errorText(err),
                    Tools::exitForError(err));
    }
    std::printf("stopped trace session %s\n", name.c_str());
    return 0;
}

// Running sessions with their providers, then stopped sessions whose records
// file is still there (print reads it).
int list() {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(Platform::fromUtf8(traceFolder() + "/*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A trace folder that does not exist means no sessions: nothing is printed and the exit
        // code is 0.
        return err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND
                   ? 0
                   : fail("cannot read " + traceFolder() + ": " + Tools::errorText(err),
                          Tools::exitForError(err));
    }
    std::vector<std::string> running;
    std::vector<std::string> kept;
    // Gives the session name only when the file name is longer than the suffix, ends with it, and
    // leaves a valid session name before it. Otherwise it gives an empty string, which the callers
    // treat as no match.
    const auto nameWith = [](const std::string& file, const std::string& suffix) {
        if (file.size() > suffix.size() &&
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            validSessionName(file.substr(0, file.size() - suffix.size()))) {
            return file.substr(0, file.size() - suffix.size());
        }
        return std::string();
    };
    // FindFirstFileW has already filled `found` with the first entry, so the body runs for it
    // before FindNextFileW is called.
    do {
        const std::string file = Platform::toUtf8(found.cFileName);
        if (std::string name = nameWith(file, kSessionSuffix); !name.empty()) {
            running.push_back(name);
        } else if (std::string stopped = nameWith(file, kRecordsSuffix); !stopped.empty()) {
            kept.push_back(stopped);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Sorting makes the output follow name order. It also lets binary_search below look through
    // `running`.
    std::sort(running.begin(), running.end());
    std::sort(kept.begin(), kept.end());
    for (const std::string& name : running) {
        std::string text;
        std::string error;
        // A descriptor that cannot be read or parsed is reported on its own line. list still goes
        // on and ends with 0.
        const auto session = readFile(traceFolder() + "/" + name + kSessionSuffix, text, error)
                                 ? parseDescriptor(text)
                                 : std::nullopt;
        if (!session) {
            std::printf("%s (not a valid descriptor)\n", name.c_str());
            continue;
        }
        std::printf("%s handle=%llu\n", name.c_str(), static_cast<unsigned long long>(session->handle));
        for (const ProviderFilter& p : session->providers) {
            std::printf("  provider={%s} level=%u any=0x%llx all=0x%llx\n", guidText(p.provider).c_str(),
                        static_cast<unsigned>(p.level), static_cast<unsigned long long>(p.anyKeyword),
                        static_cast<unsigned long long>(p.allKeyword));
        }
    }
    for (const std::string& name : kept) {
        // A running session's records file is not shown a second time as stopped.
        if (!std::binary_search(running.begin(), running.end(), name)) {
            std::printf("%s (stopped, records kept)\n", name.c_str());
        }
    }
    return 0;
}

// Text for a terminal: control characters (C0, DEL and C1), line and
// paragraph separators, bidirectional marks and backslashes escaped, so a
// record cannot drive the terminal, fake further lines or reorder what is
// shown.
std::string escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\\') {
            out += L"\\\\";
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\t') {
            out += L"\\t";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            wchar_t code[8];
            // Eight units hold "\x", two hex digits and the terminator. Every unit in this branch
            // is at most 0x9F, so two digits are enough.
            std::swprintf(code, 8, L"\\x%02x", static_cast<unsigned>(c));
            out += code;
        } else if (c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069)) {
            wchar_t code[8];
            std::swprintf(code, 8, L"\\u%04x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return Platform::toUtf8(out);
}

// Lowercase byte pairs separated by single spaces, with no leading space: the bytes 0x01 0xFF give
// "01 ff". An empty field gives an empty string.
std::string hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out;
}

std::string timeText(uint64_t stamp) {
    // The stamp is taken as a FILETIME (100-nanosecond units since 1601, UTC), split into its low
    // and high 32 bits.
    FILETIME ft{static_cast<DWORD>(stamp & 0xFFFFFFFFu), static_cast<DWORD>(stamp >> 32)};
    SYSTEMTIME st{};
    // A stamp the conversion rejects is printed as "?" and does not end the listing.
    if (!FileTimeToSystemTime(&ft, &st)) {
        return "?";
    }
    char text[64];
    // ISO 8601 in UTC with milliseconds, for example 2000-01-02T03:04:05.006Z.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

// An all-zero GUID counts as none: print then leaves out the activity or related part.
bool zeroGuid(const GUID& g) {
    static const GUID zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

int print(const std::string& name) {
    std::string data;
    std::string error;
    // readFile sets this only for open failures. A failed read keeps kFailed.
    int code = kFailed;
    if (!readFile(traceFolder() + "/" + name + kRecordsSuffix, data, error, &code)) {
        return fail(error, code);
    }
    // The records that parsed are printed first. An error found after them still ends the tool
    // with kFailed.
    const ParsedRecords parsed = parseRecords(data);
    size_t number = 0;
    for (const Record& r : parsed.records) {
        ++number;
        const unsigned char* e = r.event;
        std::printf("record %zu kind=%s pid=%u tid=%u time=%s provider={%s}", number,
                    r.kind == kManifestEvent  ? "manifest"
                    : r.kind == kClassicEvent ? "classic"
                    : r.kind == kStringEvent  ? "string"
                                              : "unknown",
                    r.processId, r.threadId, timeText(r.timeStamp).c_str(), guidText(r.provider).c_str());
        // The layout of r.event depends on the kind. Classic events have type, level and a 16-bit
        // version. Every other kind, string and unknown included, is read in the manifest layout,
        // with the 16-bit task at byte 6 and the 64-bit keyword at byte 8.
        if (r.kind == kClassicEvent) {
            std::printf(" type=%u level=%u version=%u", e[0], e[1], static_cast<unsigned>(getU16(e + 2)));
        } else {
            std::printf(" id=%u version=%u channel=%u level=%u opcode=%u task=%u keyword=0x%llx",
                        static_cast<unsigned>(getU16(e)), e[2], e[3], e[4], e[5],
                        static_cast<unsigned>(getU16(e + 6)), static_cast<unsigned long long>(getU64(e + 8)));
        }
        if (!zeroGuid(r.activity)) {
            std::printf(" activity={%s}", guidText(r.activity).c_str());
        }
        if (!zeroGuid(r.related)) {
            std::printf(" related={%s}", guidText(r.related).c_str());
        }
        std::printf("\n");
        for (size_t i = 0; i < r.fields.size(); ++i) {
            const Field& f = r.fields[i];
            // A UTF-16LE field of odd length is shown as hex, like a field of any other type.
            if (f.type == kFieldUtf16Le && f.bytes.size() % 2 == 0) {
                std::string_view bytes = f.bytes;
                // Only one trailing zero unit is removed. Zeros before it go through escaped and
                // show as "\x00".
                if (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) {
                    bytes.remove_suffix(2); // the terminator
                }
                std::printf("  field %zu text: %s\n", i, escaped(Platform::fromUtf16Le(bytes)).c_str());
            } else {
                std::printf("  field %zu hex: %s\n", i, hex(f.bytes).c_str());
            }
        }
    }
    // stdout is flushed before the error goes to stderr, so the printed records come out ahead of
    // the error message.
    std::fflush(stdout);
    if (!parsed.error.empty()) {
        return fail(name + kRecordsSuffix + ": " + parsed.error);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // --help, -h or --version anywhere on the line wins over everything else, even an unknown
    // option before it.
    if (Tools::answeredHelpOrVersion(argc, argv, "tessaril-trace", kUsageText)) {
        return Tools::kDone;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Any argument of two or more characters that starts with '-' is refused, provider texts
        // and names included. A lone "-" passes this check.
        if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option " + arg);
        }
    }
    if (argc < 2) {
        return usage("no command given");
    }
    const std::string command = argv[1];
    if (command != "start" && command != "stop" && command != "list" && command != "print") {
        return usage("unknown command '" + command + "'");
    }
    if (command == "list") {
        // list is the only command that takes no name.
        return argc == 2 ? list() : usage("list takes no arguments");
    }
    if (argc < 3) {
        return usage(command + " needs a session name");
    }
    const std::string name = argv[2];
    if (!validSessionName(name)) {
        return usage("not a session name (letters, digits, \".\", \"_\", \"-\"): " + name);
    }
    if (command == "start") {
        // Every argument after the name is a provider.
        return argc >= 4 ? start(name, std::vector<std::string>(argv + 3, argv + argc))
                         : usage("start needs at least one provider");
    }
    // stop and print take exactly the name.
    if (argc != 3) {
        return usage(std::string("unexpected argument '") + argv[3] + "'");
    }
    // Only stop and print can reach this point.
    return command == "stop" ? stop(name) : print(name);
}
