// get_wek_interval: the last n weeks, Monday to Sunday, up to the anchor date.
#include "calendar/calendar.h"
#include "calendar/periods.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::GlobalSite;

static_assert(spans_on_consecutive_lines<WeekLine>(),
              "append_span() runs a span's three statements on consecutive lines");

constexpr frame::SmallInt kSix{6}, kSeven{7};

AnchorSites anchor_sites{GlobalSite{kImportDatetime}, GlobalSite{kImportDatetime}};
// One site per statement that reads the global, named after it.
GlobalSite dayscount_site{kImportDatetime}, sixdays_site{kImportDatetime}, date_from_site{kImportDatetime},
    date_to_site{kImportDatetime};
GlobalSite last_dayscount_site{kImportDatetime}, last_date_from_site{kImportDatetime},
    last_date_to_site{kImportDatetime};

// datetime.timedelta(days=<days>): the global read at `site`, then the
// keyword's value from days() (a new reference, or null with an exception
// set), as the call evaluates them.  New reference, or null with an exception
// set.
template <class Days>
Ref timedelta_days(GlobalSite& site, Days&& days) {
    Ref timedelta = global_attr(site, kTimedelta);
    if (!timedelta) return timedelta;
    Ref value = days();
    if (!value) return value;
    PyObject* argv[] = {value.get()};
    return Ref::steal(PyObject_Vectorcall(timedelta.get(), argv, 0, kDaysKeyword.get()));
}

// d.isoweekday() <combine> <operand>, the operand from operand() once the
// method has returned.  New reference, or null with an exception set.
template <class Operand>
Ref weekday_and(PyObject* d, binaryfunc combine, Operand&& operand) {
    Ref weekday = Ref::steal(PyObject_CallMethodNoArgs(d, kIsoweekday.get()));
    if (!weekday) return weekday;
    Ref other = operand();
    if (!other) return other;
    return Ref::steal(combine(weekday.get(), other.get()));
}

Ref generic(Call& call, PyObject* dtstr, PyObject* n, Ref& read) {
    Ref d = anchor_date(call, dtstr, anchor_sites, std::move(read));
    if (!d) return {};
    call.at(OpeningLine::date_list);
    Ref date_list = Ref::steal(PyList_New(0));
    if (!date_list) return {};
    call.at(WeekLine::loop);
    Ref counts = count_down(n);
    if (!counts) return {};
    while (Ref count = Ref::steal(PyIter_Next(counts.get()))) {
        call.at(WeekLine::dayscount);
        Ref dayscount = timedelta_days(dayscount_site, [&] {
            return weekday_and(d.get(), PyNumber_Add,
                               [&] { return Ref::steal(PyNumber_Multiply(count.get(), kSeven.get())); });
        });
        if (!dayscount) return {};
        call.at(WeekLine::dayto);
        Ref dayto = Ref::steal(PyNumber_Subtract(d.get(), dayscount.get()));
        if (!dayto) return {};
        call.at(WeekLine::sixdays);
        Ref sixdays = timedelta_days(sixdays_site, [] { return Ref::borrow(kSix.get()); });
        if (!sixdays) return {};
        call.at(WeekLine::dayfrom);
        Ref dayfrom = Ref::steal(PyNumber_Subtract(dayto.get(), sixdays.get()));
        if (!dayfrom) return {};
        if (append_span(call, WeekLine::date_from, date_from_site, date_to_site, date_list.get(),
                        date_attributes_of(dayfrom.get()), date_attributes_of(dayto.get())) < 0) {
            return {};
        }
        call.at(WeekLine::loop);
    }
    if (PyErr_Occurred()) return {};

    call.at(WeekLine::last_dayscount);
    Ref dayscount = timedelta_days(last_dayscount_site, [&] {
        return weekday_and(d.get(), PyNumber_Subtract, [] { return Ref::borrow(kOne.get()); });
    });
    if (!dayscount) return {};
    call.at(WeekLine::last_dayfrom);
    Ref dayfrom = Ref::steal(PyNumber_Subtract(d.get(), dayscount.get()));
    if (!dayfrom) return {};
    // 16: dayto = d
    if (append_span(call, WeekLine::last_date_from, last_date_from_site, last_date_to_site, date_list.get(),
                    date_attributes_of(dayfrom.get()), date_attributes_of(d.get())) < 0) {
        return {};
    }
    return date_list;
}

// The same list from the calendar arithmetic.  With w the anchor's ISO
// weekday, the anchor's own week starts on its Monday, w - 1 days before it,
// and each earlier week seven days before the next: the oldest Monday is
// found once and the weeks are stepped from it.  1 January of year 1 is a
// Monday, so the history fits when the oldest Monday is on or after it.
frame::Fast fill(Call& call, const FastArgs& args) {
    const int anchor = dates::ymd_to_ord(args.anchor);
    const int monday = anchor - (dates::isoweekday(anchor) - 1);
    const int64_t earlier = args.n - 1;  // the complete weeks before the anchor's own
    if (earlier > (monday - 1) / 7) {
        return frame::Fast::declined();
    }
    call.at(OpeningLine::date_list);
    // The oldest Monday: a short step back from the anchor, or from its ordinal.
    const int back = anchor - monday + 7 * static_cast<int>(earlier);
    const dates::Ymd oldest =
        back <= 28 ? dates::sub_days(args.anchor, back) : dates::ord_to_ymd(anchor - back);
    return fill_periods(earlier, WeekStepper{oldest}, args.anchor, anchor - monday);
}

const frame::FastPath<fast_interval<fill, anchor_sites>, generic> weeks{standard_guard()};

}  // namespace

PyObject* get_wek_interval(Call& call, PyObject* dtstr, PyObject* n) {
    Ref read;  // the global as the fast path read it, handed on to the generic path
    return weeks(call, dtstr, n, read).release();
}

}  // namespace normalize::calendar
