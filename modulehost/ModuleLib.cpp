// The module library's calls into a module's table.
//
// Every table call except GetVersionNum and CreateObject runs inside a fault
// guard frame whose handler reports the fault (Error line, "Vek.Module.Crash")
// and then lets the platform's crash handling end the process: a module that
// faults is not survived. The handler runs on the fault dispatcher's reporter
// thread while the faulting thread stays parked, so it takes no lock of this
// object (the caller holds `mutex` across the call).
//
// A thrown exception should never cross the table (every entry has its own
// catch-all); one that still does ends the call as 0x8000000F, the status the
// module side would have given, rather than unwinding through the supervisor.
//
// The module keeps the address of `proxy` as its bus handle for as long as
// its instance lives, so the instance is always destroyed before the
// ModuleLib, and the field is never replaced.
#include "modulehost/ModuleLib.h"

#include <exception>
#include <string>
#include <vector>

#include "abi/PellrowFunctions.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "foundation/StringHelpers.h"
#include "foundation/ProcessAPI.h"
#include "moduledef/ModuleName.h"
#include "win32/Clock.h"
#include "win32/Faults.h"
#include "win32/Kernel.h"

namespace Brevant {

namespace {

// Source name on every log line, event-free, that this file writes.
constexpr const wchar_t* kLogSource = L"ModuleLib";
// Joins a configuration folder and file name in initialize, both for a configured folder and for
// one the path search found.
constexpr const wchar_t* kPathSeparator = L"/";

// A fault report needs both the record and the ModuleLib context; either one null and the fault
// passes unreported. This handler returns nothing, so the value handleSEHException gives is
// dropped here.
void CALLBACK moduleFaultHandler(const PLATFORM_FAULT_RECORD* record, PVOID context) {
    if (record != nullptr && context != nullptr) {
        (void)static_cast<ModuleLib*>(context)->handleSEHException(record->ExceptionCode);
    }
}

// Runs one call into the module's table inside a fault guard frame.
template <typename Call> MODULE_STATUS moduleCall(ModuleLib& owner, Call&& call) {
    // Zero-initialised so that every frame field other than Handler and Context starts at zero
    // before the frame is entered.
    PLATFORM_FAULT_GUARD_FRAME frame{};
    frame.Handler = &moduleFaultHandler;
    frame.Context = &owner;
    // A frame that cannot be set up leaves the call unreported on a fault;
    // the call still runs.
    const bool framed = PlatformFaultGuardEnter(&frame) != FALSE;
    MODULE_STATUS status = MODULE_STATUS_UNKNOWN_EXCEPTION;
    // Only the call itself sits inside the try, so the frame below is left both when the call
    // returns and when it throws.
    try {
        status = call();
    } catch (...) {
        status = MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
    // Leave only a frame that was entered; a frame whose enter failed is never left.
    if (framed) {
        PlatformFaultGuardLeave(&frame);
    }
    return status;
}

// Whole milliseconds of the unbiased interrupt time.
uint64_t unbiasedMilliseconds() {
    // QueryUnbiasedInterruptTime counts 100-nanosecond units, so dividing by 10000 gives
    // milliseconds: 25,000,000 units is 2500 ms. Its result is not checked; on failure `now` stays
    // 0.
    ULONGLONG now = 0;
    QueryUnbiasedInterruptTime(&now);
    return now / 10000;
}

// Session of this process for failure events; 0 when the lookup fails, so an unknown session and
// session 0 look the same in the event.
uint32_t ownSessionId() {
    ProcessAPI processApi;
    DWORD session = 0;
    if (processApi.ProcessIdToSessionId(processApi.GetCurrentProcessId(), &session) == FALSE) {
        return 0;
    }
    return session;
}

// Sends "Vek.Pellrow.Failed.ModuleFunction" labelled with the module name, carrying this process's
// session, the result text and the step as hit label. Load passes a literal result text; every
// other step passes a status through the overload below.
void sendFailureEvent(const ModuleDefinition& definition, const std::wstring& result, const wchar_t* step) {
    try {
        Analytics::v2::CEvent event("Vek.Pellrow.Failed.ModuleFunction");
        event.Label(definition.name);
        event.Add(L"Hit.Session.Id", std::to_wstring(ownSessionId()))
            .Add(L"Hit.Result", result)
            .AddHitLabel1(step);
        event.Send();
    } catch (...) {
        // A report that cannot be made does not change the step's outcome.
    }
}

void sendFailureEvent(const ModuleDefinition& definition, MODULE_STATUS status, const wchar_t* step) {
    // The status goes into the event as its name, not its number.
    sendFailureEvent(definition, moduleStatusToString(status), step);
}

// A normal audit record about this module; the DLL is named unless the record
// is about the module alone.
void audit(const ModuleDefinition& definition, const wchar_t* eventText, bool withDll, uint32_t status = 0,
           int64_t duration = 0) {
    // Status and duration default to 0; only the "Long" records pass a duration, and only the
    // COM-check records leave the DLL out.
    try {
        Vek::internal::ModuleVerificationRecord record;
        record.eventText = eventText;
        record.moduleName = definition.name;
        if (withDll) {
            record.dllName = definition.binaryFile;
        }
        record.status = status;
        record.firstNumber = duration;
        record.report(Vek::internal::ModuleVerificationRecord::Normal);
    } catch (...) {
        // The audit never changes what the module library does.
    }
}

// What start, stop and uninitialize each say and record.
struct StepTexts {
    // `function` is the logger name of runStep's lines. The two badToken texts are the log line
    // and audit record of the token check each caller makes before runStep. longRecord, the COM
    // pair and the failure pair are runStep's own. eventStep labels the failure event.
    const wchar_t* function;
    const wchar_t* badToken;
    const wchar_t* badTokenRecord;
    const wchar_t* longRecord;
    // A format string taking the module name.
    const wchar_t* comLine;
    const wchar_t* comRecord;
    // A format string taking the module name and then the status.
    const wchar_t* failureLine;
    const wchar_t* failureRecord;
    const wchar_t* eventStep;
    // The state runStep stores when the module answers success.
    ModuleState newState;
};

// On success start moves the state to STARTED, stop to STOPPED and uninitialize to UNINITIALIZED;
// the three tables differ only in their texts and that state.
constexpr StepTexts kStart = {L"Brevant::ModuleLib::start",
                              L"Tried to start() without a valid token",
                              L"Attempted start without valid token",
                              L"Long start",
                              L"COM not uninitialized after start Module: %ls",
                              L"COM Not Uninitialized after module start",
                              L"Failed to start module. Module Name: %ls. Error code: %lu.",
                              L"Start failed",
                              L"Start",
                              MODULE_STATE_STARTED};
constexpr StepTexts kStop = {L"Brevant::ModuleLib::stop",
                             L"Tried to stop without a valid token",
                             L"Attempted stop without valid token",
                             L"Long stop",
                             L"COM not uninitialized after stop Module: %ls",
                             L"COM Not Uninitialized after module stop",
                             L"Failed to stop module. Module Name: %ls. Error code: %lu.",
                             L"Stop failed",
                             L"Stop",
                             MODULE_STATE_STOPPED};
constexpr StepTexts kUninitialize = {L"Brevant::ModuleLib::uninitialize",
                                     L"Tried to uninitialize without a valid token",
                                     L"Attempted uninitialize without valid token",
                                     L"Long uninitialize",
                                     L"COM not uninitialized after uninitialize Module: %ls",
                                     L"COM Not Uninitialized after module uninit",
                                     L"Failed to uninitialize module. Module Name: %ls. Error code: %lu.",
                                     L"Uninitialize failed",
                                     L"Uninitialize",
                                     MODULE_STATE_UNINITIALIZED};

// A step counts as long only above this: 1000 ms is not recorded, 1001 ms is, with the duration as
// the record's number.
constexpr int64_t kLongStepMilliseconds = 1000;

// start, stop and uninitialize after the token check: timed, COM-checked,
// audited and reported module call through `call`.
template <typename Call>
MODULE_STATUS runStep(ModuleLib& owner, const ModuleDefinition& definition, const StepTexts& texts,
                      std::atomic<uint32_t>& state, Call&& call) {
    // The clock is read around moduleCall, so the duration also covers entering and leaving the
    // fault guard frame.
    const uint64_t started = unbiasedMilliseconds();
    const MODULE_STATUS status = moduleCall(owner, call);
    const int64_t duration = static_cast<int64_t>(unbiasedMilliseconds() - started);
    if (duration > kLongStepMilliseconds) {
        audit(definition, texts.longRecord, true, 0, duration);
    }
    // Checked whatever the module answered; a thread left in a single-threaded COM apartment is
    // logged and audited but never changes the step's status or state.
    if (Vek::internal::isCOMStillInitializedSTA()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{texts.function},
                            texts.comLine, definition.name);
        audit(definition, texts.comRecord, false);
    }
    // Only success moves the state; on failure it stays as it was, so a failed stop leaves the
    // module STARTED.
    if (status == MODULE_STATUS_SUCCESS) {
        state = texts.newState;
        return MODULE_STATUS_SUCCESS;
    }
    // Each failure is logged, sent as an event and audited with its status, and the module's own
    // status is returned unchanged.
    ETWLogging::LogHere(ETWLogging::Warning, kLogSource, ETWLogging::LoggedAs{texts.function},
                        texts.failureLine, definition.name, status);
    sendFailureEvent(definition, status, texts.eventStep);
    audit(definition, texts.failureRecord, true, status);
    return status;
}

// The platform's own libraries that export the four plug-in entries with a
// table of another kind; compared without case, as every DLL name is.
bool isPlatformLibrary(const std::wstring& fileName) {
    // Only the file name is compared, lowercased on both sides, so "faskettshim.DLL" is refused
    // the same as "FaskettShim.dll"; a folder in binaryFile would make the match fail.
    static constexpr const wchar_t* kPlatformLibraries[] = {kPellrowFileName, L"Stanlow.dll",
                                                            L"FaskettShim.dll"};
    const std::wstring lower = Helpers::lowerCase(fileName);
    for (const wchar_t* library : kPlatformLibraries) {
        if (lower == Helpers::lowerCase(library)) {
            return true;
        }
    }
    return false;
}

// True when any one subscription loads on demand; an empty list gives false.
bool hasTriggerFlag(const std::vector<SubscriptionDefinition>& subscriptions) {
    for (const SubscriptionDefinition& subscription : subscriptions) {
        if (subscription.triggerLoad) {
            return true;
        }
    }
    return false;
}

} // namespace

// A null factory or proxy is replaced by a default one; building the default proxy is not caught
// here, so whatever it throws ends construction and reaches the caller.
ModuleLib::ModuleLib(const ModuleDefinition& definition, const std::wstring& modulePath,
                     std::shared_ptr<SharedLibraryFactory> libraryFactory,
                     std::shared_ptr<StanlowProxy> proxy)
    : definition(definition), modulePath(modulePath), libraryFactory(std::move(libraryFactory)),
      proxy(std::move(proxy)) {
    // `this->` is needed: the parameters of the same names have just been moved from.
    if (!this->libraryFactory) {
        this->libraryFactory = std::make_shared<SharedLibraryFactory>();
    }
    if (!this->proxy) {
        // The default proxy is given no bus client of its own (null) and the module's name.
        this->proxy = std::make_shared<StanlowProxy>(nullptr, this->definition.name);
    }
    // Worked out once here from both subscription lists; hasTriggerSubscriptions answers this
    // value from then on.
    hasTriggers =
        hasTriggerFlag(this->definition.subscriptions) || hasTriggerFlag(this->definition.regexSubscriptions);
}

// The proxy is suspended before the instance goes, and each step has its own try, so a throw while
// suspending never skips destroyInstance.
ModuleLib::~ModuleLib() {
    try {
        if (proxy) {
            proxy->suspend(false);
        }
    } catch (...) {
        // The instance and the library still go.
    }
    try {
        destroyInstance();
    } catch (...) {
        // Only its logging can throw; the library is released all the same.
    }
    // The members then go in reverse order: the shim, the library (unloading
    // it), the proxy, the factory.
}

// The token holds `mutex` from here on; busy is set only once the lock is taken, so
// isLoadedWithoutLock answers false for the whole time a caller holds a token.
ModuleLib::Token ModuleLib::lock() {
    Token token(mutex);
    busy = true;
    return token;
}

void ModuleLib::unlock(Token& token) {
    // A token that holds no lock, or holds another ModuleLib's mutex, is ignored: busy stays as it
    // is and nothing is unlocked.
    if (!token.owns_lock() || token.mutex() != &mutex) {
        return;
    }
    // Cleared while still held: cleared after the unlock, it could wipe the
    // flag another thread has just set on taking the lock.
    busy = false;
    token.unlock();
}

MODULE_STATUS ModuleLib::checkToken(Token& token) {
    // Every step of this class starts here; a token is valid only while it holds this object's own
    // mutex, so an unlocked token or one from another ModuleLib gives INVALID_STATE.
    return token.owns_lock() && token.mutex() == &mutex ? MODULE_STATUS_SUCCESS : MODULE_STATUS_INVALID_STATE;
}

MODULE_STATUS ModuleLib::load(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Tried to load without a valid token.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // Loaded means a library and a state other than NOT_LOADED. Such a call succeeds without
    // touching anything, while a library kept with state NOT_LOADED falls through to a fresh load.
    if (library && state != MODULE_STATE_NOT_LOADED) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Module already loaded. Module: %ls.",
                            definition.binaryFile);
        return MODULE_STATUS_SUCCESS;
    }
    // Registration refuses such a definition; this holds for every other way
    // one reaches the supervisor.
    if (!Helpers::isValidLogGroupName(definition.logGroupName)) {
        ETWLogging::LogHere(
            ETWLogging::Error, kLogSource,
            L"Refused to load module. Invalid log group name. Module: %ls. Log Group Name: %ls.",
            definition.name, definition.logGroupName);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // The bus and supervisor libraries carry the module exports too, but
    // their tables are not module tables: called as one, they crash the host.
    if (isPlatformLibrary(definition.binaryFile)) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Refused to load module. Module file is a platform library. Module: %ls. "
                            L"Module File: %ls.",
                            definition.name, definition.binaryFile);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // A library kept from a load whose instance could not be made goes first,
    // so the new load maps the file afresh.
    library.reset();
    // The library is looked for only in modulePath, the folder where the supervisor found it.
    library = libraryFactory->create(LibraryDescriptor{definition.binaryFile, {modulePath}});
    if (!library) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create shared library instance. Module not loaded. Module: %ls.",
                            definition.binaryFile);
        // No status exists yet at this point, so the event carries a fixed result text.
        sendFailureEvent(definition, L"Module Not Loaded", L"Load");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // On failure the state stays as it was and the library stays held until the next load or an
    // unload releases it; the module's status is returned as given.
    const MODULE_STATUS status = createInstance();
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to create module instance. Path: %ls. Module: %ls.", modulePath,
                            definition.binaryFile);
        return status;
    }
    // LOADED is set only once both the library and the module's instance exist.
    state = MODULE_STATE_LOADED;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleLib::unload(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Tried to unload without a valid token.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // destroyInstance calls into the table that the library's CreateObject gave, so it must run
    // before the library is released. Unload succeeds after the token check even when nothing was
    // loaded.
    destroyInstance();
    library.reset();
    state = MODULE_STATE_NOT_LOADED;
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleLib::createInstance() {
    // A library without a function table or a CreateObject entry gives no instance.
    if (!library || library->getFunctions() == nullptr || library->getFunctions()->CreateObject == nullptr) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create object. Module: %ls",
                            definition.binaryFile);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A module newer than this host's interface is refused; an older one, or one with no
    // GetVersionNum (0), passes, and that version goes on to CreateObject.
    const uint32_t version = getVersionNum();
    if (version > kModuleInterfaceVersion) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to load module %ls because of Tessaril version mismatch",
                            definition.binaryFile);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The table is asked for at the module's own version, not the host's: a module at an older
    // version gets a table of that version.
    table = static_cast<const ModuleFunctions*>(library->getFunctions()->CreateObject(version));
    // A table without NewModule is treated like no table, and the field is cleared so no later
    // call uses it.
    if (table == nullptr || table->NewModule == nullptr) {
        table = nullptr;
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to create object. Module: %ls",
                            definition.binaryFile);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The module writes its handle only on success; nothing else is trusted.
    ModuleHandle* created = nullptr;
    // Copied so the guarded call uses the table as it stood before the call.
    const ModuleFunctions* const functions = table;
    const MODULE_STATUS status =
        moduleCall(*this, [&] { return functions->NewModule(&created, definition.logGroupName.c_str()); });
    if (Vek::internal::isCOMStillInitializedSTA()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"COM not uninitialized after construct Module: %ls", definition.name);
        audit(definition, L"COM Not Uninitialized after module construct", false);
    }
    // On failure no shim is made and handle and table are cleared, so every later step finds no
    // instance and answers INVALID_STATE.
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"Failed to get instance of module. Module: %ls. Error code: %ls(%lu).",
                            definition.binaryFile, moduleStatusToString(status), status);
        sendFailureEvent(definition, status, L"Create Instance");
        handle = nullptr;
        table = nullptr;
        return status;
    }
    handle = created;
    // Every later start, stop, initialize, uninitialize and direct message goes through this shim,
    // not through the table directly.
    shim = std::make_shared<ModuleShim>(table, handle);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleLib::destroyInstance() {
    // With no instance there is nothing to destroy, so calling this twice, or before any instance
    // was made, is a no-op that succeeds.
    if (handle == nullptr) {
        return MODULE_STATUS_SUCCESS;
    }
    ModuleHandle* const instance = handle;
    const ModuleFunctions* const functions = table;
    // A table without DestroyModule gives NOT_IMPLEMENTED, which is reported like any other
    // failure before the instance is dropped.
    const MODULE_STATUS status = moduleCall(*this, [&] {
        return functions != nullptr && functions->DestroyModule != nullptr
                   ? functions->DestroyModule(instance)
                   : MODULE_STATUS_NOT_IMPLEMENTED;
    });
    if (Vek::internal::isCOMStillInitializedSTA()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"COM not uninitialized after destroy Module: %ls",
                            definition.name);
        audit(definition, L"COM Not Uninitialized after module destruct", false);
    }
    if (status != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to destroy module instance. Module: %ls. Error code %ls(%lu).",
                            definition.binaryFile, moduleStatusToString(status), status);
        sendFailureEvent(definition, status, L"Destroy Instance");
    }
    // The handle is gone whatever the module answered; the shim would call
    // into a freed instance.
    shim.reset();
    handle = nullptr;
    table = nullptr;
    state = MODULE_STATE_NOT_LOADED;
    // Always success: neither unload nor the destructor ever sees what the module answered; that
    // answer only reaches the log and the event.
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS ModuleLib::initialize(Token& token, PathSearch& pathSearch, const Parameters& parameters,
                                    PellrowHandle* hostContext, PellrowUnloadCallback hostCallback) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"Tried to initialize without a valid token");
        audit(definition, L"Attempted initialization without valid token", true, MODULE_STATUS_INVALID_STATE);
        return MODULE_STATUS_INVALID_STATE;
    }
    // The local copy keeps the shim alive for the whole call, whatever happens to the field
    // meanwhile.
    const std::shared_ptr<ModuleShim> instance = shim;
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"No module instance to initialize. Module: %ls.", definition.name);
        return MODULE_STATUS_INVALID_STATE;
    }

    std::wstring configFilePath;
    // With no configuration file the module gets an empty path. Otherwise a configured folder is
    // joined and checked, "cfg" and "m.xml" giving "cfg/m.xml", or the file name is searched for
    // and joined to the folder where it was found.
    if (!definition.configFile.empty()) {
        bool found = false;
        if (!definition.configPath.empty()) {
            configFilePath = definition.configPath + kPathSeparator + definition.configFile;
            found = pathSearch.checkIfExists(configFilePath);
        } else {
            std::wstring folder;
            found = pathSearch.findFilePath(definition.configFile, folder);
            if (found) {
                configFilePath = folder + kPathSeparator + definition.configFile;
            }
        }
        // A configuration file that cannot be found ends the step with NOT_FOUND before the module
        // is called; the state is left as it was.
        if (!found) {
            ETWLogging::LogHere(ETWLogging::Error, kLogSource, L"Failed to get config file. Error code: %lu.",
                                MODULE_STATUS_NOT_FOUND);
            audit(definition, L"Failed to get config file", true, MODULE_STATUS_NOT_FOUND);
            return MODULE_STATUS_NOT_FOUND;
        }
    }

    // The arrays point into the strings of `parameters`, which outlive the module call; pairs are
    // passed in the map's own order, keys and values at the same index.
    std::vector<const wchar_t*> keys;
    std::vector<const wchar_t*> values;
    keys.reserve(parameters.size());
    values.reserve(parameters.size());
    for (const auto& [key, value] : parameters) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    const auto count = static_cast<uint32_t>(keys.size());
    // An empty parameter set reaches the module as a count of 0 and two null arrays, not as empty
    // arrays.
    const wchar_t* const* keyArray = count == 0 ? nullptr : keys.data();
    const wchar_t* const* valueArray = count == 0 ? nullptr : values.data();

    // The timing covers only the version query and the module call, not the configuration search.
    const uint64_t started = unbiasedMilliseconds();
    const uint32_t version = getVersionNum();
    MODULE_STATUS status = MODULE_STATUS_SUCCESS;
    // createInstance refused any version above the host's, so only a module at exactly the host's
    // version gets the second entry with its bus handle; older modules get the first entry,
    // without one.
    if (version >= kModuleInterfaceVersion) {
        status = moduleCall(*this, [&] {
            return instance->initializeModuleV2(definition.name.c_str(), configFilePath.c_str(), count,
                                                keyArray, valueArray, hostContext, hostCallback,
                                                static_cast<void*>(&proxy), &StanlowProxyFunctions);
        });
    } else {
        status = moduleCall(*this, [&] {
            return instance->initializeModule(definition.name.c_str(), configFilePath.c_str(), count,
                                              keyArray, valueArray, hostContext, hostCallback);
        });
    }
    const int64_t duration = static_cast<int64_t>(unbiasedMilliseconds() - started);
    if (duration > kLongStepMilliseconds) {
        audit(definition, L"Long initialize", true, 0, duration);
    }
    if (Vek::internal::isCOMStillInitializedSTA()) {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"COM not uninitialized after initialize Module: %ls", definition.name);
        audit(definition, L"COM Not Uninitialized after module init", false);
    }
    // The state becomes INITIALIZED only on success.
    switch (status) {
    case MODULE_STATUS_SUCCESS:
        state = MODULE_STATE_INITIALIZED;
        return MODULE_STATUS_SUCCESS;
    // Returned without a state change, a log line, an audit record or an event.
    case MODULE_STATUS_NOT_SUPPORTED:
        // The module declines to run here: not a failure.
        return status;
    // Every other status is logged, audited and sent as an event, and then returned unchanged.
    default:
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Failed to initialize module. Module Name: %ls. Error code: %lu.",
                            definition.name, status);
        audit(definition, L"Initialize failed", true, status);
        sendFailureEvent(definition, status, L"Initialize");
        return status;
    }
}

