"""The guard that keeps a fast path to the library objects it stands in for.

Seen from Python through the calendar's fast path, which stands in for
datetime.datetime.strptime and with it for _strptime._strptime_datetime: a
profile hook counts the calls of that function, so a call that takes the
generic steps shows one, a call that takes the fast path none.  The guard
must send calls to the generic steps while any binding differs from the one
captured (rebinding, deletion, a re-imported module) and take the fast path
again once the same binding is back.
"""

import datetime
import gc
import importlib
import itertools
import sys
import time
import tracemalloc
import types
import warnings

import _strptime
import numpy as np
import pytest

from harness import calls_while, outcome
from oracles import calendar as py
from oracles import shaping as py_shaping

# The guards keep the native module's fast paths: its own.
pytestmark = pytest.mark.native

ARGS = ("20230615", 3)


def strptime_calls(fn, *args):
    """(outcome of fn(*args), how many times a _strptime_datetime ran)."""
    return calls_while(fn, *args, code="_strptime_datetime")


@pytest.fixture
def fast(nz):
    """Asserts that the fast path is taken now, with the standard result."""

    def check():
        got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
        assert got == outcome(py.get_mon_interval, *ARGS)
        assert calls == 0

    check()
    return check


def test_rebinding_then_the_same_binding_restored(nz, fast, monkeypatch):
    real = _strptime._strptime_datetime
    seen = []

    def wrapper(cls, text, fmt):
        seen.append(text)
        return real(cls, text, fmt)

    monkeypatch.setattr(_strptime, "_strptime_datetime", wrapper)
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert seen == ["20230615"] and calls == 1
    assert got == outcome(py.get_mon_interval, *ARGS)
    monkeypatch.undo()
    fast()


def test_deletion_then_the_same_binding_restored(nz, fast, monkeypatch):
    monkeypatch.delattr(datetime, "timedelta")
    for name in ("get_wek_interval", "get_mon_interval"):
        assert outcome(getattr(nz, name), *ARGS) == outcome(getattr(py, name), *ARGS)
    assert outcome(nz.get_wek_interval, *ARGS)[:2] == ("err", AttributeError)
    monkeypatch.undo()
    fast()


def test_a_binding_equal_but_not_the_same(nz, fast, monkeypatch):
    # Another function with the same code is not the captured one.
    real = _strptime._strptime_datetime
    twin = types.FunctionType(real.__code__, real.__globals__, real.__name__, real.__defaults__)
    monkeypatch.setattr(_strptime, "_strptime_datetime", twin)
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS) and calls == 1
    monkeypatch.undo()
    fast()


def test_a_changed_function_in_place(nz, fast):
    real = _strptime._strptime_datetime
    code = real.__code__

    def shifted(cls, data_string, format="%a %b %d %H:%M:%S %Y"):
        return cls(2001, 2, 3)

    real.__code__ = shifted.__code__
    try:
        got = outcome(nz.get_mon_interval, *ARGS)
        assert got == outcome(py.get_mon_interval, *ARGS)
    finally:
        real.__code__ = code
    assert got[2][-1][0] == "2001-02-01 00:00:00"
    fast()


def _stands_in_for_2001(cls, data_string, format="%a %b %d %H:%M:%S %Y"):
    return cls(2001, 2, 3)


# A library module imported afresh is a new object.  A fresh _strptime is one
# the fast path was not written against: the generic steps run (and use
# whichever module datetime itself uses: up to 3.12 the one it imported
# first, from 3.13 the fresh one).  A fresh `time` runs the same C functions;
# from 3.11 on its struct_time is a type of its own, which the fast path was
# not written against.  A binding then patched in the fresh module gives what
# it gives the plain form.
IMPORTED_AGAIN = {
    # name: (the module as first imported, the generic calls with the fresh
    #        one (fresh, first), a binding of the fresh one patched, its
    #        stand-in, the first period's start then (None: as datetime
    #        gives it))
    "_strptime": (_strptime, lambda fresh, first: 1, "_strptime_datetime", _stands_in_for_2001, None),
    "time": (time, lambda fresh, first: 0 if fresh.struct_time is first.struct_time else 1, "strftime",
             lambda fmt, tt=None: "t", "t"),
}


