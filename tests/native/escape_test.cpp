// Unit tests of the interpreter-free literal helpers in sql/escape.h, for
// every code-unit width a str can have.
#include "sql/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sql = normalize::sql;

namespace {

// Meant for ASCII literals: where char is signed, a byte from 0x80 up would widen to a wrong, very
// large unit.
template <class Char>
std::basic_string<Char> widen(std::string_view s) {
    return std::basic_string<Char>(s.begin(), s.end());
}

// Sizes the buffer with quoted_length and then checks that write_quoted ends exactly at its end.
// The two functions have to count the same doubled characters, because a caller allocates by the
// first and the second writes without a bound.
template <class Char>
std::basic_string<Char> quote_text(const std::basic_string<Char>& s) {
    std::basic_string<Char> out(sql::quoted_length(s.data(), s.size()), Char('?'));
    Char* end = sql::write_quoted(s.data(), s.size(), out.data());
    EXPECT_EQ(end, out.data() + out.size());
    return out;
}

// Passes an explicit length, so the literal's terminator is never part of the text under test.
template <class Char>
bool number(std::string_view s) {
    const auto w = widen<Char>(s);
    return sql::is_number_literal(w.data(), w.size());
}

// An empty fixture that carries the code-unit type; the tests below run once for each of the three
// widths.
template <class Char>
class EscapeWidth : public testing::Test {};
using Widths = testing::Types<unsigned char, char16_t, char32_t>;
TYPED_TEST_SUITE(EscapeWidth, Widths);

TYPED_TEST(EscapeWidth, Quoted) {
    using Char = TypeParam;
    using S = std::basic_string<Char>;
    EXPECT_TRUE(quote_text(S()) == widen<Char>("''"));
    EXPECT_TRUE(quote_text(widen<Char>("abc")) == widen<Char>("'abc'"));
    // Four characters, one doubled quote and two outer quotes: 4 + 1 + 2 = 7.
    EXPECT_TRUE(quote_text(widen<Char>("it's")) == widen<Char>("'it''s'"));
    EXPECT_TRUE(quote_text(widen<Char>("\\")) == widen<Char>("'\\\\'"));
    // Backslash and quote are each doubled on their own, so two characters become 2 * 2 + 2 = 6.
    EXPECT_TRUE(quote_text(widen<Char>("\\'")) == widen<Char>("'\\\\'''"));
    EXPECT_TRUE(quote_text(widen<Char>("'''")) == widen<Char>("''''''''"));
    // Percent signs, semicolons and dashes have no special meaning inside the literal and pass
    // through.
    EXPECT_TRUE(quote_text(widen<Char>("%s;--")) == widen<Char>("'%s;--'"));
    // NUL is ordinary data here; a version that stopped at a terminator would lose all three.
    S nul(3, Char(0));
    EXPECT_TRUE(quote_text(nul) == widen<Char>("'") + nul + widen<Char>("'"));
    // Code units whose low byte is a quote or a backslash stay as they are.
    if constexpr (sizeof(Char) > 1) {
        // Looking at single bytes would find 0x27 or 0x5C in these units, so the comparison must
        // cover the whole unit.
        S wide{Char(0x2027), Char(0x5C27), Char(0x275C)};
        EXPECT_TRUE(quote_text(wide) == widen<Char>("'") + wide + widen<Char>("'"));
    }
    // The largest unit for the width, to catch a comparison that goes wrong at the top of the
    // range.
    const Char top = static_cast<Char>(sizeof(Char) == 1 ? 0xFF : sizeof(Char) == 2 ? 0xFFFF : 0x10FFFF);
    EXPECT_TRUE(quote_text(S{top, Char('\'')}) == (S{Char('\''), top, Char('\''), Char('\''), Char('\'')}));
}

TYPED_TEST(EscapeWidth, NumberLiterals) {
    using Char = TypeParam;
    using S = std::basic_string<Char>;
    // One digit on either side of the point is enough. Leading zeros and integers beyond 64 bits
    // are fine, because the check looks at the shape and does not compute a value.
    for (const char* yes : {"0", "-5", "+5", "10000000000000000000000000000000", "1.5", "1.", ".5", "-.5e-3",
                            "1e5", "1E+05", "1.e5", "-0.0", "1e+20", "0000"}) {
        EXPECT_TRUE(number<Char>(yes)) << yes;
    }
    // Refused for lacking a mantissa digit or exponent digit, for a second sign or point, for
    // blanks, or for spellings such as 0x1A, 1_000, inf and nan.
    for (const char* no : {"",      "+",  "-",  ".",    "e5",    "1e",  "1e+", "--1", "+-1",   "1..2",
                           "1.2.3", " 1", "1 ", "0x1A", "1_000", "inf", "nan", "1,5", "1e5.0", ".e1"}) {
        EXPECT_FALSE(number<Char>(no)) << no;
    }
    if constexpr (sizeof(Char) > 1) {
        S arabic{Char(0x0661), Char(0x0662)};  // digits outside ASCII are not digits here
        EXPECT_FALSE(sql::is_number_literal(arabic.data(), arabic.size()));
        S fullwidth{Char(0xFF11)};
        EXPECT_FALSE(sql::is_number_literal(fullwidth.data(), fullwidth.size()));
    }
}

TEST(Escape, HexLiteral) {
    const unsigned char bytes[] = {0x00, 0x27, 0x5C, 0xAB, 0xFF};
    // X, two quotes and two digits per byte: five bytes need 3 + 10 = 13 characters.
    std::string out(sql::hex_literal_length(sizeof bytes), '?');
    char* end = sql::write_hex_literal(bytes, sizeof bytes, out.data());
    EXPECT_TRUE(end == out.data() + out.size());
    EXPECT_TRUE(out == "X'00275cabff'");
    std::string empty(sql::hex_literal_length(0), '?');
    // With a length of zero the null pointer must not be read, and the prefix and quotes are still
    // written.
    sql::write_hex_literal(nullptr, 0, empty.data());
    EXPECT_TRUE(empty == "X''");
    // The output type is independent of the input bytes; 0x0F also shows that the leading zero
    // digit is kept.
    std::vector<char32_t> wide(sql::hex_literal_length(1));
    const unsigned char one = 0x0F;
    sql::write_hex_literal(&one, 1, wide.data());
    EXPECT_TRUE(std::u32string(wide.begin(), wide.end()) == U"X'0f'");
}

// The helpers are constexpr: the compiler checks these too.
constexpr char kDigits[] = "-1.5e3";
// The subtraction drops the terminating NUL, which would otherwise make the text fail.
static_assert(sql::is_number_literal(kDigits, sizeof kDigits - 1));
constexpr char kQuote[] = "a'b\\";
// Four characters, of which the quote and the backslash are doubled, and two outer quotes: 4 + 2 +
// 2 = 8.
static_assert(sql::quoted_length(kQuote, sizeof kQuote - 1) == 8);

}  // namespace
