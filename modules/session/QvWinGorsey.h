#pragma once
// The registrar of the session's system events (logon, lock, screen saver,
// launcher): the window thread registers once when it starts and unregisters
// once when it ends. The event sink it registers comes with the session
// monitor module; until then the registrar registers nothing and answers
// S_OK, so the window thread runs its whole course.
#include "win32/WinTypes.h"

namespace Ostrel {

class QvWinGorsey {
public:
    QvWinGorsey() = default;
    virtual ~QvWinGorsey() = default;
    QvWinGorsey(const QvWinGorsey&) = delete;
    QvWinGorsey& operator=(const QvWinGorsey&) = delete;

    // On the window thread, before its message loop.
    virtual HRESULT RegisterSystemEvents();
    // On the window thread, after its message loop.
    virtual HRESULT UnRegisterSystemEvents();
};

} // namespace Ostrel