// The state is not checked here: once the token and the instance are there, only the module's
// answer decides the outcome.
MODULE_STATUS ModuleLib::start(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, kStart.badToken);
        audit(definition, kStart.badTokenRecord, true, MODULE_STATUS_INVALID_STATE);
        return MODULE_STATUS_INVALID_STATE;
    }
    const std::shared_ptr<ModuleShim> instance = shim;
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"No module instance to start. Module: %ls.",
                            definition.name);
        return MODULE_STATUS_INVALID_STATE;
    }
    // Captured by reference, `instance` lives on this frame for the whole step.
    return runStep(*this, definition, kStart, state, [&] { return instance->startModule(); });
}

MODULE_STATUS ModuleLib::stop(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, kStop.badToken);
        audit(definition, kStop.badTokenRecord, true, MODULE_STATUS_INVALID_STATE);
        return MODULE_STATUS_INVALID_STATE;
    }
    const std::shared_ptr<ModuleShim> instance = shim;
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, L"No module instance to stop. Module: %ls.",
                            definition.name);
        return MODULE_STATUS_INVALID_STATE;
    }
    return runStep(*this, definition, kStop, state, [&] { return instance->stopModule(); });
}

MODULE_STATUS ModuleLib::uninitialize(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource, kUninitialize.badToken);
        audit(definition, kUninitialize.badTokenRecord, true, MODULE_STATUS_INVALID_STATE);
        return MODULE_STATUS_INVALID_STATE;
    }
    const std::shared_ptr<ModuleShim> instance = shim;
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"No module instance to uninitialize. Module: %ls.", definition.name);
        return MODULE_STATUS_INVALID_STATE;
    }
    return runStep(*this, definition, kUninitialize, state, [&] { return instance->uninitializeModule(); });
}

