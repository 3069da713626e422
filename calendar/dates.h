// Proleptic Gregorian calendar arithmetic and timestamp texts, without the
// interpreter.
//
// The helpers follow the `datetime` module's own: ordinal 1 is 1 January of
// year 1 (a Monday), years run from 1 to 9999.  They work on ints alone; their
// preconditions are assertions, so callers check ranges first.
//
// format_timestamp writes "%Y-%m-%d %H:%M:%S" as `datetime.strftime` gives it
// on this platform: the C library's %Y writes the year as a bare decimal
// number without zero padding (year 1 is "1", year 999 is "999"), every other
// field with two digits.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace normalize::calendar::dates {

inline constexpr int kMinYear = 1;
inline constexpr int kMaxYear = 9999;
inline constexpr int kMaxOrdinal = 3652059;  // 31 December 9999

struct Ymd {
    int year;
    int month;
    int day;
};

constexpr bool is_leap(int year) {
    assert(year >= 1);
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The tables at namespace scope: as locals of the functions below they would
// be copied to the stack at every call.
inline constexpr int kDaysInMonth[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
inline constexpr int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int days_in_month(int year, int month) {
    assert(month >= 1 && month <= 12);
    return month == 2 && is_leap(year) ? 29 : kDaysInMonth[month];
}

// Days in the months before `month` of `year`.
constexpr int days_before_month(int year, int month) {
    assert(month >= 1 && month <= 12);
    return kDaysBeforeMonth[month] + (month > 2 && is_leap(year) ? 1 : 0);
}

// Days in the years before `year` (1 January of `year` is that plus one).
constexpr int days_before_year(int year) {
    assert(year >= 1);
    const int y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

constexpr bool is_valid_date(int year, int month, int day) {
    return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

constexpr int ymd_to_ord(int year, int month, int day) {
    assert(is_valid_date(year, month, day));
    return days_before_year(year) + days_before_month(year, month) + day;
}

constexpr int ymd_to_ord(Ymd date) { return ymd_to_ord(date.year, date.month, date.day); }

// The date of `ordinal` (1 to kMaxOrdinal), by the 400-, 100-, 4- and 1-year
// cycles of the calendar.
constexpr Ymd ord_to_ymd(int ordinal) {
    assert(ordinal >= 1 && ordinal <= kMaxOrdinal);
    constexpr int kDays400 = 146097, kDays100 = 36524, kDays4 = 1461;
    int n = ordinal - 1;
    const int n400 = n / kDays400;
    n %= kDays400;
    const int n100 = n / kDays100;
    n %= kDays100;
    const int n4 = n / kDays4;
    n %= kDays4;
    const int n1 = n / 365;
    n %= 365;
    int year = n400 * 400 + 1 + n100 * 100 + n4 * 4 + n1;
    if (n1 == 4 || n100 == 4) return {year - 1, 12, 31};  // the last day of a leap cycle
    // (n + 50) / 32 is the month or the one after it.
    int month = (n + 50) >> 5;
    int preceding = days_before_month(year, month);
    if (preceding > n) {
        --month;
        preceding = days_before_month(year, month);
    }
    return {year, month, n - preceding + 1};
}

// Monday 1 to Sunday 7.
constexpr int isoweekday(int ordinal) {
    assert(ordinal >= 1);
    return (ordinal + 6) % 7 + 1;
}

// The date `k` days after `date`, for 0 <= k <= 28 (so that at most one
// month boundary is crossed); the result must lie in year 9999 at the latest.
constexpr Ymd add_days(Ymd date, int k) {
    assert(k >= 0 && k <= 28 && is_valid_date(date.year, date.month, date.day));
    int year = date.year, month = date.month, day = date.day + k;
    const int length = days_in_month(year, month);
    if (day > length) {
        day -= length;
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return {year, month, day};
}

// The date `k` days before `date`, for 0 <= k <= 28; the result must lie in
// year 1 at the earliest.
constexpr Ymd sub_days(Ymd date, int k) {
    assert(k >= 0 && k <= 28 && is_valid_date(date.year, date.month, date.day));
    int year = date.year, month = date.month, day = date.day - k;
    if (day < 1) {
        if (--month < 1) {
            month = 12;
            --year;
        }
        day += days_in_month(year, month);
    }
    return {year, month, day};
}

// Day of the year, 1 for 1 January.
constexpr int day_of_year(Ymd date) { return days_before_month(date.year, date.month) + date.day; }

// The date written in the first eight characters of `text` as "%Y%m%d" with
// ASCII digits only, when they form a valid date; false otherwise.  `Char` is
// any code unit type; `text` holds at least eight units.
template <class Char>
constexpr bool parse_compact_date(const Char* text, Ymd& out) {
    int v[8] = {};
    for (int i = 0; i < 8; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < '0' || c > '9') return false;
        v[i] = static_cast<int>(c - '0');
    }
    const int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    const int month = v[4] * 10 + v[5];
    const int day = v[6] * 10 + v[7];
    if (!is_valid_date(year, month, day)) return false;
    out = {year, month, day};
    return true;
}

inline constexpr size_t kMaxTimestampLength = 19;  // "9999-12-31 23:59:59"

constexpr size_t timestamp_length(int year) {
    assert(year >= kMinYear && year <= kMaxYear);
    return (year >= 1000 ? 4 : year >= 100 ? 3 : year >= 10 ? 2 : 1) + 15;
}

// Writes "%Y-%m-%d %H:%M:%S" to `out` (room for timestamp_length(year)
// characters, no terminator) and returns the number written.
template <class Char>
constexpr size_t format_timestamp(Char* out, Ymd date, int hour, int minute, int second) {
    assert(is_valid_date(date.year, date.month, date.day));
    assert(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60);
    const size_t length = timestamp_length(date.year);
    Char* p = out + (length - 15);
    for (int y = date.year; p != out; y /= 10) *--p = static_cast<Char>('0' + y % 10);
    p = out + (length - 15);
    auto two = [&p](int v) {
        *p++ = static_cast<Char>('0' + v / 10);
        *p++ = static_cast<Char>('0' + v % 10);
    };
    *p++ = '-';
    two(date.month);
    *p++ = '-';
    two(date.day);
    *p++ = ' ';
    two(hour);
    *p++ = ':';
    two(minute);
    *p++ = ':';
    two(second);
    return length;
}

// "00" to "99": the two digits of every value below 100, to write numbers
// two digits at a time.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (size_t i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};

inline constexpr size_t kLongTimestampLength = 19;  // the length for years 1000 to 9999

// The same text as format_timestamp for a date of years 1000 to 9999 at
// 00:00:00 or (with `kLastSecond`) 23:59:59, always 19 characters: the
// digits two at a time from the table, the time tail copied whole.
template <bool kLastSecond>
inline void format_long_timestamp(unsigned char* out, Ymd date) {
    assert(date.year >= 1000 && is_valid_date(date.year, date.month, date.day));
    auto pair = [](unsigned char* at, int value) {
        std::memcpy(at, &kDigitPairs.text[2 * static_cast<size_t>(value)], 2);
    };
    pair(out, date.year / 100);
    pair(out + 2, date.year % 100);
    out[4] = '-';
    pair(out + 5, date.month);
    out[7] = '-';
    pair(out + 8, date.day);
    // The tail without its terminator: the text has no terminator of its own.
    static constexpr char kTail[] = {' ', kLastSecond ? '2' : '0', kLastSecond ? '3' : '0',
                                     ':', kLastSecond ? '5' : '0', kLastSecond ? '9' : '0',
                                     ':', kLastSecond ? '5' : '0', kLastSecond ? '9' : '0'};
    std::memcpy(out + 10, kTail, sizeof kTail);
}

}  // namespace normalize::calendar::dates
