// The out-of-line parts of the call guard: the per-thread list of calls in
// progress, and the failure reports (log lines, audit record, crash event).
//
// The per-thread list is what lets a guard be switched off from inside one of
// its own calls: `disable` waits until the calls in flight drop to the number
// the calling thread itself is inside, since those cannot return before it
// does. The list's entries live in the stack frames of `call`, so the only
// thread-local state is a plain pointer: nothing to destroy at thread exit,
// which keeps a plug-in that carries this code unloadable.
//
// A fault inside a guarded call is reported by the platform's fault
// dispatcher on its reporter thread while the faulting thread stays parked,
// so the report takes the thread id and the stack from the dispatcher's
// record rather than from the thread it runs on.
#include "callguard/ExportWrapper.h"

#include <cwchar>
#include <string_view>

#include "callguard/ExceptionFilter.h"
#include "callguard/ModuleVerificationRecord.h"
#include "diagnostics/CEvent.h"
#include "diagnostics/Logging.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"
#include "win32/Strings.h"

namespace vek::internal::exportwrapper {

namespace {

constexpr const wchar_t* kLogSource = L"ExportWrapper";
alignas(Platform::kLoadedLibraryTlsAlignment) thread_local ExportWrapperThreadEntry* t_innermost = nullptr;

} // namespace

void enterThreadEntry(ExportWrapperThreadEntry& entry) noexcept {
    entry.previous = t_innermost;
    t_innermost = &entry;
}

void leaveThreadEntry(ExportWrapperThreadEntry& entry) noexcept {
    // Entries leave in reverse order; one left behind by a jump out of an
    // inner call goes with the outer one.
    ExportWrapperThreadEntry* current = t_innermost;
    while (current != nullptr && current != &entry) {
        current = current->previous;
    }
    if (current != nullptr) {
        t_innermost = entry.previous;
    }
}

bool insideAnyCall() noexcept {
    return t_innermost != nullptr;
}

int32_t callsOnThisThread(const void* guard) noexcept {
    int32_t count = 0;
    for (const ExportWrapperThreadEntry* entry = t_innermost; entry != nullptr; entry = entry->previous) {
        if (entry->guard == guard) {
            ++count;
        }
    }
    return count;
}

std::wstring qualifiedName(const char* prettyFunction) {
    // g++ writes "static void ns::ExportWrapper<R, failure, Args>::name(params) [with R = unsigned int;
    // R failure = 2147483663; Args = {const std::shared_ptr<Brevant::Message>}]".
    const std::string_view pretty = prettyFunction != nullptr ? prettyFunction : "";
    const std::size_t open = pretty.find('(');
    std::string_view head = pretty.substr(0, open);
    const std::size_t blank = head.rfind(' ', head.find('<'));
    if (blank != std::string_view::npos) {
        head = head.substr(blank + 1);
    }
    const std::size_t withAt = pretty.find("[with ");
    const std::size_t templateOpen = head.find('<');
    const std::size_t templateClose = head.find(">::");
    if (withAt == std::string_view::npos || templateOpen == std::string_view::npos ||
        templateClose == std::string_view::npos) {
        return Platform::fromUtf8(head);
    }
    // The values of the [with ...] list, in order; a pack's braces dropped.
    std::string values;
    std::string_view rest = pretty.substr(withAt + 6);
    if (!rest.empty() && rest.back() == ']') {
        rest.remove_suffix(1);
    }
    int depth = 0;
    std::size_t start = 0;
    auto takeValue = [&](std::string_view assignment) {
        const std::size_t equals = assignment.find(" = ");
        std::string_view value =
            equals == std::string_view::npos ? assignment : assignment.substr(equals + 3);
        if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
            value = value.substr(1, value.size() - 2);
        }
        if (!values.empty() && !value.empty()) {
            values += ", ";
        }
        values += value;
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '<' || c == '{' || c == '(') {
            ++depth;
        } else if (c == '>' || c == '}' || c == ')') {
            --depth;
        } else if (c == ';' && depth == 0) {
            takeValue(rest.substr(start, i - start));
            start = i + 2;
        }
    }
    if (start < rest.size()) {
        takeValue(rest.substr(start));
    }
    std::string name(head.substr(0, templateOpen + 1));
    name += values;
    name += head.substr(templateClose);
    return Platform::fromUtf8(name);
}

