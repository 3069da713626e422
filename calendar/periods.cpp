/*
 * Runs the interval bodies' shared statements through Python object calls, so that subclasses,
 * patched bindings and unusual arguments act as they would in the source statements. The anchor
 * text is parsed first, then a countdown iterator drives the caller's loop, and each pass appends
 * one period tuple to the list. The monthly and yearly form keeps its state in an Opening between
 * its start and its end, while the weekly body calls the smaller steps itself. A statement is
 * recorded on the Call before its work runs, so a null or -1 return leaves the exception matched
 * to that statement.
 */
#include "calendar/periods.h"

#include "frame/messages.h"

namespace normalize::calendar {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;
using frame::Name;

const Name kDatetime{"datetime"}, kTimedelta{"timedelta"};
const Name kYear{"year"}, kMonth{"month"}, kDay{"day"}, kIsoweekday{"isoweekday"};

namespace {

const Name kStrptime{"strptime"}, kStrftime{"strftime"}, kDays{"days"};
const Name kCompactFormat{"%Y%m%d"}, kTimestampFormat{"%Y-%m-%d %H:%M:%S"};

// The slice [:8].
const Constant kHead{[] { return PySlice_New(nullptr, frame::small_int(8), nullptr); }};

}  // namespace

const Constant kDaysKeyword{[] { return PyTuple_Pack(1, kDays.get()); }};

namespace {

// TypeError "'<type>' object is unsliceable" when the type has no subscript operation;
// otherwise the subscript with the slice, as `dtstr[:8]` does.
Ref head_of(PyObject* dtstr) {
    // The slot is called directly, so a type with only sequence item access is also refused here.
    PyMappingMethods* mapping = Py_TYPE(dtstr)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, frame::kUnsliceable, Py_TYPE(dtstr)->tp_name);
        return Ref();
    }
    return Ref::steal(mapping->mp_subscript(dtstr, kHead.get()));
}

}  // namespace

Ref anchor_date(Call& call, PyObject* dtstr, AnchorSites& sites, Ref read) {
    call.at(OpeningLine::length);
    const Py_ssize_t length = PyObject_Size(dtstr);
    if (length < 0) return Ref();
    const bool whole = length == 8;
    // Exactly eight items go to strptime unsliced; a longer or shorter value is sliced.
    // '2023061512' has length 10, so it is cut to '20230615'.
    call.at(whole ? OpeningLine::whole : OpeningLine::head);
    // The gate chooses its site by the same length test, so a value it passes on stands for this
    // very read; reading again would count the global twice.
    if (!read) read = (whole ? sites.whole : sites.head).read();
    if (!read) return read;
    Ref cls = Ref::steal(PyObject_GetAttr(read.get(), kDatetime.get()));
    if (!cls) return cls;
    Ref strptime = Ref::steal(PyObject_GetAttr(cls.get(), kStrptime.get()));
    if (!strptime) return strptime;
    // The slice comes after the strptime lookup, in Python's evaluation order: if both would fail,
    // the lookup's error is the one raised.
    Ref text = whole ? Ref::borrow(dtstr) : head_of(dtstr);
    if (!text) return text;
    PyObject* argv[] = {text.get(), kCompactFormat.get()};
    return Ref::steal(PyObject_Vectorcall(strptime.get(), argv, 2, nullptr));
}

Ref global_attr(GlobalSite& site, const Name& attr) {
    Ref module = site.read();
    if (!module) return module;
    return Ref::steal(PyObject_GetAttr(module.get(), attr.get()));
}

Ref call_datetime(PyObject* cls, PyObject* year, PyObject* month, PyObject* day, PyObject* hour,
                  PyObject* minute, PyObject* second) {
    PyObject* argv[] = {year, month, day, hour, minute, second};
    return Ref::steal(PyObject_Vectorcall(cls, argv, 6, nullptr));
}

