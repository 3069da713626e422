// The fast paths' guard: the standard datetime module and what strptime and
// strftime run through (the fast functions themselves, calendar/periods.h).
//
// The generic steps call, besides the global `datetime` itself:
//   * datetime.datetime and datetime.timedelta (their constructors, methods,
//     attributes and arithmetic are those of the C types, which Python code
//     cannot patch);
//   * datetime.datetime.strptime, which looks `_strptime` up in sys.modules
//     (or keeps the module first found there) and calls
//     _strptime._strptime_datetime, which calls _strptime._strptime; that
//     reads _strptime's _cache_lock, _TimeRE_cache, _regex_cache, _getlang
//     (and through it locale.getlocale), `time` and datetime_date;
//   * _strptime rebuilds _TimeRE_cache as TimeRE() (and empties
//     _regex_cache) when the locale or the time zone changed: any exact
//     instance of the captured TimeRE class is taken, since the pattern of
//     "%Y%m%d" that TimeRE's own methods build reads neither; its methods
//     are part of the guard;
//   * datetime.strftime, which calls time.struct_time and time.strftime of
//     the `time` module in sys.modules.
// Each of these bindings is one step of `kStandard` below, so a patch of any
// of them sends the call to the generic path.
#include <Python.h>
#include <datetime.h>

#include <cassert>

#include "calendar/calendar.h"
#include "calendar/periods.h"
#include "frame/compat.h"
#include "frame/guard.h"
#include "frame/text.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::Constant;
using frame::From;
using frame::Name;
using frame::Rule;
using frame::Shape;
using frame::Step;

const Name kDate{"date"}, kStrptimeModule{"_strptime"}, kStrptimeDatetime{"_strptime_datetime"},
    kStrptimeFunction{"_strptime"}, kGetlang{"_getlang"}, kDatetimeDate{"datetime_date"},
    kTimeReCache{"_TimeRE_cache"}, kRegexCache{"_regex_cache"}, kCacheLock{"_cache_lock"}, kLocale{"locale"},
    kGetlocale{"getlocale"}, kTime{"time"}, kStrftime{"strftime"}, kStructTime{"struct_time"},
    kTimeRe{"TimeRE"}, kDunderInit{"__init__"}, kPattern{"pattern"}, kCompile{"compile"};
const Name kDatetimeGlobal{kImportDatetime};

// The standard `datetime`, `timedelta` and `date` types, from the datetime
// module's C interface, so they are the real ones even if a test tool has
// already replaced the module's attributes.
enum StandardType { kDatetimeType, kTimedeltaType, kDateType, kStandardTypes };
const Constant kTypes{[]() -> PyObject* {
    auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (api == nullptr) return nullptr;
    return PyTuple_Pack(kStandardTypes, reinterpret_cast<PyObject*>(api->DateTimeType),
                        reinterpret_cast<PyObject*>(api->DeltaType),
                        reinterpret_cast<PyObject*>(api->DateType));
}};
PyObject* datetime_type() { return PyTuple_GET_ITEM(kTypes.get(), kDatetimeType); }
PyObject* timedelta_type() { return PyTuple_GET_ITEM(kTypes.get(), kTimedeltaType); }
PyObject* date_type() { return PyTuple_GET_ITEM(kTypes.get(), kDateType); }

struct StandardStep {
    enum : int8_t {
        global,
        datetime_class,
        timedelta_class,
        strptime,
        strptime_datetime_fn,
        strptime_fn,
        cache_lock,
        time_re_class,
        time_re_cache,
        regex_cache,
        getlang_fn,
        datetime_date_class,
        locale_module,
        getlocale_fn,
        time_module,
        strftime_fn,
        struct_time_class,
        strptime_time,
        time_re_init,
        time_re_pattern,
        time_re_compile,
    };
};
constexpr frame::Step kStandardSteps[] = {
    {StandardStep::global, From::globals, Shape::module, Rule::none,
     &kDatetimeGlobal},  // the global `datetime`
    Step{StandardStep::datetime_class, From::attr, Shape::any, Rule::same, &kDatetime, StandardStep::global}
        .expecting(datetime_type),
    Step{StandardStep::timedelta_class, From::attr, Shape::any, Rule::same, &kTimedelta, StandardStep::global}
        .expecting(timedelta_type),
    {StandardStep::strptime, From::modules, Shape::any, Rule::same,
     &kStrptimeModule},  // sys.modules['_strptime']
    {StandardStep::strptime_datetime_fn, From::attr, Shape::function, Rule::code_and_defaults,
     &kStrptimeDatetime, StandardStep::strptime},
    {StandardStep::strptime_fn, From::attr, Shape::function, Rule::code_and_defaults, &kStrptimeFunction,
     StandardStep::strptime},
    {StandardStep::cache_lock, From::attr, Shape::any, Rule::same, &kCacheLock, StandardStep::strptime},
    {StandardStep::time_re_class, From::attr, Shape::any, Rule::same, &kTimeRe, StandardStep::strptime},
    Step{StandardStep::time_re_cache, From::attr, Shape::instance, Rule::none, &kTimeReCache,
         StandardStep::strptime}
        .instance_of(StandardStep::time_re_class),
    {StandardStep::regex_cache, From::attr, Shape::any, Rule::same, &kRegexCache, StandardStep::strptime},
    {StandardStep::getlang_fn, From::attr, Shape::function, Rule::code_and_defaults, &kGetlang,
     StandardStep::strptime},
    Step{StandardStep::datetime_date_class, From::attr, Shape::any, Rule::same, &kDatetimeDate,
         StandardStep::strptime}
        .expecting(date_type),
    {StandardStep::locale_module, From::attr, Shape::any, Rule::same, &kLocale,
     StandardStep::strptime},  // _strptime's `locale`
    {StandardStep::getlocale_fn, From::attr, Shape::function, Rule::code_and_defaults, &kGetlocale,
     StandardStep::locale_module},
    {StandardStep::time_module, From::modules, Shape::module, Rule::none, &kTime},  // sys.modules['time']
    {StandardStep::strftime_fn, From::attr, Shape::builtin, Rule::c_function, &kStrftime,
     StandardStep::time_module},
    {StandardStep::struct_time_class, From::attr, Shape::any, Rule::same, &kStructTime,
     StandardStep::time_module},
    {StandardStep::strptime_time, From::attr, Shape::any, Rule::same, &kTime,
     StandardStep::strptime},  // _strptime's `time`
    {StandardStep::time_re_init, From::attr, Shape::any, Rule::same, &kDunderInit,
     StandardStep::time_re_class},
    {StandardStep::time_re_pattern, From::attr, Shape::any, Rule::same, &kPattern,
     StandardStep::time_re_class},
    {StandardStep::time_re_compile, From::attr, Shape::any, Rule::same, &kCompile,
     StandardStep::time_re_class},
};
static_assert(frame::well_formed(kStandardSteps));
frame::Guard<sizeof kStandardSteps / sizeof kStandardSteps[0]> standard{kStandardSteps};

}  // namespace

frame::GuardCore& standard_guard() noexcept { return standard; }

bool is_standard_datetime(PyObject* module, bool guard_still_holds) noexcept {
    return (guard_still_holds || standard.holds()) && standard.value(StandardStep::global) == module;
}

}  // namespace normalize::calendar
