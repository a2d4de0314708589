#pragma once
// Where the process's windows hear the desktop's changes from. desktop/ lies
// above windows/ and registers its watcher here while the runtime loads, so
// windows/ never calls up into it; a runtime built without it leaves windows
// that hear no changes, as a process whose desktop cannot be watched.
#include "win32/Desktop.h"

namespace Platform::Windows {

struct DesktopChangeSource {
    using Subscribe = BOOL (*)(PLATFORM_DESKTOP_DELIVERY delivery, void* context, DWORD* cookie) noexcept;
    using Unsubscribe = BOOL (*)(DWORD cookie) noexcept;

    // Registers the source: define one at namespace scope. Registration ends
    // before the first window, so reading it takes no lock.
    DesktopChangeSource(Subscribe subscribe, Unsubscribe unsubscribe) noexcept;

    Subscribe subscribe;
    Unsubscribe unsubscribe;
};

// The registered source, or null.
const DesktopChangeSource* desktopChangeSource() noexcept;

} // namespace Platform::Windows