@pytest.mark.parametrize("name", sorted(IMPORTED_AGAIN))
def test_library_imported_again(nz, fast, monkeypatch, name):
    first, generic_calls, attr, stand_in, first_start = IMPORTED_AGAIN[name]
    monkeypatch.delitem(sys.modules, name)
    fresh = importlib.import_module(name)
    assert fresh is not first
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS)
    assert calls == generic_calls(fresh, first)
    monkeypatch.setattr(fresh, attr, stand_in)
    got = outcome(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS)
    if first_start is not None:
        assert got[2][0][0] == first_start
    monkeypatch.undo()
    assert sys.modules[name] is first
    fast()


def test_change_made_while_the_guard_looks(nz, fast, monkeypatch):
    # A key whose hash is that of a name the guard looks up, and whose __eq__
    # rebinds a binding the guard has already found good: the walk must not
    # trust what it found before the change.
    namespace = vars(_strptime)
    marked = type("Marked", (datetime.datetime,), {"strftime": lambda self, fmt: "marked"})

    class Key:
        armed = False

        def __hash__(self):
            return hash("_getlang")

        def __eq__(self, other):
            if Key.armed and datetime.datetime is not marked:
                datetime.datetime = marked
            return False

    real = datetime.datetime
    getlang = namespace.pop("_getlang")
    namespace[Key()] = None
    namespace["_getlang"] = getlang
    Key.armed = True
    try:
        vars(nz)["__guard_probe__"] = None  # forces the guard to walk again
        got = outcome(nz.get_mon_interval, *ARGS)
        assert datetime.datetime is marked
        assert got[0] == "ok" and all(s == "marked" for s, _, _ in got[2])
    finally:
        datetime.datetime = real
        for key in [k for k in namespace if not isinstance(k, str)]:
            del namespace[key]
        del vars(nz)["__guard_probe__"]
    fast()


@pytest.fixture
def restore_time_settings(monkeypatch):
    """Puts the time zone and LC_TIME back as they were, and _strptime's cache
    rebuilt for them."""
    import locale
    import time

    saved_locale = locale.setlocale(locale.LC_TIME)
    yield monkeypatch
    monkeypatch.undo()
    time.tzset()
    locale.setlocale(locale.LC_TIME, saved_locale)
    datetime.datetime.strptime("20240101", "%Y%m%d")


def _another_zone(monkeypatch):
    import time

    monkeypatch.setenv("TZ", "America/New_York" if time.timezone != 18000 else "Asia/Tokyo")
    time.tzset()


def _another_locale(monkeypatch):
    import locale

    locale.setlocale(locale.LC_TIME, "C.UTF-8")


@pytest.mark.parametrize("change", [_another_zone, _another_locale], ids=["tzset", "setlocale"])
def test_cache_rebuilt_by_strptime_keeps_the_fast_path(nz, fast, restore_time_settings, change):
    # strptime itself replaces _TimeRE_cache by a new TimeRE() after such a
    # change; "%Y%m%d" reads neither the zone nor the locale.
    before = _strptime._TimeRE_cache
    change(restore_time_settings)
    datetime.datetime.strptime("20240101", "%Y%m%d")
    assert _strptime._TimeRE_cache is not before
    for name in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
        got, calls = strptime_calls(getattr(nz, name), "20240315", 40)
        assert got == outcome(getattr(py, name), "20240315", 40)
        assert calls == 0, name
    fast()


def test_cache_that_is_not_a_plain_time_re(nz, fast, monkeypatch):
    # A cache of another class, or one whose class was reassigned in place,
    # is not what TimeRE() makes: the generic steps run.
    Sub = type("Sub", (_strptime.TimeRE,), {})
    monkeypatch.setattr(_strptime, "_TimeRE_cache", Sub())
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS) and calls == 1
    monkeypatch.undo()
    fast()
    cache = _strptime._TimeRE_cache
    cache.__class__ = Sub
    try:
        got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
        assert got == outcome(py.get_mon_interval, *ARGS) and calls == 1
    finally:
        cache.__class__ = _strptime.TimeRE
    fast()


def test_time_re_method_replaced(nz, fast, monkeypatch):
    # What TimeRE() builds depends on its methods: a patched one counts.
    seen = []
    real = _strptime.TimeRE.pattern

    def pattern(self, format):
        seen.append(format)
        return real(self, format)

    monkeypatch.setattr(_strptime.TimeRE, "pattern", pattern)
    _strptime._regex_cache.clear()
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS) and calls == 1 and seen == ["%Y%m%d"]
    monkeypatch.undo()
    fast()


