#include "win32/Locale.h"

// The default locales come from the process's locale environment: LC_ALL,
// else LANG (the names "ll_CC[.codeset][@modifier]" the C library takes),
// mapped as the user's UI language is (LocaleMapping.h). "C", "POSIX",
// unset and unknown names give U.S. English. The environment is read on
// every call, as Windows reads the user's settings.
#include <cstdlib>

#include "kernel/SysCalls.h"
#include "locale/LocaleMapping.h"
#include "win32/Kernel.h"
#include "win32/WinError.h"

namespace {

LCID environmentLcid() noexcept {
    return Platform::SysCalls::guarded(Platform::Locale::kEnglishUs, [] {
        for (const char* variable : {"LC_ALL", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                return Platform::Locale::lcidOfName(value);
            }
        }
        return Platform::Locale::kEnglishUs;
    });
}

thread_local LCID t_threadLocale = 0; // 0: not set, the user default

} // namespace

LCID GetUserDefaultLCID(void) noexcept {
    return environmentLcid();
}

LCID GetSystemDefaultLCID(void) noexcept {
    return environmentLcid();
}

LCID GetThreadLocale(void) noexcept {
    return t_threadLocale != 0 ? t_threadLocale : GetUserDefaultLCID();
}

BOOL SetThreadLocale(LCID locale) noexcept {
    if (locale == LOCALE_USER_DEFAULT) {
        locale = GetUserDefaultLCID();
    } else if (locale == LOCALE_SYSTEM_DEFAULT) {
        locale = GetSystemDefaultLCID();
    } else if (!Platform::SysCalls::guarded(false, [&] { return Platform::Locale::knownLcid(locale); })) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_threadLocale = locale;
    return TRUE;
}
