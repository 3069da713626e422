// Unit tests of the interpreter-free literal helpers in sql/escape.h, for
// every code-unit width a str can have.  Built and run by tests/test_sql.py
// (test_escape_core); exits non-zero on the first failure.
#include "sql/escape.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sql = normalize::sql;

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (!ok) {
        std::fprintf(stderr, "escape_test.cpp:%d: failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(x) check((x), #x, __LINE__)

template <class Char>
std::basic_string<Char> widen(std::string_view s) {
    return std::basic_string<Char>(s.begin(), s.end());
}

template <class Char>
std::basic_string<Char> quoted(const std::basic_string<Char>& s) {
    std::basic_string<Char> out(sql::quoted_length(s.data(), s.size()), Char('?'));
    Char* end = sql::write_quoted(s.data(), s.size(), out.data());
    CHECK(end == out.data() + out.size());
    return out;
}

template <class Char>
bool number(std::string_view s) {
    const auto w = widen<Char>(s);
    return sql::is_number_literal(w.data(), w.size());
}

template <class Char>
bool nonfinite(std::string_view s) {
    const auto w = widen<Char>(s);
    return sql::is_nonfinite_text(w.data(), w.size());
}

template <class Char>
void test_width() {
    using S = std::basic_string<Char>;
    CHECK(quoted(S()) == widen<Char>("''"));
    CHECK(quoted(widen<Char>("abc")) == widen<Char>("'abc'"));
    CHECK(quoted(widen<Char>("it's")) == widen<Char>("'it''s'"));
    CHECK(quoted(widen<Char>("\\")) == widen<Char>("'\\\\'"));
    CHECK(quoted(widen<Char>("\\'")) == widen<Char>("'\\\\'''"));
    CHECK(quoted(widen<Char>("'''")) == widen<Char>("''''''''"));
    CHECK(quoted(widen<Char>("%s;--")) == widen<Char>("'%s;--'"));
    S nul(3, Char(0));
    CHECK(quoted(nul) == widen<Char>("'") + nul + widen<Char>("'"));
    // Code units whose low byte is a quote or a backslash stay as they are.
    if constexpr (sizeof(Char) > 1) {
        S wide{Char(0x2027), Char(0x5C27), Char(0x275C)};
        CHECK(quoted(wide) == widen<Char>("'") + wide + widen<Char>("'"));
    }
    const Char top = static_cast<Char>(sizeof(Char) == 1 ? 0xFF : sizeof(Char) == 2 ? 0xFFFF : 0x10FFFF);
    CHECK(quoted(S{top, Char('\'')}) == (S{Char('\''), top, Char('\''), Char('\''), Char('\'')}));

    for (const char* yes : {"0", "-5", "+5", "10000000000000000000000000000000", "1.5", "1.", ".5", "-.5e-3",
                            "1e5", "1E+05", "1.e5", "-0.0", "1e+20", "0000"}) {
        CHECK(number<Char>(yes));
    }
    for (const char* no : {"",      "+",  "-",  ".",    "e5",    "1e",  "1e+", "--1", "+-1",   "1..2",
                           "1.2.3", " 1", "1 ", "0x1A", "1_000", "inf", "nan", "1,5", "1e5.0", ".e1"}) {
        CHECK(!number<Char>(no));
    }
    if constexpr (sizeof(Char) > 1) {
        S arabic{Char(0x0661), Char(0x0662)};  // digits outside ASCII are not digits here
        CHECK(!sql::is_number_literal(arabic.data(), arabic.size()));
        S fullwidth{Char(0xFF11)};
        CHECK(!sql::is_number_literal(fullwidth.data(), fullwidth.size()));
    }

    for (const char* yes : {"inf", "-inf", "+inf", "Infinity", "-Infinity", "INF", "nan", "NaN", "-NaN",
                            "sNaN", "-sNaN", "NaN123", "sNaN0", "nAn"}) {
        CHECK(nonfinite<Char>(yes));
    }
    for (const char* no : {"", "in", "infinit", "infinityy", "infx", "na", "nanx", "snan-1", "ssnan", "--inf",
                           "NaT", "<NA>", "1e999", "n an"}) {
        CHECK(!nonfinite<Char>(no));
    }
}

void test_hex() {
    const unsigned char bytes[] = {0x00, 0x27, 0x5C, 0xAB, 0xFF};
    std::string out(sql::hex_literal_length(sizeof bytes), '?');
    char* end = sql::write_hex_literal(bytes, sizeof bytes, out.data());
    CHECK(end == out.data() + out.size());
    CHECK(out == "X'00275cabff'");
    std::string empty(sql::hex_literal_length(0), '?');
    sql::write_hex_literal(nullptr, 0, empty.data());
    CHECK(empty == "X''");
    std::vector<char32_t> wide(sql::hex_literal_length(1));
    const unsigned char one = 0x0F;
    sql::write_hex_literal(&one, 1, wide.data());
    CHECK((std::u32string(wide.begin(), wide.end()) == U"X'0f'"));
}

// The helpers are constexpr: the compiler checks these too.
constexpr char kDigits[] = "-1.5e3";
static_assert(sql::is_number_literal(kDigits, sizeof kDigits - 1));
constexpr char kInf[] = "Infinity";
static_assert(sql::is_nonfinite_text(kInf, sizeof kInf - 1));
constexpr char kQuote[] = "a'b\\";
static_assert(sql::quoted_length(kQuote, sizeof kQuote - 1) == 8);

}  // namespace

int main() {
    test_width<unsigned char>();
    test_width<char16_t>();
    test_width<char32_t>();
    test_hex();
    if (failures != 0) {
        std::fprintf(stderr, "%d failure(s)\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("escape core: all checks passed");
    return EXIT_SUCCESS;
}