# ---- guards over objects made at run time: the rows' named-tuple type ----
#
# pd_to_namedtuple builds the rows of the standard named-tuple type directly
# while a guard over that type holds: laid out as tuple (Shape.tuple_type),
# its __new__ a staticmethod (Shape.staticmethod) of the function made for it
# (From.wrapped, Rule.code), whose namespace binds _tuple_new to
# tuple.__new__ (From.globals_of, Rule.same).  A change to any of them sends
# the next rows through the type itself, and a change undone brings the
# direct build back.


def _newest_row_type():
    return [c for c in tuple.__subclasses__() if c.__name__ == "Guarded"][-1]


def _init_set(Row):
    def __init__(self, *values):
        pass

    Row.__init__ = __init__


def _staticmethod_reinitialised(Row):
    def replaced(_cls, a, b):
        return tuple.__new__(_cls, (a * 10, b))

    Row.__dict__["__new__"].__init__(replaced)


def _code_swapped(Row):
    def other(_cls, a, b):
        return _tuple_new(_cls, (b, a))  # noqa: F821 - runs in the namespace of Row.__new__

    Row.__new__.__code__ = other.__code__


def _defaults_set(Row):
    Row.__new__.__defaults__ = (99,)


def _tuple_new_rebound(Row):
    def reversed_new(cls, values):
        return tuple.__new__(cls, values[::-1])

    Row.__new__.__globals__["_tuple_new"] = reversed_new


def _tuple_new_restored(Row):
    Row.__new__.__globals__["_tuple_new"] = tuple.__new__


# The Python code the rows' construction runs: namedtuple's own __new__ (made
# by eval, named <lambda>) and what the changes above put in.
ROW_CODES = {"<lambda>", "__init__", "replaced", "other", "reversed_new"}


class ChangingRows:
    """A look-alike frame whose itertuples() applies each change to the row
    type just made before the row of that number."""

    columns = ["a", "b"]

    def __init__(self, changes):
        self.changes = changes

    def itertuples(self):
        for k, row in enumerate([(0, 1, 2), (1, 3, 4), (2, 5, 6), (3, 7, 8)]):
            if k in self.changes:
                self.changes[k](_newest_row_type())
            yield row


def row_codes_run(fn, *args):
    """(outcome of fn(*args), how many ROW_CODES calls ran meanwhile)."""
    return calls_while(fn, *args, code=ROW_CODES)


def _rows(result):
    kind, _, value = result
    return (kind, [(type(r).__name__, tuple(r), [type(v) for v in r]) for r in value]) if kind == "ok" else result


@pytest.mark.parametrize(
    "changes, generic_calls",
    [
        ({}, 0),
        ({1: _init_set}, 6),  # tuple_type: __new__ and __init__ for rows 1 to 3
        ({1: _staticmethod_reinitialised}, 3),  # staticmethod
        ({1: _code_swapped}, 3),  # code, of the function found through the staticmethod
        ({1: _defaults_set}, 0),  # every row passes every parameter: defaults play no part
        ({1: _tuple_new_rebound}, 6),  # same, in the namespace made for __new__
        ({1: _tuple_new_rebound, 2: _tuple_new_restored}, 2),  # row 1 only
    ],
    ids=["standard", "init", "staticmethod", "code", "defaults", "tuple_new", "tuple_new_restored"],
)
def test_row_type_guard(nz, changes, generic_calls):
    got, calls = row_codes_run(nz.pd_to_namedtuple, ChangingRows(changes), "Guarded")
    assert calls == generic_calls
    assert _rows(got) == _rows(outcome(py_shaping.pd_to_namedtuple, ChangingRows(changes), "Guarded"))


# ---- a builtin of a named C module: numpy's own fromiter and empty ----
#
# nd2_fromiter fills the array itself (allocated once, at its size) only where
# np.fromiter is numpy's own builtin, and the array module it belongs to still
# has its own `empty`; any other leaves the whole work to np.fromiter, which
# grows its buffer by half at a time.  The array module is the builtin's own,
# whatever sys.modules holds under its name.

CORE = np.fromiter.__self__.__name__  # numpy._core._multiarray_umath, numpy.core's before numpy 2
WIDE_ROWS = [[k, k + 1] for k in range(20_000)]
# The plain form's array, made once: numpy's fromiter over a generator keeps a
# block of its own each time, which the refleak run would count against the test.
WIDE_WANT = py_shaping.nd2_fromiter(WIDE_ROWS, "i8", 2)


def _peak_ratio(fn, *args):
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = fn(*args)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return result, peak / result.nbytes


