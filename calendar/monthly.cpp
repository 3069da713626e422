// get_mon_interval: the last n calendar months up to the anchor date.
//
// The generic path does this arithmetic through the number protocol on
// whatever `d.year` and `d.month` return, as the statements read.
#include "calendar/calendar.h"
#include "calendar/periods.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;

static_assert(spans_on_consecutive_lines<MonthLine>(),
              "append_span() runs a span's three statements on consecutive lines");

constexpr frame::SmallInt kFour{4}, kEleven{11}, kHundred{100}, kFourHundred{400}, kTwentyEight{28},
    kTwentyNine{29}, kThirty{30};
// (4, 6, 9, 11).  Built from its own ints: constants are created in no
// particular order.
const Constant kShortMonths{[]() -> PyObject* { return Py_BuildValue("(iiii)", 4, 6, 9, 11); }};

AnchorSites anchor_sites{GlobalSite{kImportDatetime}, GlobalSite{kImportDatetime}};
// One site per statement that reads the global, named after it.
GlobalSite date_from_site{kImportDatetime}, date_to_site{kImportDatetime},
    last_date_from_site{kImportDatetime}, last_date_to_site{kImportDatetime};

// The truth of `value % divisor <op> 0`: 1, 0, or -1 with an exception set.
int remainder_is(PyObject* value, PyObject* divisor, int op) {
    Ref rest = Ref::steal(PyNumber_Remainder(value, divisor));
    if (!rest) return -1;
    Ref test = Ref::steal(PyObject_RichCompare(rest.get(), kZero.get(), op));
    if (!test) return -1;
    return PyObject_IsTrue(test.get());
}

// MonthLine::earlier_year to tem_month: (year, tem_month) for `count`, `year` updated in place.
Ref month_before(Call& call, PyObject* month, PyObject* count, Ref& year) {
    call.at(MonthLine::earlier_year);
    Ref diff = Ref::steal(PyNumber_Subtract(month, count));
    if (!diff) return diff;
    Ref test = Ref::steal(PyObject_RichCompare(diff.get(), kOne.get(), Py_LE));
    if (!test) return test;
    const int earlier_year = PyObject_IsTrue(test.get());
    if (earlier_year < 0) return Ref();
    if (!earlier_year) {
        call.at(MonthLine::tem_month);
        diff = Ref::steal(PyNumber_Subtract(month, count));
        if (!diff) return diff;
        return Ref::steal(PyNumber_Subtract(diff.get(), kOne.get()));
    }
    call.at(MonthLine::k);
    Ref k;
    {
        diff = Ref::steal(PyNumber_Subtract(month, count));
        if (!diff) return diff;
        Ref magnitude = Ref::steal(PyNumber_Absolute(diff.get()));
        if (!magnitude) return magnitude;
        Ref above = Ref::steal(PyNumber_Add(magnitude.get(), kOne.get()));
        if (!above) return above;
        Ref quotient = Ref::steal(PyNumber_TrueDivide(above.get(), kTwelve.get()));
        if (!quotient) return quotient;
        k = Ref::steal(PyNumber_Long(quotient.get()));
        if (!k) return k;
    }
    call.at(MonthLine::tem_month_back);
    Ref tem_month;
    {
        diff = Ref::steal(PyNumber_Subtract(month, count));
        if (!diff) return diff;
        Ref shifted = Ref::steal(PyNumber_Add(diff.get(), kEleven.get()));
        if (!shifted) return shifted;
        Ref years = Ref::steal(PyNumber_Multiply(k.get(), kTwelve.get()));
        if (!years) return years;
        tem_month = Ref::steal(PyNumber_Add(shifted.get(), years.get()));
        if (!tem_month) return tem_month;
    }
    call.at(MonthLine::year_back);
    Ref back = Ref::steal(PyNumber_Add(kOne.get(), k.get()));
    if (!back) return back;
    Ref earlier = Ref::steal(PyNumber_InPlaceSubtract(year.get(), back.get()));
    if (!earlier) return earlier;
    year = std::move(earlier);
    return tem_month;
}

// MonthLine::short_month to leap: the last day of tem_month in year (borrowed constant),
// or null with an exception set.
PyObject* month_length(Call& call, PyObject* tem_month, PyObject* year) {
    call.at(MonthLine::short_month);
    const int is_short = PySequence_Contains(kShortMonths.get(), tem_month);
    if (is_short < 0) return nullptr;
    if (is_short) return kThirty.get();
    call.at(MonthLine::february);
    Ref test = Ref::steal(PyObject_RichCompare(tem_month, kTwo.get(), Py_EQ));
    if (!test) return nullptr;
    const int february = PyObject_IsTrue(test.get());
    if (february < 0) return nullptr;
    if (!february) return kThirtyOne.get();
    call.at(MonthLine::leap);
    int leap = remainder_is(year, kFour.get(), Py_EQ);
    if (leap > 0) leap = remainder_is(year, kHundred.get(), Py_NE);
    if (leap == 0) leap = remainder_is(year, kFourHundred.get(), Py_EQ);
    if (leap < 0) return nullptr;
    return leap ? kTwentyNine.get() : kTwentyEight.get();
}

Ref generic(Call& call, PyObject* dtstr, PyObject* n, Ref& read) {
    Opening opening;
    if (open_anchored(call, dtstr, n, anchor_sites, std::move(read), opening) < 0) return {};
    while (Ref count = Ref::steal(PyIter_Next(opening.counts.get()))) {
        call.at(MonthLine::year);
        Ref year = Ref::steal(PyObject_GetAttr(opening.d.get(), kYear.get()));
        if (!year) return {};
        call.at(MonthLine::month);
        Ref month = Ref::steal(PyObject_GetAttr(opening.d.get(), kMonth.get()));
        if (!month) return {};
        Ref tem_month = month_before(call, month.get(), count.get(), year);
        if (!tem_month) return {};
        PyObject* day = month_length(call, tem_month.get(), year.get());
        if (day == nullptr) return {};
        if (append_span(call, MonthLine::date_from, date_from_site, date_to_site, opening.date_list.get(),
                        date_values(year.get(), tem_month.get(), kOne.get()),
                        date_values(year.get(), tem_month.get(), day)) < 0) {
            return {};
        }
        call.at(OpeningLine::loop);
    }
    return Ref::steal(close_anchored(call, MonthLine::last_date_from, last_date_from_site, last_date_to_site,
                                     opening, opening.month_now.get()));
}

// The same list from the calendar: months are numbered year * 12 + month - 1,
// the oldest is found once and the months are stepped from it.  The history
// fits when the oldest is January of year 1 (number 12) or later.
frame::Fast fill(Call& call, const FastArgs& args) {
    const dates::Ymd anchor = args.anchor;
    const int64_t earlier = args.n - 1;  // the complete months before the anchor's own
    const int64_t current = int64_t{anchor.year} * 12 + anchor.month - 1;
    if (current - earlier < 12) {
        return frame::Fast::declined();
    }
    call.at(OpeningLine::date_list);
    return fill_periods(earlier, MonthStepper{static_cast<int>(current - earlier)}, anchor, anchor.day - 1);
}

const frame::FastPath<fast_interval<fill, anchor_sites>, generic> months{standard_guard()};

}  // namespace

PyObject* get_mon_interval(Call& call, PyObject* dtstr, PyObject* n) {
    Ref read;  // the global as the fast path read it, handed on to the generic path
    return months(call, dtstr, n, read).release();
}

}  // namespace normalize::calendar
