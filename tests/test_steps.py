"""Every step of every fast path's guard, patched in turn.

A fast path runs only while each binding it relies on is still the one it was
written against; the bindings are the steps of its guard, declared in the C++
sources as `constexpr frame::Step kXxxSteps[] = {{kEnumerator, ...}, ...};`.
The steps are read from those sources here (the table's file and name, and the
enumerator that opens each step), and every step must have a case in CASES:

  * a patch: the change to that binding, made through monkeypatch;
  * a call: a function of the module, run with its plain Python form from
    tests/oracles on the same arguments;
  * a probe: how the generic path is seen to run.  Either a count of Python
    calls (harness.calls_while) of code that only the generic path runs, or a
    counting wrapper that the patch installs and that delegates to the real
    binding, or, for a binding that is only compared by identity (a class an
    isinstance-like check reads), the result itself, which the patch changes;
  * and the check: under the patch the module gives the plain form's outcome
    and the same count, where the fast path left in place would count
    otherwise.

A case may stand for several steps where the one patch proves each; the
reason is given beside it.  A step whose binding does not exist in the
installed release (a pandas 3 attribute, sqlalchemy 1.3's Compiled.compile)
keeps its case, which is skipped there with the reason.
"""

import collections
import dataclasses
import datetime
import decimal
import gc
import importlib
import json
import os
import re
import sys
import types
import warnings
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import pandas as pd
import pandas.core.frame
import pytest

import harness
from harness import calls_while, outcome, subprocess_python
from oracles import calendar as py_calendar
from oracles import shaping as py_shaping
from oracles import sql as py_sql

import test_calendar
import test_guard
import test_pandas_rows
import test_sql

# The fast paths' guards are the native module's own.
pytestmark = pytest.mark.native

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent
SOURCE_DIRS = ("calendar", "frame", "module", "shaping", "sql", "symbols")


# ---- the steps, as the sources declare them ----

_COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_TABLE_START = re.compile(r"constexpr\s+(?:frame::)?Step\s+(\w+)\s*\[\s*\]\s*=?\s*\{")
# A class's own table: a member `const Step name[N];` given its steps where
# the constructor initialises it, `name{{...}}`.
_MEMBER_TABLE = re.compile(r"\bStep\s+(\w+)\s*\[\s*\w+\s*\]\s*;")
_FIRST_ELEMENT = re.compile(r"\s*(?:\.\w+\s*=\s*)?([\w:]+)")  # a designated first field: its value


def _without_comments(text):
    # Comments go; literals stay, emptied, so that a brace inside one cannot
    # count and the text keeps its shape.
    return _COMMENT_OR_TEXT.sub(lambda m: "" if m.group(0)[0] == "/" else m.group(0)[0] * 2, text)


def step_tables(text):
    """[(table name, [enumerator of each step, in order])] of the C++ `text`:
    each `constexpr frame::Step kName[] = { ... };` (or a member table's
    initialiser), whose steps are the braces directly inside it; a step's
    enumerator is its first element."""
    text = _without_comments(text)
    starts = [(m.group(1), m.end()) for m in _TABLE_START.finditer(text)]
    for member in _MEMBER_TABLE.finditer(text):
        starts += [(member.group(1), m.end()) for m in re.finditer(rf"\b{member.group(1)}\s*\{{", text)]
    tables = []
    for name, begin in sorted(starts, key=lambda start: start[1]):
        steps, depth, at = [], 1, begin
        while depth:
            c = text[at]
            if c == "{":
                if depth == 1:
                    first = _FIRST_ELEMENT.match(text, at + 1)
                    if first is None:
                        raise ValueError(f"{name}: a step with no enumerator at {text[at:at + 40]!r}")
                    steps.append(first.group(1))
                depth += 1
            elif c == "}":
                depth -= 1
            at += 1
        tables.append((name, steps))
    return tables


def source_steps(root=ROOT):
    """{(file stem.table name, enumerator)} of every step table under the
    source folders of `root`, in file, table and step order."""
    steps = {}
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for table, enumerators in step_tables(path.read_text(encoding="utf-8")):
                for enumerator in enumerators:
                    steps[(f"{path.stem}.{table}", enumerator)] = path.relative_to(root).as_posix()
    return steps


def coverage_problems(steps, cases):
    """What keeps `cases` from covering `steps` exactly: the steps without a
    case, and the cases that name no step."""
    problems = [f"no case for step {table} {step}" for table, step in steps if (table, step) not in cases]
    problems += [f"case for no step: {table} {step}" for table, step in cases if (table, step) not in steps]
    return problems


# ---- how a case is run and checked ----


class Counter:
    """Counts its calls and delegates to `real`."""

    def __init__(self):
        self.calls = 0

    def wrap(self, real):
        def counting(*args, **kwargs):
            self.calls += 1
            return real(*args, **kwargs)

        return counting


@dataclasses.dataclass(frozen=True)
class Probe:
    """How the generic path is seen.

    codes: which Python code is counted (names, or a test on code objects);
    None where the patch returns the Counter to read, where `after` reads the
    count once the call is done, or where the result itself shows the patch
    (`changed`).  expect: the count the module's generic path gives, where it
    is not the plain form's own (the plain form builds its rows through the
    row type, the module directly)."""

    codes: object = None
    after: Optional[Callable] = None
    expect: Optional[int] = None
    changed: bool = False


@dataclasses.dataclass(frozen=True)
class Case:
    name: str  # the module's function, and its plain form's
    run: Callable  # run(fn): calls fn as the case needs, returns what is compared
    patch: Callable  # patch(mp): the change; may return a Counter
    probe: Probe
    setup: Optional[Callable] = None  # setup(mp): before anything runs (both forms alike)
    needs: Optional[Callable] = None  # needs(): why the case cannot run here, or None
    fresh: bool = False  # the binding is read once per process: run in a fresh interpreter
    note: str = ""  # where the case is another step's too


PLAIN = {
    "get_mon_interval": py_calendar.get_mon_interval,
    "pd_to_namedtuple": py_shaping.pd_to_namedtuple,
    "pad_nd2": py_shaping.pad_nd2,
    "nd2_fromiter": py_shaping.nd2_fromiter,
    "dt_replace_compile": py_sql.dt_replace_compile,
}

_OWN_CODE = {harness.outcome.__code__}
_ORACLES = str(TESTS / "oracles")


def _counted(codes):
    if callable(codes):
        return lambda code: code not in _OWN_CODE and not code.co_name.startswith("_run") and codes(code)
    return codes


def measure(case, fn, counter):
    """(what case.run(fn) gives, the probe's count)."""
    if counter is not None:
        counter.calls = 0
        return outcome(case.run, fn), counter.calls
    if case.probe.after is not None:
        return outcome(case.run, fn), case.probe.after()
    if case.probe.codes is None:
        return outcome(case.run, fn), None
    return calls_while(case.run, fn, code=_counted(case.probe.codes))


