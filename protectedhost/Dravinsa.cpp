// The module-service library "Dravinsa.dll": the objects of abi/QormControl.h
// over the runtime's service control manager. A program gets a QormControl
// through the one export; the control opens managers, a manager creates and
// opens services, and each object is freed by its own release.
//
// Service records. "create service" reads the XML definition
// (ServiceDefinition.h) and writes the record as CreateServiceW does, then its
// failure actions, its launch protection (applied at each start by the
// supervisor) and the document itself, as the record's "ServiceDefinition"
// text; a record it could not complete is removed again.
//
// Opening a service asks for DELETE besides the rights given when the caller
// holds it: a program may then delete a service it opened only to stop it,
// as the service's own access list allows an administrator anyway.
//
// Inside the service program, the control handler of the service and its
// status handle are kept per service name for the process's life: the
// runtime calls the handler through an adapter, and "set service status"
// reports for the name. The library is linked so that it stays loaded once
// loaded (-z nodelete): a caller's loader lets it go after the export, and
// objects and the handler adapter must outlive that.
#include <cwctype>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "abi/QormControl.h"
#include "protectedhost/ServiceDefinition.h"
#include "win32/Kernel.h"
#include "win32/Registry.h"
#include "win32/Services.h"
#include "win32/Strings.h"

namespace {

constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr DWORD kRunningControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

template <typename T> T failWith(DWORD error, T value) {
    SetLastError(error);
    return value;
}

// Runs an entry: nothing throws across the table.
template <typename T, typename Work> T guarded(T failed, Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY, failed);
    } catch (...) {
        return failWith(ERROR_INTERNAL_ERROR, failed);
    }
}

std::wstring folded(const wchar_t* name) {
    std::wstring out(name != nullptr ? name : L"");
    for (wchar_t& c : out) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return out;
}

// ---- the program's own services -----------------------------------------------

struct Registered {
    QormControlHandler handler = nullptr;
    SERVICE_STATUS_HANDLE status = nullptr;
};

std::mutex g_registeredMutex;
std::map<std::wstring, Registered*>& registered() { // under g_registeredMutex; never freed
    static auto* services = new std::map<std::wstring, Registered*>();
    return *services;
}

DWORD adapter(DWORD control, DWORD, LPVOID, LPVOID context) {
    const auto* service = static_cast<const Registered*>(context);
    return service->handler != nullptr ? service->handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

// ---- service ------------------------------------------------------------------

struct Service {
    QormService face;
    SC_HANDLE handle;
};

Service* serviceOf(QormService* self) {
    return reinterpret_cast<Service*>(self);
}

void serviceRelease(QormService* self) {
    if (self != nullptr) {
        CloseServiceHandle(serviceOf(self)->handle);
        delete serviceOf(self);
    }
}

int32_t serviceControl(QormService* self, uint32_t control, uint32_t* state) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        SERVICE_STATUS status{};
        if (ControlService(serviceOf(self)->handle, control, &status)) {
            if (state != nullptr) {
                *state = status.dwCurrentState;
            }
            return 1;
        }
        const DWORD error = GetLastError();
        SERVICE_STATUS now{};
        if (state != nullptr && QueryServiceStatus(serviceOf(self)->handle, &now)) {
            *state = now.dwCurrentState;
        }
        return failWith<int32_t>(error, 0);
    });
}

int32_t serviceDelete(QormService* self) {
    return DeleteService(serviceOf(self)->handle) ? 1 : 0;
}

int32_t serviceQueryStatus(QormService* self, uint32_t* state) {
    SERVICE_STATUS status{};
    if (state == nullptr) {
        return failWith<int32_t>(ERROR_INVALID_PARAMETER, 0);
    }
    if (!QueryServiceStatus(serviceOf(self)->handle, &status)) {
        return 0;
    }
    *state = status.dwCurrentState;
    return 1;
}

