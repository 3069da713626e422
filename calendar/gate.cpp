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

enum : int8_t {
    kGlobal,
    kDatetimeClass,
    kTimedeltaClass,
    kStrptime,
    kStrptimeDatetimeFn,
    kStrptimeFn,
    kCacheLockObj,
    kTimeReClass,
    kTimeReCacheObj,
    kRegexCacheObj,
    kGetlangFn,
    kDatetimeDateClass,
    kLocaleModule,
    kGetlocaleFn,
    kTimeModule,
    kStrftimeFn,
    kStructTimeClass,
    kStrptimeTime,
    kTimeReInit,
    kTimeRePattern,
    kTimeReCompile,
};
constexpr frame::Step kStandardSteps[] = {
    {kGlobal, From::globals, Shape::module, Rule::none, &kDatetime},  // the global `datetime`
    Step{kDatetimeClass, From::attr, Shape::any, Rule::same, &kDatetime, kGlobal}.expecting(datetime_type),
    Step{kTimedeltaClass, From::attr, Shape::any, Rule::same, &kTimedelta, kGlobal}.expecting(timedelta_type),
    {kStrptime, From::modules, Shape::any, Rule::same, &kStrptimeModule},  // sys.modules['_strptime']
    {kStrptimeDatetimeFn, From::attr, Shape::function, Rule::code_and_defaults, &kStrptimeDatetime,
     kStrptime},
    {kStrptimeFn, From::attr, Shape::function, Rule::code_and_defaults, &kStrptimeFunction, kStrptime},
    {kCacheLockObj, From::attr, Shape::any, Rule::same, &kCacheLock, kStrptime},
    {kTimeReClass, From::attr, Shape::any, Rule::same, &kTimeRe, kStrptime},
    Step{kTimeReCacheObj, From::attr, Shape::instance, Rule::none, &kTimeReCache, kStrptime}.instance_of(
        kTimeReClass),
    {kRegexCacheObj, From::attr, Shape::any, Rule::same, &kRegexCache, kStrptime},
    {kGetlangFn, From::attr, Shape::function, Rule::code_and_defaults, &kGetlang, kStrptime},
    Step{kDatetimeDateClass, From::attr, Shape::any, Rule::same, &kDatetimeDate, kStrptime}.expecting(
        date_type),
    {kLocaleModule, From::attr, Shape::any, Rule::same, &kLocale, kStrptime},  // _strptime's `locale`
    {kGetlocaleFn, From::attr, Shape::function, Rule::code_and_defaults, &kGetlocale, kLocaleModule},
    {kTimeModule, From::modules, Shape::module, Rule::none, &kTime},  // sys.modules['time']
    {kStrftimeFn, From::attr, Shape::builtin, Rule::c_function, &kStrftime, kTimeModule},
    {kStructTimeClass, From::attr, Shape::any, Rule::same, &kStructTime, kTimeModule},
    {kStrptimeTime, From::attr, Shape::any, Rule::same, &kTime, kStrptime},  // _strptime's `time`
    {kTimeReInit, From::attr, Shape::any, Rule::same, &kDunderInit, kTimeReClass},
    {kTimeRePattern, From::attr, Shape::any, Rule::same, &kPattern, kTimeReClass},
    {kTimeReCompile, From::attr, Shape::any, Rule::same, &kCompile, kTimeReClass},
};
static_assert(frame::well_formed(kStandardSteps));
frame::Guard<sizeof kStandardSteps / sizeof kStandardSteps[0]> standard{kStandardSteps};

}  // namespace

frame::GuardCore& standard_guard() noexcept { return standard; }

bool is_standard_datetime(PyObject* module, bool guard_still_holds) noexcept {
    return (guard_still_holds || standard.holds()) && standard.value(kGlobal) == module;
}

}  // namespace normalize::calendar
