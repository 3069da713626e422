// What the three interval bodies share inside this folder: the names and
// small integers they use, the gate of their fast path with the texts and
// tuples it builds, and the generic steps that read alike in all three (the
// anchor date, the constructor call, the period tuple).
//
// Each body keeps its own source lines and its own global sites; these
// helpers take the sites and leave the lines of the statements to the caller
// (but for the opening ones, OpeningLine, calendar/lines.h).
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>

#include "calendar/dates.h"
#include "calendar/lines.h"
#include "frame/compat.h"
#include "frame/fast.h"
#include "frame/frame.h"
#include "frame/text.h"

namespace normalize::calendar {

extern const frame::Name kDatetime, kTimedelta, kYear, kMonth, kDay, kIsoweekday;

// Small ints the bodies share.
inline constexpr frame::SmallInt kZero{0}, kOne{1}, kTwo{2}, kMinusOne{-1}, kTwelve{12}, kTwentyThree{23},
    kThirtyOne{31}, kFiftyNine{59};

// The keyword names of `timedelta(days=...)`: the tuple ("days",).
extern const frame::Constant kDaysKeyword;

// The global sites of a body's anchor statements: strptime of the whole text
// (OpeningLine::whole) and of dtstr[:8] (OpeningLine::head).
struct AnchorSites {
    frame::GlobalSite whole;
    frame::GlobalSite head;
};

// ---- fast path ----

struct FastArgs {
    dates::Ymd anchor;
    int64_t n;  // any n below 1 is given as 1
};

// The fast path's guard (gate.cpp): the standard `datetime` module and the
// bindings strptime and strftime run through.
frame::GuardCore& standard_guard() noexcept;

// Whether `module`, the global `datetime` as the anchor statement read it, is
// the module whose bindings the guard checked, the guard asked again unless
// `guard_still_holds` (nothing ran since it last held).
bool is_standard_datetime(PyObject* module, bool guard_still_holds) noexcept;

// A body's fast function, in the form frame::FastPath runs, with `Fill` its
// calendar arithmetic.  It takes the call when `dtstr` is an exact str whose
// first eight characters (the whole text when it has eight) are ASCII digits
// forming a valid "%Y%m%d" date, `n` is an exact int, and the global
// `datetime` is the standard module, unpatched, with the standard
// `time.strftime` behind their strftime.  Only then do strptime, the
// constructors, strftime and the day counts give what the calendar arithmetic
// of dates.h gives, so every other case is declined.
//
// It leaves in `read` the value of `datetime` read for the anchor statement
// (or nothing when it was not read): the generic path takes it as its first
// read, so the global is read exactly as often as the step-by-step form reads
// it.  Failed: that read failed, with its exception set, reported on the
// anchor statement.  `Fill` declines a history that would reach before year
// 1: the generic path then raises the library's own error.
template <frame::Fast (*Fill)(frame::Call&, const FastArgs&), AnchorSites& Sites>
frame::Fast fast_interval(frame::Call& call, PyObject* dtstr, PyObject* n, Ref& read) {
    using frame::Fast;
    if (!PyUnicode_CheckExact(dtstr) || !PyLong_CheckExact(n)) return Fast::declined();
    if (frame::compat::unicode_ready(dtstr) < 0) {
        call.at(OpeningLine::length);
        return Fast::failed();
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(dtstr);
    // A shorter text is read by strptime's own rules (single-digit fields).
    if (length < 8) return Fast::declined();
    FastArgs args;
    const bool parsed = frame::visit_chars(
        dtstr, [&args](const auto* chars, size_t) { return dates::parse_compact_date(chars, args.anchor); });
    if (!parsed) return Fast::declined();

    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow > 0) return Fast::declined();  // no history that long fits the calendar
    args.n = overflow < 0 || value < 1 ? 1 : value;

    // The first use of the global in the step-by-step form: len() of an exact
    // str has no effect to keep in order before it.
    const bool whole = length == 8;
    frame::GlobalSite& site = whole ? Sites.whole : Sites.head;
    // Read from the site's own record, the global runs no Python code, and
    // what the guard found before this call still stands.
    const bool quiet = site.reads_quietly();
    read = site.read();
    if (!read) {
        call.at(whole ? OpeningLine::whole : OpeningLine::head);
        return Fast::failed();
    }
    if (!is_standard_datetime(read.get(), quiet)) return Fast::declined();
    return Fill(call, args);
}

// A new exact str holding the timestamp of `date` at 00:00:00 or (with
// `kLastSecond`) 23:59:59.
template <bool kLastSecond>
[[gnu::always_inline]] inline Ref new_timestamp(dates::Ymd date) {
    if (date.year >= 1000) [[likely]] {
        Ref text = frame::new_ascii(dates::kLongTimestampLength);
        if (text) dates::format_long_timestamp<kLastSecond>(frame::ascii_chars(text.get()), date);
        return text;
    }
    Ref text = frame::new_ascii(static_cast<Py_ssize_t>(dates::timestamp_length(date.year)));
    if (text) {
        if (kLastSecond) {
            dates::format_timestamp(frame::ascii_chars(text.get()), date, 23, 59, 59);
        } else {
            dates::format_timestamp(frame::ascii_chars(text.get()), date, 0, 0, 0);
        }
    }
    return text;
}

// A period tuple (start at 00:00:00, end at 23:59:59, days) built straight from
// the dates, `days` from 0 to 365; null with an exception set.  Inline: the
// fast bodies build one per period.
[[gnu::always_inline]] inline Ref new_period(dates::Ymd from, dates::Ymd to, int days) {
    Ref start = new_timestamp<false>(from);
    if (!start) return start;
    Ref end = new_timestamp<true>(to);
    if (!end) return end;
    // Every day count a period can have is a small int; ints are immutable,
    // so the fast path hands out the shared ones.
    assert(days >= 0 && days <= 365 && 365 <= frame::kSmallIntMax);
    Ref count = Ref::borrow(frame::small_int(days));
    Ref period = Ref::steal(PyTuple_New(3));
    if (!period) return period;
    PyTuple_SET_ITEM(period.get(), 0, start.release());
    PyTuple_SET_ITEM(period.get(), 1, end.release());
    PyTuple_SET_ITEM(period.get(), 2, count.release());
    return period;
}

// A list of `n` empty slots for the fast path to fill, kept from the
// collector until finish_period_list(): a collection that an allocation runs
// in between (and any gc.callbacks hook or __del__ it runs) never meets the
// empty slots.  Null with an exception set.
inline Ref new_period_list(Py_ssize_t n) {
    Ref list = Ref::steal(PyList_New(n));
    if (list) PyObject_GC_UnTrack(list.get());
    return list;
}

// The list handed back to the collector once every slot holds its period.
inline Ref finish_period_list(Ref list) {
    PyObject_GC_Track(list.get());
    return list;
}

// One period of a fast path: its first and last day and its day count (from
// 0 to 365).
struct Span {
    dates::Ymd from;
    dates::Ymd to;
    int days;
};

// The complete periods before the anchor's own, stepped from the oldest:
// current() is the period a stepper stands at, next(span) moves it on from
// that period, and start() is the first day of the period it stands at
// (after the last complete one, the anchor's own).  Each knows only its own
// calendar; the history has been checked to fit (year 1 or later) before one
// is made.
class WeekStepper {
public:
    explicit constexpr WeekStepper(dates::Ymd monday) : from_(monday) {}
    constexpr dates::Ymd start() const { return from_; }
    constexpr Span current() const { return {from_, dates::add_days(from_, 6), 6}; }
    constexpr void next(const Span& span) { from_ = dates::add_days(span.to, 1); }

private:
    dates::Ymd from_;
};

class MonthStepper {
public:
    // `number`: the oldest month as year * 12 + month - 1.
    explicit constexpr MonthStepper(int number) : year_(number / 12), month_(number % 12 + 1) {}
    constexpr dates::Ymd start() const { return {year_, month_, 1}; }
    constexpr Span current() const {
        const int last = dates::days_in_month(year_, month_);
        return {{year_, month_, 1}, {year_, month_, last}, last - 1};
    }
    constexpr void next(const Span&) {
        if (++month_ > 12) {
            month_ = 1;
            ++year_;
        }
    }

private:
    int year_, month_;
};

class YearStepper {
public:
    explicit constexpr YearStepper(int year) : year_(year) {}
    constexpr dates::Ymd start() const { return {year_, 1, 1}; }
    constexpr Span current() const {
        return {{year_, 1, 1}, {year_, 12, 31}, dates::is_leap(year_) ? 365 : 364};
    }
    constexpr void next(const Span&) { ++year_; }

private:
    int year_;
};

// The fast path's list: the `earlier` complete periods `step` gives, oldest
// first, then the anchor's own from the stepper's start() to `anchor`,
// `last_days` days.  A new list, or null with an exception set.  Inline: each
// body gets its own loop with the stepper's arithmetic in it.
template <class Stepper>
[[gnu::always_inline]] inline frame::Fast fill_periods(int64_t earlier, Stepper step, dates::Ymd anchor,
                                                       int last_days) {
    using frame::Fast;
    Ref date_list = new_period_list(static_cast<Py_ssize_t>(earlier + 1));
    if (!date_list) return Fast::failed();
    for (Py_ssize_t i = 0; i < earlier; ++i) {
        const Span span = step.current();
        Ref period = new_period(span.from, span.to, span.days);
        if (!period) return Fast::failed();
        PyList_SET_ITEM(date_list.get(), i, period.release());
        step.next(span);
    }
    Ref period = new_period(step.start(), anchor, last_days);
    if (!period) return Fast::failed();
    PyList_SET_ITEM(date_list.get(), static_cast<Py_ssize_t>(earlier), period.release());
    return Fast::done(finish_period_list(std::move(date_list)));
}

// ---- generic path ----

// Statements 1 to 4 of every body: the anchor date `d` parsed from dtstr.
// `read` is the gate's read of the global (may be empty).  New reference, or
// null with the exception set and its statement recorded.
Ref anchor_date(frame::Call& call, PyObject* dtstr, AnchorSites& sites, Ref read);

// `datetime.<attr>`, the global read at `site`.
Ref global_attr(frame::GlobalSite& site, const frame::Name& attr);

// cls(year, month, day, hour, minute, second).
Ref call_datetime(PyObject* cls, PyObject* year, PyObject* month, PyObject* day, PyObject* hour,
                  PyObject* minute, PyObject* second);

// A new iterator over range(n - 2, -1, -1), with the builtin range resolved
// at initialisation.
Ref count_down(PyObject* n);

// The date part of one `datetime.datetime(year, month, day, h, m, s)` call:
// three objects given (date_values), or the attributes year, month and day
// of one object (date_attributes_of, `attributes_of` set), read after the
// class as the statement reads them.
struct DateFields {
    PyObject* attributes_of;
    PyObject* year;
    PyObject* month;
    PyObject* day;
};
inline DateFields date_attributes_of(PyObject* date) { return {date, nullptr, nullptr, nullptr}; }
inline DateFields date_values(PyObject* year, PyObject* month, PyObject* day) {
    return {nullptr, year, month, day};
}

// Whether a body's named lines put each of its two spans (the loop's and the
// last period's) on consecutive lines, as append_span() runs them.
template <class Line>
constexpr bool spans_on_consecutive_lines() {
    return Line::date_to == Line::date_from + 1 && Line::append == Line::date_from + 2 &&
           Line::last_date_to == Line::last_date_from + 1 && Line::last_append == Line::last_date_from + 2;
}

// The three statements that end every period of every body, on consecutive
// lines from `statement` (a body checks that its names of them follow so,
// spans_on_consecutive_lines()):
//   date_from = datetime.datetime(<from>, 0, 0, 0)
//   date_to = datetime.datetime(<to>, 23, 59, 59)
//   date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
// with F the timestamp format and the global read at `from_site` and
// `to_site`.  0, or -1 with an exception set and its statement recorded.
int append_span(frame::Call& call, int statement, frame::GlobalSite& from_site, frame::GlobalSite& to_site,
                PyObject* date_list, DateFields from, DateFields to);

// Statements 1 to 9 of the monthly and yearly bodies, which read alike:
//   (1-4: d, the anchor date)
//   5  date_list = []
//   6  year_now = d.year
//   7  month_now = d.month
//   8  day_now = d.day
//   9  for count in range(n - 2, -1, -1):   (the iterator, not yet stepped)
struct Opening {
    Ref d, date_list, year_now, month_now, day_now, counts;
};
// 0, or -1 with an exception set and its statement recorded; `read` as for
// anchor_date().
int open_anchored(frame::Call& call, PyObject* dtstr, PyObject* n, AnchorSites& sites, Ref read,
                  Opening& out);

// The end of the monthly and yearly bodies, once their loop has stopped
// (with the error of the iteration, if any, still set):
//   date_from = datetime.datetime(year_now, <month>, 1, 0, 0, 0)
//   date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
//   date_list.append(...)
//   return date_list
// from `statement`, with the global read at `from_site` and `to_site` and
// <month> `from_month` (month_now or 1).  The list (a new reference), or null
// with an exception set and its statement recorded.
PyObject* close_anchored(frame::Call& call, int statement, frame::GlobalSite& from_site,
                         frame::GlobalSite& to_site, Opening& opening, PyObject* from_month);

}  // namespace normalize::calendar
