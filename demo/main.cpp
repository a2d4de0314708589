// tessaril-demo: what the platform does so far, shown on one run. It walks
// through the runtime (root and known folders, session, clock, events), the
// foundation helpers (status names, command line, threads, version notes)
// and the crash-filter helpers, printing what each answers.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "busclient/PellrowClient.h"
#include "busclient/StanlowClient.h"
#include "diagnostics/Logging.h"
#include "foundation/AsyncJob.h"
#include "foundation/BlockingQueue.h"
#include "foundation/CObfuscatedRegKey.h"
#include "foundation/CRegKey.h"
#include "foundation/CommandLineParser.h"
#include "foundation/FileVersionInfo.h"
#include "foundation/ModuleStatus.h"
#include "foundation/ModuleException.h"
#include "foundation/SharedLibrary.h"
#include "foundation/StringHelpers.h"
#include "ipc/IPCServer.h"
#include "ipc/NamedPipeServer.h"
#include "registration/ModularSubsystem.h"
#include "registration/ModuleDefinitionXMLParser.h"
#include "registration/ModuleRegistryClient.h"
#include "registration/RegistrationMessageInterface.h"
#include "service/ExceptionFilter.h"
#include "win32/Clock.h"
#include "win32/Com.h"
#include "win32/Kernel.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Sessions.h"
#include "win32/Strings.h"

// The process environment, handed to posix_spawn so each child starts with the same variables as
// this demo.
extern char** environ;

namespace {

void section(const char* title) {
    std::printf("\n== %s\n", title);
}

// Pads the label to 26 columns, left-aligned, so the values line up in one column; longer labels
// push their value to the right.
void line(const char* label, const std::wstring& value) {
    std::printf("  %-26s %s\n", label, Platform::toUtf8(value).c_str());
}

// Steps whose outcome was not the one the demo shows; any makes the run fail.
int g_failedSteps = 0;

// Counts each failed step in g_failedSteps, which main turns into exit code 1 at the end; it
// returns ok unchanged so a caller can skip the part that depends on the step.
bool expect(bool ok, const char* step) {
    if (!ok) {
        ++g_failedSteps;
        std::printf("  step failed: %s\n", step);
    }
    return ok;
}

// The shell allocates the path; it is copied before CoTaskMemFree releases it. A failed lookup
// returns the text "(unavailable)", which the callers then use like any folder.
std::wstring knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) {
        return L"(unavailable)";
    }
    std::wstring result(path);
    CoTaskMemFree(path);
    return result;
}

void showFolders() {
    section("Machine folders");
    line("root", Platform::fromNativePath(PlatformRootFolder()));
    line("ProgramData", knownFolder(FOLDERID_ProgramData));
    line("ProgramFiles", knownFolder(FOLDERID_ProgramFiles));
    line("runtime folder", Platform::fromNativePath(PlatformRuntimeFolder()));
    // Shows a Windows-style machine path mapped to its native form and back again.
    line("C:\\ProgramData\\Ostrel",
         Platform::fromNativePath(Platform::nativePath(L"C:\\ProgramData\\Ostrel")));
}

void showProcess() {
    section("This process");
    DWORD session = 0;
    // When the session cannot be read, the line shows "(unknown)" instead of the zero it was
    // initialised with.
    const BOOL known = ProcessIdToSessionId(GetCurrentProcessId(), &session);
    line("process id", std::to_wstring(GetCurrentProcessId()));
    line("session", known ? std::to_wstring(session) : L"(unknown)");
    const DWORD active = WTSGetActiveConsoleSessionId();
    // WTSGetActiveConsoleSessionId answers 0xFFFFFFFF when no console session is active, shown as
    // "none".
    line("active console session", active == 0xFFFFFFFFu ? L"none" : std::to_wstring(active));
    const std::wstring path = Halvard::GetModuleFilePath(nullptr);
    line("program", path);
    Halvard::FileVersionInfo version;
    // The two version strings are printed only when the program's version resource loads.
    if (version.Load(path)) {
        line("FileVersion", version.GetString(L"FileVersion"));
        line("ProductName", version.GetString(L"ProductName"));
    }
    line("stack modules", vek::ExceptionFilterBase::getStackModules());
}

void showStatuses() {
    section("Status names");
    // Prints each status as "0x" and eight upper-case hex digits beside its name; 32 bytes of
    // label hold that with room to spare.
    for (MODULE_STATUS status : {MODULE_STATUS_SUCCESS, MODULE_STATUS_NOT_FOUND, MODULE_STATUS_TIMEOUT,
                                 MODULE_STATUS_INVALID_STATE, static_cast<MODULE_STATUS>(0x80000016u)}) {
        char label[32];
        std::snprintf(label, sizeof(label), "0x%08X", status);
        line(label, Brevant::moduleStatusToString(status));
    }
}

// A worker waits 60 s on an event; the manual clock moves on a minute at a
// time until the wait ends with a time-out, without a minute of real waiting.
void showClock() {
    section("Process clock");
    // A manual-reset event that nothing signals, so the worker's wait can only end by timing out.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Vek::BlockingQueue<DWORD> results;
    // From here waits count against the manual clock, which moves only when PlatformClockAdvance
    // is called.
    PlatformClockSetManual(TRUE);
    DWORD result = 0;
    {
        Halvard::AsyncJob worker([&] { results.push(WaitForSingleObject(event, 60000)); });
        // Each round moves the clock one full minute and yields to the worker, until the worker
        // has pushed its wait result; one round is enough once the worker is waiting, but the loop
        // also covers rounds run before it starts waiting.
        while (!results.tryPop(result)) {
            PlatformClockAdvance(60000);
            std::this_thread::yield();
        }
    }
    line("60 s wait, manual clock", result == WAIT_TIMEOUT ? L"timed out (WAIT_TIMEOUT)" : L"unexpected");
    expect(result == WAIT_TIMEOUT, "a wait on the manual clock times out");
    // Real time is restored before the sections that follow wait in real seconds.
    PlatformClockSetManual(FALSE);
    CloseHandle(event);
}