def check_case(nz, case, mp):
    """Runs `case`, asserting what it proves."""
    native, plain = getattr(nz, case.name), PLAIN[case.name]
    if case.setup is not None:
        case.setup(mp)
    rest, rest_count = measure(case, native, None)
    assert rest == outcome(case.run, plain), "the forms differ before the patch"
    with mp.context() as patched:
        counter = case.patch(patched)
        assert (counter is not None) == (case.probe.codes is None and case.probe.after is None
                                         and not case.probe.changed)
        measure(case, native, counter)  # caches the patch fills are filled for both forms
        got, count = measure(case, native, counter)
        want, plain_count = measure(case, plain, counter)
    assert got == want, "the module's outcome under the patch is not the plain form's"
    if case.probe.changed:
        assert got != rest, "the patch changed nothing the result shows"
    elif case.probe.expect is not None:
        assert count == case.probe.expect
    else:
        assert count == plain_count, "the generic path did not run as the plain form does"
        if counter is None:
            assert count != rest_count, "the probe counts the same without the patch"
        else:
            assert count >= 1, "the counting wrapper was never called"
    assert outcome(case.run, native) == rest, "the patch undone, the module gives another result"


# ---- gate.kStandardSteps (calendar): datetime, _strptime and time ----
#
# The fast path runs no Python code; the generic path runs _strptime's and
# whatever the patch put in.  Every Python call outside the plain forms
# themselves is counted.


def _library_code(code):
    return not code.co_filename.startswith(_ORACLES)


CALENDAR_PROBE = Probe(codes=_library_code)


def _run_calendar(fn):
    return [outcome(fn, dtstr, 3) for dtstr in ("20230615", "20240229")]


def _calendar_case(patch):
    return Case("get_mon_interval", _run_calendar, patch, CALENDAR_PROBE)


def _existing_calendar(key):
    # One of test_calendar's cases, by its name there.
    return _calendar_case(lambda mp: test_calendar._patch_cases()[key](mp))


def _global_not_a_module(mp):
    # The same classes, in a namespace that is not a module.
    stand_in = types.SimpleNamespace(datetime=datetime.datetime, timedelta=datetime.timedelta)
    mp.setattr(sys.modules["brontelia.mod.tesvak.utils.normalize"], "datetime", stand_in)
    mp.setattr(py_calendar, "datetime", stand_in)


def _time_re_class(mp):
    import _strptime

    mp.setattr(_strptime, "TimeRE", type("TimeRE", (_strptime.TimeRE,), {}))


def _time_re_method(name):
    def patch(mp):
        import _strptime

        real = getattr(_strptime.TimeRE, name)
        mp.setattr(_strptime.TimeRE, name, lambda self, *args: real(self, *args))

    return patch


CALENDAR = "gate.kStandardSteps"
CASES = {
    (CALENDAR, "StandardStep::global"): _calendar_case(_global_not_a_module),
    (CALENDAR, "StandardStep::datetime_class"): _existing_calendar("datetime.datetime"),
    (CALENDAR, "StandardStep::timedelta_class"): _existing_calendar("datetime.timedelta"),
    (CALENDAR, "StandardStep::strptime"): _existing_calendar("sys.modules['_strptime']"),
    (CALENDAR, "StandardStep::strptime_datetime_fn"): _existing_calendar("_strptime._strptime_datetime"),
    (CALENDAR, "StandardStep::strptime_fn"): _existing_calendar("_strptime._strptime"),
    (CALENDAR, "StandardStep::cache_lock"): _existing_calendar("_strptime._cache_lock"),
    (CALENDAR, "StandardStep::time_re_class"): _calendar_case(_time_re_class),
    (CALENDAR, "StandardStep::time_re_cache"): _existing_calendar("_strptime._TimeRE_cache"),
    (CALENDAR, "StandardStep::regex_cache"): _existing_calendar("_strptime._regex_cache"),
    (CALENDAR, "StandardStep::getlang_fn"): _existing_calendar("_strptime._getlang"),
    (CALENDAR, "StandardStep::datetime_date_class"): _existing_calendar("_strptime.datetime_date"),
    (CALENDAR, "StandardStep::locale_module"): _existing_calendar("_strptime.locale"),
    (CALENDAR, "StandardStep::getlocale_fn"): _existing_calendar("locale.getlocale"),
    (CALENDAR, "StandardStep::time_module"): _existing_calendar("sys.modules['time']"),
    (CALENDAR, "StandardStep::strftime_fn"): _existing_calendar("time.strftime"),
    (CALENDAR, "StandardStep::struct_time_class"): _existing_calendar("time.struct_time"),
    (CALENDAR, "StandardStep::strptime_time"): _existing_calendar("_strptime.time"),
    (CALENDAR, "StandardStep::time_re_init"): _calendar_case(_time_re_method("__init__")),
    (CALENDAR, "StandardStep::time_re_pattern"): _calendar_case(_time_re_method("pattern")),
    (CALENDAR, "StandardStep::time_re_compile"): _calendar_case(_time_re_method("compile")),
}


# ---- pandas_rows: the plain rows of an exact DataFrame ----
#
# The fast path asks pandas for plain rows (itertuples(index=True, name=None))
# and makes no named tuple of pandas'; the generic path runs itertuples() as
# the plain form does, whose rows pandas makes through its named tuple's
# _make, one call a row.  Counted: _make, and the code the patches put in.


def _replacement_code(code):
    return code.co_filename.startswith(str(TESTS)) and not code.co_filename.startswith(_ORACLES)


ROWS_PROBE = Probe(codes=lambda code: code.co_name == "_make" or _replacement_code(code))


def _object_labels(df):
    # pandas 3 reads the plain rows only for labels in an object Index.
    df.columns = pd.Index(list(df.columns), dtype=object)
    return df


def _numbers_frame():
    return _object_labels(pd.DataFrame({"a": [1, 3], "b": [2.5, 4.5]}))


def _run_rows(fn):
    rows = fn(_numbers_frame(), "Row")
    return [(type(r).__name__, tuple(r)) for r in rows]


def _rows_case(patch, probe=ROWS_PROBE, run=_run_rows, needs=None, note=""):
    return Case("pd_to_namedtuple", run, patch, probe, needs=needs, note=note)


def _existing_rows(key):
    # One of test_pandas_rows' cases, by its name there.
    return _rows_case(lambda mp: test_pandas_rows._patch_cases()[key](mp))


class _LookAlike(type):
    # A class standing for `real`: calls, isinstance() and issubclass() go to
    # the real one, so the libraries' own checks still pass.
    def __call__(cls, *args, **kwargs):
        return cls.real(*args, **kwargs)

    def __instancecheck__(cls, obj):
        return isinstance(obj, cls.real)

    def __subclasscheck__(cls, sub):
        return issubclass(sub, cls.real)


def _look_alike(real):
    return _LookAlike(real.__name__, (), {"real": real})


def _delegating(owner, name, raising=True):
    """A patch putting a function that calls the real one in place of
    owner.<name>."""

    def patch(mp):
        real = getattr(owner, name)
        mp.setattr(owner, name, lambda *args, **kwargs: real(*args, **kwargs), raising=raising)

    return patch


