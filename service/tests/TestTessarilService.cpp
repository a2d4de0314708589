// The service object over a stand-in controller, for the service tests.
// With "install", "uninstall", "start" or "stop" it runs that command of the
// installer for "TessarilService" and exits 0 on success, 1 on failure; with
// no argument it is the service, as the service program is: the crash filter
// first, then the service object on the dispatcher, exit 0 when the
// dispatcher returned success, else 1.
//
// Everything it logs, as "<level> <function>: <text>" lines, goes to the
// journal <root>/winsvc-journal.log (appended), with its own lines
//   "service <pid> <parent pid>"   as the service begins
//   "command <name>"               as a command begins
//   "exit <code>"                  as it returns from main
//
// The stand-in controller starts the bus router as the real controller's
// construction does, and does what the REG_SZ value "Mode" of
// HKLM\SOFTWARE\TessarilTests\Service says (absent: start succeeds):
//   "fail"   start returns a failure status
//   "throw"  the construction throws
//   "crash"  start clears "Mode" (the restarted service runs) and writes
//            through a null pointer
//   "wait"   start waits until the stop token is raised, then succeeds
//   "pending" the controller also answers "Gorsey.Get.DelayStart.Status"
//            with "Gorsey.DelayStart.Status.Pending", as the system monitor
//            it loads does until the delay has passed (the test then
//            publishes "Gorsey.DelayStart.Status.Passed")
//   "hold"   the service waits, before it enters the dispatcher (so the
//            service stays start pending), for a byte on the FIFO
//            <root>/winsvc-hold, which the test makes and writes
//   "linger" the service, once its dispatcher returned, waits for a byte on
//            that FIFO before it ends (so its supervisor still holds it)
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "diagnostics/Logging.h"
#include "busclient/StanlowClient.h"
#include "foundation/ModuleException.h"
#include "foundation/ModuleStatus.h"
#include "ipc/IPCServer.h"
#include "ipc/Message.h"
#include "ipc/NamedPipeServer.h"
#include "callguard/ExceptionFilter.h"
#include "service/IController.h"
#include "service/TessarilService.h"
#include "service/WindowsService.h"
#include "service/tessaril_service_analytics_traits.h"
#include "testing/LogCapture.h"
#include "win32/Faults.h"
#include "win32/Paths.h"
#include "win32/Registry.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kLogSource = L"StandInController";

void note(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

constexpr const wchar_t* kModeKey = L"SOFTWARE\\TessarilTests\\Service";

void clearMode() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModeKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"Mode");
        RegCloseKey(key);
    }
}

std::wstring readMode() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kModeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return L"";
    }
    // Stored as every string of the store: UTF-16LE with its NUL.
    std::string value(128, '\0');
    DWORD size = static_cast<DWORD>(value.size());
    const bool read = RegQueryValueExW(key, L"Mode", nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()),
                                       &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!read) {
        return L"";
    }
    value.resize(size);
    const std::wstring text = Platform::fromUtf16Le(value);
    return text.substr(0, text.find(L'\0'));
}

__attribute__((noinline, no_sanitize_undefined)) void writeThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

class StandInController : public Brevant::IController {
public:
    StandInController(std::wstring mode, std::stop_token stopRequested)
        : m_mode(std::move(mode)), m_stopRequested(std::move(stopRequested)) {
        if (m_mode == L"throw") {
            throw Brevant::ModuleException("Told to throw.");
        }
        m_router = std::make_shared<Brevant::IPCServer>(std::make_shared<Brevant::NamedPipeServer>());
        if (m_router->initialize() != MODULE_STATUS_SUCCESS || m_router->start() != MODULE_STATUS_SUCCESS) {
            throw Brevant::ModuleException("Failed to start ipc server.");
        }
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Router started.");
        if (m_mode == L"pending") {
            answerDelayStartPending();
        }
    }
    ~StandInController() override {
        if (m_router && !m_stopped) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Released without a stop.");
            m_monitor.reset();
            m_router->stop();
        }
    }

    uint32_t start() override {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Start (%ls).", m_mode);
        if (m_mode == L"fail") {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        if (m_mode == L"crash") {
            clearMode();
            writeThroughNull();
        }
        if (m_mode == L"wait") {
            std::mutex mutex;
            std::condition_variable_any raised;
            std::unique_lock<std::mutex> lock(mutex);
            raised.wait(lock, m_stopRequested, [] { return false; });
            ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Stop token raised.");
        }
        return MODULE_STATUS_SUCCESS;
    }

    uint32_t stop() override {
        ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Stand-in controller stop.");
        m_stopped = true;
        m_monitor.reset(); // its client goes before the router it is joined to
        return m_router->stop();
    }

private:
    // The router exists before the service's event handler asks: the answer
    // is there from the handler's first request on.
    void answerDelayStartPending() {
        m_monitor = std::make_unique<Brevant::StanlowClient>();
        Brevant::StanlowClient* monitor = m_monitor.get();
        const MODULE_STATUS status = m_monitor->subscribe(
            L"Gorsey.Get.DelayStart.Status", [monitor](std::shared_ptr<Brevant::Message> request) {
                ETWLogging::LogHere(ETWLogging::Information, kLogSource, L"Delayed start asked: pending.");
                return monitor->publish(Brevant::Message::createReplyTo(
                    request, L"Gorsey.DelayStart.Status.Pending", L"Gorsey", L""));
            });
        if (status != MODULE_STATUS_SUCCESS) {
            throw Brevant::ModuleException("Failed to subscribe the delayed-start stand-in.");
        }
    }

    std::wstring m_mode;
    std::stop_token m_stopRequested;
    std::shared_ptr<Brevant::IPCServer> m_router;
    std::unique_ptr<Brevant::StanlowClient> m_monitor;
    bool m_stopped = false;
};

int runService() {
    Brevant::TessarilService service(L"TessarilService", [](std::stop_token stopRequested) {
        return std::make_unique<StandInController>(readMode(), std::move(stopRequested));
    });
    return service.run() ? 0 : 1;
}

// A byte on the FIFO <root>/winsvc-hold, written by the test ("hold", "linger").
bool waitForTheTest() {
    const std::string path = std::string(PlatformRootFolder()) + "/winsvc-hold";
    const int fifo = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    const bool written = fifo >= 0 && ::read(fifo, &byte, 1) == 1;
    if (fifo >= 0) {
        ::close(fifo);
    }
    return written;
}

int runCommand(const std::string& command) {
    Brevant::WindowsService installer(L"TessarilService", L"Ostrel Tessaril Service");
    bool done = false;
    if (command == "install") {
        done = installer.install();
    } else if (command == "uninstall") {
        done = installer.uninstall();
    } else if (command == "start") {
        done = installer.start();
    } else if (command == "stop") {
        done = installer.stop();
    } else {
        return 2;
    }
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(
        vek::ExceptionFilter<vek::tessaril_service_analytics_traits>::topLevelExceptionFilter);
    const std::string journal = std::string(PlatformRootFolder()) + "/winsvc-journal.log";
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
        return 3;
    }
    ::close(fd);
    Testing::LogCapture capture(/*echoToStderr=*/true);
    note(argc > 1 ? std::string("command ") + argv[1]
                  : "service " + std::to_string(::getpid()) + " " + std::to_string(::getppid()));
    const std::wstring mode = argc <= 1 ? readMode() : std::wstring();
    if (mode == L"hold" && !waitForTheTest()) {
        return 3;
    }
    const int code = argc > 1 ? runCommand(argv[1]) : runService();
    if (mode == L"linger" && !waitForTheTest()) {
        return 3;
    }
    note("exit " + std::to_string(code));
    return code;
}