void showLogging() {
    section("Logging");
    // A status of 0 counts as written; any other value is printed and fails the step.
    const DWORD status =
        ETWLogging::WriteHere(ETWLogging::Information, L"main", ETWLogging::LoggedAs{L"demo::showLogging"},
                              L"Demo started in session %lu.", 0u);
    line("first log call",
         status == 0 ? L"written to the file logger (0)" : L"not written (" + std::to_wstring(status) + L")");
    expect(status == 0, "the first log line is written");
    // %ls takes the wide status name and %lu the status number.
    line("formatted", Halvard::FormatString(L"Error code: %ls(%lu).",
                                            Brevant::moduleStatusToString(MODULE_STATUS_NOT_FOUND),
                                            MODULE_STATUS_NOT_FOUND));
}

// DLL binding: the file logger takes this program's log lines, the signed
// test plug-in is found, checked and bound, then refused once the
// blocked-library list names its version; "Stanlow.dll" (a copy of the same
// file) never is, and a plug-in without GetVersionNum fails to bind.

namespace fs = std::filesystem;

// Before the first log line: the logger is chosen when it is built.
void useFileLogger() {
    // Sets "Logging Mechanism" to 1 only when the key can be created or opened; a failure is
    // silent and the demo goes on.
    Halvard::CObfuscatedRegKey logging;
    if (logging.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Logging") == ERROR_SUCCESS) {
        logging.SetDWORDValue(L"Logging Mechanism", 1);
    }
}

fs::path nativeFolder(const std::wstring& folder) {
    return fs::path(Platform::nativePath(folder));
}

fs::path logRoot() {
    return nativeFolder(knownFolder(FOLDERID_ProgramData) + L"\\Ostrel\\QVLOGS");
}

// Sizes of the log files that exist now, so that only this run's lines are
// shown afterwards.
std::map<fs::path, uintmax_t> logSizes() {
    // Uses the error_code overloads, so a missing log folder gives an empty map instead of
    // throwing, and the walk stops at the first error. Only regular files ending in ".log" are
    // measured.
    std::map<fs::path, uintmax_t> sizes;
    std::error_code error;
    for (fs::recursive_directory_iterator it(logRoot(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error) && it->path().extension() == ".log") {
            sizes[it->path()] = it->file_size(error);
        }
    }
    return sizes;
}

// Log files hold UTF-16LE text.
void showNewLogLines(const std::map<fs::path, uintmax_t>& before) {
    // Reads each file from its earlier size, or from 0 when it is new; a file that has not grown
    // is skipped. For example, a file of 200 bytes before and 260 now yields 60 bytes, 30 UTF-16
    // units.
    for (const auto& [path, size] : logSizes()) {
        const auto old = before.find(path);
        const uintmax_t from = old == before.end() ? 0 : old->second;
        if (size <= from) {
            continue;
        }
        std::printf("  log file %s, this run's lines:\n", path.c_str());
        std::ifstream file(path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(from));
        std::wstring text;
        char pair[2];
        // Each pair is read little-endian, low byte first: bytes 0x41 0x00 give L'A'. A trailing
        // odd byte is dropped because the two-byte read fails. Byte-order marks and carriage
        // returns are left out, so CRLF lines split on LF alone.
        while (file.read(pair, 2)) {
            const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(pair[0]) |
                                                   (static_cast<unsigned char>(pair[1]) << 8));
            if (c != 0xFEFF && c != L'\r') {
                text.push_back(c);
            }
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(L'\n', start);
            if (end == std::wstring::npos) {
                end = text.size();
            }
            // Empty lines are skipped.
            if (end > start) {
                std::printf("    %s\n", Platform::toUtf8(text.substr(start, end - start)).c_str());
            }
            start = end + 1;
        }
    }
}

void setListEntry(const std::wstring& fileName, const std::wstring& version, bool listed) {
    // The list key is the blocked-library key followed by the file name; callers pass the
    // lower-case name. A listed version is a value whose name and data are both the version
    // string.
    const std::wstring key = std::wstring(Brevant::kBlockedLibraryListKey) + fileName;
    Halvard::CObfuscatedRegKey list;
    if (listed) {
        if (list.Create(HKEY_LOCAL_MACHINE, key.c_str()) == ERROR_SUCCESS) {
            list.SetStringValue(version.c_str(), version.c_str());
        }
    } else if (list.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_WRITE) == ERROR_SUCCESS) {
        list.DeleteValue(version.c_str());
    }
}

void bindPlugin(const char* label, const std::wstring& fileName, const std::vector<std::wstring>& folders,
                bool binds) {
    bool bound = false;
    try {
        // Construction binds the library or throws ModuleException; any other exception is not
        // caught here.
        Brevant::SharedLibrary library({fileName, folders});
        const Brevant::LibraryFunctions* functions = library.getFunctions();
        line(label, Halvard::FormatString(L"bound, GetVersionNum() = %u, GetVersionStr() = \"%hs\"",
                                          functions->GetVersionNum(), functions->GetVersionStr()));
        bound = true;
    } catch (const Brevant::ModuleException& e) {
        line(label, Halvard::FormatString(L"ModuleException: %hs", e.what()));
    }
    // The step passes when the outcome matches the one wanted, so an expected refusal that is
    // refused counts as success.
    expect(bound == binds, binds ? "the plug-in binds" : "the plug-in is refused");
}