def _delegating_property(owner, name):
    """A patch putting a property that reads the real descriptor in place of
    owner.<name> (set, where the descriptor can be, through it too)."""

    def patch(mp):
        real = vars(owner)[name] if name in vars(owner) else getattr(owner, name)
        setter = (lambda self, value: real.__set__(self, value)) if hasattr(real, "__set__") else None
        mp.setattr(owner, name, property(lambda self: real.__get__(self, type(self)), setter))

    return patch


def _subclass_bound(owner, name):
    """A patch binding owner.<name> to a subclass of what it is."""

    def patch(mp):
        cls = getattr(owner, name)
        mp.setattr(owner, name, type(cls.__name__, (cls,), {}))

    return patch


def _not_a_module(module_name):
    """A patch putting a namespace with the module's own entries, which is no
    module, in sys.modules in place of the module."""

    def patch(mp):
        mp.setitem(sys.modules, module_name, types.SimpleNamespace(**vars(sys.modules[module_name])))

    return patch


def _global_shadow(name):
    # A global of pandas' frame module shadowing the builtin, calling it.
    import builtins

    real = getattr(builtins, name)
    return lambda mp: mp.setattr(pandas.core.frame, name, lambda *args, **kwargs: real(*args, **kwargs), raising=False)


def _index_class_attribute(mp):
    # A class attribute `_data`, which every Index instance's own shadows.
    mp.setattr(pd.Index, "_data", None, raising=False)


def _collections_not_a_module(mp):
    mp.setattr(pandas.core.frame, "collections", types.SimpleNamespace(namedtuple=collections.namedtuple))


def _namedtuple_delegating(mp):
    real = collections.namedtuple
    mp.setattr(collections, "namedtuple", lambda *args, **kwargs: real(*args, **kwargs))


PANDAS = "pandas_rows.kPandasSteps"
CASES.update({
    # Not deleted: pandas 3 imports itself again as a frame is made.
    (PANDAS, "PandasStep::pandas_module"): _rows_case(_not_a_module("pandas")),
    (PANDAS, "PandasStep::frame_type"): _existing_rows("pandas.DataFrame"),
    (PANDAS, "PandasStep::itertuples_fn"): _rows_case(_delegating(pd.DataFrame, "itertuples")),
    (PANDAS, "PandasStep::columns_property"): _rows_case(_delegating_property(pd.DataFrame, "columns")),
    (PANDAS, "PandasStep::collections_module"): _rows_case(_collections_not_a_module),
    (PANDAS, "PandasStep::factory"): _rows_case(_namedtuple_delegating),
    (PANDAS, "PandasStep::index_class"): _existing_rows("pandas.Index"),
    (PANDAS, "PandasStep::index_iter"): _rows_case(_delegating(pd.Index, "__iter__")),
    (PANDAS, "PandasStep::index_values"): _rows_case(_delegating_property(pd.Index, "_values")),
    (PANDAS, "PandasStep::index_no_data"): _rows_case(_index_class_attribute),
    (PANDAS, "PandasStep::numpy_module"): _rows_case(lambda mp: test_sql.LIBRARY_PATCHES["numpy-module"](mp)),
    (PANDAS, "PandasStep::ndarray_type"): _existing_rows("numpy.ndarray"),
    (PANDAS, "PandasStep::index_len"): _rows_case(_delegating(pd.Index, "__len__")),
    (PANDAS, "PandasStep::no_global_zip"): _existing_rows("pandas.core.frame.zip"),
    (PANDAS, "PandasStep::no_global_map"): _rows_case(_global_shadow("map")),
    (PANDAS, "PandasStep::no_global_len"): _rows_case(_global_shadow("len")),
    (PANDAS, "PandasStep::no_global_range"): _rows_case(_global_shadow("range")),
    (PANDAS, "PandasStep::no_global_list"): _rows_case(_global_shadow("list")),
    **{(PANDAS, f"PandasStep::builtin_{name}"): _existing_rows(f"builtins.{name}")
       for name in ("zip", "map", "len", "range")},
    # pandas 3 makes frames through isinstance(x, list): a class standing for it.
    (PANDAS, "PandasStep::builtin_list"): _rows_case(lambda mp: mp.setattr(__import__("builtins"), "list", _look_alike(list))),
    # itertuples' column Series are pandas.core.series' own, which the patch
    # leaves alone: only the generic path counts _make.
    (PANDAS, "PandasStep::series_type"): _rows_case(_subclass_bound(pd, "Series")),
    (PANDAS, "PandasStep::series_iter"): _rows_case(_delegating(pd.Series, "__iter__")),
})


# A RangeIndex's labels, counted by its range instead of iterated: the
# generic path resumes pandas' own generator once a row, as the plain form
# does, and the fast path never starts it.

def _is_range_labels(code):
    return code.co_name == "__iter__" and code.co_filename.endswith(os.path.join("indexes", "range.py"))


RANGE_PROBE = Probe(codes=_is_range_labels)

RANGES = "pandas_rows.kRangeSteps"
CASES.update({
    (RANGES, "RangeStep::pandas_module"): _rows_case(_not_a_module("pandas"), RANGE_PROBE,
                                                     note="shared with kPandasSteps kPandasModule"),
    (RANGES, "RangeStep::range_index_type"): _rows_case(_subclass_bound(pd, "RangeIndex"), RANGE_PROBE),
    (RANGES, "RangeStep::range_index_iter"): _rows_case(_delegating(pd.RangeIndex, "__iter__"), RANGE_PROBE),
})


# pandas' string arrays, as labels' and text columns' storage.  The frame has
# object labels and a text column of the python storage, which the fast path
# reads from its backing array and the generic path through the array's own
# iteration (ExtensionArray.__iter__, self[i] for each row), as the plain
# form does.  Where this guard does not hold, both storages take the generic
# path, so each of its steps is proven with the python storage.

# The frame's RangeIndex keeps its own shortcut (kRangeSteps): its __iter__
# is not counted.
# Counted: the string arrays' own iteration (pandas' arrays modules), and
# the code the patches put in.
TEXT_PROBE = Probe(codes=lambda code: (code.co_name in ("__iter__", "__getitem__")
                                       and f"{os.sep}arrays{os.sep}" in code.co_filename)
                   or _replacement_code(code))


def _text_frame(storage="python"):
    return _object_labels(pd.DataFrame({"a": [1, 3], "t": pd.array(["x", "y"], dtype=pd.StringDtype(storage))}))


def _run_text_rows(fn):
    return [tuple(r) for r in fn(_text_frame(), "Row")]


def _run_arrow_rows(fn):
    return [tuple(r) for r in fn(_text_frame("pyarrow"), "Row")]


def _string_array():
    return pd.arrays.StringArray


def _on_string_array(name, kind):
    # The patch is made on the class as it is when the case runs.
    return lambda mp: kind(_string_array(), name)(mp)


