#include "ipc/PipeFactory.h"

#include <new>
#include <utility>
#include <vector>

#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "ipc/ClientPipeInstance.h"
#include "win32/WinError.h"

namespace Brevant {

namespace {

constexpr const wchar_t* kLogSource = L"PipeFactory";

std::shared_ptr<PipeInstance> makeInstance(std::shared_ptr<NamedPipeSystemAPI> systemAPI, HANDLE pipe,
                                           PipeInstance::MessageCallback messageCallback,
                                           PipeInstance::DisconnectCallback disconnectCallback) {
    try {
        return std::make_shared<ClientPipeInstance>(std::move(systemAPI), pipe, std::move(messageCallback),
                                                    std::move(disconnectCallback));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// What the refusal of a client that its user could steer names.
const wchar_t* exposureText(DWORD exposure) {
    switch (exposure) {
    case PLATFORM_PROCESS_DUMPABLE:
        return L"dumpable";
    case PLATFORM_PROCESS_OTHER_USER_NAMESPACE:
        return L"in a user namespace of its own";
    case PLATFORM_PROCESS_UNPRIVILEGED_FILTER:
        return L"under a seccomp filter of its user";
    default:
        return L"unknown";
    }
}

} // namespace

PipeFactory::PipeFactory(std::shared_ptr<NamedPipeSystemAPI> systemAPI)
    : m_systemAPI(systemAPI ? std::move(systemAPI) : std::make_shared<NamedPipeSystemAPI>()) {}

PipeFactory::~PipeFactory() = default;

std::shared_ptr<PipeInstance>
PipeFactory::createPipeInstance(HANDLE pipe, PipeInstance::MessageCallback messageCallback,
                                PipeInstance::DisconnectCallback disconnectCallback) {
    if (!validatePipe(pipe, false)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to validate Client Pipe.");
        return nullptr;
    }
    return makeInstance(m_systemAPI, pipe, std::move(messageCallback), std::move(disconnectCallback));
}

std::shared_ptr<PipeInstance>
PipeFactory::createClientPipe(const std::wstring& pipeName, PipeInstance::MessageCallback messageCallback,
                              PipeInstance::DisconnectCallback disconnectCallback) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = m_systemAPI->CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE && pipe != nullptr) {
            break;
        }
        const DWORD error = m_systemAPI->GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                                L"Failed get handle to named pipe: %ls. Error code: %lu.", pipeName, error);
            return nullptr;
        }
        if (!m_systemAPI->WaitNamedPipeW(pipeName.c_str(), kBusyWaitMs)) {
            ETWLogging::LogHere(
                ETWLogging::Error, kLogSource,
                L"Timeout waiting for named pipe server. Unable to instantiate new pipe instance.");
            return nullptr;
        }
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!m_systemAPI->SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Failed to set pipe to message read mode. Unable to instantiate new pipe instance. Handle: %p, "
            L"Error code: %lu.",
            pipe, m_systemAPI->GetLastError());
        m_systemAPI->CloseHandle(pipe);
        return nullptr;
    }
    std::shared_ptr<PipeInstance> instance =
        makeInstance(m_systemAPI, pipe, std::move(messageCallback), std::move(disconnectCallback));
    if (!instance) {
        m_systemAPI->CloseHandle(pipe);
    }
    return instance;
}

bool PipeFactory::validatePipe(HANDLE pipe, bool validateServer) {
    ULONG processId = 0;
    const BOOL known = validateServer ? m_systemAPI->GetNamedPipeServerProcessId(pipe, &processId)
                                      : m_systemAPI->GetNamedPipeClientProcessId(pipe, &processId);
    if (!known) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get named pipe client process id. Error: %lu",
                            m_systemAPI->GetLastError());
        return false;
    }
    const DWORD pid = static_cast<DWORD>(processId);
    HANDLE process = m_systemAPI->OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr || process == INVALID_HANDLE_VALUE) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get handle for process with process ID: %lu ErrorCode: %lu", pid,
                            m_systemAPI->GetLastError());
        return false;
    }
    // The decision reads the running code from open descriptors, never a
    // path a second time: a file swapped in at the image's path after the
    // image was opened is not what gets checked.
    std::wstring imagePath;
    const DWORD result = m_systemAPI->VerifyProcessTrust(process, imagePath);
    // A trusted client that something traces is trusted no more: its tracer
    // can change the code just checked, or speak through it. Nor is one that
    // its user could still attach to, or whose system calls a filter of its
    // user's answers: a client closes itself to the tracers of its user
    // before it connects, but whether that took is what the kernel shows of
    // it now, not what the client did. Closed first, then untraced: once
    // closed, no tracer can come to any of its threads, so threads found
    // untraced after that stay so.
    DWORD tracer = 0;
    DWORD exposure = PLATFORM_PROCESS_CLOSED;
    DWORD traceError = ERROR_SUCCESS;
    if (result == ERROR_SUCCESS && !validateServer &&
        (!m_systemAPI->PlatformGetProcessExposure(process, &exposure) ||
         !m_systemAPI->PlatformGetProcessTracerId(process, &tracer))) {
        traceError = m_systemAPI->GetLastError();
    }
    m_systemAPI->CloseHandle(process);
    if (result == ERROR_SUCCESS) {
        if (traceError != ERROR_SUCCESS) {
            ETWLogging::LogHere(
                ETWLogging::Warning, kLogSource,
                L"Failed to learn whether process %lu is traced. Error code: %lu. Refusing the "
                L"connection.",
                pid, traceError);
            return false;
        }
        if (tracer != 0) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Process %lu is traced by process %lu. Refusing the connection.", pid,
                                tracer);
            return false;
        }
        if (exposure != PLATFORM_PROCESS_CLOSED) {
            ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                                L"Process %lu is open to its user (%ls). Refusing the connection.", pid,
                                exposureText(exposure));
            return false;
        }
        return true;
    }
    if (result != ERROR_ACCESS_DENIED) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get the fully qualified path for processId: %lu ErrorCode: %lu", pid,
                            result);
        return false;
    }
    ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to validate file %s.", imagePath);
    Analytics::v2::CEvent(L"Vek.TessarilService.Rejected.Connection")
        .Label(imagePath)
        .Add(L"Hit.Result", L"Validation Failed")
        .Send();
    return false;
}

} // namespace Brevant