void showBinding() {
    section("DLL binding");
    const auto before = logSizes();
    const std::wstring app = Halvard::GetModuleFilePath(nullptr);
    const fs::path programFolder = nativeFolder(app).parent_path();
    // Written to the registry so that $(Tessaril.InstallDir) resolves to this folder when a
    // library is bound.
    const std::wstring installDir = knownFolder(FOLDERID_ProgramFiles) + L"/Ostrel/Tesrin";
    {
        Halvard::CRegKey tesrin;
        if (tesrin.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OSTREL\\TESRIN") == ERROR_SUCCESS) {
            tesrin.SetStringValue(L"Install Dir", installDir.c_str());
        }
    }
    // "Stanlow.dll" is a copy of the test plug-in, in the install folder only.
    std::error_code error;
    // Errors are ignored here; a failed copy surfaces as a failed bind of "Stanlow.dll" below.
    fs::create_directories(nativeFolder(installDir), error);
    fs::copy_file(programFolder / "Test.dll", nativeFolder(installDir) / "Stanlow.dll",
                  fs::copy_options::overwrite_existing, error);
    line("search order", L"$(App.Folder), then $(Tessaril.InstallDir) = " + installDir);

    Halvard::FileVersionInfo info;
    // The copy is the same file, so this one version string matches both libraries' list entries.
    const std::wstring version = info.Load(Platform::fromUtf8((programFolder / "Test.dll").string()))
                                     ? info.GetString(L"FileVersion")
                                     : L"";
    const std::vector<std::wstring> searchOrder = {L"$(App.Folder)", L"$(Tessaril.InstallDir)"};
    // The program's folder may hold the real bus DLL of that name.
    const std::vector<std::wstring> installOnly = {L"$(Tessaril.InstallDir)"};
    // Both entries are cleared first, so one left by an interrupted run does not refuse the first
    // binds.
    setListEntry(L"test.dll", version, false);
    setListEntry(L"stanlow.dll", version, false);
    bindPlugin("Test.dll", L"Test.dll", searchOrder, true);
    bindPlugin("Stanlow.dll", L"Stanlow.dll", installOnly, true);

    setListEntry(L"test.dll", version, true);
    setListEntry(L"stanlow.dll", version, true);
    line("blocked-library list", L"test.dll and stanlow.dll list version " + version);
    // Now listed, "Test.dll" is expected to be refused, while "Stanlow.dll" with the same version
    // is expected to bind all the same.
    bindPlugin("Test.dll", L"Test.dll", searchOrder, false);
    bindPlugin("Stanlow.dll (core name)", L"Stanlow.dll", installOnly, true);
    // Cleared again, so later runs and the bus sections start with nothing listed.
    setListEntry(L"test.dll", version, false);
    setListEntry(L"stanlow.dll", version, false);

    bindPlugin("TestMissingExport.dll", L"TestMissingExport.dll", searchOrder, false);
    // Prints only what this section appended to the log files, measured against the sizes taken at
    // its start.
    showNewLogLines(before);
}

// The bus inside this one process: the client loads the signed Stanlow.dll from the program's folder,
// subscribes by name and by expression, publishes, and asks a question that a subscriber answers.
void showBus() {
    section("Bus (in this process)");
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (!expect(client != nullptr, "the bus library loads")) {
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::wstring> seen;
    // Callbacks run on the bus's delivery threads; record appends under the mutex and wakes
    // waitForLines, which gives up after 5 s and then returns false.
    auto record = [&](const std::wstring& text) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(text);
        changed.notify_all();
    };
    auto waitForLines = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= count; });
    };

    client->subscribe(L"Demo.Greeting", L"greeting", [&](std::shared_ptr<Brevant::Message> message) {
        record(L"exact subscriber got " + message->getMessageName() + L" " + message->getUserData());
        return 0u;
    });
    // The expression "Demo\.Greet.*" also matches "Demo.Greeting", so one publish should reach
    // both this subscriber and the exact one above, two lines in all.
    client->subscribeFilter(L"Demo\\.Greet.*", L"greetings", [&](std::shared_ptr<Brevant::Message> message) {
        record(L"expression subscriber got " + message->getMessageName());
        return 0u;
    });
    // createReplyTo ties the answer to the question, which is how the request below receives it as
    // its reply.
    client->subscribe(L"Demo.Question", L"answerer", [&](std::shared_ptr<Brevant::Message> question) {
        return client->publish(
            Brevant::Message::createReplyTo(question, L"Demo.Answer", L"tessaril-demo", L"{\"answer\":42}"));
    });

    const MODULE_STATUS published = client->publish(
        Brevant::Message::create(L"Demo.Greeting", L"tessaril-demo", L"{\"text\":\"hello\"}"));
    line("publish Demo.Greeting", Brevant::moduleStatusToString(published));
    if (expect(published == 0 && waitForLines(2), "a publish reaches both subscribers")) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& text : seen) {
            line("  delivered", text);
        }
    }

    std::shared_ptr<Brevant::Reply> reply;
    const MODULE_STATUS asked =
        client->request(Brevant::Message::create(L"Demo.Question", L"tessaril-demo", L"{}"), reply,
                        Brevant::StanlowTimeout(2000));
    line("request Demo.Question", Brevant::moduleStatusToString(asked));
    if (expect(asked == 0 && reply != nullptr && reply->getStatus() == Brevant::ReplyStatus::Arrived,
               "a request is answered")) {
        line("  reply", reply->getMessage()->getMessageName() + L" " + reply->getMessage()->getUserData());
    }

    std::shared_ptr<Brevant::Reply> unanswered;
    // With no subscriber at all, the request is expected to fail at once with
    // MODULE_STATUS_NO_SUBSCRIBERS rather than wait out its 500 ms.
    const MODULE_STATUS nobody =
        client->request(Brevant::Message::create(L"Demo.Nobody", L"tessaril-demo", L"{}"), unanswered,
                        Brevant::StanlowTimeout(500));
    line("request Demo.Nobody (no subscriber)", Brevant::moduleStatusToString(nobody));
    expect(nobody == MODULE_STATUS_NO_SUBSCRIBERS, "a request nobody subscribes to fails at once");

    // The callbacks refer to locals of this function by reference, so all three are unsubscribed
    // before those locals end.
    client->unsubscribe(L"greeting");
    client->unsubscribe(L"greetings");
    client->unsubscribe(L"answerer");
}

