// MySQL literal text on code units alone: quoting of string values, the
// recogniser of unquoted number literals and of infinity spellings, hex literals
// of byte strings.  No Python here: these work on arrays of code units of any
// width (the three storage widths of a str, or char), so they can be
// unit-tested and fuzzed without an interpreter.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace normalize::sql {

// The number of code units of `s[0:n]` written as a MySQL string literal: the
// two enclosing single quotes, and one more for each backslash and each single
// quote, which are written twice.
template <class Char>
constexpr size_t quoted_length(const Char* s, size_t n) noexcept {
    size_t length = n + 2;
    for (size_t i = 0; i < n; ++i) length += (s[i] == '\\' || s[i] == '\'');
    return length;
}

// Writes `s[0:n]` as a MySQL string literal to `out`, which has room for
// quoted_length(s, n) code units; returns the end of what was written.  Every
// backslash becomes two backslashes and every single quote two single quotes;
// every other character, NUL and line breaks included, stands for itself.
template <class Char>
constexpr Char* write_quoted(const Char* s, size_t n, Char* out) noexcept {
    assert(s != nullptr || n == 0);
    *out++ = '\'';
    for (size_t i = 0; i < n; ++i) {
        const Char c = s[i];
        if (c == '\\' || c == '\'') *out++ = c;
        *out++ = c;
    }
    *out++ = '\'';
    return out;
}

namespace detail {

template <class Char>
constexpr bool is_digit(Char c) noexcept {
    return c >= '0' && c <= '9';
}

// Advances `i` over ASCII digits; returns how many there were.
template <class Char>
constexpr size_t skip_digits(const Char* s, size_t n, size_t& i) noexcept {
    const size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    return i - start;
}

}  // namespace detail

// Whether the whole of `s[0:n]` is a number literal, in ASCII:
// [+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?
// Such a text is written into SQL unquoted; MySQL reads it as that number.
template <class Char>
constexpr bool is_number_literal(const Char* s, size_t n) noexcept {
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t whole = detail::skip_digits(s, n, i);
    if (i < n && s[i] == '.') {
        ++i;
        const size_t fraction = detail::skip_digits(s, n, i);
        if (whole == 0 && fraction == 0) return false;
    } else if (whole == 0) {
        return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (detail::skip_digits(s, n, i) == 0) return false;
    }
    return i == n;
}

// The length of the hex literal of `n` bytes: X, two quotes, two digits a byte.
constexpr size_t hex_literal_length(size_t n) noexcept { return 2 * n + 3; }

// Writes the hex literal X'<lowercase hex digits>' of `b[0:n]` to `out`, which
// has room for hex_literal_length(n) code units; returns the end.
template <class Char>
constexpr Char* write_hex_literal(const unsigned char* b, size_t n, Char* out) noexcept {
    assert(b != nullptr || n == 0);
    constexpr char kDigits[] = "0123456789abcdef";
    *out++ = 'X';
    *out++ = '\'';
    for (size_t i = 0; i < n; ++i) {
        *out++ = static_cast<Char>(kDigits[b[i] >> 4]);
        *out++ = static_cast<Char>(kDigits[b[i] & 0xF]);
    }
    *out++ = '\'';
    return out;
}

}  // namespace normalize::sql
