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
import importlib
import sys
import types

import _strptime
import pytest

from harness import calls_while, outcome
from oracles import calendar as py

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


def test_library_imported_again(nz, fast, monkeypatch):
    # A fresh _strptime is a module the fast path was not written against:
    # the generic steps run (and use whichever module datetime itself uses).
    monkeypatch.delitem(sys.modules, "_strptime")
    fresh = importlib.import_module("_strptime")
    assert fresh is not _strptime
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS) and calls == 1
    monkeypatch.undo()
    assert sys.modules["_strptime"] is _strptime
    fast()


def test_time_imported_again(nz, fast, monkeypatch):
    # A fresh `time` runs the same C functions; from 3.11 on its struct_time
    # is a type of its own, which the fast path was not written against.
    import time

    monkeypatch.delitem(sys.modules, "time")
    fresh = importlib.import_module("time")
    assert fresh is not time
    got, calls = strptime_calls(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS)
    assert calls == (0 if fresh.struct_time is time.struct_time else 1)
    monkeypatch.setattr(fresh, "strftime", lambda fmt, tt=None: "t")
    got = outcome(nz.get_mon_interval, *ARGS)
    assert got == outcome(py.get_mon_interval, *ARGS) and got[2][0][0] == "t"
    monkeypatch.undo()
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
