// get_yea_interval: the last n calendar years up to the anchor date.
//
// The statements of the function, as call.at() numbers them (0 is the
// definition):
//
//   1  if len(dtstr) == 8:
//   2      d = datetime.datetime.strptime(dtstr, "%Y%m%d")
//   3  else:
//   4      d = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
//   5  date_list = []
//   6  year_now = d.year
//   7  month_now = d.month
//   8  day_now = d.day
//   9  for count in range(n - 2, -1, -1):
//  10      year_temp = year_now - count - 1
//  11      date_from = datetime.datetime(year_temp, 1, 1, 0, 0, 0)
//  12      date_to = datetime.datetime(year_temp, 12, 31, 23, 59, 59)
//  13      date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
//  14  date_from = datetime.datetime(year_now, 1, 1, 0, 0, 0)
//  15  date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
//  16  date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
//  17  return date_list
#include "calendar/calendar.h"
#include "calendar/periods.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;

const Constant kThirtyOne{[] { return PyLong_FromLong(31); }};

AnchorSites anchor_sites{GlobalSite{kDatetime}, GlobalSite{kDatetime}};
GlobalSite site11{kDatetime}, site12{kDatetime}, site14{kDatetime}, site15{kDatetime};

PyObject* generic(Call& call, PyObject* dtstr, PyObject* n, Ref read) {
    Opening o;
    if (open_anchored(call, dtstr, n, anchor_sites, std::move(read), o) < 0) return nullptr;
    while (Ref count = Ref::steal(PyIter_Next(o.counts.get()))) {
        call.at(10);
        Ref before = Ref::steal(PyNumber_Subtract(o.year_now.get(), count.get()));
        if (!before) return nullptr;
        Ref year_temp = Ref::steal(PyNumber_Subtract(before.get(), kOne.get()));
        if (!year_temp) return nullptr;
        if (append_span(call, 11, site11, site12, o.date_list.get(),
                        fields(year_temp.get(), kOne.get(), kOne.get()),
                        fields(year_temp.get(), kTwelve.get(), kThirtyOne.get())) < 0) {
            return nullptr;
        }
        call.at(9);
    }
    if (PyErr_Occurred()) return nullptr;
    if (append_span(call, 14, site14, site15, o.date_list.get(),
                    fields(o.year_now.get(), kOne.get(), kOne.get()),
                    fields(o.year_now.get(), o.month_now.get(), o.day_now.get())) < 0) {
        return nullptr;
    }
    return o.date_list.release();
}

// The same list from the calendar: whole years before the anchor's, then
// the anchor's year to date.  The history fits when the oldest year is year 1
// or later.
PyObject* fast(Call& call, const FastArgs& args, bool& fits) {
    const dates::Ymd anchor = args.anchor;
    const int64_t earlier = args.n - 1;  // the complete years before the anchor's own
    if (earlier >= anchor.year) {
        fits = false;
        return nullptr;
    }
    call.at(5);
    Ref date_list = new_period_list(static_cast<Py_ssize_t>(args.n));
    if (!date_list) return nullptr;
    int year = anchor.year - static_cast<int>(earlier);
    for (Py_ssize_t i = 0; i < earlier; ++i, ++year) {
        Ref period = new_period({year, 1, 1}, {year, 12, 31}, dates::is_leap(year) ? 365 : 364);
        if (!period) return nullptr;
        PyList_SET_ITEM(date_list.get(), i, period.release());
    }
    Ref period = new_period({anchor.year, 1, 1}, anchor, dates::day_of_year(anchor) - 1);
    if (!period) return nullptr;
    PyList_SET_ITEM(date_list.get(), static_cast<Py_ssize_t>(earlier), period.release());
    return finish_period_list(std::move(date_list));
}

}  // namespace

PyObject* get_yea_interval(Call& call, PyObject* dtstr, PyObject* n) {
    PyObject* const args[] = {dtstr, n};
    return run_interval<fast, generic>(call, args, anchor_sites);
}

}  // namespace normalize::calendar
