#include "calendar/periods.h"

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

// "'%.200s' object is unsliceable" when the type has no subscript operation;
// otherwise the subscript with the slice, as `dtstr[:8]` does.
Ref head_of(PyObject* dtstr) {
    PyMappingMethods* mapping = Py_TYPE(dtstr)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(dtstr)->tp_name);
        return Ref();
    }
    return Ref::steal(mapping->mp_subscript(dtstr, kHead.get()));
}

}  // namespace

Ref anchor_date(Call& call, PyObject* dtstr, AnchorSites& sites, Ref read) {
    // 1: if len(dtstr) == 8:
    call.at(1);
    const Py_ssize_t length = PyObject_Size(dtstr);
    if (length < 0) return Ref();
    const bool whole = length == 8;
    // 2: d = datetime.datetime.strptime(dtstr, "%Y%m%d")
    // 4: d = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
    call.at(whole ? kStatementWhole : kStatementHead);
    if (!read) read = (whole ? sites.whole : sites.head).read();
    if (!read) return read;
    Ref cls = Ref::steal(PyObject_GetAttr(read.get(), kDatetime.get()));
    if (!cls) return cls;
    Ref strptime = Ref::steal(PyObject_GetAttr(cls.get(), kStrptime.get()));
    if (!strptime) return strptime;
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

int append_period(PyObject* date_list, PyObject* date_from, PyObject* date_to) {
    Ref start = Ref::steal(PyObject_CallMethodOneArg(date_from, kStrftime.get(), kTimestampFormat.get()));
    if (!start) return -1;
    Ref end = Ref::steal(PyObject_CallMethodOneArg(date_to, kStrftime.get(), kTimestampFormat.get()));
    if (!end) return -1;
    Ref delta = Ref::steal(PyNumber_Subtract(date_to, date_from));
    if (!delta) return -1;
    Ref days = Ref::steal(PyObject_GetAttr(delta.get(), kDays.get()));
    if (!days) return -1;
    Ref period = Ref::steal(PyTuple_Pack(3, start.get(), end.get(), days.get()));
    if (!period) return -1;
    return PyList_Append(date_list, period.get());
}

Ref count_down(PyObject* n) {
    Ref start = Ref::steal(PyNumber_Subtract(n, kTwo.get()));
    if (!start) return start;
    PyObject* argv[] = {start.get(), kMinusOne.get(), kMinusOne.get()};
    Ref range = Ref::steal(PyObject_Vectorcall(frame::builtin_range(), argv, 3, nullptr));
    if (!range) return range;
    return Ref::steal(PyObject_GetIter(range.get()));
}

}  // namespace normalize::calendar