// Publishing as the active session: the bus stamps the message with the session that the
// platform's session list names active. Where nothing is active (a machine without logind and
// without a login hook filling the session table), the demo plays the login hook for a moment:
// it enters this process's session into the runtime's session table as the active console
// session, and removes it again afterwards.
void showActiveSession() {
    section("Bus: publishing as the active session");
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // Lists each session the platform reports, with its numeric state and station name.
    if (expect(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) != FALSE,
               "the session list is read")) {
        for (DWORD i = 0; i < count; ++i) {
            line("session", std::to_wstring(sessions[i].SessionId) + L" state " +
                                std::to_wstring(static_cast<int>(sessions[i].State)) + L" station \"" +
                                sessions[i].pWinStationName + L"\"");
        }
        WTSFreeMemory(sessions);
    }
    DWORD own = 0;
    (void)ProcessIdToSessionId(GetCurrentProcessId(), &own);
    std::string entry;
    // Only when no console session is active does the demo write its own entry. The name is this
    // process's session, or 1 when that is 0: session 3 writes "sessions/.3.demo" and renames it
    // to "sessions/3", so the table never holds a half-written file.
    if (WTSGetActiveConsoleSessionId() == 0xFFFFFFFFu) {
        const std::string folder = std::string(PlatformRuntimeFolder()) + "/sessions";
        std::filesystem::create_directories(folder);
        const std::string name = std::to_string(own == 0 ? 1 : own);
        const char* user = std::getenv("USER");
        const std::string temporary = folder + "/." + name + ".demo";
        std::ofstream(temporary) << "user=" << (user != nullptr ? user : "demo")
                                 << "\nstate=active\nconsole=1\n";
        // An existing entry of that name is neither replaced nor removed later; the temporary file
        // is then deleted and entry stays empty.
        if (!std::filesystem::exists(folder + "/" + name) &&
            std::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0) {
            entry = folder + "/" + name;
            line("entered demo session", Platform::fromUtf8(name) + L" (session table)");
        } else {
            std::remove(temporary.c_str());
        }
    }
    const DWORD active = WTSGetActiveConsoleSessionId();
    line("active console session", active == 0xFFFFFFFFu ? L"none" : std::to_wstring(active));

    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (expect(client != nullptr, "the bus library loads")) {
        std::mutex mutex;
        std::condition_variable changed;
        std::wstring seen;
        client->subscribeSession(L"Demo.ActiveSession", L"active",
                                 [&](std::shared_ptr<Brevant::Message> message) {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     seen = message->getMessageName() + L" stamped for session " +
                                            std::to_wstring(message->getHeader()->sessionId);
                                     changed.notify_all();
                                     return 0u;
                                 });
        const MODULE_STATUS published = client->publishAsActiveSession(
            Brevant::Message::create(L"Demo.ActiveSession", L"tessaril-demo", L"{}"));
        line("publishAsActiveSession", Brevant::moduleStatusToString(published));
        // The bus refuses where no session is active, or where this process belongs to another one.
        const bool possible = active != 0xFFFFFFFFu && (own == 0 || own == active);
        if (expect(possible ? published == MODULE_STATUS_SUCCESS : published == MODULE_STATUS_SESSION_INVALID,
                   "an active-session publish goes to the active session, or is refused without one")) {
            if (published == MODULE_STATUS_SUCCESS) {
                std::unique_lock<std::mutex> lock(mutex);
                // The delivery is awaited only after a successful publish, for at most 5 s.
                if (expect(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }),
                           "the session subscriber gets it")) {
                    line("  delivered", seen);
                }
            }
        }
        client->unsubscribe(L"active");
    }
    // Only an entry this function created is removed.
    if (!entry.empty()) {
        std::remove(entry.c_str());
    }
}

// One bus engine in a process of its own, started by showBusAcrossProcesses: the answerer subscribes
// to a question and to news and answers the question; the asker publishes the news and asks. Both print
// what they see, prefixed with their role, and leave after at most ten seconds.
int runBusPeer(const std::string& role) {
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (client == nullptr) {
        std::printf("  [%s] the bus library could not be loaded\n", role.c_str());
        return 1;
    }
    // Every line carries the role and process id, since both children write to the same output as
    // the parent.
    const auto say = [&](const std::wstring& text) {
        std::printf("  [%s pid %d] %s\n", role.c_str(), static_cast<int>(getpid()),
                    Platform::toUtf8(text).c_str());
        std::fflush(stdout);
    };
    // One deadline, 10 s from start, for everything this peer does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (role == "answerer") {
        std::mutex mutex;
        std::condition_variable changed;
        int handled = 0;
        // The news and the question each raise handled by one, so the answerer succeeds once both
        // have arrived; a question counts even when its reply fails to publish.
        client->subscribe(L"Demo.Remote.News", L"news", [&](std::shared_ptr<Brevant::Message> message) {
            say(L"got " + message->getMessageName() + L" " + message->getUserData() + L" from " +
                message->getPublisher());
            std::lock_guard<std::mutex> lock(mutex);
            ++handled;
            changed.notify_all();
            return 0u;
        });
        client->subscribe(
            L"Demo.Remote.Question", L"answer", [&](std::shared_ptr<Brevant::Message> question) {
                say(L"answering " + question->getMessageName() + L" " + question->getUserData());
                const MODULE_STATUS status = client->publish(Brevant::Message::createReplyTo(
                    question, L"Demo.Remote.Answer", L"tessaril-demo", L"{\"answer\":42}"));
                std::lock_guard<std::mutex> lock(mutex);
                ++handled;
                changed.notify_all();
                return status;
            });
        say(L"subscribed to Demo.Remote.News and Demo.Remote.Question");
        std::unique_lock<std::mutex> lock(mutex);
        // Returns at two handled messages or at the deadline, whichever comes first.
        changed.wait_until(lock, until, [&] { return handled >= 2; });
        return handled >= 2 ? 0 : 1;
    }

    // The answerer's subscriptions reach the router on their own time: until then a request finds no
    // subscriber anywhere and fails at once, so the asker asks again for a while.
    std::shared_ptr<Brevant::Reply> reply;
    MODULE_STATUS asked = MODULE_STATUS_UNSUCCESSFUL;
    // Asks every 50 ms, each request waiting up to 2 s, until one succeeds or the 10 s pass; asked
    // keeps the last status.
    while (std::chrono::steady_clock::now() < until) {
        asked =
            client->request(Brevant::Message::create(L"Demo.Remote.Question", L"tessaril-demo", L"{\"q\":1}"),
                            reply, Brevant::StanlowTimeout(2000));
        if (asked == MODULE_STATUS_SUCCESS) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    say(L"request Demo.Remote.Question: " + std::wstring(Brevant::moduleStatusToString(asked)));
    if (asked == MODULE_STATUS_SUCCESS && reply != nullptr &&
        reply->getStatus() == Brevant::ReplyStatus::Arrived) {
        say(L"reply " + reply->getMessage()->getMessageName() + L" " + reply->getMessage()->getUserData() +
            L" from " + reply->getMessage()->getPublisher());
    }
    // The news is published once, after the question was answered, so the answerer's subscriptions
    // have had time to reach the router; its result counts toward the exit code.
    const MODULE_STATUS published = client->publish(Brevant::Message::create(
        L"Demo.Remote.News", L"tessaril-demo", L"{\"text\":\"hello from the asker\"}"));
    say(L"publish Demo.Remote.News: " + std::wstring(Brevant::moduleStatusToString(published)));
    return asked == MODULE_STATUS_SUCCESS && published == MODULE_STATUS_SUCCESS ? 0 : 1;
}

