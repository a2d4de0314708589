#pragma once
// The crash filter's helpers that the module call guards lend from it: the
// name of an exception code, and the modules on a call stack. Each of the
// service, "Stanlow.dll" and "Pellrow.dll" links its own copy; every member
// is static and safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {

class ExceptionFilter {
public:
    static constexpr std::size_t kMaxStackFrames = 1024;
    static constexpr std::size_t kMaxStackModules = 15;

    ExceptionFilter() = delete;

    // "EXCEPTION_ACCESS_VIOLATION" and the other 19 names of the Windows
    // exception codes, "EXCEPTION_UNKNOWN" for every other code.
    static const wchar_t* getExceptionName(uint32_t exceptionCode) noexcept;

    // The file name of the module that holds `address`; the program's own file
    // for an address in no module; empty when neither can be read.
    static std::wstring getModuleName(const void* address);

    // The modules on the calling thread's stack, from this call outwards: the
    // file name of each frame's module, a name only when it differs from the
    // previous frame's, at most 15, joined with ","; empty when nothing was
    // captured. A fault handler runs on the dispatcher's reporter thread, not
    // on the faulting stack: it passes the fault record's frames to the
    // overload below instead.
    static std::wstring getStackModules();
    // The same list for captured return addresses, innermost first. An
    // address in no module counts as the program's own file.
    static std::wstring getStackModules(const void* const* frames, std::size_t count);
};

} // namespace vek