def _no_pyarrow():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return "pyarrow is not installed"
    return None


STRINGS = "pandas_rows.kStringSteps"
CASES.update({
    (STRINGS, "StringStep::arrays_module"): _rows_case(_not_a_module("pandas.arrays"), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_type"): _rows_case(_subclass_bound(pd.arrays, "StringArray"), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_iter"): _rows_case(_on_string_array("__iter__", _delegating), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_getitem"): _rows_case(
        _on_string_array("__getitem__", _delegating), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_box_func"): _rows_case(
        _on_string_array("_box_func", _delegating), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_len"): _rows_case(_on_string_array("__len__", _delegating), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::arrow_string_array_type"): _rows_case(
        _subclass_bound(pd.arrays, "ArrowStringArray"), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::arrow_string_array_iter"): _rows_case(
        lambda mp: _delegating(pd.arrays.ArrowStringArray, "__iter__")(mp), TEXT_PROBE, _run_text_rows),
    # The same sys.modules entry as kPandasSteps' kPandasModule: no module
    # there, neither guard holds.
    (STRINGS, "StringStep::pandas_module"): _rows_case(_not_a_module("pandas"), TEXT_PROBE, _run_text_rows,
                                          note="shared with kPandasSteps kPandasModule"),
    (STRINGS, "StringStep::string_dtype_type"): _rows_case(_subclass_bound(pd, "StringDtype"), TEXT_PROBE, _run_text_rows),
    (STRINGS, "StringStep::string_array_ndim"): _rows_case(
        _on_string_array("ndim", _delegating_property), TEXT_PROBE, _run_text_rows),
})


# pandas 2.3's NaN-missing string arrays (its "str" dtype), read as the
# string arrays they derive from; pandas 3 and 2.2 have no such classes.


def _no_nan_strings(storage="python"):
    import pandas.core.arrays.string_ as string_

    if not hasattr(string_, "StringArrayNumpySemantics"):
        return "no NaN-missing string arrays in this pandas"
    return _no_pyarrow() if storage == "pyarrow" else None


def _nan_text_frame(storage):
    return _object_labels(pd.DataFrame({"a": [1, 3], "t": pd.array(["x", "y"], dtype=pd.StringDtype(storage, na_value=np.nan))}))


def _run_nan_text_rows(fn):
    return [tuple(r) for r in fn(_nan_text_frame("python"), "Row")]


def _run_nan_arrow_rows(fn):
    return [tuple(r) for r in fn(_nan_text_frame("pyarrow"), "Row")]


def _on_nan_class(module, cls, name, kind):
    # The patch is made on the class as it is when the case runs.
    return lambda mp: kind(getattr(importlib.import_module(module), cls), name)(mp)


_STRING_MODULE, _ARROW_MODULE = "pandas.core.arrays.string_", "pandas.core.arrays.string_arrow"


def _arrow_iteration(code):
    # ArrowExtensionArray.__iter__, the pyarrow storage's own iteration.
    return code.co_name == "__iter__" and code.co_filename.endswith(os.path.join("arrow", "array.py"))


ARROW_ITER_PROBE = Probe(codes=lambda code: _arrow_iteration(code) or _replacement_code(code))


def _nan_case(patch, storage="python"):
    if storage == "python":
        return _rows_case(patch, TEXT_PROBE, _run_nan_text_rows, needs=lambda: _no_nan_strings(storage))
    return _rows_case(patch, ARROW_ITER_PROBE, _run_nan_arrow_rows, needs=lambda: _no_nan_strings(storage))


NAN_STRINGS = "pandas_rows.kNanStringSteps"
CASES.update({
    (NAN_STRINGS, "NanStringStep::string_module"): _nan_case(lambda mp: _not_a_module(_STRING_MODULE)(mp)),
    (NAN_STRINGS, "NanStringStep::string_array_type"): _nan_case(
        lambda mp: _subclass_bound(importlib.import_module(_STRING_MODULE), "StringArrayNumpySemantics")(mp)),
    **{(NAN_STRINGS, f"NanStringStep::string_array_{step}"): _nan_case(
        _on_nan_class(_STRING_MODULE, "StringArrayNumpySemantics", name, _delegating))
       for step, name in (("iter", "__iter__"), ("getitem", "__getitem__"), ("box_func", "_box_func"), ("len", "__len__"))},
    (NAN_STRINGS, "NanStringStep::string_array_ndim"): _nan_case(
        _on_nan_class(_STRING_MODULE, "StringArrayNumpySemantics", "ndim", _delegating_property)),
    (NAN_STRINGS, "NanStringStep::arrow_module"): _nan_case(lambda mp: _not_a_module(_ARROW_MODULE)(mp), "pyarrow"),
    (NAN_STRINGS, "NanStringStep::arrow_string_array_type"): _nan_case(
        lambda mp: _subclass_bound(importlib.import_module(_ARROW_MODULE), "ArrowStringArrayNumpySemantics")(mp),
        "pyarrow"),
    (NAN_STRINGS, "NanStringStep::arrow_string_array_iter"): _nan_case(
        _on_nan_class(_ARROW_MODULE, "ArrowStringArrayNumpySemantics", "__iter__", _delegating), "pyarrow"),
})


def _chunked_array_with_own_to_pylist(mp):
    # ChunkedArray's attributes cannot be set: a subclass has its own
    # to_pylist, calling the real one.
    import pyarrow

    real = pyarrow.ChunkedArray.to_pylist
    mp.setattr(pyarrow, "ChunkedArray", type("ChunkedArray", (pyarrow.ChunkedArray,),
                                             {"to_pylist": lambda self, *a, **k: real(self, *a, **k)}))


ARROW = "pandas_rows.kArrowSteps"
CASES.update({
    (ARROW, "ArrowStep::pyarrow_module"): _rows_case(
        lambda mp: _not_a_module("pyarrow")(mp), TEXT_PROBE, _run_arrow_rows, needs=_no_pyarrow),
    (ARROW, "ArrowStep::chunked_array_type"): _rows_case(
        _chunked_array_with_own_to_pylist, TEXT_PROBE, _run_arrow_rows, needs=_no_pyarrow),
    # ChunkedArray is immutable: its to_pylist changes only with the class
    # bound, so the one patch proves both steps.
    (ARROW, "ArrowStep::to_pylist_method"): _rows_case(
        _chunked_array_with_own_to_pylist, TEXT_PROBE, _run_arrow_rows, needs=_no_pyarrow,
        note="shared with kChunkedArrayType"),
})


# pandas' own arrays of timestamps, durations and masked numbers, whose
# columns the fast path iterates by their own generators without the Series
# itertuples makes of them; where this guard does not hold, they are read
# through itertuples(index=True, name=None).  Counted: itertuples itself
# (the plain form calls it once), and the code the patches put in.  The
# first call learns the strictness of the zip itertuples makes, which the
# fast path needs for such columns.

OWN_ARRAYS_PROBE = Probe(codes=lambda code: code.co_name == "itertuples" or _replacement_code(code))