// Runs this same program again through /proc/self/exe with the flag and the role as its two
// arguments. The arrays are copies because posix_spawn takes non-const char pointers. Returns -1
// when spawning fails.
pid_t startPeer(const char* role, const char* flag = "--bus-peer") {
    char self[] = "/proc/self/exe";
    std::string flagText = flag;
    std::string roleText = role;
    char* const args[] = {self, flagText.data(), roleText.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) {
        return -1;
    }
    return pid;
}

// The service's router in this process: the named-pipe server publishes its random pipe name in the
// registry, where bus engines in other processes find it. Null when it does not start.
std::shared_ptr<Brevant::IPCServer> startRouter() {
    auto transport = std::make_shared<Brevant::NamedPipeServer>();
    auto router = std::make_shared<Brevant::IPCServer>(transport);
    const MODULE_STATUS initialized = router->initialize();
    // start is called only when initialize returned 0; otherwise the initialize status is what
    // gets reported.
    const MODULE_STATUS started = initialized == 0 ? router->start() : initialized;
    line("router start", Brevant::moduleStatusToString(started));
    return expect(started == 0, "the router starts") ? router : nullptr;
}

// The router here and two bus engines in two more processes: a message and a request cross from one
// to the other through the router.
void showBusAcrossProcesses() {
    section("Bus across processes (the router here, two engines in child processes)");
    const std::shared_ptr<Brevant::IPCServer> router = startRouter();
    if (router == nullptr) {
        return;
    }
    std::wstring pipeSuffix;
    Halvard::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, Brevant::NamedPipeServer::kRegistryKey, KEY_READ) == ERROR_SUCCESS) {
        key.QueryStringValue(Brevant::NamedPipeServer::kRegistryValue, pipeSuffix);
    }
    // Shows only the first 16 characters of the pipe name and its length.
    line("\"Server Pipe\"",
         pipeSuffix.substr(0, 16) + L"... (" + std::to_wstring(pipeSuffix.size()) + L" hex digits)");
    // Flushed before spawning, so the parent's lines appear ahead of the children's on the shared
    // output.
    std::fflush(stdout);

    const pid_t answerer = startPeer("answerer");
    const pid_t asker = startPeer("asker");
    int answererStatus = -1;
    int askerStatus = -1;
    // A peer that was not spawned keeps status -1, which fails the step. A raw wait status of 0
    // means the child exited normally with code 0.
    if (asker > 0) {
        waitpid(asker, &askerStatus, 0);
    }
    if (answerer > 0) {
        waitpid(answerer, &answererStatus, 0);
    }
    // The client list is read before stop, while the router can still report it; "numberOfClients"
    // is printed only when present.
    const auto clients = router->getClientList();
    const auto count = clients.find(L"numberOfClients");
    router->stop();
    line("peers", std::wstring(askerStatus == 0 && answererStatus == 0 ? L"both done" : L"a peer failed"));
    expect(askerStatus == 0 && answererStatus == 0, "both bus peers do their part");
    if (count != clients.end()) {
        line("clients still connected at the end", count->second);
    }
}

