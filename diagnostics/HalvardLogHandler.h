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

    // Halvard 0 and 1 -> 1 (Normal), 2 -> 4 (Error), anything else -> 2 (Warning).
    static DWORD MapLevel(DWORD halvardLevel);

private:
    CHalvardLogHandler() = default;
    ~CHalvardLogHandler();
};

} // namespace ETWLogging
