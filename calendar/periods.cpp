#include "calendar/periods.h"

#include <datetime.h>

#include <cassert>

#include "frame/compat.h"

namespace normalize::calendar {

using frame::Call;
using frame::Constant;
using frame::GlobalSite;
using frame::Name;

const Name kDatetime{"datetime"}, kTimedelta{"timedelta"};
const Name kYear{"year"}, kMonth{"month"}, kDay{"day"}, kIsoweekday{"isoweekday"};

const Constant kZero{[] { return PyLong_FromLong(0); }};
const Constant kOne{[] { return PyLong_FromLong(1); }};
const Constant kTwo{[] { return PyLong_FromLong(2); }};
const Constant kMinusOne{[] { return PyLong_FromLong(-1); }};
const Constant kTwelve{[] { return PyLong_FromLong(12); }};
const Constant kTwentyThree{[] { return PyLong_FromLong(23); }};
const Constant kFiftyNine{[] { return PyLong_FromLong(59); }};

namespace {

const Name kStrptime{"strptime"}, kStrftime{"strftime"}, kDays{"days"}, kTime{"time"};
const Name kCompactFormat{"%Y%m%d"}, kTimestampFormat{"%Y-%m-%d %H:%M:%S"};

// The slice [:8].
const Constant kHead{[] {
    Ref stop = Ref::steal(PyLong_FromLong(8));
    return stop ? PySlice_New(nullptr, stop.get(), nullptr) : nullptr;
}};

// What the fast path stands in for, taken when the module is initialised:
// the `datetime` and `timedelta` types of the standard `datetime` module and
// the C function behind the `time.strftime` that datetime's strftime calls
// (the function object itself is made anew if `time` is imported again).
// The types come from the module's C interface, so they are the real ones
// even if a test tool has already replaced the module's attributes.
enum Captured { kDatetimeType, kTimedeltaType, kCaptured };
PyCFunction strftime_impl = nullptr;  // stays null if time.strftime was already replaced

const Constant kStandard{[]() -> PyObject* {
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (api == nullptr) return nullptr;
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    if (!time) return nullptr;
    Ref strftime = Ref::steal(PyObject_GetAttr(time.get(), kStrftime.get()));
    if (!strftime) return nullptr;
    if (PyCFunction_Check(strftime.get())) strftime_impl = PyCFunction_GET_FUNCTION(strftime.get());
    return PyTuple_Pack(kCaptured, reinterpret_cast<PyObject*>(api->DateTimeType),
                        reinterpret_cast<PyObject*>(api->DeltaType));
}};

// Whether `strftime` is a builtin function running the captured C function.
bool is_standard_strftime(PyObject* strftime) {
    return strftime != nullptr && strftime_impl != nullptr && PyCFunction_Check(strftime) &&
           PyCFunction_GET_FUNCTION(strftime) == strftime_impl;
}

// Whether `dict[name]` is `expected`; a failed look-up counts as no.
bool holds(PyObject* dict, const Name& name, PyObject* expected) {
    PyObject* found = PyDict_GetItemWithError(dict, name.get());
    if (found == nullptr && PyErr_Occurred()) PyErr_Clear();  // the generic path meets it again
    return found == expected;
}

// The namespaces that last passed is_standard(), with their version tags: the
// global's module namespace, sys.modules, and the `time` module found there.
// The pointers are only compared, never followed, except `time`, which
// sys.modules keeps alive while its tag is unchanged.
struct Passed {
    PyObject* dict = nullptr;
    PyObject* time = nullptr;
    uint64_t dict_version = 0, modules_version = 0, time_version = 0;
};
Passed passed;

// The look-ups behind is_standard(): `dict` holds the standard types, and
// sys.modules (`modules`) a `time` module (left in `time`) whose strftime
// is the standard one.  Each look-up can run code (a key's __eq__), so what
// it finds is held, not borrowed, across the next.
bool standard_entries(PyObject* dict, PyObject* modules, Ref& time) {
    PyObject* const* standard = &PyTuple_GET_ITEM(kStandard.get(), 0);
    if (!holds(dict, kDatetime, standard[kDatetimeType]) ||
        !holds(dict, kTimedelta, standard[kTimedeltaType])) {
        return false;
    }
    time = Ref::borrow(PyDict_GetItemWithError(modules, kTime.get()));
    if (!time || !PyModule_CheckExact(time.get())) {
        PyErr_Clear();
        return false;
    }
    Ref time_dict = Ref::borrow(PyModule_GetDict(time.get()));
    PyObject* strftime = PyDict_GetItemWithError(time_dict.get(), kStrftime.get());
    if (!is_standard_strftime(strftime)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether `value` (the global `datetime`) is a module whose `datetime` and
// `timedelta` are the standard types, with the standard `time.strftime`
// behind their strftime: then every attribute the generic path reads on it
// is what the calendar arithmetic stands in for.  A module's attribute is its
// namespace's entry unless its class was changed, hence the exact type tests.
// The entries are looked up again only when a namespace has changed.
bool is_standard(PyObject* value) {
    using frame::compat::dict_version;
    if (!PyModule_CheckExact(value)) return false;
    PyObject* dict = PyModule_GetDict(value);
    PyObject* modules = PyImport_GetModuleDict();
    if (dict == passed.dict && dict_version(modules) == passed.modules_version &&
        dict_version(dict) == passed.dict_version && PyModule_CheckExact(passed.time) &&
        dict_version(PyModule_GetDict(passed.time)) == passed.time_version) {
        return true;
    }
    // A first round finds the namespaces, whose changes must show in their
    // version tags from now on.
    Ref time;
    if (!standard_entries(dict, modules, time)) return false;
    PyObject* time_dict = PyModule_GetDict(time.get());
    if (frame::compat::watch_dict(dict) < 0 || frame::compat::watch_dict(modules) < 0 ||
        frame::compat::watch_dict(time_dict) < 0) {
        PyErr_Clear();
        return false;
    }
    // The tags are taken before the round that decides, and must be unchanged
    // after it: a change that code run by a look-up makes (a rebinding by a
    // key's __eq__) is then seen, not recorded as checked.
    const Passed tags{dict, time.get(), dict_version(dict), dict_version(modules), dict_version(time_dict)};
    Ref again;
    if (!standard_entries(dict, modules, again) || again.get() != time.get()) return false;
    if (dict_version(dict) != tags.dict_version || dict_version(modules) != tags.modules_version ||
        dict_version(time_dict) != tags.time_version) {
        return false;
    }
    passed = tags;
    return true;
}

// The ints 0 to 365, every day count a period can have.  Ints are
// immutable, so the fast path hands these out instead of making new ones.
const Constant kDayCounts{[]() -> PyObject* {
    Ref counts = Ref::steal(PyTuple_New(366));
    if (!counts) return nullptr;
    for (Py_ssize_t i = 0; i < 366; ++i) {
        PyObject* value = PyLong_FromSsize_t(i);
        if (value == nullptr) return nullptr;
        PyTuple_SET_ITEM(counts.get(), i, value);
    }
    return counts.release();
}};

template <class Char>
bool parse_anchor(const void* data, dates::Ymd& out) {
    return dates::parse_compact_date(static_cast<const Char*>(data), out);
}

// A new exact str holding the timestamp of `date` at the given time.
Ref new_timestamp(dates::Ymd date, int hour, int minute, int second) {
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(dates::timestamp_length(date.year)), 127));
    if (text) dates::format_timestamp(PyUnicode_1BYTE_DATA(text.get()), date, hour, minute, second);
    return text;
}

}  // namespace

const Constant kDaysKeyword{[] { return PyTuple_Pack(1, kDays.get()); }};

Gate fast_gate(Call& call, PyObject* dtstr, PyObject* n, AnchorSites& sites, FastArgs& out, Ref& read) {
    if (!PyUnicode_CheckExact(dtstr) || !PyLong_CheckExact(n)) return Gate::generic;
    if (frame::compat::unicode_ready(dtstr) < 0) {
        call.at(1);
        return Gate::failed;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(dtstr);
    // A shorter text is read by strptime's own rules (single-digit fields).
    if (length < 8) return Gate::generic;
    const void* data = PyUnicode_DATA(dtstr);
    bool parsed;
    switch (PyUnicode_KIND(dtstr)) {
        case PyUnicode_1BYTE_KIND:
            parsed = parse_anchor<Py_UCS1>(data, out.anchor);
            break;
        case PyUnicode_2BYTE_KIND:
            parsed = parse_anchor<Py_UCS2>(data, out.anchor);
            break;
        default:
            parsed = parse_anchor<Py_UCS4>(data, out.anchor);
            break;
    }
    if (!parsed) return Gate::generic;

    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow > 0) return Gate::generic;  // no history that long fits the calendar
    out.n = overflow < 0 || value < 1 ? 1 : value;

    // The first use of the global in the step-by-step form: len() of an exact
    // str has no effect to keep in order before it.
    const bool whole = length == 8;
    read = (whole ? sites.whole : sites.head).read();
    if (!read) {
        call.at(whole ? kStatementWhole : kStatementHead);
        return Gate::failed;
    }
    return is_standard(read.get()) ? Gate::fast : Gate::generic;
}

Ref new_period(dates::Ymd from, dates::Ymd to, long days) {
    Ref start = new_timestamp(from, 0, 0, 0);
    if (!start) return start;
    Ref end = new_timestamp(to, 23, 59, 59);
    if (!end) return end;
    assert(days >= 0 && days < PyTuple_GET_SIZE(kDayCounts.get()));
    Ref count = Ref::borrow(PyTuple_GET_ITEM(kDayCounts.get(), days));
    Ref period = Ref::steal(PyTuple_New(3));
    if (!period) return period;
    PyTuple_SET_ITEM(period.get(), 0, start.release());
    PyTuple_SET_ITEM(period.get(), 1, end.release());
    PyTuple_SET_ITEM(period.get(), 2, count.release());
    return period;
}

Ref new_period_list(Py_ssize_t n) {
    Ref list = Ref::steal(PyList_New(n));
    if (list) PyObject_GC_UnTrack(list.get());
    return list;
}

PyObject* finish_period_list(Ref list) {
    PyObject_GC_Track(list.get());
    return list.release();
}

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

PyObject* run_interval(Call& call, PyObject* const* args, AnchorSites& sites, const IntervalPaths& paths) {
    FastArgs fast_args;
    Ref read;
    switch (fast_gate(call, args[0], args[1], sites, fast_args, read)) {
        case Gate::failed:
            return nullptr;
        case Gate::fast:
            if (paths.fits(fast_args)) return paths.fast(call, fast_args);
            break;
        case Gate::generic:
            break;
    }
    return paths.generic(call, args[0], args[1], std::move(read));
}

}  // namespace normalize::calendar