void logCppException(const char* text, const char* prettyFunction) noexcept {
    try {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Critical)) {
            const std::wstring function = qualifiedName(prettyFunction);
            ETWLogging::WriteHere(ETWLogging::Critical, kLogSource, ETWLogging::LoggedAs{function.c_str()},
                                  L"[CRASH] ExportWrapper has caught an unhandled C++ exception (%hs)",
                                  text != nullptr ? text : "");
        }
    } catch (...) {
        // A failure report that fails is dropped: the call still ends with its failure value.
    }
}

void auditCppException(const char* text) noexcept {
    try {
        Vek::internal::ModuleVerificationRecord record;
        std::wstring wide = Platform::fromUtf8(text != nullptr ? text : "");
        // Bytes that are not UTF-8 come in as lone surrogates, which no text
        // file can carry.
        for (wchar_t& c : wide) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                c = 0xFFFD;
            }
        }
        record.eventText = std::move(wide);
        record.report(Vek::internal::ModuleVerificationRecord::Severe);
    } catch (...) {
        // As above: the audit never changes the call's outcome.
    }
}

Brevant::Analytics::v2::CEvent crashEvent(const std::wstring& module, const std::wstring& stackModules,
                                          const std::wstring& exceptionName) {
    Brevant::Analytics::v2::CEvent event("Vek.Module.Crash");
    event.Category(L"Vek").Action(L"Module Crashed").Label(module);
    event.Add(L"Interactive", L"false")
        .Add(L"UserInitiated", L"false")
        .Add(L"Sub.Category", L"Module")
        .Add(L"Tertiary.Category", L"Error")
        .AddHitLabel1(stackModules.c_str())
        .Add(L"Hit.Result", exceptionName.c_str());
    return event;
}

void logSEH(const PLATFORM_FAULT_RECORD* record, const char* prettyFunction) noexcept {
    if (record == nullptr) {
        return;
    }
    try {
        // One record per fault here: no chain of nested records to follow.
        const std::wstring module = vek::ExceptionFilterBase::getModuleName(record->ExceptionAddress);
        const std::wstring name = vek::ExceptionFilterBase::getExceptionName(record->ExceptionCode);
        const std::size_t frames =
            record->FrameCount < PLATFORM_FAULT_MAX_FRAMES ? record->FrameCount : PLATFORM_FAULT_MAX_FRAMES;
        const std::wstring stack =
            vek::ExceptionFilterBase::getStackModules(const_cast<const void* const*>(record->Frames), frames);
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Critical)) {
            const std::wstring function = qualifiedName(prettyFunction);
            ETWLogging::WriteHere(
                ETWLogging::Critical, kLogSource, ETWLogging::LoggedAs{function.c_str()},
                L"[CRASH] ExportWrapper has caught an unhandled SEH exception (%ls) from module %ls, "
                L"Thread id %lu, Stack Modules: %ls.",
                name, module, record->ThreadId, stack);
        }
        crashEvent(module, stack, name).Send();
    } catch (...) {
        // The process ends after a fault whatever happens here.
    }
}

void logNullRecord(const char* prettyFunction) noexcept {
    try {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::Error)) {
            const std::wstring function = qualifiedName(prettyFunction);
            ETWLogging::WriteHere(ETWLogging::Error, kLogSource, ETWLogging::LoggedAs{function.c_str()},
                                  L"EXPORT WRAPPER exceptionPointers is null");
        }
    } catch (...) {
    }
}

} // namespace vek::internal::exportwrapper
