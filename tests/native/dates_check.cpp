// Checks calendar/dates.h against the C library over the whole calendar:
// every day of years 1 to 9999 is converted both ways, its weekday compared
// with timegm's, its timestamp text compared byte for byte with strftime's
// "%Y-%m-%d %H:%M:%S" (the C call behind datetime.strftime), and its compact
// "%Y%m%d" text parsed back.  Prints "N passed, N failed" and exits non-zero
// on any failure.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "calendar/dates.h"

namespace dates = normalize::calendar::dates;

namespace {

long failures = 0, checks = 0;

void check(bool ok, const char* what, int ordinal) {
    ++checks;
    if (ok) return;
    if (++failures <= 20) std::printf("FAIL %s at ordinal %d\n", what, ordinal);
}

bool same_text(const char* a, size_t a_len, const char* b) {
    return a_len == std::strlen(b) && std::memcmp(a, b, a_len) == 0;
}

}  // namespace

int main() {
    static_assert(dates::ymd_to_ord(1, 1, 1) == 1);
    static_assert(dates::ymd_to_ord(9999, 12, 31) == dates::kMaxOrdinal);
    static_assert(dates::isoweekday(1) == 1);  // 1 January of year 1 is a Monday
    static_assert(!dates::is_leap(1900) && dates::is_leap(2000) && !dates::is_leap(2100) &&
                  dates::is_leap(2024));

    dates::Ymd previous{0, 12, 31};
    for (int ordinal = 1; ordinal <= dates::kMaxOrdinal; ++ordinal) {
        const dates::Ymd d = dates::ord_to_ymd(ordinal);
        check(dates::is_valid_date(d.year, d.month, d.day), "valid", ordinal);
        check(dates::ymd_to_ord(d) == ordinal, "round trip", ordinal);
        // Consecutive ordinals are consecutive days.
        const bool next_day =
            d.year == previous.year && d.month == previous.month && d.day == previous.day + 1;
        const bool next_month = d.year == previous.year && d.month == previous.month + 1 && d.day == 1 &&
                                previous.day == dates::days_in_month(previous.year, previous.month);
        const bool next_year = d.year == previous.year + 1 && d.month == 1 && d.day == 1 &&
                               previous.month == 12 && previous.day == 31;
        check(next_day || next_month || next_year, "succession", ordinal);
        previous = d;
        check(dates::day_of_year(d) == ordinal - dates::days_before_year(d.year), "day of year", ordinal);

        std::tm tm{};
        tm.tm_year = d.year - 1900;
        tm.tm_mon = d.month - 1;
        tm.tm_mday = d.day;
        tm.tm_hour = ordinal % 2 ? 23 : 0;
        tm.tm_min = ordinal % 2 ? 59 : 0;
        tm.tm_sec = ordinal % 2 ? 59 : 0;
        std::tm copy = tm;
        const time_t t = timegm(&copy);
        std::tm back{};
        gmtime_r(&t, &back);
        check(dates::isoweekday(ordinal) == (back.tm_wday == 0 ? 7 : back.tm_wday), "weekday", ordinal);

        char want[64];
        tm.tm_wday = back.tm_wday;
        tm.tm_yday = back.tm_yday;
        std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
        char got[dates::kMaxTimestampLength];
        const size_t length = dates::format_timestamp(got, d, tm.tm_hour, tm.tm_min, tm.tm_sec);
        check(length == dates::timestamp_length(d.year), "length", ordinal);
        check(same_text(got, length, want), "timestamp text", ordinal);

        char compact[32];
        std::snprintf(compact, sizeof compact, "%04d%02d%02d", d.year, d.month, d.day);
        dates::Ymd parsed{};
        check(dates::parse_compact_date(compact, parsed) && parsed.year == d.year &&
                  parsed.month == d.month && parsed.day == d.day,
              "parse", ordinal);
    }

    // Texts that are not a valid date, or not eight ASCII digits.
    const char* invalid[] = {"00000101", "20231301", "20230001", "20230100", "20230229",      "19000229",
                             "20230431", "2023-6-1", "2023061a", " 2023061", "20230\x31\x35 "};
    for (const char* text : invalid) {
        dates::Ymd parsed{};
        check(!dates::parse_compact_date(text, parsed), text, 0);
    }
    const char32_t wide[] = U"2024022９";  // a non-ASCII digit
    dates::Ymd parsed{};
    check(!dates::parse_compact_date(wide, parsed), "wide digit", 0);
    check(dates::parse_compact_date(U"20240229", parsed) && parsed.day == 29, "wide text", 0);

    std::printf("%ld passed, %ld failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
