// get_wek_interval: the last n weeks, Monday to Sunday, up to the anchor date.
//
// The statements of the function, as call.at() numbers them (0 is the
// definition):
//
//   1  if len(dtstr) == 8:
//   2      d = datetime.datetime.strptime(dtstr, "%Y%m%d")
//   3  else:
//   4      d = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
//   5  date_list = []
//   6  for count in range(n - 2, -1, -1):
//   7      dayscount = datetime.timedelta(days=d.isoweekday() + count * 7)
//   8      dayto = d - dayscount
//   9      sixdays = datetime.timedelta(days=6)
//  10      dayfrom = dayto - sixdays
//  11      date_from = datetime.datetime(dayfrom.year, dayfrom.month, dayfrom.day, 0, 0, 0)
//  12      date_to = datetime.datetime(dayto.year, dayto.month, dayto.day, 23, 59, 59)
//  13      date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
//  14  dayscount = datetime.timedelta(days=d.isoweekday() - 1)
//  15  dayfrom = d - dayscount
//  16  dayto = d
//  17  date_from = datetime.datetime(dayfrom.year, dayfrom.month, dayfrom.day, 0, 0, 0)
//  18  date_to = datetime.datetime(dayto.year, dayto.month, dayto.day, 23, 59, 59)
//  19  date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
//  20  return date_list
#include "calendar/calendar.h"
#include "calendar/periods.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;

const Constant kSix{[] { return PyLong_FromLong(6); }};
const Constant kSeven{[] { return PyLong_FromLong(7); }};

AnchorSites anchor_sites{GlobalSite{kDatetime}, GlobalSite{kDatetime}};
GlobalSite site7{kDatetime}, site9{kDatetime}, site11{kDatetime}, site12{kDatetime};
GlobalSite site14{kDatetime}, site17{kDatetime}, site18{kDatetime};

// More weeks than lie between year 1 and year 9999: such a history is left to
// the generic path, whose timedelta or subtraction raises.
constexpr int64_t kMaxWeeks = dates::kMaxOrdinal / 7 + 1;

// datetime.timedelta(days=days), the global read at `site`.
Ref timedelta_days(GlobalSite& site, PyObject* days) {
    Ref timedelta = global_attr(site, kTimedelta);
    if (!timedelta) return timedelta;
    return Ref::steal(PyObject_Vectorcall(timedelta.get(), &days, 0, kDaysKeyword.get()));
}

// datetime.datetime(day.year, day.month, day.day, hour, minute, second).
Ref day_at(GlobalSite& site, PyObject* day, PyObject* hour, PyObject* minute, PyObject* second) {
    Ref cls = global_attr(site, kDatetime);
    if (!cls) return cls;
    Ref year = Ref::steal(PyObject_GetAttr(day, kYear.get()));
    if (!year) return year;
    Ref month = Ref::steal(PyObject_GetAttr(day, kMonth.get()));
    if (!month) return month;
    Ref mday = Ref::steal(PyObject_GetAttr(day, kDay.get()));
    if (!mday) return mday;
    return call_datetime(cls.get(), year.get(), month.get(), mday.get(), hour, minute, second);
}

// Statements 11 to 13 and 17 to 19: the period tuple of dayfrom .. dayto.
int append_week(Call& call, int statement, GlobalSite& from_site, GlobalSite& to_site, PyObject* date_list,
                PyObject* dayfrom, PyObject* dayto) {
    call.at(statement);
    Ref date_from = day_at(from_site, dayfrom, kZero.get(), kZero.get(), kZero.get());
    if (!date_from) return -1;
    call.at(statement + 1);
    Ref date_to = day_at(to_site, dayto, kTwentyThree.get(), kFiftyNine.get(), kFiftyNine.get());
    if (!date_to) return -1;
    call.at(statement + 2);
    return append_period(date_list, date_from.get(), date_to.get());
}

