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

// datetime.timedelta(days=days), the global read at `site`.
Ref timedelta_days(GlobalSite& site, PyObject* days) {
    Ref timedelta = global_attr(site, kTimedelta);
    if (!timedelta) return timedelta;
    return Ref::steal(PyObject_Vectorcall(timedelta.get(), &days, 0, kDaysKeyword.get()));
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
        if (append_span(call, 11, site11, site12, date_list.get(), fields_of(dayfrom.get()),
                        fields_of(dayto.get())) < 0) {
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
    if (append_span(call, 17, site17, site18, date_list.get(), fields_of(dayfrom.get()), fields_of(d.get())) <
        0) {
        return nullptr;
    }
    return date_list.release();
}

// The same list from the calendar arithmetic.  With w the anchor's ISO
// weekday, the anchor's own week starts on its Monday, w - 1 days before it,
// and each earlier week seven days before the next: the oldest Monday is
// found once and the weeks are stepped from it.  1 January of year 1 is a
// Monday, so the history fits when the oldest Monday is on or after it.
PyObject* fast(Call& call, const FastArgs& args, bool& fits) {
    const int anchor = dates::ymd_to_ord(args.anchor);
    const int monday = anchor - (dates::isoweekday(anchor) - 1);
    const int64_t earlier = args.n - 1;  // the complete weeks before the anchor's own
    if (earlier > (monday - 1) / 7) {
        fits = false;
        return nullptr;
    }
    call.at(5);
    Ref date_list = new_period_list(static_cast<Py_ssize_t>(args.n));
    if (!date_list) return nullptr;
    // The oldest Monday: a short step back from the anchor, or from its ordinal.
    const int back = anchor - monday + 7 * static_cast<int>(earlier);
    dates::Ymd from = back <= 28 ? dates::sub_days(args.anchor, back) : dates::ord_to_ymd(anchor - back);
    for (Py_ssize_t i = 0; i < earlier; ++i) {
        const dates::Ymd to = dates::add_days(from, 6);
        Ref period = new_period(from, to, 6);
        if (!period) return nullptr;
        PyList_SET_ITEM(date_list.get(), i, period.release());
        from = dates::add_days(to, 1);
    }
    Ref period = new_period(from, args.anchor, anchor - monday);
    if (!period) return nullptr;
    PyList_SET_ITEM(date_list.get(), static_cast<Py_ssize_t>(earlier), period.release());
    return finish_period_list(std::move(date_list));
}

}  // namespace

PyObject* get_wek_interval(Call& call, PyObject* dtstr, PyObject* n) {
    PyObject* const args[] = {dtstr, n};
    return run_interval<fast, generic>(call, args, anchor_sites);
}

}  // namespace normalize::calendar
