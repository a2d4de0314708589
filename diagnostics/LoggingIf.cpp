/*
 * Gives the five per-level helpers of the logging interface one shared body. Each helper passes
 * its fixed level to LogBuffered. LogBuffered formats the arguments wrapped by
 * Halvard::LogArguments, shortens the text to fit the buffer and hands it to the implementation's
 * LogText. The helpers never reach LogV; the concrete logger's LogText decides what happens to the
 * finished line and supplies the returned code.
 */
#include "diagnostics/LoggingIf.h"

#include "foundation/LogArguments.h"

namespace ETWLogging {

DWORD CLoggingIf::LogBuffered(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                              const wchar_t* format, const Halvard::FormatArgs& args) {
    std::wstring text = Halvard::FormatStringV(format, Halvard::LogArguments(args));
    // One character of the buffer is kept for the terminator, so a 5000-character text is cut to
    // 4159 characters while a 4159-character text passes unchanged.
    if (text.size() > kLogTextBufferChars - 1) {
        text.resize(kLogTextBufferChars - 1);
    }
    return LogText(file, function, line, level, text.c_str());
}

DWORD CLoggingIf::LogNormal(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                            const Halvard::FormatArgs& args) {
    return LogBuffered(1, file, function, line, format, args);
}

DWORD CLoggingIf::LogError(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                           const Halvard::FormatArgs& args) {
    return LogBuffered(4, file, function, line, format, args);
}

DWORD CLoggingIf::LogWarning(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                             const Halvard::FormatArgs& args) {
    return LogBuffered(2, file, function, line, format, args);
}

DWORD CLoggingIf::LogCritical(const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                              const Halvard::FormatArgs& args) {
    return LogBuffered(5, file, function, line, format, args);
}

DWORD CLoggingIf::LogInformation(const wchar_t* file, const wchar_t* function, int line,
                                 const wchar_t* format, const Halvard::FormatArgs& args) {
    return LogBuffered(3, file, function, line, format, args);
}

} // namespace ETWLogging