// The module supervisor of a host: "Pellrow.dll" bound through the host's client, one module (DemoModule.dll
// from this program's folder) added and started, then driven with a message on the bus; the module answers
// on the bus and, told "bye", asks its host to unload it.
void showSupervisor() {
    section("Module supervisor (Pellrow.dll loads DemoModule.dll and drives it over the bus)");
    std::unique_ptr<Brevant::PellrowClient> supervisor;
    try {
        // The constructor binds the supervisor library and throws ModuleException when it cannot.
        supervisor = std::make_unique<Brevant::PellrowClient>(false);
    } catch (const Brevant::ModuleException& e) {
        line("bind Pellrow.dll", Platform::fromUtf8(e.what()));
        expect(false, "the supervisor binds");
        return;
    }
    line("bind Pellrow.dll", L"bound, supervisor created");
    const MODULE_STATUS initialized = supervisor->initialize(std::make_shared<Brevant::AppConfig>(), {});
    line("initialize", Brevant::moduleStatusToString(initialized));
    const MODULE_STATUS started = supervisor->start();
    line("start", Brevant::moduleStatusToString(started));
    expect(initialized == 0 && started == 0, "the supervisor initializes and starts");

    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    if (bus == nullptr) {
        line("bus", L"the bus library could not be loaded");
        expect(false, "the bus library loads");
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::wstring> greetings;
    // Greetings come from the module on the bus's threads and are collected under the mutex; the
    // same message name is later passed to unsubscribe.
    bus->subscribe(L"Demo.Module.Greeting", [&](std::shared_ptr<Brevant::Message> message) {
        std::lock_guard<std::mutex> lock(mutex);
        greetings.push_back(message->getUserData() + L" (publisher " + message->getPublisher() + L")");
        changed.notify_all();
        return 0u;
    });

    const Brevant::ModuleDefinition definition(L"DemoModule", L"", L"", L"DemoModule.dll", L"$(App.Folder)",
                                               L"DemoModule", {}, {}, L"delayed", false);
    std::vector<Brevant::PellrowModuleResult> results;
    const MODULE_STATUS added = supervisor->addModuleList({definition}, results);
    line("addModuleList", Brevant::moduleStatusToString(added));
    expect(added == 0, "the module is added");
    for (const auto& [status, name] : results) {
        line("  module", name + L": " + Brevant::moduleStatusToString(status));
    }
    std::fflush(stdout);

    for (const wchar_t* data : {L"hello", L"bye"}) {
        // The count is taken before publishing, so only a greeting that arrives after this hello
        // ends the 5 s wait.
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            before = greetings.size();
        }
        line("publish Demo.Module.Hello",
             std::wstring(data) + L": " +
                 Brevant::moduleStatusToString(
                     bus->publish(Brevant::Message::create(L"Demo.Module.Hello", L"tessaril-demo", data))));
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return greetings.size() > before; })) {
            line("greeting", greetings.back());
        } else {
            line("greeting", L"none within 5 s");
            expect(false, "the module answers on the bus");
        }
        std::fflush(stdout);
    }
    bus->unsubscribe(L"Demo.Module.Greeting");
    // The unload the module asked for is queued; stop ends the supervisor either way.
    const MODULE_STATUS stopped = supervisor->stop();
    line("stop", Brevant::moduleStatusToString(stopped));
    expect(stopped == 0, "the supervisor stops");
    // Releasing the client is what unbinds the supervisor library.
    supervisor.reset();
    line("release", L"supervisor released, Pellrow.dll unbound");
}

// A supervisor hosting one module, added as the service adds it; null when
// the supervisor cannot be bound.
std::unique_ptr<Brevant::PellrowClient> hostModule(const wchar_t* name, const char* role) {
    std::unique_ptr<Brevant::PellrowClient> supervisor;
    try {
        supervisor = std::make_unique<Brevant::PellrowClient>(false);
    } catch (const Brevant::ModuleException& e) {
        line("bind Pellrow.dll", Platform::fromUtf8(e.what()));
        expect(false, "the supervisor binds");
        return nullptr;
    }
    // Setup failures are recorded, yet the module is still added; start is called only when
    // initialize returned 0.
    expect(supervisor->initialize(std::make_shared<Brevant::AppConfig>(), {}) == 0 &&
               supervisor->start() == 0,
           "the supervisor initializes and starts");
    Brevant::ModuleDefinition definition;
    definition.name = name;
    // Only the name, file and log group are set: "Gorsey" becomes "Gorsey.dll".
    definition.binaryFile = std::wstring(name) + L".dll";
    definition.logGroupName = L"TessarilService";
    std::vector<Brevant::PellrowModuleResult> results;
    const MODULE_STATUS added = supervisor->addModuleList({definition}, results);
    // Shows the module's own result when there is one, else the status of the whole call.
    line(("add " + Platform::toUtf8(definition.binaryFile)).c_str(),
         std::wstring(Brevant::moduleStatusToString(results.empty() ? added : results[0].first)));
    expect(added == 0 && !results.empty() && results[0].first == 0, role);
    // Returned even when adding failed, so the caller still questions the module and stops the
    // host.
    return supervisor;
}

// The answer to one request over the bus, or null with the request's status.
std::shared_ptr<Brevant::Message> ask(Brevant::StanlowClient& bus, const wchar_t* name, const wchar_t* body,
                                      MODULE_STATUS& asked) {
    std::shared_ptr<Brevant::Reply> reply;
    // asked is always set; the answer is null unless the status is 0 and a reply actually arrived
    // within 5 s.
    asked = bus.request(Brevant::Message::create(name, L"tessaril-demo", body), reply,
                        Brevant::StanlowTimeout(5000));
    return asked == 0 && reply && reply->getStatus() == Brevant::ReplyStatus::Arrived ? reply->getMessage()
                                                                                      : nullptr;
}

void stopHost(std::unique_ptr<Brevant::PellrowClient>& supervisor) {
    // The stop status is printed, not checked, and the supervisor is released at once after it.
    line("stop", std::wstring(Brevant::moduleStatusToString(supervisor->stop())));
    supervisor.reset();
}

// The system monitor: "Gorsey.dll" added to a supervisor as the service adds
// it, then asked two of its questions over the bus.
void showSystemMonitor() {
    section("System monitor (Gorsey.dll answers over the bus)");
    std::unique_ptr<Brevant::PellrowClient> supervisor = hostModule(L"Gorsey", "the system monitor is added");
    if (supervisor == nullptr) {
        return;
    }
    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    if (bus == nullptr) {
        expect(false, "the bus library loads");
        return;
    }
    for (const wchar_t* question : {L"Gorsey.Get.DelayStart.Status", L"Gorsey.Get.Oobe.Status"}) {
        MODULE_STATUS asked = 0;
        const std::shared_ptr<Brevant::Message> answer = ask(*bus, question, L"", asked);
        line(Platform::toUtf8(question).c_str(),
             answer ? answer->getMessageName() + L" (publisher " + answer->getPublisher() + L")"
                    : std::wstring(L"no answer: ") + Brevant::moduleStatusToString(asked));
        expect(answer != nullptr, "the system monitor answers");
        std::fflush(stdout);
    }
    // The bus client is released before its host is stopped.
    bus.reset();
    stopHost(supervisor);
}