int32_t serviceStart(QormService* self, uint32_t, const wchar_t**) {
    return StartServiceW(serviceOf(self)->handle, 0, nullptr) ? 1 : 0;
}

const QormServiceFunctions kServiceFunctions = {
    nullptr,       serviceRelease,     nullptr,     nullptr, serviceControl,
    serviceDelete, serviceQueryStatus, serviceStart};

QormService* newService(SC_HANDLE handle) {
    auto* service = new (std::nothrow) Service{{&kServiceFunctions}, handle};
    if (service == nullptr) {
        CloseServiceHandle(handle);
        return failWith<QormService*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return &service->face;
}

// ---- manager ------------------------------------------------------------------

struct Manager {
    QormManager face;
    SC_HANDLE handle;
};

Manager* managerOf(QormManager* self) {
    return reinterpret_cast<Manager*>(self);
}

void managerRelease(QormManager* self) {
    if (self != nullptr) {
        CloseServiceHandle(managerOf(self)->handle);
        delete managerOf(self);
    }
}

// The record's extra values: the definition document, as text.
DWORD storeDocument(const std::wstring& name, const std::wstring& document) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServicesKey + name).c_str(), 0, KEY_SET_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        // Text values are UTF-16LE with their terminating NUL, as every string of the store.
        const std::string bytes =
            Platform::toUtf16Le(std::wstring_view(document.c_str(), document.size() + 1));
        status =
            RegSetValueExW(key, L"ServiceDefinition", 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
    }
    return static_cast<DWORD>(status);
}

QormService* managerCreateService(QormManager* self, const wchar_t* serviceName, const wchar_t* document) {
    return guarded<QormService*>(nullptr, [&]() -> QormService* {
        if (serviceName == nullptr || document == nullptr) {
            return failWith<QormService*>(ERROR_INVALID_PARAMETER, nullptr);
        }
        Dravinsa::ServiceDefinition definition;
        std::wstring problem;
        if (const DWORD parsed = Dravinsa::parseServiceDefinition(serviceName, document, definition, problem);
            parsed != ERROR_SUCCESS) {
            OutputDebugStringW((L"Dravinsa: the definition of " + std::wstring(serviceName) +
                                L" is refused: " + problem + L"\n")
                                   .c_str());
            return failWith<QormService*>(parsed, nullptr);
        }
        SC_HANDLE handle = CreateServiceW(managerOf(self)->handle, serviceName, serviceName,
                                          SERVICE_ALL_ACCESS, definition.serviceType, definition.startType,
                                          SERVICE_ERROR_NORMAL, definition.imagePath.c_str(), nullptr,
                                          nullptr, nullptr, definition.account.c_str(), nullptr);
        if (handle == nullptr) {
            return nullptr;
        }
        SERVICE_FAILURE_ACTIONSW failure{definition.resetPeriod, nullptr, nullptr,
                                         static_cast<DWORD>(definition.failureActions.size()),
                                         definition.failureActions.data()};
        SERVICE_LAUNCH_PROTECTED_INFO launch{definition.launchProtected};
        DWORD error = ERROR_SUCCESS;
        if (!ChangeServiceConfig2W(handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
            !ChangeServiceConfig2W(handle, SERVICE_CONFIG_LAUNCH_PROTECTED, &launch)) {
            error = GetLastError();
        } else {
            error = storeDocument(serviceName, document);
        }
        if (error != ERROR_SUCCESS) {
            DeleteService(handle); // no half-made record stays
            CloseServiceHandle(handle);
            return failWith<QormService*>(error, nullptr);
        }
        return newService(handle);
    });
}

QormService* managerOpenService(QormManager* self, const wchar_t* serviceName, uint32_t access) {
    return guarded<QormService*>(nullptr, [&]() -> QormService* {
        SC_HANDLE handle = OpenServiceW(managerOf(self)->handle, serviceName, access | DELETE);
        if (handle == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
            handle = OpenServiceW(managerOf(self)->handle, serviceName, access);
        }
        return handle != nullptr ? newService(handle) : nullptr;
    });
}

const QormManagerFunctions kManagerFunctions = {nullptr, managerRelease, managerCreateService, nullptr,
                                                managerOpenService};

// ---- control ------------------------------------------------------------------

void controlRelease(QormControl* self) {
    delete self;
}

QormManager* controlOpenManager(QormControl*) {
    return guarded<QormManager*>(nullptr, [&]() -> QormManager* {
        SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, MAXIMUM_ALLOWED);
        if (handle == nullptr) {
            return nullptr;
        }
        auto* manager = new (std::nothrow) Manager{{&kManagerFunctions}, handle};
        if (manager == nullptr) {
            CloseServiceHandle(handle);
            return failWith<QormManager*>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
        }
        return &manager->face;
    });
}

