// calendar/dates.h against the C library over the whole calendar: every day
// of years 1 to 9999 converted both ways, its weekday compared with timegm's,
// its timestamp text compared byte for byte with strftime's
// "%Y-%m-%d %H:%M:%S" (the C call behind datetime.strftime), and its compact
// "%Y%m%d" text parsed back; the table-driven timestamps of years 1000 to
// 9999 and the stepping by a few days compared with the plain forms.
#include "calendar/dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

namespace dates = normalize::calendar::dates;

namespace {

// The two ends of the range are fixed at compile time, so the loop below can run from 1 to
// kMaxOrdinal and know which days those are.
static_assert(dates::ymd_to_ord(1, 1, 1) == 1);
static_assert(dates::ymd_to_ord(9999, 12, 31) == dates::kMaxOrdinal);
static_assert(dates::isoweekday(1) == 1);  // 1 January of year 1 is a Monday
// The century rule: 1900 and 2100 divide by 100 but not by 400 and are common years, while 2000
// divides by 400.
static_assert(!dates::is_leap(1900) && dates::is_leap(2000) && !dates::is_leap(2100) && dates::is_leap(2024));

// Stops at the first day that disagrees, naming it.
TEST(Dates, EveryDayOfTheCalendar) {
    // The day before ordinal 1, in a year 0 that is never converted itself. It lets 1 January of
    // year 1 pass as next_year without a special case.
    dates::Ymd previous{0, 12, 31};
    for (int ordinal = 1; ordinal <= dates::kMaxOrdinal; ++ordinal) {
        // The assertions do not mention the ordinal themselves; this trace adds it to a failure.
        SCOPED_TRACE(ordinal);
        const dates::Ymd d = dates::ord_to_ymd(ordinal);
        ASSERT_TRUE(dates::is_valid_date(d.year, d.month, d.day));
        ASSERT_EQ(dates::ymd_to_ord(d), ordinal);
        const bool next_day =
            d.year == previous.year && d.month == previous.month && d.day == previous.day + 1;
        const bool next_month = d.year == previous.year && d.month == previous.month + 1 && d.day == 1 &&
                                previous.day == dates::days_in_month(previous.year, previous.month);
        const bool next_year = d.year == previous.year + 1 && d.month == 1 && d.day == 1 &&
                               previous.month == 12 && previous.day == 31;
        // With the first day fixed, requiring a step of exactly one day proves the whole sequence.
        // A round trip alone would miss two conversions that are wrong in the same way.
        ASSERT_TRUE(next_day || next_month || next_year);
        previous = d;
        ASSERT_EQ(dates::day_of_year(d), ordinal - dates::days_before_year(d.year));

        std::tm tm{};
        // std::tm counts years from 1900 and months from 0.
        tm.tm_year = d.year - 1900;
        tm.tm_mon = d.month - 1;
        tm.tm_mday = d.day;
        // Odd ordinals take 23:59:59 and even ones 00:00:00, the two ends of a day.
        tm.tm_hour = ordinal % 2 ? 23 : 0;
        tm.tm_min = ordinal % 2 ? 59 : 0;
        tm.tm_sec = ordinal % 2 ? 59 : 0;
        // timegm normalizes the struct it is given, so it works on a copy and tm stays as filled
        // in.
        std::tm copy = tm;
        const time_t t = timegm(&copy);
        std::tm back{};
        gmtime_r(&t, &back);
        // tm_wday has Sunday as 0, where the ISO weekday is 7.
        ASSERT_EQ(dates::isoweekday(ordinal), back.tm_wday == 0 ? 7 : back.tm_wday);

        char want[64];
        tm.tm_wday = back.tm_wday;
        tm.tm_yday = back.tm_yday;
        std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
        char got[dates::kMaxTimestampLength];
        const size_t length = dates::format_timestamp(got, d, tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(length, dates::timestamp_length(d.year));
        // got is built from the returned length because the buffer is not assumed to end in a NUL.
        ASSERT_EQ(std::string(got, length), want);
        // The fixed-length form needs a four-digit year. Its template argument follows the same
        // parity as the hours above, so true must give 23:59:59 and false midnight.
        if (d.year >= 1000) {
            unsigned char fast[dates::kLongTimestampLength];
            if (ordinal % 2) {
                dates::format_long_timestamp<true>(fast, d);
            } else {
                dates::format_long_timestamp<false>(fast, d);
            }
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(fast), sizeof fast), want);
        }
        // No month is shorter than 28 days, so a step of up to 28 crosses at most one month end:
        // 31 January plus 28 is 28 February.
        for (int k : {0, 1, 6, 7, 28}) {
            // The steps ascend, so once one passes the last day the larger ones would too.
            if (ordinal + k > dates::kMaxOrdinal) break;
            const dates::Ymd later = dates::add_days(d, k), want_later = dates::ord_to_ymd(ordinal + k);
            ASSERT_TRUE(later.year == want_later.year && later.month == want_later.month &&
                        later.day == want_later.day)
                << "add_days " << k;
        }
        // Going back 28 days from 1 March of a common year lands on 1 February, again across one
        // month end. The break below keeps the ordinal at 1 or more.
        for (int k : {0, 1, 6, 7, 27, 28}) {
            if (ordinal - k < 1) break;
            const dates::Ymd earlier = dates::sub_days(d, k), want_earlier = dates::ord_to_ymd(ordinal - k);
            ASSERT_TRUE(earlier.year == want_earlier.year && earlier.month == want_earlier.month &&
                        earlier.day == want_earlier.day)
                << "sub_days " << k;
        }

        char compact[32];
        // The zero padding makes year 1 read "00010101", the eight digits the parser expects.
        std::snprintf(compact, sizeof compact, "%04d%02d%02d", d.year, d.month, d.day);
        dates::Ymd parsed{};
        ASSERT_TRUE(dates::parse_compact_date(compact, parsed));
        ASSERT_TRUE(parsed.year == d.year && parsed.month == d.month && parsed.day == d.day);
    }
}

// The parameter is the text itself, so a wrongly accepted date is reported as its own test.
class NotADate : public testing::TestWithParam<const char*> {};

TEST_P(NotADate, IsRefused) {
    dates::Ymd parsed{};
    EXPECT_FALSE(dates::parse_compact_date(GetParam(), parsed));
}

// Each text is eight characters long, so none is refused for its length. The first ones fail on
// year 0, month 13, month 0, day 0, 29 February in 2023 and 1900, and 31 April; the others contain
// a character that is not a digit.
INSTANTIATE_TEST_SUITE_P(Texts, NotADate,
                         testing::Values("00000101", "20231301", "20230001", "20230100", "20230229",
                                         "19000229", "20230431", "2023-6-1", "2023061a", " 2023061",
                                         "20230\x31\x35 "));

TEST(Dates, WideTexts) {
    dates::Ymd parsed{};
    // U+FF19 is a digit to Unicode, but the parser takes ASCII digits only.
    EXPECT_FALSE(dates::parse_compact_date(U"2024022\uFF19", parsed));  // a non-ASCII digit
    ASSERT_TRUE(dates::parse_compact_date(U"20240229", parsed));
    EXPECT_EQ(parsed.day, 29);
    EXPECT_TRUE(dates::parse_compact_date(u"20240315", parsed));
    EXPECT_EQ(parsed.month, 3);
}

}  // namespace
