#pragma once
// Locale identifiers (LCIDs) and the thread locale. The user's and the
// system's default locale come from the process's locale environment
// (LC_ALL, else LANG, as the C library reads it) mapped to an LCID as the
// user's UI language is (docs/desktop.md): through ICU in the desktop
// library, through a table of common locales when that library is absent;
// "C", "POSIX", an unset or an unknown locale give 0x0409 (U.S. English).
// Each thread has its own locale, the user default until the thread sets
// another.
#include "win32/WinTypes.h"

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_NEUTRAL 0x0000u
#define SORT_DEFAULT 0x0u

#define MAKELCID(language, sort)                                                                             \
    ((static_cast<DWORD>(static_cast<WORD>(sort)) << 16) | static_cast<DWORD>(static_cast<WORD>(language)))
#define LANGIDFROMLCID(lcid) (static_cast<WORD>(lcid))
#define SORTIDFROMLCID(lcid) (static_cast<WORD>((static_cast<DWORD>(lcid) >> 16) & 0xFu))
#define PRIMARYLANGID(language) (static_cast<WORD>(language) & 0x3FFu)
#define SUBLANGID(language) (static_cast<WORD>(language) >> 10)

TESSARIL_PLATFORM_API LCID GetUserDefaultLCID(void) noexcept;
TESSARIL_PLATFORM_API LCID GetSystemDefaultLCID(void) noexcept;
// The calling thread's locale.
TESSARIL_PLATFORM_API LCID GetThreadLocale(void) noexcept;
// LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT stand for the locale they
// name. FALSE with error 87 for a locale this platform does not know (one
// the mapping has no name for, or its sort id is not 0).
TESSARIL_PLATFORM_API BOOL SetThreadLocale(LCID locale) noexcept;
