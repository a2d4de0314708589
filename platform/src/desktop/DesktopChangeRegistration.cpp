// The desktop watcher as the source the process's windows hear the
// desktop's changes from (windows/DesktopChangeSource.h).
#include "windows/DesktopChangeSource.h"

namespace {

const Platform::Windows::DesktopChangeSource g_desktopChanges{&PlatformSubscribeDesktopChanges,
                                                              &PlatformUnsubscribeDesktopChanges};

} // namespace