def _core_look_alike(monkeypatch):
    # A module of the same name and the same entries: the builtins' own
    # module is not the one sys.modules names.
    fake = types.ModuleType(CORE)
    fake.__dict__.update(vars(sys.modules[CORE]))
    monkeypatch.setitem(sys.modules, CORE, fake)


def _empty_patched(monkeypatch):
    real = sys.modules[CORE].empty
    monkeypatch.setattr(sys.modules[CORE], "empty", lambda *args, **kwargs: real(*args, **kwargs))


def _fromiter_patched(monkeypatch):
    monkeypatch.setattr(np, "fromiter", lambda *args: sys.modules[CORE].fromiter(*args))


def _version_patched(monkeypatch):
    monkeypatch.setattr(np, "__version__", np.__version__ + ".post0")


def _chain_patched(monkeypatch):
    monkeypatch.setattr(itertools, "chain", type("chain", (itertools.chain,), {}))


@pytest.mark.parametrize(
    ("change", "fills"),
    [(None, True), (_core_look_alike, True), (_empty_patched, False), (_fromiter_patched, False),
     (_version_patched, False), (_chain_patched, False)],
    ids=["numpy", "core_look_alike", "empty_patched", "fromiter_patched", "version_patched", "chain_patched"])
def test_numpy_builtin_guard(nz, monkeypatch, change, fills):
    if change is not None:
        change(monkeypatch)
    got, ratio = _peak_ratio(nz.nd2_fromiter, WIDE_ROWS, "i8", 2)
    want = WIDE_WANT
    assert got.dtype == want.dtype and got.shape == want.shape and (got == want).all()
    if fills:
        assert ratio < 1.05
    else:
        assert ratio > 1.3  # numpy's own growth
    monkeypatch.undo()
    assert _peak_ratio(nz.nd2_fromiter, WIDE_ROWS, "i8", 2)[1] < 1.05


# ---- a binding that may be absent, a class: sqlalchemy's Query ----
#
# From 1.4 on, where a query's with_labels() is sqlalchemy's own Query method
# (or Query has none), the statement is labelled by set_label_style() directly;
# the guard finds Query (Shape.type) and its with_labels, if any (Presence.optional).


def _sqlalchemy_14():
    import sqlalchemy

    return tuple(int(p) for p in sqlalchemy.__version__.split(".")[:2]) >= (1, 4)


@pytest.fixture
def quote_query():
    if not _sqlalchemy_14():
        pytest.skip("the label style exists from 1.4 on")
    from sqlcases import Quote, session

    return session().query(Quote.code).filter(Quote.trade_date >= "20230105", Quote.code == "000001.SZ")


def _with_labels_runs(nz, query):
    """(the text, whether Query.with_labels' own code ran)."""
    from sqlalchemy.orm import Query

    code = vars(Query)["with_labels"].__code__ if "with_labels" in vars(Query) else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got, calls = calls_while(nz.dt_replace_compile, query, ("trade_date",), code=code)
    return got, calls


def _sql_oracle(query):
    from oracles import sql as py_sql

    labelled = query.set_label_style(__import__("sqlalchemy").LABEL_STYLE_TABLENAME_PLUS_COL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return outcome(py_sql.dt_replace_compile, types.SimpleNamespace(with_labels=lambda: labelled),
                       ("trade_date",))


def test_query_guard_takes_sqlalchemys_own_method(nz, quote_query):
    got, calls = _with_labels_runs(nz, quote_query)
    assert got == _sql_oracle(quote_query) and calls == 0


def test_query_guard_without_with_labels(nz, quote_query, monkeypatch):
    from sqlalchemy.orm import Query

    if "with_labels" in vars(Query):
        monkeypatch.delattr(Query, "with_labels")
    got, _ = _with_labels_runs(nz, quote_query)
    assert got == _sql_oracle(quote_query)


def test_query_guard_declines_when_query_is_not_a_class(nz, quote_query, monkeypatch):
    import sqlalchemy.orm.query as orm_query

    if "with_labels" not in vars(orm_query.Query):
        pytest.skip("this sqlalchemy offers no with_labels()")
    monkeypatch.setattr(orm_query, "Query", lambda *args: None)
    got, calls = _with_labels_runs(nz, quote_query)
    assert got == _sql_oracle(quote_query) and calls == 1
    monkeypatch.undo()
    assert _with_labels_runs(nz, quote_query) == (got, 0)
