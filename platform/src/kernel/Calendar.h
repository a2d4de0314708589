#pragma once
// The proleptic Gregorian calendar the runtime counts dates in: days since
// 1970-01-01 to a date and back, for any year (negative days come before
// 1970). The conversions count in 400-year eras of 146097 days, which start
// on a 1 March so that a leap day is always the era year's last day.
#include <cstdint>

namespace Platform::Calendar {

// Days from 1970-01-01 to the date (month 1 to 12; a day past the month's
// end counts on into the next month).
constexpr int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

struct Date {
    int64_t year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

// The date `days` days after 1970-01-01.
constexpr Date civilFromDays(int64_t days) noexcept {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool isLeapYear(int64_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of the month (1 to 12) in that year.
constexpr unsigned daysInMonth(int64_t year, unsigned month) noexcept {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1601, 1, 1) == -134774);
static_assert(civilFromDays(-134774).year == 1601 && civilFromDays(11016).month == 2 &&
              civilFromDays(11016).day == 29); // 2000-02-29

} // namespace Platform::Calendar
