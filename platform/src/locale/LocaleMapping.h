#pragma once
// The runtime's one mapping of POSIX locale names to Windows locale ids:
// ICU's, which the desktop library carries, and a table of common locales
// only while that library cannot be loaded. The default locales (win32/
// Locale.h) and the user's UI language (win32/Desktop.h) both map through
// it, so one process never gives one name two ids.
#include <cstdint>
#include <string>
#include <string_view>

#include "win32/WinTypes.h"

namespace Platform::Locale {

inline constexpr LCID kEnglishUs = 0x0409;

// ICU's mapping as desktop/ offers it from its library, which it loads on
// the first call. Each function answers false when the library is absent,
// and the table answers instead.
struct IcuMapping {
    // `lcid`: ICU's id of the name ("de_DE.UTF-8", "sr_RS@latin"), 0 for none.
    bool (*lcidOfName)(const char* posixName, uint32_t& lcid);
    // `name`: ICU's language tag for `lcid` ("de-DE"), empty for none.
    bool (*nameOfLcid)(uint32_t lcid, std::string& name);
};

// Registers ICU's mapping while the runtime loads (desktop/ lies above this
// facility): define one at namespace scope. Registration ends before the
// first lookup, so lookups take no lock.
struct IcuRegistrar {
    explicit IcuRegistrar(const IcuMapping& mapping) noexcept;
};

// The locale id of a POSIX locale name; en-US for "C", "POSIX", an empty
// name and one the mapping cannot place.
LCID lcidOfName(std::string_view posixName);

// Whether the mapping knows `lcid` with the default sort order.
bool knownLcid(LCID lcid);

// The language tag of `lcid` ("de-DE"); empty when the mapping has none.
std::string localeNameOf(LCID lcid);

} // namespace Platform::Locale
