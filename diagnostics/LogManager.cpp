#include "diagnostics/LogManager.h"

// The holder of this deliverable lives in one constant-initialised state
// object, so that a log call made during another object's static
// initialisation finds it ready, and its destructor (at exit, or when a
// plug-in is unloaded) tears the holder down after which calls answer 1627.
//
// Building: concurrent first callers wait on the build mutex for one build.
// The holder is published only once it is built, so no other thread sees a
// half-built one; the building thread itself may log while it builds (a
// logger reporting its own set-up failure) and then sees the holder under
// construction, without a logger, instead of waiting on itself. A build that
// throws is discarded: the caller gets no holder and the next call tries
// again.
//
// Retired holders (test rebuilds only) stay alive until exit, so a thread
// still writing through one never touches freed memory.

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "diagnostics/HalvardLogHandler.h"
#include "foundation/CLogger.h"
#include "foundation/LogArguments.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace ETWLogging {

struct LogManagerState {
    std::mutex buildMutex;
    std::atomic<CLogManager*> holder{nullptr};
    std::atomic<CLogManager*> buildingHolder{nullptr};
    std::atomic<bool> tornDown{false};
    // Every holder ever published, the current one last. Guarded by buildMutex.
    std::vector<std::unique_ptr<CLogManager>> holders;
    // Guarded by buildMutex.
    std::shared_ptr<CLogBuilderIf> builder;

    std::mutex contextMutex;
    // Guarded by contextMutex; empty until first set or read.
    std::optional<LoggingContext> context;

    constexpr LogManagerState() = default;

    // Runs at exit or inside the unload of a plug-in, under the dynamic
    // linker's lock and the platform's, which a build takes while it holds
    // the build mutex (the logger reads its module's path and version). So the
    // build mutex is not taken here: no thread may run this deliverable's code
    // while it is unloaded or the process ends, and any later caller sees
    // tornDown first.
    ~LogManagerState() {
        tornDown.store(true, std::memory_order_release);
        holder.store(nullptr, std::memory_order_release);
        while (!holders.empty()) {
            holders.pop_back();
        }
        builder.reset();
    }

    static void retire(CLogManager& old) {
        if (old.m_halvardHandler != nullptr) {
            Halvard::CLogger::UnregisterHandler(old.m_halvardHandler);
            old.m_halvardHandler = nullptr;
        }
    }
};

namespace {

constinit LogManagerState s_state;
// Set on the thread that is building the holder (trivial, so it pins no plug-in).
alignas(Platform::kLoadedLibraryTlsAlignment) constinit thread_local bool t_building = false;

// Foundation's product lines (Halvard::CLogger::ProcessLogHere) build the
// holder on first use, as the front end's lines do.
[[maybe_unused]] const bool kProcessConnectorSet =
    (Halvard::CLogger::SetProcessConnector([] { (void)CLogManager::GetInstance(); }), true);

// Any address inside this deliverable names its module.
const char kModuleAnchor = 0;

HMODULE moduleOfThisCode() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module)) {
        return nullptr;
    }
    return module;
}

LoggingContext& contextLocked() {
    if (!s_state.context) {
        s_state.context.emplace();
    }
    return *s_state.context;
}

const wchar_t* orNull(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
}

} // namespace

LoggingContext CurrentLoggingContext() {
    LoggingContext copy;
    {
        std::lock_guard lock(s_state.contextMutex);
        copy = contextLocked();
    }
    if (copy.module == nullptr) {
        copy.module = moduleOfThisCode();
    }
    return copy;
}

void SetLoggingContext(const LoggingContext& context) {
    std::lock_guard lock(s_state.contextMutex);
    contextLocked() = context;
}

void ResetLoggingContextForTesting() {
    std::lock_guard lock(s_state.contextMutex);
    s_state.context.reset();
}

std::shared_ptr<CLogBuilderIf> ProcessLogBuilder() {
    std::lock_guard lock(s_state.buildMutex);
    if (!s_state.builder) {
        s_state.builder = std::make_shared<CDefaultLogBuilder>();
    }
    return s_state.builder;
}

void SetProcessLogBuilder(std::shared_ptr<CLogBuilderIf> builder) {
    std::lock_guard lock(s_state.buildMutex);
    s_state.builder = std::move(builder);
}

void RebuildForTesting() {
    std::lock_guard lock(s_state.buildMutex);
    CLogManager* old = s_state.holder.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr) {
        LogManagerState::retire(*old);
    }
}

CLogManager* CLogManager::Existing() {
    if (t_building) {
        return s_state.buildingHolder.load(std::memory_order_acquire);
    }
    return s_state.holder.load(std::memory_order_acquire);
}