_OWN_ARRAY_COLUMNS = {
    "datetime_array": lambda: pd.to_datetime(["2024-01-01", "2024-01-02"]),
    "timedelta_array": lambda: pd.to_timedelta(["1D", "2D"]),
    "integer_array": lambda: pd.array([1, 2], dtype="Int64"),
    "floating_array": lambda: pd.array([1.5, None], dtype="Float64"),
    "boolean_array": lambda: pd.array([True, None], dtype="boolean"),
}


def _own_array_rows(kind):
    def run(fn):
        df = _object_labels(pd.DataFrame({"a": [1, 3], "t": _OWN_ARRAY_COLUMNS[kind]()}))
        return [tuple(r) for r in fn(df, "Row")]

    return run


def _own_array_case(kind, patch, note=""):
    run = _own_array_rows(kind)
    return Case("pd_to_namedtuple", run, patch, OWN_ARRAYS_PROBE,
                setup=lambda mp: run(test_pandas_rows.nzmod().pd_to_namedtuple), note=note)


OWN_ARRAYS = "pandas_rows.kArraySteps"
CASES.update({
    (OWN_ARRAYS, "ArrayStep::arrays_module"): _own_array_case("datetime_array", _not_a_module("pandas.arrays"),
                                                              note="shared with kStringSteps arrays_module"),
    **{(OWN_ARRAYS, f"ArrayStep::{kind}"): _own_array_case(
        kind, _subclass_bound(pd.arrays, "".join(w.title() for w in kind.split("_")).replace("array", "Array")))
       for kind in _OWN_ARRAY_COLUMNS},
})


# ---- columns: numbers read from the arrays pandas' iterators walk ----
#
# On the plain rows, a numpy column whose iterator is map(values.item, range)
# is read from the array itself, the range iterator left where it was; the
# generic path steps pandas' iterator, as the plain form does.  The probe is
# how far those range iterators went: an index whose iteration is Python code
# finds them (through the collector) as the zip takes its first row, and
# their positions are read once the call is done.


class _ColumnReads:
    last = None  # the last call's

    def __init__(self):
        self.ranges = None

    def look(self):
        if self.ranges is None:
            self.ranges = [_range_of(m) for m in gc.get_objects() if type(m) is map and _range_of(m) is not None]

    def count(self):
        # An unstarted range iterator of range(0, n) reduces to its range and
        # its place (3.12 on: the range from that place, and None).
        return sum(r.__reduce__()[1][0].start + (r.__reduce__()[2] or 0) for r in self.ranges or ())


_NDARRAY = np.ndarray  # as imported: a case binds np.ndarray to another class


def _range_of(m):
    fn, *iterators = m.__reduce__()[1]
    if getattr(fn, "__name__", None) == "item" and isinstance(getattr(fn, "__self__", None), _NDARRAY):
        return iterators[0] if len(iterators) == 1 and type(iterators[0]).__name__ == "range_iterator" else None
    return None


class _LookingIndex(pd.Index):
    reads = None

    def __iter__(self):
        for label in self._values:
            _LookingIndex.reads.look()
            yield label


def _run_columns(fn):
    df = _numbers_frame()
    df.index = _LookingIndex._simple_new(np.array(["x", "y"], dtype=object))
    _ColumnReads.last = _LookingIndex.reads = _ColumnReads()
    try:
        rows = fn(df, "Row")
    finally:
        _LookingIndex.reads = None
    return [tuple(r) for r in rows]


COLUMNS_PROBE = Probe(after=lambda: _ColumnReads.last.count())


def _dtype_look_alike(mp):
    mp.setattr(np, "dtype", _look_alike(np.dtype))


COLUMNS = "columns.kNumpySteps"
CASES.update({
    # numpy's module and ndarray are steps of kPandasSteps too: patched, the
    # plain rows are not asked for (pandas' named tuple's _make runs), and the
    # column reader is not reached.  ndarray is immutable: its item changes
    # only with the class bound.
    (COLUMNS, "NumpyStep::numpy_module"): CASES[(PANDAS, "PandasStep::numpy_module")],
    (COLUMNS, "NumpyStep::ndarray_type"): CASES[(PANDAS, "PandasStep::ndarray_type")],
    (COLUMNS, "NumpyStep::item_method"): CASES[(PANDAS, "PandasStep::ndarray_type")],
    # Read once, when the column reader first looks at numpy: a fresh
    # interpreter, patched before that.
    (COLUMNS, "NumpyStep::dtype_type"): dataclasses.replace(_rows_case(_dtype_look_alike, COLUMNS_PROBE, _run_columns),
                                                 fresh=True),
})


# ---- row_maker: rows made directly, as the standard named tuple makes them ----
#
# collections.namedtuple as sys.modules names it (kStdFactorySteps): where it
# is not the factory captured, rows are made through the row type (its
# __new__, made by the factory, one call a row) and the plain rows are not
# asked for either (pandas' named tuple's _make runs).

ROW_TYPE_PROBE = Probe(codes=lambda code: code.co_name == "_make" or _replacement_code(code)
                       or (code.co_name == "<lambda>" and code.co_filename == "<string>"))

FACTORY = "row_maker.kStdFactorySteps"
CASES.update({
    (FACTORY, "StdFactoryStep::collections_module"): _rows_case(_not_a_module("collections"), ROW_TYPE_PROBE),
    (FACTORY, "StdFactoryStep::factory_fn"): _rows_case(_namedtuple_delegating, ROW_TYPE_PROBE),
})


# The row type's own guard (a LocalGuard over the type made for the call):
# test_guard's changes to the type, made as the rows are read, and the number
# of calls of the row type's code they cause (rows 1 to 3 through the type).

class _RowChanges:
    changes = {}


def _run_changing_rows(fn):
    rows = fn(test_guard.ChangingRows(dict(_RowChanges.changes)), "Guarded")
    return [(type(r).__name__, tuple(r)) for r in rows]


def _row_change(change):
    return lambda mp: mp.setattr(_RowChanges, "changes", {1: change})


def _row_code(code):
    return code.co_name in test_guard.ROW_CODES and code is not test_guard.ChangingRows.__init__.__code__


def _row_case(change, calls):
    return _rows_case(_row_change(change), Probe(codes=_row_code, expect=calls), _run_changing_rows)


ROW = "row_maker.kRowSteps"
CASES.update({
    (ROW, "RowStep::row_type"): _row_case(test_guard._init_set, 6),
    (ROW, "RowStep::row_new"): _row_case(test_guard._staticmethod_reinitialised, 3),
    (ROW, "RowStep::row_new_fn"): _row_case(test_guard._code_swapped, 3),
    (ROW, "RowStep::tuple_new"): _row_case(test_guard._tuple_new_rebound, 6),
})


# ---- arrays: numpy's own np.full and the empty it calls ----
#
# pad_nd2's fast path allocates with the `empty` np.full calls while this
# guard holds; the generic path calls np.full, a Python function, as the
# plain form does.

