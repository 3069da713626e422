// Date parameters rewritten on code units alone: the three spellings of a
// day (and a time of day) that pandas' Timestamp reads the one obvious way,
// "YYYYMMDD", "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" in ASCII digits, and
// the formats made of %Y %m %d %H %M %S %% and other printable ASCII
// characters, written as datetime.strftime writes them (every field with two
// digits, the year with four, since only years 1900 to 2200 are read here:
// inside the range of every pandas release's Timestamp).  No Python here.
#pragma once

#include <cstddef>

namespace normalize::sql::dates {

struct Stamp {
    int year, month, day, hour, minute, second;
};

inline constexpr int kMinYear = 1900;
inline constexpr int kMaxYear = 2200;

namespace detail {

template <class Char>
constexpr bool digits(const Char* s, size_t n, int& value) {
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + static_cast<int>(s[i] - '0');
    }
    return true;
}

constexpr int days_in_month(int year, int month) {
    constexpr int kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month];
}

}  // namespace detail

// Reads `s[0:n]` in one of the three spellings into `out`: true for a valid
// date (and time) with a year from kMinYear to kMaxYear, else false.
template <class Char>
constexpr bool parse_stamp(const Char* s, size_t n, Stamp& out) {
    out = Stamp{0, 0, 0, 0, 0, 0};
    bool ok;
    if (n == 8) {
        ok = detail::digits(s, 4, out.year) && detail::digits(s + 4, 2, out.month) &&
             detail::digits(s + 6, 2, out.day);
    } else if (n == 10 || n == 19) {
        ok = s[4] == '-' && s[7] == '-' && detail::digits(s, 4, out.year) &&
             detail::digits(s + 5, 2, out.month) && detail::digits(s + 8, 2, out.day);
        if (ok && n == 19) {
            ok = s[10] == ' ' && s[13] == ':' && s[16] == ':' && detail::digits(s + 11, 2, out.hour) &&
                 detail::digits(s + 14, 2, out.minute) && detail::digits(s + 17, 2, out.second) &&
                 out.hour < 24 && out.minute < 60 && out.second < 60;
        }
    } else {
        return false;
    }
    return ok && out.year >= kMinYear && out.year <= kMaxYear && out.month >= 1 && out.month <= 12 &&
           out.day >= 1 && out.day <= detail::days_in_month(out.year, out.month);
}

// The length of `format[0:n]` written for any stamp, when it is made of the
// directives above and printable ASCII; 0 when it is not (an empty format
// is written by the library itself).
template <class Char>
constexpr size_t formatted_length(const Char* format, size_t n) {
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) {
        const Char c = format[i];
        if (c < 0x20 || c > 0x7e) return 0;
        if (c != '%') {
            ++length;
            continue;
        }
        if (++i == n) return 0;
        switch (format[i]) {
            case 'Y':
                length += 4;
                break;
            case 'm':
            case 'd':
            case 'H':
            case 'M':
            case 'S':
                length += 2;
                break;
            case '%':
                length += 1;
                break;
            default:
                return 0;
        }
    }
    return length;
}

// Writes `stamp` in `format[0:n]` (for which formatted_length is not 0) to
// `out`; returns the end of what was written.
template <class Char, class Out>
constexpr Out* write_formatted(const Stamp& stamp, const Char* format, size_t n, Out* out) {
    auto two = [&out](int v) {
        *out++ = static_cast<Out>('0' + v / 10);
        *out++ = static_cast<Out>('0' + v % 10);
    };
    for (size_t i = 0; i < n; ++i) {
        if (format[i] != '%') {
            *out++ = static_cast<Out>(format[i]);
            continue;
        }
        switch (format[++i]) {
            case 'Y':
                two(stamp.year / 100);
                two(stamp.year % 100);
                break;
            case 'm':
                two(stamp.month);
                break;
            case 'd':
                two(stamp.day);
                break;
            case 'H':
                two(stamp.hour);
                break;
            case 'M':
                two(stamp.minute);
                break;
            case 'S':
                two(stamp.second);
                break;
            default:
                *out++ = static_cast<Out>('%');
                break;
        }
    }
    return out;
}

}  // namespace normalize::sql::dates
