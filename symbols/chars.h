// Character-level rules of the symbol functions, free of the interpreter.
// They work on the code points of a text (any of the three storage widths).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace normalize::symbols {

// The whitespace that str.strip() removes: the ASCII separators and controls
// 0x09-0x0D and 0x1C-0x20, and the Unicode characters of bidirectional class
// WS, B or S or of category Zs.
constexpr bool is_space(uint32_t c) noexcept {
    if (c < 0x80) [[likely]]
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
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

// Bytes of `word` that are '.' flagged by their high bit.  Only the lowest
// flag is exact (a borrow may flag bytes above a true '.'), which is the one
// a scan for the first dot reads.
template <class Word>
constexpr Word dot_flags(Word word) noexcept {
    constexpr Word kOnes = static_cast<Word>(0x0101010101010101u);
    constexpr Word kHighs = static_cast<Word>(0x8080808080808080u);
    const Word x = word ^ static_cast<Word>(kOnes * '.');
    return (x - kOnes) & ~x & kHighs;
}

template <class Word>
inline Word load(const unsigned char* p) noexcept {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The first '.' in [from, to), or `to`, a word at a time: never reading
// outside the range, the last word overlapping the one before it.
[[gnu::always_inline]] inline const unsigned char* find_dot_narrow(const unsigned char* from,
                                                                   const unsigned char* to) noexcept {
    const size_t n = static_cast<size_t>(to - from);
    if (n >= 8) {
        for (; to - from > 8; from += 8) {
            if (const uint64_t flags = dot_flags(load<uint64_t>(from)))
                return from + (__builtin_ctzll(flags) >> 3);
        }
        from = to - 8;
        const uint64_t flags = dot_flags(load<uint64_t>(from));
        return flags != 0 ? from + (__builtin_ctzll(flags) >> 3) : to;
    }
    if (n >= 4) {
        if (const uint32_t flags = dot_flags(load<uint32_t>(from))) return from + (__builtin_ctz(flags) >> 3);
        from = to - 4;
        const uint32_t flags = dot_flags(load<uint32_t>(from));
        return flags != 0 ? from + (__builtin_ctz(flags) >> 3) : to;
    }
    for (; from != to; ++from) {
        if (*from == '.') return from;
    }
    return to;
}

// The first '.' in [from, to), or `to`.
template <class Char>
[[gnu::always_inline]] inline const Char* find_dot(const Char* from, const Char* to) noexcept {
    if constexpr (sizeof(Char) == 1) {
        return reinterpret_cast<const Char*>(find_dot_narrow(reinterpret_cast<const unsigned char*>(from),
                                                             reinterpret_cast<const unsigned char*>(to)));
    } else {
        while (from != to && *from != '.') ++from;
        return from;
    }
}

struct Range {
    size_t begin, end;
};

// [0, n) narrowed to the text without leading and trailing whitespace.
template <class Char>
Range strip_range(const Char* s, size_t n) noexcept {
    size_t begin = 0, end = n;
    while (begin < end && is_space(s[begin])) ++begin;
    while (end > begin && is_space(s[end - 1])) --end;
    return {begin, end};
}

// True and the pieces when the stripped text holds a dot; false otherwise
// (the text has a single piece, so there is no second one to put first).
// Stripping is skipped when neither end is whitespace, the usual case.
//
// With `kSecondDot` false the suffix is left running to the end of the
// stripped text: the caller looks for a second dot itself.
template <class Char, bool kSecondDot = true>
[[gnu::always_inline]] inline bool split_symbol(const Char* s, size_t n, Pieces& out) noexcept {
    size_t begin = 0, end = n;
    if (n == 0) return false;
    // Printable ASCII other than the blank is never whitespace.
    auto printable = [](uint32_t c) { return c - 0x21u < 0x5Eu; };
    if (!printable(s[0]) || !printable(s[n - 1])) [[unlikely]] {
        const Range stripped = strip_range(s, n);
        begin = stripped.begin;
        end = stripped.end;
    }
    const Char* last = s + end;
    const Char* dot = find_dot(s + begin, last);
    if (dot == last) return false;
    const Char* second = kSecondDot ? find_dot(dot + 1, last) : last;
    const size_t d = static_cast<size_t>(dot - s);
    out = Pieces{begin, d, d + 1, static_cast<size_t>(second - s)};
    return true;
}

// The largest code point in s[begin, end), 0 when empty.
template <class Char>
uint32_t max_char(const Char* s, size_t begin, size_t end) noexcept {
    uint32_t m = 0;
    for (size_t i = begin; i < end; ++i) m = s[i] > m ? static_cast<uint32_t>(s[i]) : m;
    return m;
}

// `word` with every '-' byte turned into '_' (an exact byte test).  With
// `kAscii` every byte is below 0x80, so adding 0x7F to a byte never carries
// into the next one and the test is shorter.
template <bool kAscii, class Word>
constexpr Word dashes_to_underscores(Word word) noexcept {
    constexpr Word kLows = static_cast<Word>(0x7F7F7F7F7F7F7F7Fu);
    constexpr Word kHighs = static_cast<Word>(0x8080808080808080u);
    constexpr Word kOnes = static_cast<Word>(0x0101010101010101u);
    const Word x = word ^ static_cast<Word>(kOnes * '-');  // a zero byte where the word has '-'
    Word dashes;                                           // the high bit of each '-' byte
    if constexpr (kAscii) {
        dashes = ~(x + kLows) & kHighs;
    } else {
        dashes = ~(((x & kLows) + kLows) | x | kLows);
    }
    return word ^ static_cast<Word>((dashes >> 7) * static_cast<Word>('-' ^ '_'));
}

template <class Word>
inline void store(unsigned char* p, Word word) noexcept {
    std::memcpy(p, &word, sizeof word);
}

// Copies n bytes from `from` to `out`, every '-' turned into '_', a word at a
// time (the last word overlapping the one before it).  `kAscii`: every byte
// is below 0x80.
template <bool kAscii>
[[gnu::always_inline]] inline void copy_replacing_dashes(const unsigned char* from, size_t n,
                                                         unsigned char* out) noexcept {
    if (n >= 8) {
        size_t i = 0;
        for (; n - i > 8; i += 8) store(out + i, dashes_to_underscores<kAscii>(load<uint64_t>(from + i)));
        store(out + n - 8, dashes_to_underscores<kAscii>(load<uint64_t>(from + n - 8)));
    } else if (n >= 4) {
        store(out, dashes_to_underscores<kAscii>(load<uint32_t>(from)));
        store(out + n - 4, dashes_to_underscores<kAscii>(load<uint32_t>(from + n - 4)));
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = from[i] == '-' ? '_' : from[i];
    }
}

// For ASCII text: copy_replacing_dashes that also looks for a '.', and
// false when the n bytes hold one (what it wrote is then of no use).
[[gnu::always_inline]] inline bool copy_ascii_until_dot(const unsigned char* from, size_t n,
                                                        unsigned char* out) noexcept {
    auto dots = [](auto word) {  // exact for ASCII: no byte reaches 0x80
        using Word = decltype(word);
        constexpr Word kLows = static_cast<Word>(0x7F7F7F7F7F7F7F7Fu);
        constexpr Word kHighs = static_cast<Word>(0x8080808080808080u);
        constexpr Word kOnes = static_cast<Word>(0x0101010101010101u);
        return (~((word ^ static_cast<Word>(kOnes * '.')) + kLows) & kHighs) != 0;
    };
    if (n >= 8) {
        size_t i = 0;
        for (; n - i > 8; i += 8) {
            const uint64_t word = load<uint64_t>(from + i);
            if (dots(word)) return false;
            store(out + i, dashes_to_underscores<true>(word));
        }
        const uint64_t word = load<uint64_t>(from + n - 8);
        if (dots(word)) return false;
        store(out + n - 8, dashes_to_underscores<true>(word));
    } else if (n >= 4) {
        const uint32_t head = load<uint32_t>(from), tail = load<uint32_t>(from + n - 4);
        if (dots(head) || dots(tail)) return false;
        store(out, dashes_to_underscores<true>(head));
        store(out + n - 4, dashes_to_underscores<true>(tail));
    } else {
        for (size_t i = 0; i < n; ++i) {
            if (from[i] == '.') return false;
            out[i] = from[i] == '-' ? '_' : from[i];
        }
    }
    return true;
}

// Writes suffix + '_' + code into `out` (suffix_len + 1 + code_len code
// points), every '-' turned into '_'.  `Out` must be wide enough for every
// code point of the two pieces.
template <class Char, class Out>
[[gnu::always_inline]] inline void write_underscore_form(const Char* s, const Pieces& p, Out* out) noexcept {
    if constexpr (sizeof(Char) == 1 && sizeof(Out) == 1) {
        const auto* text = reinterpret_cast<const unsigned char*>(s);
        auto* to = reinterpret_cast<unsigned char*>(out);
        const size_t suffix_len = p.suffix_end - p.suffix_begin;
        copy_replacing_dashes<false>(text + p.suffix_begin, suffix_len, to);
        to[suffix_len] = '_';
        copy_replacing_dashes<false>(text + p.code_begin, p.code_end - p.code_begin, to + suffix_len + 1);
    } else {
        auto copy = [&out](const Char* from, const Char* to) {
            for (; from != to; ++from) *out++ = static_cast<Out>(*from == '-' ? '_' : *from);
        };
        copy(s + p.suffix_begin, s + p.suffix_end);
        *out++ = static_cast<Out>('_');
        copy(s + p.code_begin, s + p.code_end);
    }
}

enum class RoughType { futures, fund, repo, stock };

// The rough type from the leading code points (up to four are looked at):
// "I" futures; "5", "15", "16", "18" fund; "204", "1318" repo; else stock.
template <class Char>
inline RoughType classify(const Char* s, size_t n) noexcept {
    if (n == 0) return RoughType::stock;
    switch (s[0]) {
        case 'I':
            return RoughType::futures;
        case '5':
            return RoughType::fund;
        case '1':
            if (n < 2) return RoughType::stock;
            if (s[1] == '5' || s[1] == '6' || s[1] == '8') return RoughType::fund;
            return n >= 4 && s[1] == '3' && s[2] == '1' && s[3] == '8' ? RoughType::repo : RoughType::stock;
        case '2':
            return n >= 3 && s[1] == '0' && s[2] == '4' ? RoughType::repo : RoughType::stock;
        default:
            return RoughType::stock;
    }
}

}  // namespace normalize::symbols
