// What the interval functions' parameters take, for the notes on their
// failures (frame/notes.h).
//
//   dtstr  a date text starting YYYYMMDD: a str; anything else fails in
//          len(), the slice (a dict: KeyError) or strptime with TypeError, a text strptime cannot read
//          (or an invalid date) with ValueError, both at the anchor
//          statements 1 to 4.
//   n      an int: anything else fails in range(n - 2, -1, -1) (TypeError);
//          a count whose oldest period starts before year 1 fails in the
//          date arithmetic of the later statements (ValueError or
//          OverflowError).
#include "frame/notes.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "calendar/calendar.h"
#include "calendar/periods.h"
#include "frame/text.h"

namespace normalize::calendar {
namespace {

enum class Unit { weeks, months, years };

const char* unit_name(Unit unit) {
    switch (unit) {
        case Unit::weeks:
            return "weeks";
        case Unit::months:
            return "months";
        default:
            return "years";
    }
}

// The largest n whose oldest period starts in year 1 or later, counted back
// from `d` as each body counts.
int64_t largest_n(Unit unit, dates::Ymd d) {
    switch (unit) {
        case Unit::weeks: {
            // The oldest Monday: ordinal(d) - isoweekday(d) - 7 * (n - 2) - 6 >= 1.
            const int64_t ordinal = dates::ymd_to_ord(d);
            const int64_t spare = ordinal - dates::isoweekday(static_cast<int>(ordinal)) - 7;
            return (spare >= 0 ? spare / 7 : -((-spare + 6) / 7)) + 2;
        }
        case Unit::months:
            return int64_t{d.year - 1} * 12 + d.month;
        default:
            return d.year;
    }
}

// The anchor date in the first eight characters of the exact str `dtstr`,
// when they are ASCII digits of a valid date.
bool compact_date(PyObject* dtstr, dates::Ymd& d) {
    if (PyUnicode_GET_LENGTH(dtstr) < 8) return false;
    return frame::visit_chars(
        dtstr, [&d](const auto* chars, size_t) { return dates::parse_compact_date(chars, d); });
}

void diagnose(Unit unit, const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr,
              frame::Arg n) {
    if (!frame::is_builtin_value(dtstr)) return;

    if (failure.statement <= OpeningLine::head) {
        const bool text = PyUnicode_CheckExact(dtstr);
        // A dict fails at dtstr[:8] with KeyError where slices hash (3.12 on).
        if (failure.raised(text ? PyExc_ValueError : PyExc_TypeError) ||
            (PyDict_CheckExact(dtstr) && failure.raised(PyExc_KeyError))) {
            finding.blame(dtstr);
            finding.takes = "a date text starting YYYYMMDD (such as '20230615')";
        }
        return;
    }

    // The anchor date was read: dtstr is a str.
    if (!PyUnicode_CheckExact(dtstr) || !frame::is_builtin_value(n)) return;
    if (!PyLong_CheckExact(n)) {
        if (!PyBool_Check(n) && failure.raised(PyExc_TypeError)) {
            finding.blame(n);
            finding.takes = std::string("an int, the number of ") + unit_name(unit);
        }
        return;
    }
    if (!failure.raised(PyExc_ValueError) && !failure.raised(PyExc_OverflowError)) return;
    finding.takes = std::string("a number of ") + unit_name(unit) + " reaching back no further than year 1";
    dates::Ymd d{};
    if (compact_date(dtstr, d)) {
        const int64_t most = largest_n(unit, d);
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (overflow == 0 && value <= most) return;  // the count fits: the failure is not n's
        char date[9];
        std::snprintf(date, sizeof date, "%04d%02d%02d", d.year, d.month, d.day);
        finding.takes += " (at most " + std::to_string(most) + " from " + date + ")";
    }
    finding.blame(n);
}

}  // namespace

void diagnose_weeks(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n) {
    diagnose(Unit::weeks, failure, finding, dtstr, n);
}
void diagnose_months(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n) {
    diagnose(Unit::months, failure, finding, dtstr, n);
}
void diagnose_years(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n) {
    diagnose(Unit::years, failure, finding, dtstr, n);
}

}  // namespace normalize::calendar