// With no instance the answer is INVALID_STATE even for a null message, since the instance is
// checked first.
MODULE_STATUS ModuleLib::directMessage(Token& token, Message* message) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Tried to send a directMessage without a valid token");
        return MODULE_STATUS_INVALID_STATE;
    }
    const std::shared_ptr<ModuleShim> instance = shim;
    if (!instance) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"No module instance for a direct message. Module: %ls.", definition.name);
        return MODULE_STATUS_INVALID_STATE;
    }
    if (message == nullptr) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"No message to send to module. Module Name: %ls.", definition.name);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Success is returned silently; a failure is logged and sent as an event but, unlike the
    // lifecycle steps, not audited.
    const MODULE_STATUS status = moduleCall(*this, [&] { return instance->directMessage(message); });
    if (status == MODULE_STATUS_SUCCESS) {
        return MODULE_STATUS_SUCCESS;
    }
    ETWLogging::LogHere(
        ETWLogging::Warning, kLogSource,
        L"Failed to send direct message to module. Module Name: %ls. Module Status: %ls(%lu).",
        definition.name, moduleStatusToString(status), status);
    sendFailureEvent(definition, status, L"Direct Message");
    return status;
}

// A bad token is logged, yet the handle is returned all the same; it is null whenever no instance
// exists.
ModuleHandle* ModuleLib::getHandle(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Tried to get the module handle without a valid token.");
    }
    return handle;
}