// The settings store: "Korvane.dll" added to a supervisor as the service adds
// it, then a setting written and read back over the bus. Its database lives
// under the root's var/lib/Ostrel/Tessaril, a folder the root's owner holds.
void showSettings() {
    section("Settings store (Korvane.dll sets and gets over the bus)");
    std::unique_ptr<Brevant::PellrowClient> supervisor =
        hostModule(L"Korvane", "the settings store is added");
    if (supervisor == nullptr) {
        return;
    }
    // The path is built here from the root folder for display; nothing checks that the file
    // exists.
    line("database", Platform::fromNativePath(PlatformRootFolder()) + L"/var/lib/Ostrel/Tessaril/korvane.db");

    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    if (bus == nullptr) {
        expect(false, "the bus library loads");
        return;
    }
    const std::pair<const wchar_t*, const wchar_t*> requests[] = {
        {L"KORVANE_SET_PROPERTY", LR"({"name":"Demo.Greeting","value":"hello"})"},
        {L"KORVANE_GET_PROPERTY", LR"({"name":"Demo.Greeting"})"},
    };
    for (const auto& [name, body] : requests) {
        MODULE_STATUS asked = 0;
        const std::shared_ptr<Brevant::Message> answer = ask(*bus, name, body, asked);
        line(Platform::toUtf8(name).c_str(), body);
        line("  reply", answer ? answer->getMessageName() + L" " + answer->getUserData()
                               : std::wstring(L"none: ") + Brevant::moduleStatusToString(asked));
        // Success means the reply text contains exactly "status":true; spacing or key order that
        // differs would not match.
        expect(answer != nullptr && answer->getUserData().find(L"\"status\":true") != std::wstring::npos,
               "the settings store answers with success");
        std::fflush(stdout);
    }
    bus.reset();
    stopHost(supervisor);
}

// The child process of the registration section: asks the demo, over the router, to register
// DemoModule and then to unregister it, and prints each answer. The demo's subscriptions reach the
// router on their own time: until then a request finds no subscriber and fails at once, so it is
// asked again for a while.
int runRegistrationPeer() {
    std::unique_ptr<Brevant::StanlowClient> client = Brevant::StanlowClient::getInstance();
    if (client == nullptr) {
        std::printf("  [child] the bus library could not be loaded\n");
        return 1;
    }
    const std::pair<const wchar_t*, const wchar_t*> requests[] = {
        {L"Tessaril.Register.Module",
         LR"json({"name":"DemoModule","binaryFile":"DemoModule.dll","binaryPath":"$(App.Folder)","logGroupName":"DemoModule"})json"},
        {L"Tessaril.Unregister.Module", LR"({"name":"DemoModule"})"},
    };
    const std::wstring expected[] = {L"Tessaril.Module.Registered", L"Tessaril.Module.Unregistered"};
    // One 10 s deadline covers both requests.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < 2; ++i) {
        std::printf("  [child pid %d] request %s %s\n", static_cast<int>(getpid()),
                    Platform::toUtf8(requests[i].first).c_str(),
                    Platform::toUtf8(requests[i].second).c_str());
        std::fflush(stdout);
        std::shared_ptr<Brevant::Reply> reply;
        MODULE_STATUS asked = MODULE_STATUS_UNSUCCESSFUL;
        for (;;) {
            asked = client->request(
                Brevant::Message::create(requests[i].first, L"tessaril-demo-child", requests[i].second),
                reply, Brevant::StanlowTimeout(10000));
            // Only MODULE_STATUS_NO_SUBSCRIBERS is retried, every 50 ms; any other status, or a
            // passed deadline, ends the attempts for this request.
            if (asked != MODULE_STATUS_NO_SUBSCRIBERS || std::chrono::steady_clock::now() >= until) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::shared_ptr<Brevant::Message> answer =
            asked == 0 && reply && reply->getStatus() == Brevant::ReplyStatus::Arrived ? reply->getMessage()
                                                                                       : nullptr;
        std::printf(
            "  [child pid %d] answer  %s\n", static_cast<int>(getpid()),
            answer
                ? Platform::toUtf8(answer->getMessageName() + L" " + answer->getUserData()).c_str()
                : Platform::toUtf8(std::wstring(L"none: ") + Brevant::moduleStatusToString(asked)).c_str());
        std::fflush(stdout);
        // The first missing or unexpected answer ends the peer with 1, so unregistering is never
        // asked after a failed registration.
        if (answer == nullptr || answer->getMessageName() != expected[i]) {
            return 1;
        }
    }
    return 0;
}

