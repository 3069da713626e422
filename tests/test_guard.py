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

from harness import outcome
from oracles import calendar as py

ARGS = ("20230615", 3)


def strptime_calls(fn, *args):
    """(outcome of fn(*args), how many times a _strptime_datetime ran)."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_strptime_datetime":
            calls.append(frame.f_code)

    sys.setprofile(profile)
    try:
        result = outcome(fn, *args)
    finally:
        sys.setprofile(None)
    return result, len(calls)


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
