#pragma once
// The protected host as a service: "Wyndmoor" without arguments runs the
// service "WyndmoorService" through the module-service library, which runs
// the dispatcher, calls the control handler and takes the status reports.
// One service object (protected_qorm_service) hosts one module (wyndmoor),
// the module hosting of the protected module folder.
//
// Threads: the dispatcher's (the caller of run, which also calls the control
// handler), the service main's (made by the dispatcher; it starts the
// modules, waits for the stop request, stops them) and the module thread
// (initializes and starts the modules). The lifecycle mutex serialises start
// and stop; the stop mutex and condition carry the stop request from the
// handler to the service main.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abi/QormControl.h"
#include "foundation/OwnedThread.h"
#include "modulebase/Module.h"
#include "registration/ModularSubsystem.h"
#include "win32/WinTypes.h"

namespace vek {

inline constexpr const wchar_t* kWyndmoorServiceName = L"WyndmoorService";

// How the service reaches the module-service library.
class qorm_apis {
public:
    virtual ~qorm_apis() = default;
    // A new "QormControl" of "Dravinsa.dll" in *control, which the caller
    // releases; 0 or the loader's status.
    virtual DWORD get_interface(QormControl** control, HMODULE module);
};

// The module hosting of the protected module folder, as one module.
class wyndmoor : public Brevant::Module {
public:
    // The fixed folder, whatever folder the program runs from.
    static constexpr const wchar_t* kProtectedModuleFolder =
        L"C:\\Program Files\\Common Files\\Ostrel\\Tessaril\\Modules\\Protected";

    // Makes the subsystem over the folder when none is given (may throw:
    // the bus library cannot be bound).
    explicit wyndmoor(std::shared_ptr<Brevant::ModularSubsystem> subsystem = nullptr);

    MODULE_STATUS initialize() override;
    // MODULE_STATUS_UNSUCCESSFUL when the subsystem's start or stop fails.
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS uninitialize() override;

private:
    std::shared_ptr<Brevant::ModularSubsystem> m_subsystem;
};

// The body of a service run through the module-service library.
class qorm_service_strategy {
public:
    explicit qorm_service_strategy(std::shared_ptr<qorm_apis> apis = nullptr);
    // Waits for a module thread still running.
    virtual ~qorm_service_strategy();
    qorm_service_strategy(const qorm_service_strategy&) = delete;
    qorm_service_strategy& operator=(const qorm_service_strategy&) = delete;

    virtual void setServiceName(const std::wstring& name);
    virtual std::wstring getServiceName();
    // Kept, never read.
    virtual void setStatusContext(void* context);
    // start, then waits until a stop is requested, then stop.
    virtual void serviceMain(DWORD argc, wchar_t** argv);
    // 1 stop, 2 pause, 5 shutdown: requestStop, 0; 4 interrogate: 0; else 120.
    virtual DWORD controlHandler(DWORD control);
    // Reports the state through the module-service interface the first
    // report obtained, kept for the service's life (the library on disk may
    // be replaced meanwhile; only the loaded copy knows the service's
    // handler); false (logged) when there is none or the report fails.
    virtual bool set_service_status(DWORD state);
    virtual void addModule(std::shared_ptr<Brevant::Module> module);
    // Starts the module thread (which initializes, then starts every module),
    // then reports running without waiting for the modules.
    virtual void start();
    // Waits for the module thread, stops and uninitializes every module, then
    // reports stopped.
    virtual void stop();
    virtual void requestStop();

private:
    std::shared_ptr<qorm_apis> m_apis;
    std::mutex m_controlMutex;
    QormControl* m_control = nullptr; // under m_controlMutex; released by the destructor
    std::wstring m_name;              // set before the dispatcher runs, read after
    void* m_statusContext = nullptr;
    std::vector<std::shared_ptr<Brevant::Module>> m_modules; // added before start

    std::mutex m_lifecycleMutex;
    Halvard::OwnedThread m_moduleThread; // under m_lifecycleMutex

    std::mutex m_stopMutex;
    std::condition_variable m_stopCondition;
    bool m_stopRequested = false; // under m_stopMutex; only ever set
};

// The process's one service object.
class protected_qorm_service : public qorm_service_strategy {
public:
    using qorm_service_strategy::qorm_service_strategy;

    // Made once, on first use, with a wyndmoor module; null (logged) when it
    // could not be made.
    static std::shared_ptr<protected_qorm_service> get_instance();
    // Lets the process's object go once the dispatcher has returned, so it
    // ends before the logger and the bus library do at exit.
    static void release_instance();
};

// The entry points of a service class run through the module-service library.
template <typename Service> class qorm_service {
public:
    // Runs the dispatcher until the service has stopped: its result, or 0
    // (logged) when there is no service object or no module-service interface.
    static DWORD run();
    static void service_main_static(DWORD argc, wchar_t** argv);
    static DWORD service_ctrl_handler_static(DWORD control);
};

extern template class qorm_service<protected_qorm_service>;

} // namespace vek
