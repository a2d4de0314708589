#include "diagnostics/HalvardLogHandler.h"

#include "diagnostics/LogManager.h"

namespace ETWLogging {

CHalvardLogHandler& CHalvardLogHandler::Instance() {
    static CHalvardLogHandler instance;
    return instance;
}

CHalvardLogHandler::~CHalvardLogHandler() {
    if (CLogManager* holder = CLogManager::Existing()) {
        holder->ReleaseHalvardHandler(this);
    }
}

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

} // namespace ETWLogging