uint32_t controlRegisterHandler(QormControl*, const wchar_t* serviceName, QormControlHandler handler, void*) {
    return guarded<uint32_t>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> uint32_t {
        if (serviceName == nullptr || handler == nullptr) {
            return failWith<uint32_t>(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
        }
        const std::lock_guard lock(g_registeredMutex);
        Registered*& service = registered()[folded(serviceName)];
        if (service == nullptr) {
            service = new Registered(); // the runtime keeps calling it: it lives as long as the process
        }
        service->handler = handler;
        if (service->status == nullptr) {
            service->status = RegisterServiceCtrlHandlerExW(serviceName, adapter, service);
            if (service->status == nullptr) {
                return GetLastError();
            }
        }
        return ERROR_SUCCESS;
    });
}

int32_t controlSetServiceStatus(QormControl*, const wchar_t* serviceName, uint32_t state) {
    return guarded<int32_t>(0, [&]() -> int32_t {
        SERVICE_STATUS_HANDLE handle = nullptr;
        {
            const std::lock_guard lock(g_registeredMutex);
            const auto found = registered().find(folded(serviceName));
            if (found != registered().end()) {
                handle = found->second->status;
            }
        }
        if (handle == nullptr) {
            return failWith<int32_t>(ERROR_INVALID_HANDLE, 0);
        }
        SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS,
                              state,
                              state == SERVICE_RUNNING ? kRunningControls : 0,
                              ERROR_SUCCESS,
                              0,
                              0,
                              0};
        return SetServiceStatus(handle, &status) ? 1 : 0;
    });
}

uint32_t controlStartDispatcher(QormControl*, const QormServiceTableEntry* table, uint32_t count,
                                const wchar_t*) {
    return guarded<uint32_t>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> uint32_t {
        if (table == nullptr || count == 0) {
            return failWith<uint32_t>(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
        }
        std::vector<std::wstring> names;
        std::vector<SERVICE_TABLE_ENTRYW> entries;
        for (uint32_t i = 0; i < count && table[i].serviceName != nullptr; ++i) {
            names.emplace_back(table[i].serviceName);
        }
        for (size_t i = 0; i < names.size(); ++i) {
            entries.push_back({names[i].data(), table[i].serviceMain});
        }
        entries.push_back({nullptr, nullptr});
        return StartServiceCtrlDispatcherW(entries.data()) ? ERROR_SUCCESS : GetLastError();
    });
}

const QormControlFunctions kControlFunctions = {nullptr,
                                                controlRelease,
                                                controlOpenManager,
                                                controlRegisterHandler,
                                                controlSetServiceStatus,
                                                controlStartDispatcher};

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t NotComDllGetInterface(const char* interfaceName,
                                                                                 void** object) {
    if (object == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *object = nullptr;
    if (interfaceName == nullptr || std::string(interfaceName) != QORM_CONTROL_INTERFACE) {
        return QORM_ERROR_NO_INTERFACE;
    }
    auto* control = new (std::nothrow) QormControl{&kControlFunctions};
    if (control == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = control;
    return ERROR_SUCCESS;
}
