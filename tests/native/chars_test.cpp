// Unit tests of the character rules of the symbol functions (symbols/chars.h)
// for every code-unit width a str can have.
#include "symbols/chars.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace symbols = normalize::symbols;

namespace {

// Casts code point by code point, so for unsigned char anything above 0xFF would lose its high
// bits; texts with such characters have to stay behind a sizeof(Char) > 1 check.
template <class Char>
std::basic_string<Char> widen(std::u32string_view s) {
    std::basic_string<Char> out;
    for (char32_t c : s) out.push_back(static_cast<Char>(c));
    return out;
}

// The fixture holds nothing and exists to carry the type parameter. Widths lists one-, two- and
// four-byte units, so a TYPED_TEST body below is compiled and run three times.
template <class Char>
class Chars : public testing::Test {};
using Widths = testing::Types<unsigned char, char16_t, char32_t>;
TYPED_TEST_SUITE(Chars, Widths);

// The underscore form of `text`, or "" when it has no dot.
template <class Char>
std::u32string underscore(std::u32string_view text) {
    // The pieces in p are offsets into this buffer, so s has to live until the form has been
    // written.
    const auto s = widen<Char>(text);
    symbols::Pieces p{};
    // The empty result cannot be confused with a successful split, because a form that was written
    // contains at least the underscore.
    if (!symbols::split_symbol(s.data(), s.size(), p)) return U"";
    // Suffix length, one underscore, then code length: "600000.SH" gives 2 + 1 + 6 = 9. The '?'
    // filler makes a position that the writer skips show up in the comparison.
    std::u32string out(p.suffix_end - p.suffix_begin + 1 + p.code_end - p.code_begin, U'?');
    symbols::write_underscore_form(s.data(), p, out.data());
    return out;
}

TYPED_TEST(Chars, UnderscoreForm) {
    using Char = TypeParam;
    EXPECT_EQ(underscore<Char>(U"600000.SH"), U"SH_600000");
    // Outer blanks must be trimmed before the pieces are measured, or they would be carried into
    // the code and the suffix.
    EXPECT_EQ(underscore<Char>(U"  600000.SH \t"), U"SH_600000");
    // A dash inside the code becomes an underscore as well, so this result has two.
    EXPECT_EQ(underscore<Char>(U"IF-2106.CFE"), U"CFE_IF_2106");
    EXPECT_EQ(underscore<Char>(U"a.b.c"), U"b_a");  // the piece after the second dot is dropped
    // An empty piece on either side of the dot still counts as a split: the underscore stays and
    // the missing side is empty.
    EXPECT_EQ(underscore<Char>(U".SH"), U"SH_");
    EXPECT_EQ(underscore<Char>(U"600000."), U"_600000");
    EXPECT_EQ(underscore<Char>(U"600000"), U"");
    EXPECT_EQ(underscore<Char>(U""), U"");
    // These characters do not fit in one byte, so the unsigned char instance leaves them out.
    if constexpr (sizeof(Char) > 1) {
        // U+3000 and U+2029 are whitespace outside Latin-1 and must be trimmed like a blank.
        EXPECT_EQ(underscore<Char>(U"\u3000600000.SH\u2029"), U"SH_600000");
        EXPECT_EQ(underscore<Char>(U"\u4e2d.\u6587"), U"\u6587_\u4e2d");
    }
}

TYPED_TEST(Chars, RoughType) {
    using Char = TypeParam;
    using symbols::RoughType;
    // The last five texts are near misses. "I" alone is enough for futures but "i" is not, so case
    // matters; "1", "20" and "131" are too short to decide a numeric class and fall back to stock,
    // as the empty text does.
    const std::pair<std::u32string_view, RoughType> cases[] = {
        {U"IF2106.CFE", RoughType::futures},
        {U"I", RoughType::futures},
        {U"510050.SH", RoughType::fund},
        {U"159915.SZ", RoughType::fund},
        {U"160105", RoughType::fund},
        {U"184801", RoughType::fund},
        {U"204001.SH", RoughType::repo},
        {U"131810", RoughType::repo},
        {U"600000.SH", RoughType::stock},
        {U"", RoughType::stock},
        {U"1", RoughType::stock},
        {U"20", RoughType::stock},
        {U"131", RoughType::stock},
        {U"i", RoughType::stock},
    };
    for (const auto& [text, want] : cases) {
        const auto s = widen<Char>(text);
        // The message narrows the text to char, which is lossless because the cases are ASCII.
        EXPECT_EQ(symbols::classify(s.data(), s.size()), want) << std::string(text.begin(), text.end());
    }
}

TEST(Chars, Spaces) {
    // Both ends of the runs 0x09 to 0x0D and 0x1C to 0x20 are listed, so a range check that is off
    // by one fails here or in the loop below.
    for (char32_t c : {0x09, 0x0A, 0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                       0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(symbols::is_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
    // Mostly direct neighbours of the spaces above, such as 0x08, 0x0E, 0x1B, 0x21 and 0x84, with
    // zero-width characters that must not count as blanks.
    for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x41, 0x84, 0x200B, 0x180E, 0xFEFF, 0x10FFFF}) {
        EXPECT_FALSE(symbols::is_space(c)) << std::hex << static_cast<uint32_t>(c);
    }
}

// The word-at-a-time scans and copies of one-byte text against a plain
// loop, for every length up to 40 (so every word and tail case) and every
// place of a dot or a dash, with Latin-1 bytes beside ASCII.
TEST(Chars, WordWideNarrowText) {
    for (size_t n = 0; n <= 40; ++n) {
        // at == n places no mark, which gives the text without a dot or dash for this length.
        for (size_t at = 0; at <= n; ++at) {
            for (unsigned char mark : {'.', '-'}) {
                // 0xE9 has its top bit set, which word-wide byte arithmetic can mistake for a
                // match or a carry.
                for (unsigned char other : {0x61, 0xE9}) {
                    std::basic_string<unsigned char> text(n, other);
                    if (at < n) text[at] = mark;
                    // A second dot two places on checks that the first one wins. With n = 5, at =
                    // 1 and a dash as mark the text is "a-a.a", so the dot is expected at 3; with
                    // a dot as mark it is expected at 1.
                    if (n > 3 && at + 2 < n) text[at + 2] = '.';
                    const unsigned char* s = text.data();
                    SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at << " mark=" << mark);

                    size_t dot = 0;
                    while (dot < n && s[dot] != '.') ++dot;
                    EXPECT_EQ(static_cast<size_t>(symbols::find_dot_narrow(s, s + n) - s), dot);

                    std::basic_string<unsigned char> want(text);
                    // The expected copy changes dashes and nothing else; dots stay.
                    for (auto& c : want) c = c == '-' ? '_' : c;
                    std::basic_string<unsigned char> got(n, '?');
                    symbols::copy_replacing_dashes<false>(s, n, got.data());
                    EXPECT_TRUE(got == want);
                    // The ASCII variants are tried on ASCII input alone; with 0xE9 as filler they
                    // are not called.
                    if (other < 0x80) {
                        std::basic_string<unsigned char> ascii(n, '?');
                        symbols::copy_replacing_dashes<true>(s, n, ascii.data());
                        EXPECT_TRUE(ascii == want);
                        std::basic_string<unsigned char> until(n, '?');
                        const bool no_dot = symbols::copy_ascii_until_dot(s, n, until.data());
                        EXPECT_EQ(no_dot, dot == n);
                        // When a dot was met, the contents of the buffer are left unchecked, since
                        // the copy may have stopped anywhere.
                        if (no_dot) {
                            EXPECT_TRUE(until == want);
                        }
                    }
                }
            }
        }
    }
}

TEST(Chars, MaxChar) {
    const std::u32string s = U"ab\u4e2dc";
    // The bounds are half-open: 0 to 2 covers "ab" and gives 'b', and the empty range 1 to 1 gives
    // 0.
    EXPECT_EQ(symbols::max_char(s.data(), 0, s.size()), 0x4e2du);
    EXPECT_EQ(symbols::max_char(s.data(), 0, 2), static_cast<uint32_t>('b'));
    EXPECT_EQ(symbols::max_char(s.data(), 1, 1), 0u);
}

}  // namespace
