// Unit tests of the interpreter-free date parameter rewriting in
// sql/dates.h, for every code-unit width a str can have.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/dates.h"

namespace dates = normalize::sql::dates;

namespace {

// Checks the rewriting of a date text into another format, with the same ASCII cases run for one-,
// two- and four-byte code units. Each case goes through a fixed order: parse the text into a
// stamp, measure the formatted length, then write into a buffer of exactly that length. Refusals
// at the first two steps come back as distinct marker strings, so a test can tell a bad date from
// an unsupported format.
template <class Char>
std::basic_string<Char> widen(std::string_view s) {
    return std::basic_string<Char>(s.begin(), s.end());
}

// The text `stamp` is written as in `format`, or "(declined)".
template <class Char>
std::string rewrite(std::string_view text, std::string_view format) {
    const auto t = widen<Char>(text);
    const auto f = widen<Char>(format);
    dates::Stamp stamp{};
    if (!dates::parse_stamp(t.data(), t.size(), stamp)) return "(not a day)";
    const size_t length = dates::formatted_length(f.data(), f.size());
    // Zero is the refusal signal, so the length must be tested before anything is written.
    if (length == 0) return "(declined)";
    std::string out(length, '?');
    char* end = dates::write_formatted(stamp, f.data(), f.size(), out.data());
    // The writer has to end exactly where the measured length said, or the two functions disagree
    // about the format.
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

template <class Char>
void check_all() {
    EXPECT_EQ(rewrite<Char>("20230105", "%Y-%m-%d"), "2023-01-05");
    EXPECT_EQ(rewrite<Char>("2023-01-05", "%Y%m%d"), "20230105");
    EXPECT_EQ(rewrite<Char>("2023-01-31 15:04:09", "%d/%m/%Y %H:%M:%S"), "31/01/2023 15:04:09");
    // A text without a time of day counts as midnight.
    EXPECT_EQ(rewrite<Char>("20230105", "%H:%M:%S"), "00:00:00");
    EXPECT_EQ(rewrite<Char>("20230105", "%%Y %% '%Y'"), "%Y % '2023'");
    EXPECT_EQ(rewrite<Char>("20000229", "%Y-%m-%d"), "2000-02-29");
    EXPECT_EQ(rewrite<Char>("19000101", "%Y"), "1900");
    EXPECT_EQ(rewrite<Char>("22001231", "%Y"), "2200");
    // Accepted years run from 1900 to 2200, so 18991231 and 22010101 fail by one day. 19000229
    // fails because 1900 is not a leap year, and 23:59:60 because leap seconds are refused.
    for (std::string_view text :
         {"19000229", "20231301", "2023-02-30", "2023-00-10", "20230100", "2023-01-05 24:00:00",
          "2023-01-05 23:60:00", "2023-01-05 23:59:60", "18991231", "22010101", "2023-1-05", "20230105 ",
          "+2023010", "2023/01/05", "", "2023-01-05T00:00:00", "2023-01-05 9:30:00"}) {
        EXPECT_EQ(rewrite<Char>(text, "%Y"), "(not a day)") << text;
    }
    // One unsupported piece declines the whole format: %Y-%j fails although %Y alone works.
    for (std::string_view format : {"", "%", "%Y-%j", "%y", "\t%Y", "%Y%", "%F"}) {
        EXPECT_EQ(rewrite<Char>("20230105", format), "(declined)") << format;
    }
}

TEST(DateParams, OneByte) { check_all<unsigned char>(); }
TEST(DateParams, TwoBytes) { check_all<char16_t>(); }
TEST(DateParams, FourBytes) { check_all<char32_t>(); }

TEST(DateParams, WideCharactersAreNotDigitsOrFormat) {
    const std::u16string fullwidth = u"\uff12\uff10\uff12\uff13\uff10\uff11\uff10\uff15";
    dates::Stamp stamp{};
    EXPECT_FALSE(dates::parse_stamp(fullwidth.data(), fullwidth.size(), stamp));
    const std::u16string accented = u"\u00e9%Y";
    EXPECT_EQ(dates::formatted_length(accented.data(), accented.size()), 0u);
}

}  // namespace