CORE = np.empty.__self__.__name__
NUMERIC = sys.modules[np.full.__globals__["__name__"]]  # numpy's numeric module, where full is defined


def _full_code(code):
    return code is NUMERIC.full.__code__ or _replacement_code(code)


PAD_PROBE = Probe(codes=_full_code)


def _run_pad(fn):
    got = fn(np.arange(6.0).reshape(2, 3), 5)
    return got.dtype.str, got.shape, got.tobytes()


def _pad_case(patch, note=""):
    return Case("pad_nd2", _run_pad, patch, PAD_PROBE, note=note)


def _module_look_alike(name):
    # The same entries in a namespace that is not a module.
    return lambda mp: mp.setitem(sys.modules, name, types.SimpleNamespace(**vars(sys.modules[name])))


def _delegating(owner, name):
    def patch(mp):
        real = getattr(owner, name)
        mp.setattr(owner, name, lambda *args, **kwargs: real(*args, **kwargs))

    return patch


FULL = "arrays.kFullSteps"
CASES.update({
    (FULL, "FullStep::numpy_module"): _pad_case(_module_look_alike("numpy")),
    (FULL, "FullStep::numpy_full"): _pad_case(_delegating(np, "full")),
    (FULL, "FullStep::full_empty"): _pad_case(_delegating(NUMERIC, "empty")),
})


# ---- fromiter: numpy's own fromiter, its array module, itertools' chain ----
#
# nd2_fromiter fills a list of rows itself, allocated once at its size, while
# this guard holds; the generic path leaves them to np.fromiter, which grows
# its buffer by half at a time, as in the plain form.  Seen: whether the peak
# of traced memory passed 1.2 times the result.

_FROMITER_GREW = [None]


def _run_fromiter(fn):
    got, ratio = test_guard._peak_ratio(fn, test_guard.WIDE_ROWS, "i8", 2)
    _FROMITER_GREW[0] = ratio > 1.2
    return got.dtype.str, got.shape, got.tobytes()


FROMITER_PROBE = Probe(after=lambda: _FROMITER_GREW[0])


def _fromiter_case(patch, note=""):
    return Case("nd2_fromiter", _run_fromiter, patch, FROMITER_PROBE, note=note)


CORE_TABLE = "fromiter.kCoreSteps"
CASES.update({
    (CORE_TABLE, "CoreStep::numpy_module"): _fromiter_case(_module_look_alike("numpy")),
    (CORE_TABLE, "CoreStep::numpy_fromiter"): _fromiter_case(_delegating(np, "fromiter")),
    (CORE_TABLE, "CoreStep::core_module"): _fromiter_case(
        _delegating(np, "fromiter"),
        note="the module a builtin belongs to is set when it is made: only another fromiter has another"),
    (CORE_TABLE, "CoreStep::core_empty"): _fromiter_case(_delegating(sys.modules[CORE], "empty")),
    (CORE_TABLE, "CoreStep::numpy_version"): _fromiter_case(test_guard._version_patched),
    (CORE_TABLE, "CoreStep::itertools_module"): _fromiter_case(_module_look_alike("itertools")),
    (CORE_TABLE, "CoreStep::chain_type"): _fromiter_case(test_guard._chain_patched),
    (CORE_TABLE, "CoreStep::from_iterable_descr"): _fromiter_case(
        test_guard._chain_patched, note="itertools.chain is immutable: its from_iterable changes only with the class"),
})


# ---- frame: a module global, read where a body uses it ----
#
# Each place that reads a global keeps the value found by a one-step guard
# over the module namespace (GlobalSite); rebound, the next read finds the new
# value.  pad_nd2's `np` rebound, in the module and in its plain form, to a
# namespace whose `full` counts: a value kept from before would be numpy.


def _np_rebound(mp):
    counter = Counter()
    stand_in = types.SimpleNamespace(full=counter.wrap(np.full), nan=np.nan)
    mp.setattr(sys.modules["brontelia.mod.tesvak.utils.normalize"], "np", stand_in)
    mp.setattr(py_shaping, "np", stand_in)
    return counter


CASES[("frame.step_", "0")] = Case("pad_nd2", _run_pad, _np_rebound, Probe())


# ---- sql: dt_replace_compile ----

NZ_NAME = "brontelia.mod.tesvak.utils.normalize"


def _both_globals(mp, name, value):
    # A global of the module and the same global of its plain form.
    mp.setattr(sys.modules[NZ_NAME], name, value)
    mp.setattr(py_sql, name, value)


# Values written through a stand-in compiler (no sqlalchemy in the way): one
# date-marked text, and the values the missing-value rule judges by the
# libraries' classes and objects.
_SQL_PARAMS = {}
SQL_VALUES = [np.True_, np.float16("inf"), np.float32("nan"), np.longdouble("nan"), np.datetime64("NaT", "s"),
              np.timedelta64("NaT", "s"), np.float64("nan"), decimal.Decimal("NaN"), test_sql.NanDecimal("1"),
              pd.NA, pd.NaT, 1.5]


def _stand_in_compiler(mp):
    from sqlcases import fake_dialects

    _both_globals(mp, "mysql_dialetct", fake_dialects("v = %s", ["date_1"], _SQL_PARAMS))


def _run_values(fn):
    from sqlcases import Query

    results = []
    for value in SQL_VALUES:
        _SQL_PARAMS["date_1"] = value
        results.append(outcome(fn, Query(), ("nothing dated",)))
    return results


def _run_date(fn):
    from sqlcases import Query

    _SQL_PARAMS["date_1"] = "20230105"
    return outcome(fn, Query(), ("date",))


def _sql_case(patch, run, probe, setup=_stand_in_compiler, needs=None, note=""):
    return Case("dt_replace_compile", run, patch, probe, setup=setup, needs=needs, note=note)


def _library_case(key, note=""):
    # One of test_sql's cases, by its name there: the values' outcomes change.
    return _sql_case(lambda mp: test_sql.LIBRARY_PATCHES[key](mp), _run_values, Probe(changed=True), note=note)


SQL_NUMPY, SQL_DECIMAL, SQL_PANDAS = "sql.kNumpySteps", "sql.kDecimalSteps", "sql.kPandasSteps"
CASES.update({
    (SQL_NUMPY, "NumpyStep::numpy_module"): _library_case("numpy-module"),
    (SQL_NUMPY, "NumpyStep::numpy_bool"): _library_case("numpy.bool_"),
    (SQL_NUMPY, "NumpyStep::numpy_half"): _library_case("numpy.float16"),
    (SQL_NUMPY, "NumpyStep::numpy_single"): _library_case("numpy.float32"),
    (SQL_NUMPY, "NumpyStep::numpy_longdouble"): _library_case("numpy.longdouble"),
    (SQL_NUMPY, "NumpyStep::numpy_datetime"): _library_case("numpy.datetime64"),
    (SQL_NUMPY, "NumpyStep::numpy_timedelta"): _library_case("numpy.timedelta64"),
    (SQL_DECIMAL, "DecimalStep::decimal_module"): _library_case("decimal-gone"),
    (SQL_DECIMAL, "DecimalStep::decimal_type"): _library_case("decimal.Decimal"),
    # Decimal is immutable: its is_finite changes with the class bound, here
    # one whose is_finite is its own.
    (SQL_DECIMAL, "DecimalStep::decimal_is_finite"): _library_case("decimal.Decimal-subclass", note="with DecimalStep::decimal_type"),
    (SQL_PANDAS, "PandasStep::missing_module"): _library_case("pandas-missing-gone"),
    (SQL_PANDAS, "PandasStep::pandas_na"): _library_case("pandas-NA"),
    (SQL_PANDAS, "PandasStep::nattype_module"): _library_case("pandas-nattype-gone"),
    (SQL_PANDAS, "PandasStep::pandas_nat"): _library_case("pandas-NaT"),
})