CLogManager* CLogManager::GetInstance() {
    if (CLogManager* existing = Existing()) {
        return existing;
    }
    if (s_state.tornDown.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard lock(s_state.buildMutex);
    if (CLogManager* existing = s_state.holder.load(std::memory_order_acquire)) {
        return existing;
    }
    if (s_state.tornDown.load(std::memory_order_acquire)) {
        return nullptr;
    }
    try {
        std::unique_ptr<CLogManager> built(new CLogManager());
        s_state.buildingHolder.store(built.get(), std::memory_order_release);
        t_building = true;
        struct EndBuild {
            ~EndBuild() {
                t_building = false;
                s_state.buildingHolder.store(nullptr, std::memory_order_release);
            }
        } endBuild;
        if (!s_state.builder) {
            s_state.builder = std::make_shared<CDefaultLogBuilder>();
        }
        const LoggingContext context = CurrentLoggingContext();
        built->InitializeWith(*s_state.builder, orNull(context.etwApplicationName), context.group.c_str(),
                              context.module, orNull(context.host), context.mechanismOverride);
        s_state.holders.push_back(std::move(built));
        CLogManager* published = s_state.holders.back().get();
        s_state.holder.store(published, std::memory_order_release);
        return published;
    } catch (...) {
        // A build that throws leaves no holder; the next call tries again.
        return nullptr;
    }
}

CLogManager* GetLogManager() {
    return CLogManager::GetInstance();
}

CLogManager::~CLogManager() {
    if (m_halvardHandler != nullptr) {
        Halvard::CLogger::UnregisterHandler(m_halvardHandler);
        m_halvardHandler = nullptr;
    }
}

void CLogManager::Initialize(const wchar_t* etwApplicationName, const wchar_t* group, HMODULE module,
                             const wchar_t* host, DWORD mechanismOverride) {
    InitializeWith(*ProcessLogBuilder(), etwApplicationName, group, module, host, mechanismOverride);
}

void CLogManager::InitializeWith(CLogBuilderIf& builder, const wchar_t* etwApplicationName,
                                 const wchar_t* group, HMODULE module, const wchar_t* host,
                                 DWORD mechanismOverride) {
    std::unique_ptr<CLoggingIf> logger;
    bool built = false;
    if (auto* extended = dynamic_cast<CLogBuilderIf_ex*>(&builder)) {
        built =
            extended->BuildEx(etwApplicationName, group, module, host, mechanismOverride, logger, nullptr);
    }
    if (!built) {
        logger.reset();
        built = builder.Build(group, module, host, mechanismOverride, logger, nullptr);
    }
    if (!built || logger == nullptr) {
        return;
    }
    m_loggerEx = dynamic_cast<CLoggingIf_ex*>(logger.get());
    m_logger = std::move(logger);

    CHalvardLogHandler* handler = &CHalvardLogHandler::Instance();
    if (Halvard::CLogger::RegisterHandler(handler) == 0) {
        CHalvardLogHandler* previous = m_halvardHandler;
        m_halvardHandler = handler;
        if (previous != nullptr && previous != handler) {
            Halvard::CLogger::UnregisterHandler(previous);
        }
    }
}

void CLogManager::ReleaseHalvardHandler(CHalvardLogHandler* handler) {
    if (handler != nullptr && m_halvardHandler == handler) {
        Halvard::CLogger::UnregisterHandler(handler);
        m_halvardHandler = nullptr;
    }
}

DWORD CLogManager::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                       const wchar_t* format, const Halvard::FormatArgs& args) {
    if (m_logger == nullptr) {
        return ERROR_FUNCTION_FAILED;
    }
    try {
        const DWORD registered = m_logger->EnsureRegistered();
        if (registered != 0) {
            return registered;
        }
        if (m_loggerEx != nullptr) {
            if (m_loggerEx->IsLevelEnabled(level)) {
                m_loggerEx->LogVaEx(level, file, function, line, format, Halvard::LogArguments(args));
            }
            return ERROR_SUCCESS;
        }
        std::wstring text = Halvard::FormatStringV(format, Halvard::LogArguments(args));
        if (text.size() > kMaxWholeChars) {
            text.resize(kClippedChars);
        }
        return m_logger->LogText(file, function, line, level, text.c_str());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_FUNCTION_FAILED;
    }
}

DWORD CLogManager::WriteText(const wchar_t* file, const wchar_t* function, int line, DWORD level,
                             const wchar_t* text) {
    if (m_logger == nullptr) {
        return ERROR_FUNCTION_FAILED;
    }
    try {
        const DWORD registered = m_logger->EnsureRegistered();
        if (registered != 0) {
            return registered;
        }
        if (m_loggerEx != nullptr) {
            return m_loggerEx->LogTextEx(level, file, function, line, text);
        }
        return m_logger->LogText(file, function, line, level, text);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_FUNCTION_FAILED;
    }
}

bool CLogManager::IsLevelEnabled(DWORD level) {
    if (m_logger == nullptr) {
        return false;
    }
    try {
        return m_logger->IsLevelEnabled(level);
    } catch (...) {
        return false;
    }
}

} // namespace ETWLogging
