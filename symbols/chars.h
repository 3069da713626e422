// Character-level rules of the symbol functions, free of the interpreter.
// They work on the code points of a text (any of the three storage widths).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace normalize::symbols {

// The whitespace that str.strip() removes: the ASCII separators and controls
// 0x09-0x0D and 0x1C-0x20, and the Unicode characters of bidirectional class
// WS, B or S or of category Zs.
constexpr bool is_space(uint32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The two pieces of a dotted symbol after stripping: [code_begin, code_end)
// before the first dot and [suffix_begin, suffix_end) between the first dot
// and the second one (or the end).
struct Pieces {
    size_t code_begin, code_end, suffix_begin, suffix_end;
};

// True and the pieces when the stripped text holds a dot; false otherwise
// (the text has a single piece, so there is no second one to put first).
template <class Char>
bool split_symbol(const Char* s, size_t n, Pieces& out) noexcept {
    size_t begin = 0, end = n;
    while (begin < end && is_space(s[begin])) ++begin;
    while (end > begin && is_space(s[end - 1])) --end;
    size_t dot = begin;
    while (dot < end && s[dot] != '.') ++dot;
    if (dot == end) return false;
    size_t second = dot + 1;
    while (second < end && s[second] != '.') ++second;
    out = Pieces{begin, dot, dot + 1, second};
    return true;
}

// The largest code point in s[begin, end), 0 when empty.
template <class Char>
uint32_t max_char(const Char* s, size_t begin, size_t end) noexcept {
    uint32_t m = 0;
    for (size_t i = begin; i < end; ++i) m = s[i] > m ? static_cast<uint32_t>(s[i]) : m;
    return m;
}

// Writes suffix + '_' + code into `out` (suffix_len + 1 + code_len code
// points), every '-' turned into '_'.  `Out` must be wide enough for every
// code point of the two pieces.
template <class Char, class Out>
void write_underscore_form(const Char* s, const Pieces& p, Out* out) noexcept {
    auto copy = [&out](const Char* from, const Char* to) {
        for (; from != to; ++from) *out++ = static_cast<Out>(*from == '-' ? '_' : *from);
    };
    copy(s + p.suffix_begin, s + p.suffix_end);
    *out++ = static_cast<Out>('_');
    copy(s + p.code_begin, s + p.code_end);
}

enum class RoughType { futures, fund, repo, stock };

// The rough type from the leading code points (up to four are looked at).
template <class Char>
RoughType classify(const Char* s, size_t n) noexcept {
    auto starts = [&](const char* prefix) {
        size_t i = 0;
        for (; prefix[i] != '\0'; ++i) {
            if (i >= n || s[i] != static_cast<unsigned char>(prefix[i])) return false;
        }
        return true;
    };
    if (starts("I")) return RoughType::futures;
    if (starts("5") || starts("15") || starts("16") || starts("18")) return RoughType::fund;
    if (starts("204") || starts("1318")) return RoughType::repo;
    return RoughType::stock;
}

}  // namespace normalize::symbols
