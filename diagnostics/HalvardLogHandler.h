#pragma once
// Connects Halvard::CLogger to the process logger of this deliverable: a
// function-static singleton that the holder registers with CLogger.
#include "foundation/CLogger.h"
#include "win32/WinTypes.h"

namespace ETWLogging {

class CHalvardLogHandler final : public Halvard::ILoggingHandler {
public:
    static CHalvardLogHandler& Instance();

    // Writes through the holder's WriteText with the mapped level; does
    // nothing while no holder exists (it never builds one).
    DWORD Handle(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                 const wchar_t* text) override;

    // Foundation's product lines, unmapped: the holder's level test and its
    // Log, as the front end's IsLogLevelEnabled and LogArgs (false and 1627
    // while no holder exists).
    bool IsProcessLevelEnabled(DWORD level) override;
    DWORD LogProcessLine(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                         const wchar_t* format, const Halvard::FormatArgs& args) override;

    // Halvard 0 and 1 -> 1 (Normal), 2 -> 4 (Error), anything else -> 2 (Warning).
    static DWORD MapLevel(DWORD halvardLevel);

private:
    CHalvardLogHandler() = default;
    ~CHalvardLogHandler();
};

} // namespace ETWLogging
