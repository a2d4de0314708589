/*
 * Writes one Critical process-log line giving the file, line and broken rule, then aborts; a throw
 * from the logger is swallowed so the abort still happens.
 */
#include "foundation/Invariant.h"

#include <cstdlib>

#include "foundation/CLogger.h"

namespace Halvard {

void InvariantBroken(const wchar_t* what, const std::source_location& where) noexcept {
    try {
        CLogger::ProcessWriteHere(ProcessLevel::Critical, L"Invariant",
                                  LogFormat{L"Invariant broken at %hs(%u): %ls", where}, where.file_name(),
                                  static_cast<unsigned>(where.line()), what);
    } catch (...) {
        // The abort below matters more than the line.
    }
    std::abort();
}

} // namespace Halvard