namespace {

// date_list.append((date_from.strftime(F), date_to.strftime(F), (date_to - date_from).days))
// with F the timestamp format; 0, or -1 with an exception set.
int append_period(PyObject* date_list, PyObject* date_from, PyObject* date_to) {
    Ref start = Ref::steal(PyObject_CallMethodOneArg(date_from, kStrftime.get(), kTimestampFormat.get()));
    if (!start) return -1;
    Ref end = Ref::steal(PyObject_CallMethodOneArg(date_to, kStrftime.get(), kTimestampFormat.get()));
    if (!end) return -1;
    // For 2023-06-01 00:00:00 to 2023-06-30 23:59:59 the difference is 29 days and 23:59:59, so
    // days is 29, one less than the dates covered. The fast path's steppers count the same way.
    Ref delta = Ref::steal(PyNumber_Subtract(date_to, date_from));
    if (!delta) return -1;
    Ref days = Ref::steal(PyObject_GetAttr(delta.get(), kDays.get()));
    if (!days) return -1;
    Ref period = Ref::steal(PyTuple_Pack(3, start.get(), end.get(), days.get()));
    if (!period) return -1;
    return PyList_Append(date_list, period.get());
}

// datetime.datetime(<date>, hour, minute, second), the global read at `site`.
Ref datetime_at(GlobalSite& site, DateFields date, PyObject* hour, PyObject* minute, PyObject* second) {
    // The class is looked up before the date's attributes, so a failing global read wins over a
    // failing attribute.
    Ref cls = global_attr(site, kDatetime);
    if (!cls) return cls;
    if (date.attributes_of == nullptr)
        return call_datetime(cls.get(), date.year, date.month, date.day, hour, minute, second);
    Ref year = Ref::steal(PyObject_GetAttr(date.attributes_of, kYear.get()));
    if (!year) return year;
    Ref month = Ref::steal(PyObject_GetAttr(date.attributes_of, kMonth.get()));
    if (!month) return month;
    Ref day = Ref::steal(PyObject_GetAttr(date.attributes_of, kDay.get()));
    if (!day) return day;
    return call_datetime(cls.get(), year.get(), month.get(), day.get(), hour, minute, second);
}

}  // namespace

int append_span(Call& call, int statement, GlobalSite& from_site, GlobalSite& to_site, PyObject* date_list,
                DateFields from, DateFields to) {
    call.at(statement);
    Ref date_from = datetime_at(from_site, from, kZero.get(), kZero.get(), kZero.get());
    if (!date_from) return -1;
    call.at(statement + 1);
    Ref date_to = datetime_at(to_site, to, kTwentyThree.get(), kFiftyNine.get(), kFiftyNine.get());
    if (!date_to) return -1;
    call.at(statement + 2);
    return append_period(date_list, date_from.get(), date_to.get());
}

// On failure the fields filled so far stay in `out`, whose Refs release them. The countdown comes
// last, so a bad `n` is reported only after the date has been read.
int open_anchored(Call& call, PyObject* dtstr, PyObject* n, AnchorSites& sites, Ref read, Opening& out) {
    out.d = anchor_date(call, dtstr, sites, std::move(read));
    if (!out.d) return -1;
    call.at(OpeningLine::date_list);
    out.date_list = Ref::steal(PyList_New(0));
    if (!out.date_list) return -1;
    call.at(OpeningLine::year_now);
    out.year_now = Ref::steal(PyObject_GetAttr(out.d.get(), kYear.get()));
    if (!out.year_now) return -1;
    call.at(OpeningLine::month_now);
    out.month_now = Ref::steal(PyObject_GetAttr(out.d.get(), kMonth.get()));
    if (!out.month_now) return -1;
    call.at(OpeningLine::day_now);
    out.day_now = Ref::steal(PyObject_GetAttr(out.d.get(), kDay.get()));
    if (!out.day_now) return -1;
    call.at(OpeningLine::loop);
    out.counts = count_down(n);
    return out.counts ? 0 : -1;
}

PyObject* close_anchored(Call& call, int statement, GlobalSite& from_site, GlobalSite& to_site,
                         Opening& opening, PyObject* from_month) {
    // PyIter_Next gives null both at the end and on an error, so this test must precede any other
    // Python call.
    if (PyErr_Occurred()) return nullptr;
    // These hold bare pointers: `opening` keeps its objects alive through the append, and the
    // caller must do so for `from_month`.
    const DateFields from = date_values(opening.year_now.get(), from_month, kOne.get());
    const DateFields to = date_values(opening.year_now.get(), opening.month_now.get(), opening.day_now.get());
    if (append_span(call, statement, from_site, to_site, opening.date_list.get(), from, to) < 0) {
        return nullptr;
    }
    return opening.date_list.release();
}

// The last period is added after the loop, so n = 4 counts 2, 1, 0 for three earlier periods. With
// n = 1 or less the range is empty and only the anchor's own period remains.
Ref count_down(PyObject* n) {
    Ref start = Ref::steal(PyNumber_Subtract(n, kTwo.get()));
    if (!start) return start;
    PyObject* argv[] = {start.get(), kMinusOne.get(), kMinusOne.get()};
    Ref range = Ref::steal(PyObject_Vectorcall(frame::builtin_range(), argv, 3, nullptr));
    if (!range) return range;
    return Ref::steal(PyObject_GetIter(range.get()));
}

}  // namespace normalize::calendar