// Module registration with this process as the service: the router, the modular subsystem watching a
// module folder, and the registration requests writing into it. The service's folder lies beside its
// program; the demo keeps everything it writes under the root, so it names a folder there. A
// definition file dropped into the folder loads DemoModule.dll and deleting it unloads the module;
// then a child process asks for the same over the bus and each step is confirmed.
void showRegistration() {
    section("Module registration (a dropped definition file, then requests from a child process)");
    const std::shared_ptr<Brevant::IPCServer> router = startRouter();
    if (router == nullptr) {
        return;
    }
    const std::wstring folder =
        Platform::fromNativePath(PlatformRootFolder()) + L"/var/lib/Ostrel/Tessaril/Demo/Modules";
    const fs::path file = nativeFolder(folder) / "DemoModule.xml";
    std::error_code ignored;
    // Removed before the subsystem starts watching the folder; errors are ignored.
    fs::remove(file, ignored); // left by an interrupted run, it would load at start
    line("module folder", folder);

    std::unique_ptr<Brevant::StanlowClient> bus = Brevant::StanlowClient::getInstance();
    if (!expect(bus != nullptr, "the bus library loads")) {
        return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::wstring> announced;
    for (const wchar_t* name :
         {L"Gorsey.ModuleRegistration.Registered", L"Gorsey.ModuleRegistration.Unregistered"}) {
        // Collects each registration announcement in order of arrival; index 0 should be the
        // registration and 1 the unregistration.
        bus->subscribe(name, [&](std::shared_ptr<Brevant::Message> message) {
            std::lock_guard<std::mutex> lock(mutex);
            announced.push_back(message->getMessageName() + L" " + message->getUserData());
            changed.notify_all();
            return 0u;
        });
    }
    // Waits for the next announcement after `seen` of them and prints it.
    const auto announcement = [&](size_t seen, const char* step) {
        // Waits up to 10 s for more than seen announcements and prints the one at index seen, so
        // each step shows only its own.
        std::unique_lock<std::mutex> lock(mutex);
        if (expect(changed.wait_for(lock, std::chrono::seconds(10), [&] { return announced.size() > seen; }),
                   step)) {
            line("announced", announced[seen]);
        }
        std::fflush(stdout);
    };

    std::unique_ptr<Brevant::ModularSubsystem> subsystem;
    std::unique_ptr<Vek::RegistrationMessageInterface> requests;
    try {
        subsystem = std::make_unique<Brevant::ModularSubsystem>(folder);
        const bool hosting = subsystem->start();
        line("modular subsystem", hosting ? L"watching the folder" : L"did not start");
        expect(hosting, "the modular subsystem starts");
        // Registration requests write definitions into the watched folder, and into "Protected"
        // below it for the second registry client; the other collaborators are left null.
        requests = std::make_unique<Vek::RegistrationMessageInterface>(
            nullptr, std::make_shared<Brevant::internal::ModuleRegistryClient>(folder), nullptr,
            std::make_shared<Brevant::internal::ModuleRegistryClient>(folder + L"/Protected"), nullptr,
            nullptr, nullptr);
        line("registration requests", Brevant::moduleStatusToString(requests->start()));
    } catch (const Brevant::ModuleException& e) {
        line("registration", Platform::fromUtf8(e.what()));
        expect(false, "module registration starts");
    }
    if (subsystem != nullptr && requests != nullptr) {
        const Brevant::ModuleDefinition definition(L"DemoModule", L"", L"", L"DemoModule.dll",
                                                   L"$(App.Folder)", L"DemoModule", {}, {}, L"delayed",
                                                   false);
        std::wstring text;
        Brevant::ModuleDefinitionXMLParser().stringify(definition, text);
        line("drop", L"DemoModule.xml");
        std::fflush(stdout);
        // The definition is stored as UTF-8 in binary mode; the stream is a temporary, so the file
        // is complete and closed before the wait for its announcement.
        std::ofstream(file, std::ios::binary) << Platform::toUtf8(text);
        announcement(0, "the dropped definition is registered");
        line("delete", L"DemoModule.xml");
        std::fflush(stdout);
        fs::remove(file, ignored);
        announcement(1, "the deleted definition is unregistered");

        // The empty role still makes three arguments, which the child's main requires for
        // "--registration-peer".
        const pid_t child = startPeer("", "--registration-peer");
        int childStatus = -1;
        if (child > 0) {
            waitpid(child, &childStatus, 0);
        }
        expect(childStatus == 0, "the child's requests are confirmed");
        // Torn down in reverse order: registration requests, then the subsystem, then the bus
        // client, and the router last.
        requests.reset();
    }
    if (subsystem != nullptr) {
        line("modular subsystem stop", subsystem->stop() ? L"stopped" : L"failed");
        subsystem.reset();
    }
    bus.reset();
    router->stop();
}

} // namespace

int main(int argc, char** argv) {
    // The peer modes are checked first, so a child prints nothing but its role's lines.
    if (argc == 3 && std::string(argv[1]) == "--bus-peer") {
        return runBusPeer(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "--registration-peer") {
        return runRegistrationPeer();
    }
    const char* const usage = "usage: tessaril-demo [--help | /help] [/brief]\n"
                              "Shows what the platform does, step by step; exits 1 when a step fails.\n"
                              "Machine folders live under TESSARIL_ROOT (unset: /).\n";
    // "--help" and "-h" are answered before parsing; "/help" reaches the parser below.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("%s", usage);
        return 0;
    }
    std::vector<std::wstring> wide;
    for (int i = 0; i < argc; ++i) {
        wide.push_back(Platform::fromUtf8(argv[i]));
    }
    // The pointers point into wide, which stays alive and unchanged for as long as the parser uses
    // them.
    std::vector<const wchar_t*> wideArgv;
    for (const auto& arg : wide) {
        wideArgv.push_back(arg.c_str());
    }
    Brevant::CommandLineParser parser({{L"help", L"shows this text"}, {L"brief", L"shows the folders only"}});
    if (!parser.parse(argc, wideArgv.data()) || parser.hasOption(L"help")) {
        std::printf("%s%s", usage, Platform::toUtf8(parser.getUsage()).c_str());
        // A parse failure exits with 1 after the usage text; an explicit help exits with 0.
        return parser.hasOption(L"help") ? 0 : 1;
    }

    std::printf("Tessaril platform demo\n");
    showFolders();
    // With "brief" the run ends after the folders, before any setting or log line is written.
    if (parser.hasOption(L"brief")) {
        return 0;
    }
    useFileLogger();
    showProcess();
    showStatuses();
    // Leaves the clock on real time, which the bus sections after it depend on for their waits.
    showClock();
    showLogging();
    showBinding();
    showBus();
    showActiveSession();
    showBusAcrossProcesses();
    showSupervisor();
    showSystemMonitor();
    showSettings();
    showRegistration();
    if (g_failedSteps != 0) {
        std::printf("\n%d step(s) failed\n", g_failedSteps);
        return 1;
    }
    return 0;
}
