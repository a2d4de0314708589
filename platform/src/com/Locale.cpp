#include "win32/Locale.h"

// The default locales come from the process's locale environment: LC_ALL,
// else LANG (the names "ll_CC[.codeset][@modifier]" the C library takes),
// mapped through the table below; a language without its territory takes
// the language's first row. "C", "POSIX", unset and unknown names give
// U.S. English. The environment is read on every call, as Windows reads the
// user's settings.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "win32/Kernel.h"
#include "win32/WinError.h"

namespace {

constexpr LCID kEnglishUs = 0x0409;

struct LocaleRow {
    const char* name;
    LCID lcid;
};

// Language and territory -> LCID; the first row of a language is its
// default.
constexpr LocaleRow kLocales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_IN", 0x4009}, {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07},
    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"sv_SE", 0x041D}, {"da_DK", 0x0406}, {"nb_NO", 0x0414},
    {"fi_FI", 0x040B}, {"pl_PL", 0x0415}, {"cs_CZ", 0x0405}, {"sk_SK", 0x041B}, {"hu_HU", 0x040E},
    {"ro_RO", 0x0418}, {"ru_RU", 0x0419}, {"uk_UA", 0x0422}, {"tr_TR", 0x041F}, {"el_GR", 0x0408},
    {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"ar_SA", 0x0401}, {"he_IL", 0x040D}, {"th_TH", 0x041E},
};

LCID lcidOfName(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return kEnglishUs;
    }
    for (const LocaleRow& row : kLocales) {
        if (name == row.name) {
            return row.lcid;
        }
    }
    const std::string_view language = name.substr(0, name.find('_'));
    for (const LocaleRow& row : kLocales) {
        const std::string_view rowName(row.name);
        if (rowName.substr(0, rowName.find('_')) == language) {
            return row.lcid;
        }
    }
    return kEnglishUs;
}

LCID environmentLcid() {
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return lcidOfName(value);
        }
    }
    return kEnglishUs;
}

bool knownLcid(LCID lcid) {
    for (const LocaleRow& row : kLocales) {
        if (row.lcid == lcid) {
            return true;
        }
    }
    return false;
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
    } else if (!knownLcid(locale)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_threadLocale = locale;
    return TRUE;
}