# A date-marked text is written field by field while pd.Timestamp and
# time.strftime are what pandas and the interpreter made them; the generic
# path calls pd.Timestamp(v).strftime(str_mat), as the plain form does.  Each
# patch puts a counting stand-in there that calls the real binding.

def _pd_stand_in(mp):
    counter = Counter()

    class Pandas:
        @property
        def Timestamp(self):
            counter.calls += 1
            return pd.Timestamp

    _both_globals(mp, "pd", Pandas())
    return counter


def _counting(owner, name):
    def patch(mp):
        counter = Counter()
        mp.setattr(owner, name, counter.wrap(getattr(owner, name)))
        return counter

    return patch


def _time_stand_in(mp):
    import time

    counter = Counter()
    stand_in = types.SimpleNamespace(**vars(time))
    stand_in.strftime = counter.wrap(time.strftime)
    mp.setitem(sys.modules, "time", stand_in)
    return counter


def _time_strftime(mp):
    import time

    return _counting(time, "strftime")(mp)


SQL_DATES = "sql.kDateSteps"
CASES.update({
    (SQL_DATES, "DateStep::pd_module"): _sql_case(_pd_stand_in, _run_date, Probe()),
    (SQL_DATES, "DateStep::timestamp_type"): _sql_case(_counting(pd, "Timestamp"), _run_date, Probe()),
    (SQL_DATES, "DateStep::timestamp_new"): _sql_case(_counting(pd.Timestamp, "__new__"), _run_date, Probe()),
    (SQL_DATES, "DateStep::timestamp_strftime"): _sql_case(_counting(pd.Timestamp, "strftime"), _run_date, Probe()),
    (SQL_DATES, "DateStep::time_module"): _sql_case(_time_stand_in, _run_date, Probe()),
    (SQL_DATES, "DateStep::time_strftime"): _sql_case(_time_strftime, _run_date, Probe()),
})


# sqlalchemy's Query (1.4 on): where its with_labels() is sqlalchemy's own
# (or it has none), the statement is labelled by set_label_style() directly;
# the generic path calls query.with_labels(), as the plain form does.  And
# 1.3's Compiled.compile, which the fast path does not call.

def _sqlalchemy_version():
    import sqlalchemy

    return tuple(int(p) for p in sqlalchemy.__version__.split(".")[:2])


def _needs_label_style():
    return None if _sqlalchemy_version() >= (1, 4) else "sqlalchemy before 1.4 has no label style"


def _needs_with_labels():
    from sqlalchemy.orm import Query

    return _needs_label_style() or (None if "with_labels" in vars(Query) else "this sqlalchemy has no with_labels()")


def _needs_compiled_compile():
    from sqlalchemy.sql import compiler

    return None if "compile" in vars(compiler.Compiled) else "only sqlalchemy 1.3 has Compiled.compile"


def _run_query(fn):
    # The text, and the warnings given meanwhile (sqlalchemy's with_labels
    # and 1.3's Compiled.compile warn as they run).
    from sqlcases import Quote, session

    query = session().query(Quote.code).filter(Quote.trade_date >= "20230105", Quote.code == "000001.SZ")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = outcome(fn, query, ("trade_date",))
    return got, [(w.category, str(w.message)) for w in seen]


def _sqlalchemy_code(name, cls):
    # The code of sqlalchemy's own cls.<name>, where it has one, as imported.
    own = getattr(vars(cls).get(name), "__code__", None)
    return lambda code: code is own or _replacement_code(code)


def _sqlalchemy_classes():
    from sqlalchemy.orm import Query
    from sqlalchemy.sql import compiler

    return Query, compiler.Compiled


WITH_LABELS_PROBE = Probe(codes=_sqlalchemy_code("with_labels", _sqlalchemy_classes()[0]))
COMPILE_PROBE = Probe(codes=_sqlalchemy_code("compile", _sqlalchemy_classes()[1]))


def _query_module_gone(mp):
    mp.delitem(sys.modules, "sqlalchemy.orm.query")


def _label_style_other(mp):
    import sqlalchemy

    mp.setattr(sys.modules["sqlalchemy.orm.query"], "LABEL_STYLE_TABLENAME_PLUS_COL",
               sqlalchemy.LABEL_STYLE_DISAMBIGUATE_ONLY)


def _query_not_a_class(mp):
    module = sys.modules["sqlalchemy.orm.query"]
    real = module.Query
    mp.setattr(module, "Query", lambda *args, **kwargs: real(*args, **kwargs))


def _with_labels_counted(mp):
    from sqlalchemy.orm import Query

    return _counting(Query, "with_labels")(mp)


def _compiler_module_gone(mp):
    mp.delitem(sys.modules, "sqlalchemy.sql.compiler")


def _compiled_not_a_class(mp):
    module = sys.modules["sqlalchemy.sql.compiler"]
    mp.setattr(module, "Compiled", types.SimpleNamespace(**vars(module.Compiled)))


def _compile_counted(mp):
    from sqlalchemy.sql import compiler

    return _counting(compiler.Compiled, "compile")(mp)


def _query_case(patch, probe, needs, note=""):
    return _sql_case(patch, _run_query, probe, setup=None, needs=needs, note=note)


SQL_QUERY, SQL_COMPILED = "sql.kQuerySteps", "sql.kCompiledSteps"
CASES.update({
    (SQL_QUERY, "QueryStep::query_module"): _query_case(_query_module_gone, WITH_LABELS_PROBE, _needs_with_labels),
    (SQL_QUERY, "QueryStep::label_style"): _query_case(_label_style_other, Probe(changed=True), _needs_label_style),
    (SQL_QUERY, "QueryStep::query_type"): _query_case(_query_not_a_class, WITH_LABELS_PROBE, _needs_with_labels),
    # The guard reports what is bound: sqlalchemy's with_labels replaced, the
    # replacement is the method neither form calls (a stale one would be).
    (SQL_QUERY, "QueryStep::query_with_labels"): _query_case(_with_labels_counted, Probe(expect=0), _needs_with_labels),
    (SQL_COMPILED, "CompiledStep::compiler_module"): _query_case(_compiler_module_gone, COMPILE_PROBE, _needs_compiled_compile),
    (SQL_COMPILED, "CompiledStep::compiled_type"): _query_case(_compiled_not_a_class, COMPILE_PROBE, _needs_compiled_compile),
    # As kQueryWithLabels: the compile bound is the one neither form calls.
    (SQL_COMPILED, "CompiledStep::compiled_compile"): _query_case(_compile_counted, Probe(expect=0), _needs_compiled_compile),
})


