#include "callguard/ExceptionFilter.h"

#include <cwchar>
#include <vector>

#include "win32/Faults.h"
#include "win32/Kernel.h"
#include "win32/Modules.h"

namespace vek {

namespace {

// Long Linux paths do not fit the 260 characters of a Windows module name;
// the buffer grows up to this size before a name is given up on.
constexpr DWORD kLongestPath = 32768;

std::wstring afterLastSeparator(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// Calls `read` with a buffer that grows while the answer does not fit (122).
template <typename Read> std::wstring readGrowing(Read read) {
    for (DWORD size = MAX_PATH; size <= kLongestPath; size *= 2) {
        std::wstring buffer(size, L'\0');
        if (read(buffer.data(), size)) {
            buffer.resize(std::wcslen(buffer.c_str()));
            return buffer;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
    }
    return std::wstring();
}

// The full path of the module holding `address`; for an address in no module
// the program's own file, as the Windows lookup with no module handle gives.
// Empty when neither can be read.
std::wstring modulePath(const void* address) {
    std::wstring path = readGrowing([address](wchar_t* buffer, DWORD size) {
        return PlatformModulePathFromAddress(address, buffer, size) != FALSE;
    });
    if (path.empty() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        path = readGrowing([](wchar_t* buffer, DWORD size) {
            const DWORD length = GetModuleFileNameW(nullptr, buffer, size);
            return length != 0 && length < size;
        });
    }
    return path;
}

} // namespace

std::wstring ExceptionFilterBase::getModuleName(const void* address) {
    return afterLastSeparator(modulePath(address));
}

const wchar_t* ExceptionFilterBase::getExceptionName(uint32_t exceptionCode) noexcept {
    switch (exceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
        return L"EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return L"EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_BREAKPOINT:
        return L"EXCEPTION_BREAKPOINT";
    case EXCEPTION_SINGLE_STEP:
        return L"EXCEPTION_SINGLE_STEP";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return L"EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_FLT_DENORMAL_OPERAND:
        return L"EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return L"EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INEXACT_RESULT:
        return L"EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_INVALID_OPERATION:
        return L"EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW:
        return L"EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_STACK_CHECK:
        return L"EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_FLT_UNDERFLOW:
        return L"EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return L"EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW:
        return L"EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_PRIV_INSTRUCTION:
        return L"EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR:
        return L"EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return L"EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION:
        return L"EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_STACK_OVERFLOW:
        return L"EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_INVALID_DISPOSITION:
        return L"EXCEPTION_INVALID_DISPOSITION";
    default:
        return L"EXCEPTION_UNKNOWN";
    }
}

std::wstring ExceptionFilterBase::getFaultingModule(const EXCEPTION_POINTERS* exceptionPointers) {
    const EXCEPTION_RECORD* last =
        exceptionPointers != nullptr ? exceptionPointers->ExceptionRecord : nullptr;
    while (last != nullptr && last->ExceptionRecord != nullptr) {
        last = last->ExceptionRecord;
    }
    return getModuleName(last != nullptr ? last->ExceptionAddress : nullptr);
}

std::wstring ExceptionFilterBase::getFaultStackModules(const EXCEPTION_POINTERS* exceptionPointers) {
    const PLATFORM_FAULT_RECORD* record = PlatformFaultRecordFromPointers(exceptionPointers);
    if (record == nullptr) {
        return getStackModules();
    }
    const std::size_t frames = record->FrameCount < kMaxStackFrames ? record->FrameCount : kMaxStackFrames;
    return getStackModules(const_cast<const void* const*>(record->Frames), frames);
}

bool ExceptionFilterBase::isRegistrationRun() noexcept {
    return std::wcsstr(GetCommandLineW(), L"register") != nullptr;
}

// Not inlined: the capture starts in this function, so its first frame lies
// in the module that carries this copy of the helpers.
__attribute__((noinline)) std::wstring ExceptionFilterBase::getStackModules() {
    std::vector<void*> frames(kMaxStackFrames);
    const USHORT captured =
        RtlCaptureStackBackTrace(0, static_cast<ULONG>(frames.size()), frames.data(), nullptr);
    return getStackModules(frames.data(), captured);
}

std::wstring ExceptionFilterBase::getStackModules(const void* const* frames, std::size_t count) {
    std::wstring list;
    std::wstring previous;
    std::size_t names = 0;
    if (frames == nullptr) {
        return list;
    }
    for (std::size_t i = 0; i < count && i < kMaxStackFrames && names < kMaxStackModules; ++i) {
        std::wstring name = afterLastSeparator(modulePath(frames[i]));
        // A frame whose module cannot be named at all is passed over rather
        // than listed as an empty name.
        if (name.empty() || (names > 0 && name == previous)) {
            continue;
        }
        if (names > 0) {
            list += L',';
        }
        list += name;
        previous = std::move(name);
        ++names;
    }
    return list;
}

} // namespace vek
