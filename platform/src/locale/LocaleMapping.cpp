#include "locale/LocaleMapping.h"

// ICU's mapping is registered by desktop/ while the runtime loads and asked
// on every call, as the desktop library loads on its first; the table below
// answers only when that library is absent. A language without its
// territory takes the language's first row there.
#include <string>

namespace Platform::Locale {
namespace {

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

IcuMapping g_icu{}; // filled while the runtime loads, read-only after

LCID tableLcid(std::string_view name) {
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
    return 0;
}

// The row's name as a language tag ("de-DE"), empty when no row has `lcid`.
std::string tableName(LCID lcid) {
    for (const LocaleRow& row : kLocales) {
        if (row.lcid == lcid) {
            std::string name(row.name);
            name[name.find('_')] = '-';
            return name;
        }
    }
    return {};
}

} // namespace

IcuRegistrar::IcuRegistrar(const IcuMapping& mapping) noexcept {
    g_icu = mapping;
}

LCID lcidOfName(std::string_view posixName) {
    const std::string_view bare = posixName.substr(0, posixName.find_first_of(".@"));
    if (bare.empty() || bare == "C" || bare == "POSIX") {
        return kEnglishUs;
    }
    uint32_t lcid = 0;
    if (g_icu.lcidOfName == nullptr || !g_icu.lcidOfName(std::string(posixName).c_str(), lcid)) {
        lcid = tableLcid(bare);
    }
    return lcid != 0 ? lcid : kEnglishUs;
}

bool knownLcid(LCID lcid) {
    return lcid <= 0xFFFFu && !localeNameOf(lcid).empty();
}

std::string localeNameOf(LCID lcid) {
    std::string name;
    if (g_icu.nameOfLcid == nullptr || !g_icu.nameOfLcid(lcid, name)) {
        name = tableName(lcid);
    }
    return name;
}

} // namespace Platform::Locale