# sqlalchemy's modules as sys.modules names them: where the entry is no
# module but holds the same names (a stand-in a test tool or a lazy importer
# leaves there), the plain form reads the label style, Query and Compiled
# from it and labels the statement itself (1.4 on) or leaves 1.3's idle
# compile() uncalled; the module asks for an exact module there, takes the
# generic path and calls query.with_labels() or comp.compile(), which warn
# (LegacyAPIWarning on 2.0 and 2.1, RemovedIn20Warning on 1.4,
# SADeprecationWarning on 1.3).  The text is the same; the warnings are not.
ENTRIES_IN_NO_MODULE = {
    (SQL_QUERY, "QueryStep::query_module"): _query_case(_not_a_module("sqlalchemy.orm.query"), WITH_LABELS_PROBE,
                                             _needs_with_labels),
    (SQL_COMPILED, "CompiledStep::compiler_module"): _query_case(_not_a_module("sqlalchemy.sql.compiler"), COMPILE_PROBE,
                                                       _needs_compiled_compile),
}


# ---- the tests ----

STEPS = source_steps()


def test_steps_are_read_from_the_sources():
    tables = {table for table, _ in STEPS}
    assert {"gate.kStandardSteps", "pandas_rows.kPandasSteps", "row_maker.kRowSteps", "sql.kDateSteps",
            "frame.step_"} <= tables
    # Every table the sources name as a guard's steps is read.
    declared = set()
    for folder in SOURCE_DIRS:
        for path in [*(ROOT / folder).glob("*.cpp"), *(ROOT / folder).glob("*.h")]:
            text = _without_comments(path.read_text(encoding="utf-8"))
            declared |= {f"{path.stem}.{name}" for name in re.findall(r"\bStep\s+(\w+)\s*\[", text)}
    assert declared == tables
    # The guard's enumerators are the steps' places: the first step of each
    # table is its table's first enumerator, and no table repeats one.
    by_table = collections.defaultdict(list)
    for table, step in STEPS:
        by_table[table].append(step)
    assert all(len(set(steps)) == len(steps) for steps in by_table.values())


@pytest.mark.parametrize(
    "text, expected",
    [
        ("constexpr frame::Step kA[] = {\n    {A::one, From::modules, Shape::module, Rule::none, &kX},  // {not, a step}\n"
         "    Step{A::two, From::attr, Shape::any, Rule::same, &kY, A::one}.expecting(fn),\n};",
         [("kA", ["A::one", "A::two"])]),
        # Steps whose parts after the enumerator are braces of their own, a
        # literal holding a brace, a comment between the steps.
        ("constexpr frame::Step kB[] = {{kOne, {From::attr, &kX, kZero}, Rule{\"}\"}}, /* {kNo} */\n"
         "{ kTwo , Shape{}, {}}};\nconstexpr Step kC[]={{kOnly}};", [("kB", ["kOne", "kTwo"]), ("kC", ["kOnly"])]),
        ("constexpr frame::Step kD[]{\n    {.id = kOne, .from = From::modules},\n    {.id = kTwo},\n};",
         [("kD", ["kOne", "kTwo"])]),
        ("// constexpr frame::Step kExample[] = {{kNo}};\nint x = 0;", []),
        ("class Site {\n    Site() : step_{{0, From::globals, Shape::any, Rule::none, &name}}, guard_(step_) {}\n"
         "    const Step step_[1];\n};", [("step_", ["0"])]),
    ],
    ids=["plain", "nested", "commented", "member", "designated"],
)
def test_step_tables_parsed(text, expected):
    assert step_tables(text) == expected


def test_every_step_has_a_case():
    assert coverage_problems(STEPS, CASES) == []


@pytest.mark.parametrize("left_out", [next(iter(CASES)), ("row_maker.kRowSteps", "RowStep::tuple_new"), list(CASES)[-1]],
                         ids=["first", "local guard", "last"])
def test_a_step_without_a_case_fails(left_out):
    fewer = {key: case for key, case in CASES.items() if key != left_out}
    assert coverage_problems(STEPS, fewer) == [f"no case for step {left_out[0]} {left_out[1]}"]


def test_a_case_for_no_step_fails():
    stale = dict(CASES)
    stale[("sql.kDateSteps", "kGone")] = CASES[("sql.kDateSteps", "DateStep::pd_module")]
    assert coverage_problems(STEPS, stale) == ["case for no step: sql.kDateSteps kGone"]


def _fresh_main(table, step):
    """Runs the case in this (fresh) interpreter, after the patch, and prints
    what the test compares."""
    import brontelia.mod.tesvak.utils.normalize as nz

    case = CASES[(table, step)]
    mp = pytest.MonkeyPatch()
    if case.setup is not None:
        case.setup(mp)
    counter = case.patch(mp)
    got, count = measure(case, getattr(nz, case.name), counter)
    want, plain_count = measure(case, PLAIN[case.name], counter)
    print(json.dumps({"same": got == want, "got": repr(got), "want": repr(want), "counts": [count, plain_count]}))


def check_fresh(nz, case, key):
    """check_case for a binding read once per process: the patch is made in
    a fresh interpreter before the module first reads it."""
    rest, rest_count = measure(case, getattr(nz, case.name), None)
    assert rest == outcome(case.run, PLAIN[case.name]), "the forms differ before the patch"
    proc = subprocess_python(f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import test_steps
        test_steps._fresh_main({key[0]!r}, {key[1]!r})
    """)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["same"], result
    count, plain_count = result["counts"]
    assert count == plain_count, "the generic path did not run as the plain form does"
    assert count != rest_count, "the probe counts the same without the patch"


@pytest.mark.parametrize("key", list(CASES), ids=[f"{table}.{step}" for table, step in CASES])
def test_step_patched(nz, monkeypatch, key):
    case = CASES[key]
    reason = case.needs() if case.needs is not None else None
    if reason:
        pytest.skip(reason)
    if case.fresh:
        check_fresh(nz, case, key)
    else:
        check_case(nz, case, monkeypatch)


# Both forms take sqlalchemy's classes from an exact module only: a look-alike
# in sys.modules holds nothing either reads, and both call with_labels() or
# compile() as they are.
@pytest.mark.parametrize("key", list(ENTRIES_IN_NO_MODULE), ids=[f"{t}.{s}" for t, s in ENTRIES_IN_NO_MODULE])
def test_sqlalchemy_entries_in_no_module(nz, monkeypatch, key):
    case = ENTRIES_IN_NO_MODULE[key]
    reason = case.needs()
    if reason:
        pytest.skip(reason)
    check_case(nz, case, monkeypatch)