PyObject* generic(Call& call, PyObject* dtstr, PyObject* n, Ref read) {
    Ref d = anchor_date(call, dtstr, anchor_sites, std::move(read));
    if (!d) return nullptr;
    call.at(5);
    Ref date_list = Ref::steal(PyList_New(0));
    if (!date_list) return nullptr;
    call.at(6);
    Ref counts = count_down(n);
    if (!counts) return nullptr;
    while (Ref count = Ref::steal(PyIter_Next(counts.get()))) {
        call.at(7);
        Ref dayscount;
        {
            Ref timedelta = global_attr(site7, kTimedelta);
            if (!timedelta) return nullptr;
            Ref weekday = Ref::steal(PyObject_CallMethodNoArgs(d.get(), kIsoweekday.get()));
            if (!weekday) return nullptr;
            Ref back = Ref::steal(PyNumber_Multiply(count.get(), kSeven.get()));
            if (!back) return nullptr;
            Ref days = Ref::steal(PyNumber_Add(weekday.get(), back.get()));
            if (!days) return nullptr;
            PyObject* argv[] = {days.get()};
            dayscount = Ref::steal(PyObject_Vectorcall(timedelta.get(), argv, 0, kDaysKeyword.get()));
            if (!dayscount) return nullptr;
        }
        call.at(8);
        Ref dayto = Ref::steal(PyNumber_Subtract(d.get(), dayscount.get()));
        if (!dayto) return nullptr;
        call.at(9);
        Ref sixdays = timedelta_days(site9, kSix.get());
        if (!sixdays) return nullptr;
        call.at(10);
        Ref dayfrom = Ref::steal(PyNumber_Subtract(dayto.get(), sixdays.get()));
        if (!dayfrom) return nullptr;
        if (append_week(call, 11, site11, site12, date_list.get(), dayfrom.get(), dayto.get()) < 0) {
            return nullptr;
        }
        call.at(6);
    }
    if (PyErr_Occurred()) return nullptr;

    call.at(14);
    Ref dayscount;
    {
        Ref timedelta = global_attr(site14, kTimedelta);
        if (!timedelta) return nullptr;
        Ref weekday = Ref::steal(PyObject_CallMethodNoArgs(d.get(), kIsoweekday.get()));
        if (!weekday) return nullptr;
        Ref days = Ref::steal(PyNumber_Subtract(weekday.get(), kOne.get()));
        if (!days) return nullptr;
        PyObject* argv[] = {days.get()};
        dayscount = Ref::steal(PyObject_Vectorcall(timedelta.get(), argv, 0, kDaysKeyword.get()));
        if (!dayscount) return nullptr;
    }
    call.at(15);
    Ref dayfrom = Ref::steal(PyNumber_Subtract(d.get(), dayscount.get()));
    if (!dayfrom) return nullptr;
    // 16: dayto = d
    if (append_week(call, 17, site17, site18, date_list.get(), dayfrom.get(), d.get()) < 0) return nullptr;
    return date_list.release();
}

// The same list from the calendar arithmetic: the week for count k ends
// w + 7k days before the anchor (w its ISO weekday) and starts six days
// earlier; the anchor's own week starts w - 1 days before it.
PyObject* fast(Call& call, const FastArgs& args) {
    using dates::ord_to_ymd;
    const int anchor = dates::ymd_to_ord(args.anchor);
    const int w = dates::isoweekday(anchor);
    call.at(5);
    Ref date_list = new_period_list(static_cast<Py_ssize_t>(args.n));
    if (!date_list) return nullptr;
    Py_ssize_t i = 0;
    for (int count = static_cast<int>(args.n) - 2; count >= 0; --count) {
        const int dayto = anchor - (w + 7 * count);
        Ref period = new_period(ord_to_ymd(dayto - 6), ord_to_ymd(dayto), 6);
        if (!period) return nullptr;
        PyList_SET_ITEM(date_list.get(), i++, period.release());
    }
    Ref period = new_period(ord_to_ymd(anchor - (w - 1)), args.anchor, w - 1);
    if (!period) return nullptr;
    PyList_SET_ITEM(date_list.get(), i, period.release());
    return finish_period_list(std::move(date_list));
}

// Whether the whole history lies within the calendar: the oldest week's
// Monday on or after 1 January of year 1 (itself a Monday, so the anchor's
// own week always fits).
bool fits(const FastArgs& args) {
    if (args.n <= 1) return true;
    const int64_t oldest = args.n - 2;
    if (oldest > kMaxWeeks) return false;
    const int anchor = dates::ymd_to_ord(args.anchor);
    return anchor - (dates::isoweekday(anchor) + 7 * oldest + 6) >= 1;
}

}  // namespace

PyObject* get_wek_interval(Call& call, PyObject* const* args) {
    return run_interval(call, args, anchor_sites, IntervalPaths{fits, fast, generic});
}

}  // namespace normalize::calendar
