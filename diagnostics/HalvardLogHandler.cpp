/*
 * Routes Halvard's CLogger output into this deliverable's process logger through a singleton
 * handler. Each call looks up the existing CLogManager and forwards to it, with a neutral result
 * when there is none. Text lines get their level mapped; product lines keep Halvard's levels,
 * which the static_assert pins to the same numbers.
 */
#include "diagnostics/HalvardLogHandler.h"

#include "diagnostics/LogManager.h"
#include "diagnostics/Logging.h"
#include "win32/WinError.h"

namespace ETWLogging {

// Foundation's product lines pass these numbers through unmapped.
static_assert(Halvard::ProcessLevel::Normal == Normal && Halvard::ProcessLevel::Warning == Warning &&
              Halvard::ProcessLevel::Information == Information && Halvard::ProcessLevel::Error == Error &&
              Halvard::ProcessLevel::Critical == Critical);

CHalvardLogHandler& CHalvardLogHandler::Instance() {
    static CHalvardLogHandler instance;
    return instance;
}

// Uses Existing, not a constructor, so shutdown never creates a holder just to release this
// handler.
CHalvardLogHandler::~CHalvardLogHandler() {
    if (CLogManager* holder = CLogManager::Existing()) {
        holder->ReleaseHalvardHandler(this);
    }
}

// For example, level 2 maps to 4 and level 7 maps to 2.
DWORD CHalvardLogHandler::MapLevel(DWORD halvardLevel) {
    switch (halvardLevel) {
    case 0:
    case 1:
        return 1;
    case 2:
        return 4;
    default:
        return 2;
    }
}

DWORD CHalvardLogHandler::Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                 const wchar_t* text) {
    CLogManager* holder = CLogManager::Existing();
    if (holder == nullptr) {
        return 0;
    }
    return holder->WriteText(file, function, line, MapLevel(level), text);
}

bool CHalvardLogHandler::IsProcessLevelEnabled(DWORD level) {
    CLogManager* holder = CLogManager::Existing();
    return holder != nullptr && holder->IsLevelEnabled(level);
}

DWORD CHalvardLogHandler::LogProcessLine(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                         const wchar_t* format, const Halvard::FormatArgs& args) {
    CLogManager* holder = CLogManager::Existing();
    if (holder == nullptr) {
        // The same result the header documents for a missing holder, 1627.
        return ERROR_FUNCTION_FAILED;
    }
    return holder->Log(level, file, function, line, format, args);
}

} // namespace ETWLogging