uint32_t ModuleLib::getState(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Tried to get the module state without a valid token.");
        // A bad token gives kInvalidModuleState rather than the current state.
        return kInvalidModuleState;
    }
    return state;
}

// Called outside any fault guard frame.
uint32_t ModuleLib::getVersionNum() {
    // Only ever called with the library loaded; answers 0 (no version) without one.
    if (!library || library->getFunctions() == nullptr || library->getFunctions()->GetVersionNum == nullptr) {
        return 0;
    }
    return library->getFunctions()->GetVersionNum();
}

const ModuleDefinition& ModuleLib::getDefinition() {
    return definition;
}

// Fixed at construction from the definition's subscription lists.
bool ModuleLib::hasTriggerSubscriptions() {
    return hasTriggers;
}

std::wstring ModuleLib::getName() {
    return definition.name;
}

// The proxy stays owned by this ModuleLib; the pointer is valid only while it lives, and the
// constructor never leaves it null.
StanlowProxy* ModuleLib::getProxy() {
    return proxy.get();
}

bool ModuleLib::isLoaded(Token& token) {
    if (checkToken(token) != MODULE_STATUS_SUCCESS) {
        ETWLogging::LogHere(ETWLogging::Warning, kLogSource,
                            L"Tried to check the module state without a valid token.");
        return false;
    }
    const uint32_t current = state;
    // Counts as loaded every state numbered from LOADED through STOPPED, so this relies on the
    // state numbering keeping the loaded states in that range.
    return current >= MODULE_STATE_LOADED && current <= MODULE_STATE_STOPPED;
}

bool ModuleLib::isLoadedWithoutLock() {
    // Takes no lock: while any thread holds a token the answer is false even for a loaded module,
    // and any answer may be out of date at once.
    if (busy) {
        return false;
    }
    // Read once, so both bounds test the same value.
    const uint32_t current = state;
    return current >= MODULE_STATE_LOADED && current <= MODULE_STATE_STOPPED;
}

// The exception code is written as an unsigned decimal number both in the log line and in the
// crash event.
int ModuleLib::handleSEHException(uint32_t exceptionCode) {
    try {
        ETWLogging::LogHere(ETWLogging::Error, kLogSource,
                            L"A module has thrown an SEH exception. Module: %ls. Exception: %lu",
                            definition.name, exceptionCode);
        Analytics::v2::CEvent event("Vek.Module.Crash");
        event.Label(definition.name);
        event.Add(L"Hit.Result", std::to_wstring(exceptionCode));
        event.Send();
    } catch (...) {
        // The process ends after a fault whatever happens here.
    }
    // Hands the fault on to the next handler; moduleFaultHandler drops this value.
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace Brevant
