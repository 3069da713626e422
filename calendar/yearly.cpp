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

// Statements `statement` and the two after it: the period tuple from
// 1 January of `year` to `month`/`day` of it.
int append_year(Call& call, int statement, GlobalSite& from_site, GlobalSite& to_site, PyObject* date_list,
                PyObject* year, PyObject* month, PyObject* day) {
    call.at(statement);
    Ref cls = global_attr(from_site, kDatetime);
    if (!cls) return -1;
    Ref date_from =
        call_datetime(cls.get(), year, kOne.get(), kOne.get(), kZero.get(), kZero.get(), kZero.get());
    if (!date_from) return -1;
    call.at(statement + 1);
    cls = global_attr(to_site, kDatetime);
    if (!cls) return -1;
    Ref date_to =
        call_datetime(cls.get(), year, month, day, kTwentyThree.get(), kFiftyNine.get(), kFiftyNine.get());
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
    Ref year_now = Ref::steal(PyObject_GetAttr(d.get(), kYear.get()));
    if (!year_now) return nullptr;
    call.at(7);
    Ref month_now = Ref::steal(PyObject_GetAttr(d.get(), kMonth.get()));
    if (!month_now) return nullptr;
    call.at(8);
    Ref day_now = Ref::steal(PyObject_GetAttr(d.get(), kDay.get()));
    if (!day_now) return nullptr;
    call.at(9);
    Ref counts = count_down(n);
    if (!counts) return nullptr;
    while (Ref count = Ref::steal(PyIter_Next(counts.get()))) {
        call.at(10);
        Ref before = Ref::steal(PyNumber_Subtract(year_now.get(), count.get()));
        if (!before) return nullptr;
        Ref year_temp = Ref::steal(PyNumber_Subtract(before.get(), kOne.get()));
        if (!year_temp) return nullptr;
        if (append_year(call, 11, site11, site12, date_list.get(), year_temp.get(), kTwelve.get(),
                        kThirtyOne.get()) < 0) {
            return nullptr;
        }
        call.at(9);
    }
    if (PyErr_Occurred()) return nullptr;
    if (append_year(call, 14, site14, site15, date_list.get(), year_now.get(), month_now.get(),
                    day_now.get()) < 0) {
        return nullptr;
    }
    return date_list.release();
}

// The same list from the calendar: whole years before the anchor's, then
// the anchor's year to date.
PyObject* fast(Call& call, const FastArgs& args) {
    const dates::Ymd anchor = args.anchor;
    call.at(5);
    Ref date_list = new_period_list(static_cast<Py_ssize_t>(args.n));
    if (!date_list) return nullptr;
    Py_ssize_t i = 0;
    for (int count = static_cast<int>(args.n) - 2; count >= 0; --count) {
        const int year = anchor.year - count - 1;
        Ref period = new_period({year, 1, 1}, {year, 12, 31}, dates::is_leap(year) ? 365 : 364);
        if (!period) return nullptr;
        PyList_SET_ITEM(date_list.get(), i++, period.release());
    }
    Ref period = new_period({anchor.year, 1, 1}, anchor, dates::day_of_year(anchor) - 1);
    if (!period) return nullptr;
    PyList_SET_ITEM(date_list.get(), i, period.release());
    return finish_period_list(std::move(date_list));
}

// Whether the oldest year is year 1 or later.
bool fits(const FastArgs& args) { return args.n <= 1 || args.n - 1 < args.anchor.year; }

}  // namespace

PyObject* get_yea_interval(Call& call, PyObject* const* args) {
    return run_interval(call, args, anchor_sites, IntervalPaths{fits, fast, generic});
}

}  // namespace normalize::calendar
