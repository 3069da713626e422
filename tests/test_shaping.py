"""Record and array shaping: pd_to_namedtuple, dict_to_nametuple, pad_nd2, nd2_fromiter.

Most cases run the native function and its plain Python form (tests/oracles/shaping.py)
on freshly made, equal arguments and compare the outcomes: result types, type
names, fields and values, or the exception's type and message.  The fast paths
(exact pandas frames, rows that are tuples, the standard named-tuple factory)
are compared with inputs that force the generic steps: frame subclasses and
look-alikes, tuple subclasses, lists as rows, other factories, and objects that
change Row while the rows are read.
"""

import collections
import gc
import itertools
import sys
import tracemalloc
import weakref
from collections import namedtuple

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from conftest import SANITIZED
from harness import (MODULE, assert_no_leak, calls_while, definition_line, entry_offset, form, oracle_offset, outcome, raised,
                     subprocess_python, tb_names)
from oracles import shaping as py


# ---- comparing outcomes ----


def _value(v):
    if v is pd.NA or v is pd.NaT:
        return (type(v), repr(v))
    try:
        if v != v:
            return (type(v), "nan")
    except (TypeError, ValueError):
        pass
    if isinstance(v, np.ndarray):
        return (type(v), v.dtype.str, v.shape, v.tobytes())
    return (type(v), v)


def norm(value):
    """A comparable form of a result: named tuples by type name, fields and
    values; arrays by dtype, shape and bytes; lists element by element."""
    if type(value) is list:
        return ("list", [norm(v) for v in value])
    if isinstance(value, tuple) and hasattr(type(value), "_fields"):
        return ("row", type(value).__name__, type(value)._fields, tuple(_value(v) for v in value))
    if isinstance(value, np.ndarray):
        return ("array", type(value), str(value.dtype), value.shape, value.tobytes())
    return _value(value)


def compare(native, oracle, make_args):
    """Run both forms on freshly made arguments; return the common outcome."""
    got, want = outcome(native, *make_args()), outcome(oracle, *make_args())
    # A result's own type is part of norm(); named-tuple types differ per call.
    if got[0] == "ok":
        got = ("ok", norm(got[2]))
    if want[0] == "ok":
        want = ("ok", norm(want[2]))
    assert got == want
    return got


def entry(name):
    return f"{MODULE}.{name}"


# ---- frames ----


class SubFrame(pd.DataFrame):
    """A DataFrame subclass: not the exact type, so itertuples() is asked as is."""

    @property
    def _constructor(self):
        return SubFrame


def fresh(exc):
    """A new exception like `exc`: raising one instance again and again would
    keep lengthening its traceback."""
    return type(exc)(*exc.args)


class LookAlike:
    """Duck-typed frame: `columns` and an `itertuples` yielding the given items."""

    def __init__(self, columns, items):
        self.columns, self.items = columns, items

    def itertuples(self):
        return iter(self.items)


class RecordingLookAlike(LookAlike):
    def itertuples(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return iter(self.items)


class TupleSub(tuple):
    """Keeps tuple's own subscript operation."""


class TupleGetitem(tuple):
    """Its own subscript operation, returning a list."""

    def __getitem__(self, key):
        return list(tuple.__getitem__(self, key))


class Sliceable:
    def __init__(self, result):
        self.result = result

    def __getitem__(self, key):
        assert key == slice(1, None, None)
        if isinstance(self.result, BaseException):
            raise fresh(self.result)
        return self.result


def mixed_frame(n=3):
    return pd.DataFrame(
        {
            "i": np.arange(n),
            "f": np.linspace(0.5, 2.5, n),
            "s": [f"s{k}" for k in range(n)],
            "t": pd.date_range("2021-03-04 09:30", periods=n, freq="min"),
            "tz": pd.date_range("2021-03-04", periods=n, freq="D", tz="Asia/Shanghai"),
            "o": [None, 1.5, "x"][:n] + [None] * max(0, n - 3),
            "b": [True, False, True][:n] + [False] * max(0, n - 3),
            "nan": [np.nan] * n,
            "cat": pd.Categorical(["u", "v", "u"][:n] + ["u"] * max(0, n - 3)),
            "ni": pd.array([1, None, 3][:n] + [None] * max(0, n - 3), dtype="Int64"),
            "td": pd.to_timedelta(np.arange(n), unit="s"),
        },
        index=[10 + k for k in range(n)],
    )


FRAMES = {
    "two_rows": lambda: pd.DataFrame({"a": [1, 3], "b": [2, 4]}, index=[10, 11]),
    "mixed": mixed_frame,
    "no_rows": lambda: pd.DataFrame({"a": [], "b": []}),
    "no_columns": lambda: pd.DataFrame(index=[1, 2, 3]),
    "empty": lambda: pd.DataFrame(),
    "multiindex_rows": lambda: pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "x"), (2, "y")])),
    "str_labels_in_object_index": lambda: pd.DataFrame([[1, 2]], columns=pd.Index(["x", "y"], dtype=object)),
    "int_columns": lambda: pd.DataFrame([[1, 2]], columns=[0, 1]),
    "keyword_column": lambda: pd.DataFrame(columns=["class"]),
    "underscore_column": lambda: pd.DataFrame(columns=["_id"]),
    "space_column": lambda: pd.DataFrame(columns=["a b"]),
    "duplicate_columns": lambda: pd.DataFrame([[1, 2]], columns=["a", "a"]),
    "multiindex_columns": lambda: pd.DataFrame([[1]], columns=pd.MultiIndex.from_tuples([("a", "b")])),
    "many_columns": lambda: pd.DataFrame([list(range(300))], columns=[f"c{k}" for k in range(300)]),
}


@pytest.mark.parametrize("kind", ["exact", "subclass"])
@pytest.mark.parametrize("name", sorted(FRAMES))
@pytest.mark.parametrize("tuple_name", ["Bar", "bad name", "def"])
def test_pd_to_namedtuple_frames(nz, kind, name, tuple_name):
    def make():
        frame = FRAMES[name]()
        return (frame if kind == "exact" else SubFrame(frame)), tuple_name

    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)


def test_pd_to_namedtuple_examples(nz):
    frame = pd.DataFrame({"a": [1, 3], "b": [2, 4]}, index=[10, 11])
    rows = nz.pd_to_namedtuple(frame, "Bar")
    assert type(rows) is list and [tuple(r) for r in rows] == [(1, 2), (3, 4)]
    Bar = type(rows[0])
    assert Bar.__name__ == "Bar" and Bar._fields == ("a", "b") and rows[1] == Bar(a=3, b=4)
    assert 10 not in rows[0] and 11 not in rows[1]

    again = nz.pd_to_namedtuple(frame, "Bar")
    assert type(again[0]) is not Bar and again == rows

    empty = nz.pd_to_namedtuple(pd.DataFrame(index=[1, 2]), "E")
    assert len(empty) == 2 and all(r == () and type(r)._fields == () for r in empty)

    assert nz.pd_to_namedtuple(pd.DataFrame({"a": []}), "E") == []
    for columns in (["class"], ["_id"], ["a b"], [0, 1]):
        with pytest.raises(ValueError):
            nz.pd_to_namedtuple(pd.DataFrame(columns=columns), "E")


def test_pd_to_namedtuple_values_are_itertuples_values(nz):
    frame = mixed_frame(4)
    for row, item in zip(nz.pd_to_namedtuple(frame, "R"), frame.itertuples()):
        assert [_value(v) for v in row] == [_value(v) for v in item[1:]]
        assert type(row[3]) is pd.Timestamp and type(row[0]) is int and type(row[2]) is str


# Items as a look-alike frame's itertuples() yields them (made anew for each call).
ITEMS = {
    "tuples": lambda: [(0, 1, 2), (1, 3, 4)],
    "lists": lambda: [[0, 1, 2], [1, 3, 4]],
    "tuple_subclass": lambda: [TupleSub((0, 1, 2))],
    "tuple_subclass_getitem": lambda: [TupleGetitem((0, 1, 2))],
    "named_tuples": lambda: [namedtuple("Pandas", "Index a b")(0, 1, 2)],
    "arrays": lambda: [np.array([0, 1, 2]), np.array([5, 6, 7])],
    "strings": lambda: ["xab"],
    "slice_is_generator": lambda: [Sliceable(x for x in (1, 2))],
    "slice_is_tuple_subclass": lambda: [Sliceable(TupleSub((1, 2)))],
    "slice_is_not_iterable": lambda: [Sliceable(5)],
    "slice_raises": lambda: [Sliceable(LookupError("no slice"))],
    "short": lambda: [(0, 1)],
    "long": lambda: [(0, 1, 2, 3)],
    "only_label": lambda: [(0,)],
    "nothing": lambda: [()],
    "mismatch_later": lambda: [(0, 1, 2), [1, 2]],
    "int": lambda: [(0, 1, 2), 5],
    "none": lambda: [None],
    "set": lambda: [{1, 2, 3}],
    "dict": lambda: [{0: 1}],
    "generator": lambda: (r for r in [(0, 1, 2), [1, 3, 4]]),
}


@pytest.mark.parametrize("columns", [["a", "b"], ("a", "b"), "a b", pd.Index(["a", "b"])], ids=repr)
@pytest.mark.parametrize("name", sorted(ITEMS))
def test_pd_to_namedtuple_items(nz, name, columns):
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (LookAlike(columns, ITEMS[name]()), "R"))


def test_pd_to_namedtuple_itertuples_called_without_arguments(nz):
    frame = RecordingLookAlike(["a"], [(0, 1)])
    frame.calls = []
    nz.pd_to_namedtuple(frame, "R")
    assert frame.calls == [((), {})]


@pytest.mark.native
def test_unsliceable_message(nz):
    class Long:
        pass

    Long.__name__ = "L" * 300
    for item, name in [(collections.deque([1, 2]), "collections.deque"), (5, "int"), (Long(), "L" * 200)]:
        with pytest.raises(TypeError) as info:
            nz.pd_to_namedtuple(LookAlike(["a"], [item]), "R")
        assert str(info.value) == f"'{name}' object is unsliceable"


class Boom(Exception):
    pass


class FailingColumns:
    @property
    def columns(self):
        raise Boom("columns")

    def itertuples(self):
        raise AssertionError("not reached")


class NoItertuples:
    columns = ["a"]


class BadColumnsNoItertuples:
    columns = ["class"]


def failing_rows(n):
    def gen():
        for k in range(n):
            yield (k, k)
        raise Boom(f"after {n}")

    return gen()


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda: (FailingColumns(), "R"), Boom),
        (lambda: (NoItertuples(), "R"), AttributeError),
        (lambda: (BadColumnsNoItertuples(), "R"), ValueError),  # the type is made first
        (lambda: (object(), "R"), AttributeError),
        (lambda: (LookAlike(["a"], None), "R"), TypeError),
        (lambda: (LookAlike(["a"], failing_rows(3)), "R"), Boom),
        (lambda: (LookAlike(["a"], failing_rows(0)), "R"), Boom),
        (lambda: (LookAlike(["a"], [(0, 1)]), 5), ValueError),
        (lambda: (LookAlike(["a"], [(0, 1)]), None), ValueError),
    ],
)
def test_pd_to_namedtuple_failures(nz, make, exc):
    result = compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    assert result[:2] == ("err", exc)
    with pytest.raises(exc) as info:
        nz.pd_to_namedtuple(*make())
    if form(nz) == "pure":
        return  # the entry below is the native module's own
    names = tb_names(info.value)
    assert names[:2] == ["test_pd_to_namedtuple_failures", entry("pd_to_namedtuple")]
    assert entry_offset(info.value, nz.pd_to_namedtuple) == oracle_offset(
        raised(py.pd_to_namedtuple, *make()), py.pd_to_namedtuple
    )


@pytest.mark.native
def test_pd_to_namedtuple_traceback_lines(nz):
    # The type, the loop and the append: the plain form's lines 2, 3 and 4.
    def lines_of(make):
        native = entry_offset(raised(nz.pd_to_namedtuple, *make()), nz.pd_to_namedtuple)
        return native, oracle_offset(raised(py.pd_to_namedtuple, *make()), py.pd_to_namedtuple)

    lines = [
        lines_of(lambda: (pd.DataFrame(columns=["class"]), "R")),
        lines_of(lambda: (LookAlike(["a"], failing_rows(1)), "R")),
        lines_of(lambda: (LookAlike(["a"], [5]), "R")),
    ]
    assert lines == [(2, 2), (3, 3), (4, 4)]


@settings(max_examples=60)
@given(
    st.lists(st.sampled_from(["a", "b", "c", "é", "class", "_x", "a b", "1a", 0, 1]), max_size=4),
    st.integers(0, 4),
    st.sampled_from(["int", "float", "str", "ts", "obj"]),
)
def test_pd_to_namedtuple_matches_oracle(nz, columns, n, dtype):
    values = {
        "int": list(range(n)),
        "float": [k / 3 for k in range(n)],
        "str": [str(k) for k in range(n)],
        "ts": list(pd.date_range("2020-01-01", periods=n, freq="h")),
        "obj": [None, "x", 2.5, (1,)][:n] + [None] * max(0, n - 4),
    }[dtype]
    data = [[values[k]] * len(columns) for k in range(n)]
    frame = pd.DataFrame(data, columns=columns, index=range(n)) if columns else pd.DataFrame(index=range(n))
    outcomes = [
        compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (f, "Row"))
        for f in (frame, SubFrame(frame), LookAlike(frame.columns, list(frame.itertuples())))
    ]
    assert outcomes[1] == outcomes[0] == outcomes[2]


# ---- the fast paths follow everything the generic steps would see ----


def newest_row_type(name):
    return [c for c in tuple.__subclasses__() if c.__name__ == name][-1]


def mutating_items(mutate, rows):
    """Yields rows; before the second one, applies `mutate` to the Row type just made."""

    def gen():
        for k, row in enumerate(rows):
            if k == 1:
                mutate(newest_row_type("Mut"))
            yield row

    return gen()


def _swap_code(Row):
    def other(_cls, a, b):
        # Runs with the namespace of Row.__new__, where only _tuple_new is bound.
        return _tuple_new(_cls, (b, a))  # noqa: F821

    Row.__new__.__code__ = other.__code__


def _reinit_staticmethod(Row):
    Row.__dict__["__new__"].__init__(lambda _cls, a, b: tuple.__new__(_cls, (a * 10, b)))


def _rebind_tuple_new(Row):
    Row.__new__.__globals__["_tuple_new"] = lambda cls, values: tuple.__new__(cls, values[::-1])


def _set_init(Row):
    def init(self, *args):
        if args[0] == 3:
            raise Boom("init")

    Row.__init__ = init


MUTATIONS = {
    "rebind_new": lambda Row: setattr(Row, "__new__", lambda cls, a, b: tuple.__new__(cls, (a, -b))),
    "defaults": lambda Row: setattr(Row.__new__, "__defaults__", (99,)),
    "code": _swap_code,
    "staticmethod": _reinit_staticmethod,
    "globals": _rebind_tuple_new,
    "init": _set_init,
}


@pytest.mark.parametrize("name", sorted(MUTATIONS))
def test_row_type_changed_while_reading(nz, name):
    # Full rows after the change; a short one where a default now fills it.
    rows = [(0, 1, 2), (2, 5), (1, 3, 4)] if name == "defaults" else [(0, 1, 2), (1, 3, 4), (3, 3, 1)]
    compare(
        nz.pd_to_namedtuple,
        py.pd_to_namedtuple,
        lambda: (LookAlike(["a", "b"], mutating_items(MUTATIONS[name], rows)), "Mut"),
    )


def spy_factory(calls):
    real = collections.namedtuple

    def namedtuple(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    return namedtuple


@pytest.mark.parametrize("frame_kind", ["exact", "subclass"])
def test_other_factory_is_called_as_is(nz, monkeypatch, frame_kind):
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}, index=[7, 8])
    if frame_kind == "subclass":
        frame = SubFrame(frame)
    calls = []
    monkeypatch.setattr(nz, "namedtuple", spy_factory(calls))
    monkeypatch.setattr(collections, "namedtuple", nz.namedtuple)
    rows = nz.pd_to_namedtuple(frame, "R")
    assert [tuple(r) for r in rows] == [(1, "x"), (2, "y")]
    # Ours, then pandas' own inside itertuples(): the frame was asked as is.
    assert calls[0][0][0] == "R" and calls[0][0][1] is frame.columns and calls[0][1] == {}
    assert calls[1][1] == {"rename": True} and calls[1][0][1] == ["Index", "a", "b"]
    assert len(calls) == 2


def test_patched_library_factory_is_seen_by_pandas(nz, monkeypatch):
    calls = []
    monkeypatch.setattr(collections, "namedtuple", spy_factory(calls))
    frame = pd.DataFrame({"a": [1]})
    assert nz.pd_to_namedtuple(frame, "R") == [(1,)]
    assert len(calls) == 1 and calls[0][1] == {"rename": True}


def test_factory_returning_other_types(nz, monkeypatch):
    class Row(tuple):
        def __new__(cls, *values):
            return tuple.__new__(cls, ("new",) + values)

    def factory(name, fields):
        return type(name, (Row,), {"_fields": tuple(fields)})

    frame = pd.DataFrame({"a": [1, 2]})
    for module in (nz, py):
        monkeypatch.setattr(module, "namedtuple", factory)
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (frame, "R"))
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (LookAlike(["a"], [(0, 1)]), "R"))

    def tampering(name, fields):
        # The standard type, with a __new__ of another meaning.
        Row = namedtuple(name, fields)
        _swap_code(Row)
        return Row

    frame2 = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    for module in (nz, py):
        monkeypatch.setattr(module, "namedtuple", tampering)
    assert compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (frame2, "R"))[1][1][0][3] == (
        (int, 3), (int, 1))
    monkeypatch.setattr(nz, "namedtuple", lambda name, fields: lambda *values: list(values))
    assert nz.pd_to_namedtuple(frame, "R") == [[1], [2]]
    monkeypatch.delattr(nz, "namedtuple")
    with pytest.raises(NameError, match="name 'namedtuple' is not defined"):
        nz.pd_to_namedtuple(frame, "R")


def test_patched_itertuples_is_used(nz, monkeypatch):
    frame = pd.DataFrame({"a": [1, 2]})
    monkeypatch.setattr(pd.DataFrame, "itertuples", lambda self: iter([[0, "patched"]]))
    assert nz.pd_to_namedtuple(frame, "R") == [("patched",)]
    monkeypatch.undo()
    object.__setattr__(frame, "itertuples", lambda: iter([(0, "instance")]))
    assert nz.pd_to_namedtuple(frame, "R") == [("instance",)]


# ---- frames whose columns are read from their numpy arrays ----


def _limits(dtype, n=5):
    info = np.iinfo(dtype)
    return np.array([info.min, info.max, 0, 1, info.max // 3][:n], dtype=dtype)


# One column each: every basic dtype read from the array, and dtypes or
# layouts that leave the column to its own iterator.
COLUMNS = {
    **{code: (lambda code=code: _limits(code)) for code in ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q"]},
    "f4": lambda: np.array([0.1, -0.0, np.inf, np.nan, 3.4e38], dtype="f4"),
    "f8": lambda: np.array([0.1, -0.0, -np.inf, np.nan, 5e-324]),
    "bool": lambda: np.array([True, False, True, False, False]),
    "object": lambda: np.array([None, "x", 2.5, (1,), np.int64(3)], dtype=object),
    "empty_object_slots": lambda: np.empty(5, dtype=object),
    "big_endian_i8": lambda: np.arange(5, dtype=">i8"),
    "big_endian_f8": lambda: np.linspace(0, 1, 5).astype(">f8"),
    "f2": lambda: np.array([0.5, 1, 2, 3, 4], dtype="f2"),
    "longdouble": lambda: np.array([0.5, 1, 2, 3, 4], dtype=np.longdouble),
    "complex": lambda: np.array([1j, 2, 3, 4, 5]),
    "datetime": lambda: pd.date_range("2021", periods=5, freq="h"),
    "nullable_int": lambda: pd.array([1, None, 3, 4, 5], dtype="Int64"),
}


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_pd_to_namedtuple_column_dtypes(nz, name):
    def make():
        return pd.DataFrame({"x": COLUMNS[name](), "i": np.arange(5)}, index=list("vwxyz")), "R"

    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    frame = make()[0]
    for row, item in zip(nz.pd_to_namedtuple(frame, "R"), frame.itertuples()):
        assert [_value(v) for v in row] == [_value(v) for v in item[1:]]
        assert type(row[1]) is int


# pandas 3 stores text as its `str` dtype (arrow-backed with pyarrow installed,
# else python-backed; pandas 2 keeps object), with nullable and arrow-backed
# columns beside it.  Each column type is built where the installed pandas
# (and pyarrow) offer it.
try:
    import pyarrow  # noqa: F401

    HAVE_PYARROW = True
except ImportError:
    HAVE_PYARROW = False

TEXT = ["a", None, "c'", "", "é"]


def _string(storage, na_value=pd.NA):
    if storage == "pyarrow" and not HAVE_PYARROW:
        pytest.skip("pyarrow is not installed")
    try:
        dtype = pd.StringDtype(storage, na_value=na_value) if na_value is not pd.NA else pd.StringDtype(storage)
    except TypeError:
        pytest.skip("this pandas has no StringDtype(na_value=...)")
    return pd.array(TEXT, dtype=dtype)


def _arrow(kind, values):
    if not HAVE_PYARROW:
        pytest.skip("pyarrow is not installed")
    return pd.array(values, dtype=f"{kind}[pyarrow]")


PANDAS_COLUMNS = {
    "text_default": lambda: pd.Series(TEXT).array,
    "text_str_dtype": lambda: pd.Series(TEXT, dtype="str").array,
    "string_python": lambda: _string("python"),
    "string_python_nan": lambda: _string("python", np.nan),
    "string_pyarrow": lambda: _string("pyarrow"),
    "string_pyarrow_nan": lambda: _string("pyarrow", np.nan),
    "string_with_na": lambda: pd.array(["x", pd.NA, None, "y", pd.NA], dtype="string"),
    "nullable_uint8": lambda: pd.array([1, None, 255, 0, 7], dtype="UInt8"),
    "nullable_float": lambda: pd.array([0.5, None, np.nan, -1.0, 2.0], dtype="Float64"),
    "nullable_bool": lambda: pd.array([True, None, False, True, None], dtype="boolean"),
    "arrow_int": lambda: _arrow("int64", [1, None, -3, 2**62, 0]),
    "arrow_float": lambda: _arrow("double", [0.5, None, -1.5, 1e300, 0.0]),
    "arrow_bool": lambda: _arrow("bool", [True, None, False, True, False]),
    "arrow_timestamp": lambda: _arrow("timestamp[ns]", [pd.Timestamp("2021-03-04 09:30"), None, pd.Timestamp("2000-01-01"), pd.Timestamp("2021-03-04"), pd.Timestamp("1999-12-31 23:59:59.5")]),
    "arrow_string": lambda: _arrow("string", TEXT),
    "timestamp_seconds": lambda: pd.Series(pd.date_range("2021", periods=5, freq="D")).astype("datetime64[s]").array,
    "timestamp_tz_na": lambda: pd.array([pd.Timestamp("2021-03-04", tz="UTC"), pd.NaT, pd.Timestamp("2021-03-05", tz="UTC"), pd.NaT, pd.Timestamp("2021-03-06", tz="UTC")]),
    "object_na": lambda: np.array(["x", pd.NA, None, np.nan, pd.NaT], dtype=object),
}


@pytest.mark.parametrize("name", sorted(PANDAS_COLUMNS))
def test_pd_to_namedtuple_pandas_column_types(nz, name):
    column = PANDAS_COLUMNS[name]()

    def make():
        return pd.DataFrame({"x": column, "i": np.arange(5), "f": np.linspace(0, 1, 5)}, index=list("vwxyz")), "R"

    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    frame = make()[0]
    for row, item in zip(nz.pd_to_namedtuple(frame, "R"), frame.itertuples()):
        assert [_value(v) for v in row] == [_value(v) for v in item[1:]]
    # One row of it as a mapping.
    record = frame.iloc[1]
    compare(nz.dict_to_nametuple, py.dict_to_nametuple, lambda: (record, "Q"))
    compare(nz.dict_to_nametuple, py.dict_to_nametuple, lambda: (frame.to_dict("records")[1], "Q"))


def _iterations_run(fn, *args):
    """(outcome of fn(*args), the values pandas' array __iter__ generators yielded)."""
    codes = {c.__iter__.__code__ for c in (pd.arrays.StringArray, pd.arrays.ArrowStringArray)}
    ran = []

    def profile(frame, event, arg):
        # A yield returns its value; closing a generator that never ran
        # returns None (and reports itself on 3.10 only).
        if event == "return" and frame.f_code in codes and arg is not None:
            ran.append(arg)

    sys.setprofile(profile)
    try:
        return outcome(fn, *args), ran
    finally:
        sys.setprofile(None)


@pytest.mark.parametrize("name", ["string_python", "string_python_nan", "string_pyarrow", "string_pyarrow_nan", "text_str_dtype"])
@pytest.mark.native
def test_pd_to_namedtuple_text_columns_read_directly(nz, name):
    # A text column in pandas' string arrays gives itertuples()' values without
    # pandas' per-value iteration running, pandas 2.3's NaN-missing arrays
    # (its "str" dtype) included.
    column = PANDAS_COLUMNS[name]()
    frame = pd.DataFrame({"x": column, "i": np.arange(5)})
    frame.columns = pd.Index(["x", "i"], dtype=object)  # labels iterate no string array
    got, ran = _iterations_run(nz.pd_to_namedtuple, frame, "R")
    assert got == outcome(py.pd_to_namedtuple, frame, "R")
    assert ran == []


@pytest.mark.parametrize("storage", ["python", "pyarrow"])
@pytest.mark.native
def test_pd_to_namedtuple_infer_string_frames(nz, storage):
    # pandas 2.3's future.infer_string (pandas 3's default): labels and text
    # columns in the "str" dtype are read as directly as object ones, without
    # pandas' named tuple or its per-value iteration.
    if storage == "pyarrow":
        pytest.importorskip("pyarrow")
    try:
        dtype = pd.StringDtype(storage, na_value=np.nan)
    except TypeError:
        pytest.skip("no NaN-missing string dtype before pandas 2.3")
    with pd.option_context("future.infer_string", True):
        frame = pd.DataFrame({"s": pd.array(["a", None, "c"], dtype=dtype), "v": [1.5, 2.5, 3.5]})
        frame.columns = pd.Index(["s", "v"], dtype=dtype)
        got, ran = _iterations_run(nz.pd_to_namedtuple, frame, "R")
        factory = calls_while(nz.pd_to_namedtuple, frame, "R", code=collections.namedtuple.__code__)[1]
        assert got == outcome(py.pd_to_namedtuple, frame, "R")
    # The labels are iterated by namedtuple(), as the plain form's statement
    # does; the column's values are not.
    assert set(ran) <= {"s", "v"} and factory == 1


def test_pd_to_namedtuple_text_column_written_while_read(nz, hook):
    # The python storage's values are read from its backing array as the rows
    # go: a write made between two rows shows in the later ones, as it does
    # for pandas' own iteration.
    def make():
        column = _string("python")
        frame = pd.DataFrame({"b": HookArray("wxyzv"), "s": column})
        target = frame["s"].array

        def on_value(k):
            if k == 2:
                target[3] = "written"

        hook[0] = on_value
        return frame, "R"

    got = compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    assert got[0] == "ok"


def _copy_on_write_frames():
    base = pd.DataFrame({"a": np.arange(6), "b": np.linspace(0, 1, 6), "s": list("uvwxyz")}, index=list("pqrstu"))
    picked = base[["a", "s"]]
    rows = base.iloc[1:5]
    shallow = base.copy(deep=False)
    renamed = base.rename(columns={"b": "c"})
    # Written after the others were taken: under copy-on-write (pandas 3) they
    # keep the values they had; before, some of them see the writes.
    base.loc["r", "a"] = 99
    base.iloc[0, 2] = "changed"
    return {"base": base, "picked": picked, "rows": rows, "shallow": shallow, "renamed": renamed}


@pytest.mark.parametrize("which", ["base", "picked", "rows", "shallow", "renamed"])
def test_pd_to_namedtuple_copy_on_write_frames(nz, which):
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (_copy_on_write_frames()[which], "R"))
    frame = _copy_on_write_frames()[which]
    assert [tuple(r) for r in nz.pd_to_namedtuple(frame, "R")] == [tuple(i[1:]) for i in frame.itertuples()]


@pytest.mark.parametrize(
    "make",
    [
        # Columns of one 2-D block: each is a strided view of it.
        lambda: pd.DataFrame(np.arange(24).reshape(6, 4), columns=list("abcd")),
        lambda: pd.DataFrame(np.arange(24.0).reshape(6, 4)[::2, ::-1], columns=list("abcd")),
        lambda: pd.DataFrame({"a": np.arange(4), "b": ["p", "q", "r", "s"]}).iloc[::-2],
        lambda: mixed_frame(40),
        lambda: pd.DataFrame({"a": np.arange(3)}).astype({"a": "int8"}),
    ],
)
def test_pd_to_namedtuple_column_layouts(nz, make):
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, lambda: (make(), "R"))


class HookDtype(pd.api.extensions.ExtensionDtype):
    name = "hook"
    type = object
    kind = "O"

    @classmethod
    def construct_array_type(cls):
        return HookArray


class HookArray(pd.api.extensions.ExtensionArray):
    """An extension column whose iteration calls HOOK[0](k) before yielding value k:
    Python code that runs between the reads of the other columns."""

    HOOK = [None]
    dtype = HookDtype()

    def __init__(self, values):
        self._data = list(values)

    @classmethod
    def _from_sequence(cls, scalars, dtype=None, copy=False):
        return cls(scalars)

    def __getitem__(self, i):
        if isinstance(i, (int, np.integer)):
            return self._data[i]
        return HookArray(np.asarray(self._data, dtype=object)[i])

    def __len__(self):
        return len(self._data)

    def isna(self):
        return np.zeros(len(self), bool)

    def take(self, indices, allow_fill=False, fill_value=None):
        return HookArray([self._data[i] for i in indices])

    def copy(self):
        return HookArray(self._data)

    @classmethod
    def _concat_same_type(cls, arrays):
        return cls([v for a in arrays for v in a._data])

    def __iter__(self):
        for k, v in enumerate(self._data):
            if self.HOOK[0] is not None:
                self.HOOK[0](k)
            yield v


def arrays_being_read():
    """The arrays whose item() a live map calls (the columns a zip of pandas'
    iterators is reading), or, for the module reading a frame's arrays
    without such iterators, the int64 arrays of 4 a live tuple holds (seen
    through the collector: a tuple being filled may have empty slots)."""
    found = []
    for m in gc.get_objects():
        if type(m) is map:
            fn = m.__reduce__()[1][0]
            if getattr(fn, "__name__", None) == "item" and type(getattr(fn, "__self__", None)) is np.ndarray:
                found.append(fn.__self__)
        elif type(m) is tuple:
            found += [a for a in gc.get_referents(m)
                      if type(a) is np.ndarray and a.dtype == np.int64 and a.shape == (4,)]
    return found


def _reshape_in_place(a):
    a.shape = (len(a) // 2, 2)


ARRAY_CHANGES = {
    "values": lambda a: a.__setitem__(slice(None), 7),
    "dtype": lambda a: setattr(a, "dtype", np.float64),
    "strides": lambda a: setattr(a, "strides", (0,)),
    "shape": _reshape_in_place,
}

# numpy deprecates setting these attributes of an array in place (strides from
# 2.4, dtype and shape from 2.5), so on those releases no Python code can make
# these changes while a column is read; the runs on older numpy cover them.
NUMPY_VERSION = tuple(int(p) for p in np.__version__.split(".")[:2])
_SETTER_DEPRECATED = {"strides": (2, 4), "dtype": (2, 5), "shape": (2, 5)}


def _array_change_param(name):
    since = _SETTER_DEPRECATED.get(name)
    if since is not None and NUMPY_VERSION >= since:
        return pytest.param(name, marks=pytest.mark.skip(reason=f"setting {name} in place is deprecated from numpy {since[0]}.{since[1]}"))
    return name


class MisfitArray(HookArray):
    """An extension column whose iteration yields `extra` values more (or
    fewer) than its length: the rows end as the zip of the columns ends, and
    pandas 3's strict zip names the column that did not end with the others."""

    extra = 0
    taken = []  # how many values each iteration gave

    def __iter__(self):
        values = self._data + ["extra"] * self.extra
        self.taken.append(0)
        for v in values[: len(values) + min(self.extra, 0)]:
            self.taken[-1] += 1
            yield v

    def take(self, indices, allow_fill=False, fill_value=None):
        return type(self)([self._data[i] for i in indices])

    def copy(self):
        return type(self)(self._data)


@pytest.mark.parametrize("extra", [-2, -1, 1, 3])
@pytest.mark.parametrize("order", ["array_first", "misfit_first", "between"])
def test_pd_to_namedtuple_columns_ending_apart(nz, extra, order):
    misfit = type("Misfit", (MisfitArray,), {"extra": extra, "taken": []})

    def make():
        columns = {"a": np.arange(4), "m": misfit(list("wxyz")), "b": np.linspace(0, 1, 4)}
        keys = {"array_first": "amb", "misfit_first": "mab", "between": "amb"}[order]
        if order == "between":
            columns["c"] = np.arange(4) * 2
            keys = "ambc"
        frame = pd.DataFrame({k: columns[k] for k in keys})
        # Labels in an object Index: pandas 3 keeps str labels in its str
        # dtype, and the rows are then not read by columns at all.
        frame.columns = pd.Index(list(frame.columns), dtype=object)
        return frame, "R"

    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    native, plain = misfit.taken[-2:]
    assert native == plain  # the column was advanced as often by both


@pytest.fixture
def hook():
    yield HookArray.HOOK
    HookArray.HOOK[0] = None


@pytest.mark.parametrize("change", [_array_change_param(c) for c in sorted(ARRAY_CHANGES)] + ["row:" + m for m in sorted(MUTATIONS)] + ["raise"])
def test_pd_to_namedtuple_columns_changed_while_reading(nz, hook, change):
    # Column a is read from its array; column b's iteration changes a's array,
    # Row, or fails, before its second value.
    def on_value(k):
        if k != 1:
            return
        if change == "raise":
            raise Boom("column")
        if change.startswith("row:"):
            MUTATIONS[change[4:]](newest_row_type("Mut"))
            return
        arrays = arrays_being_read()
        assert arrays
        for a in arrays:
            ARRAY_CHANGES[change](a)

    hook[0] = on_value
    make = lambda: (pd.DataFrame({"a": np.arange(4, dtype=np.int64), "b": HookArray("wxyz")}), "Mut")
    compare(nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
    if change in ("values", "dtype", "strides"):
        # Not just equal: the change was seen from the third row on.
        assert nz.pd_to_namedtuple(*make())[2][0] != 2


@pytest.mark.parametrize("fail_at", [None, 0, 2])
def test_pd_to_namedtuple_columns_leave_no_leak(nz, hook, fail_at):
    # The object column's values are read from its array: their counts must
    # come back, also when a later column fails part-way through a row.
    def on_value(k):
        if k == fail_at:
            raise Boom("column")

    hook[0] = on_value
    held = [f"value {k}" for k in range(4)]
    frame = pd.DataFrame({"a": np.arange(4), "s": np.array(held, dtype=object), "b": HookArray("wxyz")})
    counts = [sys.getrefcount(v) for v in held]
    assert_no_leak(nz.pd_to_namedtuple, frame, "R")
    assert [sys.getrefcount(v) for v in held] == counts


# ---- dict_to_nametuple ----


class Mapping:
    """A mapping that is not a dict: keys() and __getitem__ only."""

    def __init__(self, data, keys=None):
        self.data, self._keys = data, keys

    def keys(self):
        return list(self.data) if self._keys is None else self._keys

    def __getitem__(self, key):
        return self.data[key]


class DictSub(dict):
    def __getitem__(self, key):
        return ("sub", dict.__getitem__(self, key))


class StrLike:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return isinstance(other, StrLike) and other.text == self.text


class KeysRaise(dict):
    def keys(self):
        raise Boom("keys")


class Shifty(dict):
    """keys() names one set of fields, the content another."""

    def keys(self):
        return ["x", "y"]


DICTS = {
    "ordered": lambda: {"b": 2, "a": 1},
    "empty": dict,
    "ordered_dict": lambda: collections.OrderedDict([("z", 1), ("y", 2)]),
    "mapping": lambda: Mapping({"a": 1, "b": 2}),
    "mapping_missing_key": lambda: Mapping({"a": 1}, keys=["a", "b"]),
    "dict_subclass": lambda: DictSub(a=1, b=2),
    "shifty": lambda: Shifty(x=1, z=2),
    "non_str_key": lambda: {StrLike("a"): 1},
    "int_key": lambda: {1: 2},
    "keyword_key": lambda: {"class": 1},
    "underscore_key": lambda: {"_a": 1},
    "keys_raise": lambda: KeysRaise(a=1),
    "none": lambda: None,
    "list": lambda: [("a", 1)],
    "str_subclass_key": lambda: {type("S", (str,), {})("a"): 1},
}


@pytest.mark.parametrize("tuple_name", ["Quote", "bad name", "_T"])
@pytest.mark.parametrize("name", sorted(DICTS))
def test_dict_to_nametuple(nz, name, tuple_name):
    compare(nz.dict_to_nametuple, py.dict_to_nametuple, lambda: (DICTS[name](), tuple_name))


def test_dict_to_nametuple_examples(nz):
    q = nz.dict_to_nametuple({"b": 2, "a": 1}, "Quote")
    assert type(q).__name__ == "Quote" and type(q)._fields == ("b", "a") and q == (2, 1)
    assert nz.dict_to_nametuple({}, "Empty") == ()
    assert type(nz.dict_to_nametuple({}, "Empty")) is not type(nz.dict_to_nametuple({}, "Empty"))
    with pytest.raises(AttributeError) as info:
        nz.dict_to_nametuple(None, "T")
    if form(nz) == "native":
        assert tb_names(info.value)[1:] == [entry("dict_to_nametuple")]
        assert entry_offset(info.value, nz.dict_to_nametuple) == oracle_offset(
            raised(py.dict_to_nametuple, None, "T"), py.dict_to_nametuple
        )
    with pytest.raises(ValueError):
        nz.dict_to_nametuple({"a": 1}, "bad name")


def test_dict_to_nametuple_reads_content_after_the_type(nz, monkeypatch):
    dic = {"a": 1}
    seen = []

    def factory(name, keys):
        seen.append(list(keys))
        dic["a"] = 2  # the keyword arguments are built after the type
        return namedtuple(name, keys)

    monkeypatch.setattr(nz, "namedtuple", factory)
    assert nz.dict_to_nametuple(dic, "T") == (2,) and seen == [["a"]]


@given(st.dictionaries(st.sampled_from(["a", "b", "zz", "é", "if", "_p", "1x", "a b"]), st.integers(), max_size=4))
def test_dict_to_nametuple_matches_oracle(nz, dic):
    compare(nz.dict_to_nametuple, py.dict_to_nametuple, lambda: (dict(dic), "T"))


# ---- pad_nd2 ----


class Shaped:
    """Has a `shape` and numpy's array interface through `arr`."""

    def __init__(self, shape, arr=None):
        self.shape, self.arr = shape, arr

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.arr, dtype=dtype)


class ShapeIter:
    """An iterable shape: yields `values`, then raises `end` (StopIteration by default)."""

    def __init__(self, values, end=None):
        self.values, self.end = values, end

    def __iter__(self):
        return _ShapeIterator(iter(self.values), self.end)


class _ShapeIterator:
    def __init__(self, values, end):
        self.values, self.end = values, end

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return next(self.values)
        except StopIteration:
            raise fresh(self.end) if self.end is not None else StopIteration


PAD_CASES = {
    "int_2x2_to_4": lambda: (np.array([[1, 2], [3, 4]]), 4),
    "same_width": lambda: (np.array([[1.5, 2.5]]), 2),
    "narrower": lambda: (np.array([[1, 2], [3, 4]]), 1),
    "zero_rows": lambda: (np.zeros((0, 3)), 5),
    "zero_cols": lambda: (np.zeros((2, 0)), 2),
    "bool": lambda: (np.array([[True, False]]), 3),
    "strings_numeric": lambda: (np.array([["1", "2"]]), 3),
    "strings_bad": lambda: (np.array([["a", "2"]]), 3),
    "objects": lambda: (np.array([[1, None]], dtype=object), 3),
    "one_dim": lambda: (np.zeros(3), 4),
    "three_dim": lambda: (np.zeros((1, 2, 3)), 4),
    "zero_dim": lambda: (np.array(1.0), 4),
    "negative_count": lambda: (np.zeros((2, 2)), -1),
    "float_count": lambda: (np.zeros((2, 2)), 2.5),
    "numpy_int_count": lambda: (np.zeros((2, 2)), np.int64(3)),
    "no_shape": lambda: (object(), 3),
    "list_shape": lambda: (Shaped([1, 2], [[7, 8]]), 3),
    "list_shape_short": lambda: (Shaped([1]), 3),
    "tuple_shape_long": lambda: (Shaped((1, 2, 3)), 3),
    "iter_shape": lambda: (Shaped(ShapeIter([1, 2]), [[7, 8]]), 3),
    "iter_shape_one": lambda: (Shaped(ShapeIter([1])), 3),
    "iter_shape_none": lambda: (Shaped(ShapeIter([])), 3),
    "iter_shape_three": lambda: (Shaped(ShapeIter([1, 2, 3])), 3),
    "iter_shape_raises": lambda: (Shaped(ShapeIter([1], end=Boom("shape"))), 3),
    "iter_shape_raises_third": lambda: (Shaped(ShapeIter([1, 2], end=Boom("third"))), 3),
    "shape_not_iterable": lambda: (Shaped(5), 3),
    "shape_str": lambda: (Shaped("ab"), 3),
    "tuple_subclass_shape": lambda: (Shaped(TupleSub((1, 2)), [[1, 2]]), 3),
    "matrix_like_list": lambda: ([[1, 2]], 3),
}


@pytest.mark.parametrize("name", sorted(PAD_CASES))
def test_pad_nd2(nz, name):
    compare(nz.pad_nd2, py.pad_nd2, PAD_CASES[name])


def test_pad_nd2_examples(nz):
    a = np.array([[1, 2], [3, 4]])
    pad = nz.pad_nd2(a, 4)
    assert pad.dtype == np.float64 and pad.shape == (2, 4)
    assert np.array_equal(pad, [[1, 2, np.nan, np.nan], [3, 4, np.nan, np.nan]], equal_nan=True)
    assert a.tolist() == [[1, 2], [3, 4]]
    b = np.array([[1.0, 2.0]])
    copy = nz.pad_nd2(b, 2)
    assert np.array_equal(copy, b) and not np.shares_memory(copy, b)
    assert nz.pad_nd2(np.zeros((0, 3)), 5).shape == (0, 5)
    for arr, message in [
        (np.zeros(3), "need more than 1 value to unpack"),
        (np.zeros((1, 1, 1)), "too many values to unpack (expected 2)"),
        (np.array(0), "need more than 0 values to unpack"),
    ]:
        with pytest.raises(ValueError) as info:
            nz.pad_nd2(arr, 3)
        assert str(info.value) == message
        if form(nz) == "native":
            assert tb_names(info.value) == ["test_pad_nd2_examples", entry("pad_nd2")]
            assert entry_offset(info.value, nz.pad_nd2) == oracle_offset(raised(py.pad_nd2, arr, 3), py.pad_nd2)
    with pytest.raises(ValueError):
        nz.pad_nd2(a, 1)


@given(st.integers(0, 4), st.integers(0, 4), st.integers(-1, 6), st.sampled_from(["i8", "f4", "?", "u1"]))
def test_pad_nd2_matches_oracle(nz, x, y, count, dtype):
    a = np.arange(x * y).reshape(x, y).astype(dtype)
    compare(nz.pad_nd2, py.pad_nd2, lambda: (a, count))


class NumpySpy:
    """Stands in for numpy: records attribute reads and calls, delegates to numpy."""

    def __init__(self):
        self.log = []

    def __getattr__(self, name):
        self.log.append(("get", name))
        value = getattr(np, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            self.log.append((name, args, kwargs))
            result = value(*args, **kwargs)
            return ReshapeSpy(self.log, result) if name == "fromiter" else result

        return call


class ReshapeSpy(np.ndarray):
    def __new__(cls, log, arr):
        self = arr.view(cls)
        self.log = log
        return self

    def reshape(self, *args, **kwargs):
        self.log.append(("reshape", args, kwargs))
        return np.ndarray.reshape(self, *args, **kwargs)


def test_pad_nd2_calls_numpy_in_order(nz, monkeypatch):
    spy = NumpySpy()
    monkeypatch.setattr(nz, "np", spy)
    a = np.ones((2, 1))
    assert nz.pad_nd2(a, 3).shape == (2, 3)
    assert spy.log[0] == ("get", "full") and spy.log[1] == ("get", "nan")
    name, args, kwargs = spy.log[2]
    assert name == "full" and args[0] == (2, 3) and np.isnan(args[1]) and kwargs == {} and len(spy.log) == 3
    monkeypatch.delattr(nz, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        nz.pad_nd2(a, 3)


def test_pad_nd2_assigns_through_item_assignment(nz, monkeypatch):
    keys = []

    class Pad:
        def __setitem__(self, key, value):
            keys.append((key, value))

    class FakeNp:
        nan = "nan"

        @staticmethod
        def full(shape, fill):
            assert shape == ("x", "count") and fill == "nan"
            return Pad()

    monkeypatch.setattr(nz, "np", FakeNp)
    a = Shaped(("x", "y"))
    assert type(nz.pad_nd2(a, "count")) is Pad
    assert keys == [((slice(None, "x", None), slice(None, "y", None)), a)]


# Where np.full is numpy's own, only the cells right of the block are filled
# before the assignment; whatever changes what np.full makes, or what the
# assignment writes, must give what the plain form gives.
NUMERIC = sys.modules[np.full.__globals__["__name__"]]  # numpy's numeric module, where full is defined
PAD_PATCHES = {
    "as_is": lambda mp: None,
    "nan_rebound": lambda mp: mp.setattr(np, "nan", -0.5),
    "nan_an_int": lambda mp: mp.setattr(np, "nan", 7),
    "nan_a_numpy_float": lambda mp: mp.setattr(np, "nan", np.float32(1.5)),
    "full_defaults": lambda mp: mp.setattr(NUMERIC.full, "__defaults__", (np.int64, "C")),
    "full_order": lambda mp: mp.setattr(NUMERIC.full, "__defaults__", (None, "F")),
    "full_empty": lambda mp: mp.setattr(NUMERIC, "empty", np.zeros),
    "full_replaced": lambda mp: mp.setattr(np, "full", lambda shape, fill: np.ones(shape) * fill),
}
PAD_INPUTS = {
    "array": lambda: (np.arange(6.0).reshape(2, 3), 5),
    "ints": lambda: (np.arange(6).reshape(3, 2), 4),
    "same_width": lambda: (np.ones((2, 3)), 3),
    "narrower": lambda: (np.ones((2, 3)), 2),
    "no_rows": lambda: (np.ones((0, 3)), 4),
    "no_columns": lambda: (np.ones((2, 0)), 2),
    "broadcast_scalar": lambda: (Shaped((2, 2), 9.0), 4),
    "broadcast_row": lambda: (Shaped((3, 2), [[1.0, 2.0]]), 4),
    "bool_count": lambda: (np.ones((2, 2)), True),
    "huge_count": lambda: (np.ones((2, 2)), 2**62),
    "negative_count": lambda: (np.ones((2, 2)), -3),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("inputs", sorted(PAD_INPUTS))
@pytest.mark.parametrize("patch", sorted(PAD_PATCHES))
def test_pad_nd2_where_numpy_is_changed(nz, monkeypatch, patch, inputs):
    PAD_PATCHES[patch](monkeypatch)
    compare(nz.pad_nd2, py.pad_nd2, PAD_INPUTS[inputs])


# ---- nd2_fromiter ----


def test_nd2_fromiter_examples(nz):
    r = nz.nd2_fromiter([[1, 2, 3], [4, 5, 6]], "f8", 3)
    assert r.dtype == np.float64 and r.shape == (2, 3) and r.tolist() == [[1, 2, 3], [4, 5, 6]]
    assert nz.nd2_fromiter([[1, 2, 3], [4]], int, 2).tolist() == [[1, 2], [3, 4]]
    with pytest.raises(ValueError):
        nz.nd2_fromiter([[1, 2, 3]], int, 2)
    assert nz.nd2_fromiter([], float, 4).shape == (0, 4)
    dt = [("a", "i8"), ("b", "f8")]
    s = nz.nd2_fromiter([(1, 2.5), (2, 3.5)], dt)
    assert s.shape == (2,) and s.dtype == np.dtype(dt) and s["a"].tolist() == [1, 2] and s["b"].tolist() == [2.5, 3.5]
    assert nz.nd2_fromiter([[1, 2.5], [2, 3.5]], dt).tobytes() == s.tobytes()
    e = nz.nd2_fromiter([], [("a", "i8")])
    assert e.shape == (0,) and e.dtype.names == ("a",)
    it = iter([(1, 2.5)])
    assert nz.nd2_fromiter(it, dt).shape == (1,) and nz.nd2_fromiter(it, dt).shape == (0,)
    assert nz.nd2_fromiter([(1,)], [("a", "i8")], 0).shape == (1,)  # width 0: not given


class BadBool:
    def __bool__(self):
        raise Boom("truth")


class RaisingIter:
    def __init__(self, rows, exc):
        self.rows, self.exc = rows, exc

    def __iter__(self):
        yield from self.rows
        raise fresh(self.exc)


class IterRaises:
    def __iter__(self):
        raise Boom("row iter")


class IterStops:
    def __iter__(self):
        raise StopIteration


S2 = [("a", "i8"), ("b", "f8")]

FROMITER_CASES = {
    "width_3": lambda: ([[1, 2, 3], [4, 5, 6]], "f8", 3),
    "width_true": lambda: ([[1, 2]], int, True),
    "width_numpy": lambda: ([[1, 2]], int, np.int64(2)),
    "width_tuple": lambda: ([[1, 2]], int, (1, 2)),
    "width_negative": lambda: ([[1, 2]], int, -1),
    "width_float": lambda: ([[1, 2]], int, 2.0),
    "width_str": lambda: ([[1, 2]], int, "2"),
    "width_array_many": lambda: ([[1, 2]], int, np.array([1, 2])),
    "width_bad_bool": lambda: ([[1, 2]], int, BadBool()),
    "width_not_multiple": lambda: ([[1, 2, 3]], int, 2),
    "width_unequal_rows": lambda: ([[1, 2, 3], [4]], int, 2),
    "width_rows_tuples_arrays": lambda: ([(1, 2), np.array([3, 4]), range(5, 7)], int, 2),
    "width_row_not_iterable": lambda: ([[1, 2], 5], int, 2),
    "width_not_iterable": lambda: (5, int, 2),
    "width_value_bad": lambda: ([["x"]], int, 1),
    "width_iter_raises": lambda: (RaisingIter([[1, 2]], Boom("late")), int, 2),
    "width_structured_dtype": lambda: ([[(1, 2.0)]], S2, 1),
    "width_bad_dtype": lambda: ([[1]], "no such dtype", 1),
    "struct": lambda: ([(1, 2.5), (2, 3.5)], S2, None),
    "struct_lists": lambda: ([[1, 2.5], [2, 3.5]], S2, None),
    "struct_mixed_rows": lambda: ([TupleSub((1, 2.5)), np.array([2, 3.5]), range(2), "ab"], [("a", "i8"), ("b", "U1")], 0),
    "struct_named_tuples": lambda: ([namedtuple("P", "x y")(1, 2.5)], S2, False),
    "struct_empty": lambda: ([], [("a", "i8")], []),
    "struct_short_row": lambda: ([(1,)], S2, None),
    "struct_long_row": lambda: ([(1, 2, 3)], S2, None),
    "struct_row_not_iterable": lambda: ([(1, 2.5), 5], S2, None),
    "struct_row_iter_raises": lambda: ([(1, 2.5), IterRaises()], S2, None),
    "struct_row_iter_stops": lambda: ([(1, 2.5), IterStops()], S2, None),
    "struct_iterator_stops": lambda: (IterStops(), S2, None),
    "struct_not_iterable": lambda: (5, S2, None),
    "struct_iter_raises": lambda: (RaisingIter([(1, 2.5)], Boom("late")), S2, None),
    "struct_iter_raises_stop": lambda: (RaisingIter([(1, 2.5)], StopIteration()), S2, None),
    "struct_value_bad": lambda: ([("x", 1.0)], S2, None),
    "struct_plain_dtype": lambda: ([(1,)], "i8", None),
    "struct_object_dtype": lambda: ([(1, "x")], object, None),
    "one_shot": lambda: (iter([(1, 2.5)]), S2, None),
}


@pytest.mark.parametrize("name", sorted(FROMITER_CASES))
def test_nd2_fromiter(nz, name):
    compare(nz.nd2_fromiter, py.nd2_fromiter, FROMITER_CASES[name])


# numpy 1.26 wraps out-of-range integers into i2 with this warning; numpy 2 raises.
@pytest.mark.filterwarnings("ignore:NumPy will stop allowing conversion:DeprecationWarning")
@given(
    st.lists(st.lists(st.integers(-(2**40), 2**40), max_size=4), max_size=6),
    st.integers(0, 4),
    st.sampled_from(["i8", "f8", "i2"]),
)
def test_nd2_fromiter_matches_oracle(nz, rows, width, dtype):
    compare(nz.nd2_fromiter, py.nd2_fromiter, lambda: (iter(rows), dtype, width))
    if rows and all(len(r) == len(rows[0]) for r in rows):
        struct = [(f"f{k}", dtype) for k in range(len(rows[0]))]
        compare(nz.nd2_fromiter, py.nd2_fromiter, lambda: (rows, struct, None))


def test_nd2_fromiter_calls_numpy_in_order(nz, monkeypatch):
    spy = NumpySpy()
    monkeypatch.setattr(nz, "np", spy)
    rows = [[1, 2], [3, 4]]
    assert nz.nd2_fromiter(rows, "i8", 2).tolist() == rows
    assert spy.log[0] == ("get", "fromiter")
    name, args, kwargs = spy.log[1]
    assert name == "fromiter" and type(args[0]) is itertools.chain and args[1] == "i8" and kwargs == {}
    assert spy.log[2] == ("reshape", (-1, 2), {}) and len(spy.log) == 3

    spy.log.clear()
    nz.nd2_fromiter(rows, [("a", "i8"), ("b", "i8")])
    assert [e[0] for e in spy.log] == ["get", "fromiter"]
    assert len(spy.log[1][1]) == 2 and spy.log[1][2] == {}


class IterableOnly:
    """Iterable, but not an iterator itself."""

    def __init__(self, values):
        self.values = values

    def __iter__(self):
        return iter(self.values)


@pytest.mark.parametrize("make", [list, tuple, IterableOnly, iter], ids=["list", "tuple", "iterable", "iterator"])
@pytest.mark.parametrize("source", ["list", "generator"])
def test_nd2_fromiter_flattening_of_other_kinds(nz, monkeypatch, make, source):
    """A from_iterable that returns an iterable which is not an iterator:
    numpy takes iter() of it, whatever the input."""

    class Chain:
        @staticmethod
        def from_iterable(iterator):
            return make(list(itertools.chain.from_iterable(iterator)))

    class OtherItertools:
        chain = Chain

    monkeypatch.setattr(nz, "itertools", OtherItertools)
    monkeypatch.setattr(py, "itertools", OtherItertools)

    def args():
        rows = [[k, k + 0.5] for k in range(3000)]
        return (rows if source == "list" else iter(rows)), "f8", 2

    assert strict(outcome(nz.nd2_fromiter, *args())) == strict(outcome(py.nd2_fromiter, *args()))


def test_nd2_fromiter_reads_itertools_at_each_call(nz, monkeypatch):
    seen = []

    class Chain:
        @staticmethod
        def from_iterable(iterator):
            seen.append(iterator)
            return itertools.chain.from_iterable(iterator)

    class FakeItertools:
        chain = Chain

    rows = [[1, 2]]
    monkeypatch.setattr(nz, "itertools", FakeItertools)
    assert nz.nd2_fromiter(rows, int, 2).tolist() == [[1, 2]] and seen == [rows]
    monkeypatch.delattr(nz, "itertools")
    with pytest.raises(NameError, match="name 'itertools' is not defined"):
        nz.nd2_fromiter(rows, int, 2)
    assert nz.nd2_fromiter([(1,)], [("a", "i8")]).shape == (1,)  # that branch does not read it


# nd2_fromiter's one statement, after the three lines of its docstring: its
# generator expression reports the same line.  (The plain form writes the
# generator as a nested def before it, so its lines differ.)
ND2_FROMITER_RETURN = 4


def nd2_fromiter_line(tb_entry, nz):
    """The line of a traceback entry (pytest's) counted from nd2_fromiter's definition."""
    return tb_entry.lineno + 1 - definition_line(nz.nd2_fromiter)


@pytest.fixture
def row_generator(nz, monkeypatch):
    """Makes nd2_fromiter hand back its row generator untouched."""

    class KeepNp:
        @staticmethod
        def fromiter(gen, dtype):
            return gen

    def make(iterator):
        monkeypatch.setattr(nz, "np", KeepNp)
        try:
            return nz.nd2_fromiter(iterator, "unused")
        finally:
            monkeypatch.undo()

    return make


def test_row_generator_object(row_generator):
    started = []

    class Source:
        def __iter__(self):
            started.append(True)
            return iter(rows)

    exact = (1, 2)
    rows = [exact, [3, 4], TupleSub((5,)), np.array([6.5]), "xy"]
    gen = row_generator(Source())
    assert gen.__name__ == "genexpr" and gen.__qualname__ == "nd2_fromiter.<locals>.genexpr"
    assert repr(gen).startswith("<generator object nd2_fromiter.<locals>.genexpr at 0x")
    assert iter(gen) is gen and not started  # nothing read before the first step
    assert next(gen) is exact
    got = list(gen)
    assert got == [(3, 4), (5,), (6.5,), ("x", "y")] and all(type(r) is tuple for r in got)
    assert started == [True]
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(TypeError):
        type(gen)()


@pytest.mark.native
def test_row_generator_errors(nz, row_generator):
    gen = row_generator([(1,), 5, (2,)])
    assert next(gen) == (1,)
    with pytest.raises(TypeError) as info:
        next(gen)
    assert str(info.value) == "'int' object is not iterable"
    assert tb_names(info.value) == ["test_row_generator_errors", entry("nd2_fromiter.genexpr")]
    assert nd2_fromiter_line(info.traceback[1], nz) == ND2_FROMITER_RETURN
    with pytest.raises(StopIteration):
        next(gen)  # a failed generator is finished


def test_row_generator_refuses_reentry(row_generator):
    class Reenter:
        def __iter__(self):
            return iter((next(gen),))

    gen = row_generator([Reenter()])
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)


@pytest.mark.native
def test_row_generator_releases_and_is_collected(row_generator):
    class Source:
        def __iter__(self):
            return iter([(1,)])

    source = Source()
    gen = row_generator(source)
    assert source in gc.get_referents(gen)
    source.gen = gen  # a cycle through the generator
    before = sys.getrefcount(source)
    assert list(gen) == [(1,)]
    assert sys.getrefcount(source) == before - 1  # dropped once exhausted
    other = Source()
    other.gen = row_generator(other)
    alive = weakref.ref(other)
    del other
    gc.collect()
    assert alive() is None


@pytest.mark.native
def test_nd2_fromiter_tracebacks(nz):
    with pytest.raises(Boom) as info:
        nz.nd2_fromiter(RaisingIter([(1, 2.5)], Boom("late")), S2)
    names = tb_names(info.value)
    assert names[:3] == ["test_nd2_fromiter_tracebacks", entry("nd2_fromiter"), entry("nd2_fromiter.genexpr")]
    assert [nd2_fromiter_line(t, nz) for t in info.traceback[1:3]] == [ND2_FROMITER_RETURN] * 2
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        nz.nd2_fromiter([IterStops()], S2)
    assert type(info.value.__cause__) is StopIteration
    with pytest.raises(Boom) as info:
        nz.nd2_fromiter([[1]], int, BadBool())
    assert tb_names(info.value)[1:3] == [entry("nd2_fromiter"), "__bool__"]
    with pytest.raises(TypeError) as info:
        nz.nd2_fromiter([[1], 5], int, 1)
    assert tb_names(info.value) == ["test_nd2_fromiter_tracebacks", entry("nd2_fromiter")]


# Long inputs: numpy's own fromiter is fed in pieces of 1024 values, then as
# many as were read before; the counts around those lengths, with dtypes whose
# exact form a copy could lose (byte order, offsets, subarrays, objects).
LONG_COUNTS = [1023, 1024, 1025, 2048, 3000, 4101]
LONG_DTYPES = {
    "big_endian": (">i8", lambda k: [k, -k], 2),
    "offsets": ({"names": ["a"], "formats": ["<i8"], "offsets": [8], "itemsize": 24}, lambda k: (k,), None),
    "aligned": (np.dtype([("a", "i1"), ("b", ">i4")], align=True), lambda k: [k % 100, k], None),
    "subarray": ("(2,)i8", lambda k: [k, k + 1, k + 2, k + 3], 1),
    "objects": (object, lambda k: (k, str(k)), None),
    "datetimes": ("M8[s]", lambda k: [k, 2 * k], 2),
    "text": ([("a", "U3"), ("b", "f4")], lambda k: (str(k)[-3:], k / 7), None),
}


def _layout(dtype):
    try:
        return dtype.descr
    except ValueError:  # overlapping fields have no descr
        return (dtype.fields, dtype.itemsize)


def strict(result):
    if result[0] == "err":
        return result
    a = result[2]
    # Field values, not bytes: padding between fields is left as it was
    # (their repr, in which a NaN equals a NaN).
    payload = repr(a.tolist()) if a.dtype.hasobject or a.dtype.names else a.tobytes()
    # The array owns its buffer as fromiter's does (a reshaped one: its base).
    owner = a if a.base is None else a.base
    ownership = (a.base is None, owner.base is None, owner.flags.owndata, owner.flags.c_contiguous,
                 owner.flags.aligned, owner.flags.writeable, owner.shape)
    return (type(a), repr(a.dtype), _layout(a.dtype), a.dtype.isalignedstruct, a.shape, a.strides, a.flags.owndata,
            ownership, payload)


@pytest.mark.parametrize("count", LONG_COUNTS)
@pytest.mark.parametrize("source", ["list", "generator"])
@pytest.mark.parametrize("kind", list(LONG_DTYPES))
def test_nd2_fromiter_long_inputs(nz, kind, source, count):
    dtype, row, width = LONG_DTYPES[kind]

    def args():
        rows = (row(k) for k in range(count))
        return (list(rows) if source == "list" else rows), dtype, width

    got, want = outcome(nz.nd2_fromiter, *args()), outcome(py.nd2_fromiter, *args())
    assert strict(got) == strict(want)


class Resizing:
    """A row that adds rows to (or takes them from) the list being read."""

    def __init__(self, rows, change):
        self.rows, self.change = rows, change

    def __iter__(self):
        if self.change > 0:
            self.rows.extend([(7, 0.5)] * self.change)
        else:
            del self.rows[self.change:]
        return iter((1, 2.5))


@pytest.mark.parametrize("change", [5, 3000, -5, -1500])
@pytest.mark.parametrize("at", [0, 1500])
def test_nd2_fromiter_list_changed_while_read(nz, change, at):
    def args():
        rows = [(k, k / 2) for k in range(2000)]
        rows[at] = Resizing(rows, change)
        return rows, S2, None

    assert strict(outcome(nz.nd2_fromiter, *args())) == strict(outcome(py.nd2_fromiter, *args()))


@pytest.mark.parametrize("width", [None, 1])
@pytest.mark.parametrize("fail_at", [1023, 1024, 2500])
def test_nd2_fromiter_long_input_failing_late(nz, width, fail_at):
    rows = [(k, k / 2) if width is None else [k] for k in range(3000)]
    compare(nz.nd2_fromiter, py.nd2_fromiter, lambda: (RaisingIter(rows[:fail_at], Boom("late")), S2 if width is None else int, width))
    bad = list(rows)
    bad[fail_at] = ("x", 1.0) if width is None else ["x"]
    compare(nz.nd2_fromiter, py.nd2_fromiter, lambda: (bad, S2 if width is None else int, width))


# Rows of exact floats, ints and bools into float64, int64, bool (either byte
# order) or records of those fields are stored without numpy's conversion of
# each value: from a list or tuple in one pass, from any other iterator as
# they are pulled.  Every value that numpy converts otherwise (other types,
# ints out of range, bools into numbers, float subclasses, numpy scalars) or
# a row that does not fit leaves the array to numpy: the whole of it for a
# list, the rest from that value on for an iterator.
class FloatSub(float):
    pass


DIRECT_VALUES = [0, -1, 2**53 + 1, 2**63 - 1, -(2**63), 2**63, 2**1024, 0.5, -0.0, float("nan"), float("inf"),
                 1e308, True, False, FloatSub(1.5), np.float64(2.5), np.int64(3), np.True_, "7", None]
DIRECT_DTYPES = {
    "f8": ("f8", 2),
    "i8": ("i8", 2),
    "bool": ("?", 2),
    "f8_big_endian": (">f8", 2),
    "i8_big_endian": (">i8", 2),
    "f8_little_endian": ("<f8", 2),
    "f4": ("f4", 2),
    "records": (S2, None),
    "records_ints": ([("a", "i8"), ("b", "i8")], None),
    "records_bools": ([("a", "?"), ("b", "f8")], None),
    "records_big_endian": ([("a", ">i8"), ("b", ">f8")], None),
    "records_offsets": ({"names": ["a", "b"], "formats": ["f8", "i8"], "offsets": [4, 16], "itemsize": 32}, None),
    "records_overlapping": ({"names": ["a", "b"], "formats": ["f8", "i8"], "offsets": [0, 0]}, None),
    "records_packed": (np.dtype([("a", "i1"), ("b", "f8")]), None),
    "records_titles": (np.dtype([(("title a", "a"), "f8"), ("b", "f8")]), None),
    # Fields over another type: numpy converts each row as that type.
    "fields_over_complex": (np.dtype(("c16", [("a", "f8"), ("b", "f8")])), None),
    "fields_over_int": (np.dtype(("i8", [("a", "f8")])), None),
}


def _generator(rows):
    return (r for r in rows)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:NumPy will stop allowing conversion:DeprecationWarning")
@pytest.mark.parametrize("container", [list, tuple, _generator], ids=["list", "tuple", "generator"])
@pytest.mark.parametrize("dtype_name", sorted(DIRECT_DTYPES))
@pytest.mark.parametrize("value", DIRECT_VALUES, ids=repr)
def test_nd2_fromiter_rows_of_exact_numbers(nz, value, dtype_name, container):
    dtype, width = DIRECT_DTYPES[dtype_name]

    def args():
        rows = [[k, k + 0.5] if k % 2 else (k, 2 * k) for k in range(6)]
        rows[3] = [value, 1.0]
        if dtype_name == "bool" or dtype_name == "records_bools":
            rows = [[k % 3 == 0, value] if k == 3 else [k % 2 == 0, 1.0] for k in range(6)]
        return container(rows), dtype, width

    assert strict(outcome(nz.nd2_fromiter, *args())) == strict(outcome(py.nd2_fromiter, *args()))


# From an iterator, the records stored as they are pulled grow the array in
# place (by an eighth, at least 1,024 records at a time); a value the module
# cannot store as numpy would, anywhere in it, hands it and the rest to
# numpy after the records stored: before, at and after each growth.
LATE_VALUES = {
    "numpy_scalar": np.float64(0.25),
    "text": "x",
    "text_number": "7",
    "int_out_of_range": 2**64,
    "bool": True,
    "float_subclass": FloatSub(2.5),
    "none": None,
}


@pytest.mark.filterwarnings("ignore:NumPy will stop allowing conversion:DeprecationWarning")
@pytest.mark.parametrize("at", [0, 1, 1023, 1024, 1025, 2048, 2304, 5000, 5999])
@pytest.mark.parametrize("value", sorted(LATE_VALUES))
@pytest.mark.parametrize("kind", ["f8", "i8_big_endian", "records"])
def test_nd2_fromiter_iterator_value_left_to_numpy(nz, kind, value, at):
    odd = LATE_VALUES[value]

    def args():
        if kind == "records":
            rows = [(k, k / 4) for k in range(6000)]
            rows[at] = (at, odd) if at % 2 else (odd, 0.5)
            return (r for r in rows), S2, None
        rows = [[k, -k] for k in range(3000)]
        rows[at // 2][at % 2] = odd
        return (r for r in rows), "f8" if kind == "f8" else ">i8", 2

    assert strict(outcome(nz.nd2_fromiter, *args())) == strict(outcome(py.nd2_fromiter, *args()))


class Reentering:
    """Rows whose iteration runs the module again, and changes numpy's own
    fromiter and version meanwhile: a call already in numpy's fromiter is
    not affected, the next one sees the change."""

    def __init__(self, nz, monkeypatch, count):
        self.nz, self.monkeypatch, self.count = nz, monkeypatch, count
        self.inner = []

    def __iter__(self):
        for k in range(self.count):
            if k in (1500, 3000):
                self.inner.append(self.nz.nd2_fromiter(([j, j + 0.5] for j in range(2000)), "f8", 2))
                self.monkeypatch.setattr(np, "__version__", np.__version__ + "+changed")
                gc.collect()
            yield (k, k / 2)


def test_nd2_fromiter_iterator_running_the_module_again(nz, monkeypatch):
    rows = Reentering(nz, monkeypatch, 4000)
    got = nz.nd2_fromiter(rows, S2)
    monkeypatch.undo()
    want = py.nd2_fromiter(Reentering(py, monkeypatch, 4000), S2)
    monkeypatch.undo()
    assert strict(("ok", type(got), got)) == strict(("ok", type(want), want))
    assert [strict(("ok", None, a)) for a in rows.inner] == [strict(("ok", None, a)) for a in rows.inner[:1] * 2]


@pytest.mark.filterwarnings("ignore:NumPy will stop allowing conversion:DeprecationWarning")
@given(
    st.lists(
        st.lists(st.one_of(st.integers(-(2**64), 2**64), st.floats(), st.booleans()), min_size=0, max_size=3),
        max_size=8,
    ),
    st.sampled_from(["f8", "i8", "records"]),
    st.booleans(),
)
def test_nd2_fromiter_number_lists_match_oracle(nz, rows, dtype, as_tuples):
    rows = [tuple(r) if as_tuples else r for r in rows]
    dtype, width = ([("a", "f8"), ("b", "i8")], None) if dtype == "records" else (dtype, 1)
    assert strict(outcome(nz.nd2_fromiter, rows, dtype, width)) == strict(outcome(py.nd2_fromiter, list(rows), dtype, width))


class Shrinks:
    """A value whose conversion to float empties the list being read."""

    def __init__(self, rows):
        self.rows = rows

    def __float__(self):
        del self.rows[1:]
        return 1.0


def test_nd2_fromiter_shrinking_input_with_repeated_rows(nz):
    """A list holding one row many times tells far more values than it holds;
    read, it shrinks to that one row, as the plain form finds."""

    def args():
        row = [0.0] * 1_000_000
        rows = [row] * 100_000  # 10**11 values announced by its sizes
        row[0] = Shrinks(rows)
        return rows, "f8", 2

    got, want = outcome(nz.nd2_fromiter, *args()), outcome(py.nd2_fromiter, *args())
    assert strict(got) == strict(want)
    assert got[2].shape == (500_000, 2)


# From a generator of exact numbers the array grows in place by an eighth at
# a time (numpy's own fromiter takes up to 1.27 times the result, and from
# numpy 2.5 on tracemalloc counts it at up to 2.27 times: it sees the old and
# the new buffer together while numpy reallocates).


@pytest.mark.skipif(SANITIZED, reason="two million rows under the sanitizers take too long")
@pytest.mark.parametrize("source", ["generator", "list"])
@pytest.mark.parametrize("width", [None, 2])
@pytest.mark.parametrize("rows", [2_000_000, 1_500_000, 1_000_001, 700, 5])
@pytest.mark.native
def test_nd2_fromiter_memory(nz, width, source, rows):
    """Peak traced memory at most 1.05 times the result's size plus 1 MiB for a
    list, 1.2 times for a generator, for row counts that end a buffer just
    after a growth step or fill it exactly."""
    if width is None:
        gen = ((k, k + 0.5) for k in range(rows))
        dtype = [("a", "i8"), ("b", "f8")]
    else:
        gen = ([k, k + 1] for k in range(rows))
        dtype = "i8"
    data = list(gen) if source == "list" else gen
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = nz.nd2_fromiter(data, dtype, width)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert len(result) == rows
    bound = 1.05 if source == "list" else 1.2
    assert peak <= bound * result.nbytes + 2**20, (peak, result.nbytes)


_RESIDENT_PEAK = """
import numpy
import brontelia.mod.tesvak.utils.normalize as nz

def status(field):  # this process's own, in bytes (getrusage's would count the parent's)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

rows, width = {rows}, {width}
make = lambda n: ([k, k + 1] for k in range(n)) if width else ((k, k + 0.5) for k in range(n))
dtype = "i8" if width else [("a", "i8"), ("b", "f8")]
nz.nd2_fromiter(make(10), dtype, 2 if width else None)  # whatever the first call loads
gen = make(rows)
before = status("VmRSS")
result = nz.nd2_fromiter(gen, dtype, 2 if width else None)
print(status("VmHWM") - before, result.nbytes)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own memory is counted too")
@pytest.mark.parametrize("kind", ["width", "records"])
@pytest.mark.native
def test_nd2_fromiter_resident_memory(nz, kind):
    # What the process holds, not what tracemalloc counts: at the peak, at
    # most 1.3 times the result (plus 4 MiB) above what it held before, in a
    # fresh process.
    out = subprocess_python(_RESIDENT_PEAK.format(rows=3_000_000, width=kind == "width")).stdout
    grown, nbytes = map(int, out.split())
    assert grown <= 1.3 * nbytes + 4 * 2**20, (grown, nbytes)


# ---- leaks, success and error paths ----


LEAK_CASES = [
    ("pd_to_namedtuple", lambda: (pd.DataFrame({"a": [1, 2], "t": pd.date_range("2020", periods=2)}), "R")),
    ("pd_to_namedtuple", lambda: (mixed_frame(5), "R")),
    ("pd_to_namedtuple", lambda: (SubFrame({"a": [1, 2]}), "R")),
    ("pd_to_namedtuple", lambda: (pd.DataFrame(index=[1]), "R")),
    ("pd_to_namedtuple", lambda: (LookAlike(["a"], [(0, 1), [0, 2], TupleGetitem((0, 3))]), "R")),
    ("pd_to_namedtuple", lambda: (pd.DataFrame(columns=["class"]), "R")),
    ("pd_to_namedtuple", lambda: (LookAlike(["a"], [(0, 1), 5]), "R")),
    ("pd_to_namedtuple", lambda: (LookAlike(["a"], [(0, 1), (0, 1, 2)]), "R")),
    ("pd_to_namedtuple", lambda: (LookAlike(["a"], [(0, 1), Sliceable(5)]), "R")),
    ("pd_to_namedtuple", lambda: (NoItertuples(), "R")),
    ("dict_to_nametuple", lambda: ({"b": 2, "a": 1}, "Q")),
    ("dict_to_nametuple", lambda: (Mapping({"a": 1}), "Q")),
    ("dict_to_nametuple", lambda: ({1: 2}, "Q")),
    ("dict_to_nametuple", lambda: ({StrLike("a"): 2}, "Q")),
    ("dict_to_nametuple", lambda: (None, "Q")),
    ("pad_nd2", lambda: (np.ones((3, 2)), 4)),
    ("pad_nd2", lambda: (np.ones((3, 2)), 1)),
    ("pad_nd2", lambda: (np.ones(3), 4)),
    ("pad_nd2", lambda: (Shaped(ShapeIter([1, 2, 3])), 4)),
    ("pad_nd2", lambda: (Shaped(ShapeIter([1], end=Boom("x"))), 4)),
    ("pad_nd2", lambda: (np.ones((3, 2)), -1)),
    ("nd2_fromiter", lambda: ([[1, 2], [3, 4]], "i8", 2)),
    ("nd2_fromiter", lambda: ([[1, 2], [3]], "i8", 2)),
    ("nd2_fromiter", lambda: ([(1, 2.5), [2, 3.5]], S2)),
    ("nd2_fromiter", lambda: ([(1, 2.5), 5], S2)),
    ("nd2_fromiter", lambda: ([(1, 2.5), IterStops()], S2)),
    ("nd2_fromiter", lambda: (RaisingIter([(1, 2.5)], Boom("late")), S2)),
    ("nd2_fromiter", lambda: ([("x", 1)], S2)),
    ("nd2_fromiter", lambda: ([[1]], int, BadBool())),
]


@pytest.mark.parametrize("case", range(len(LEAK_CASES)), ids=lambda k: LEAK_CASES[k][0])
def test_no_leak(nz, case):
    name, make = LEAK_CASES[case]
    fn = getattr(nz, name)
    assert_no_leak(fn, *make())


# From a generator: records stored as pulled, then the array trimmed; a value
# left to numpy after growing; an error pulled after growing; numpy's error
# on a value left to it.
GENERATOR_LEAK_CASES = {
    "width_stored": lambda: ((([k, k + 0.5] for k in range(3000)), "f8", 2)),
    "records_stored": lambda: (((k, k / 2) for k in range(3000)), S2),
    "width_left_to_numpy": lambda: ((([k, np.float64(k)] if k == 2500 else [k, k] for k in range(3000)), "f8", 2)),
    "records_left_to_numpy": lambda: ((((k, True) if k == 2500 else (k, k / 2) for k in range(3000)), S2)),
    "iteration_fails": lambda: (RaisingIter([(k, k / 2) for k in range(2500)], Boom("late")), S2),
    "numpy_fails": lambda: ((((k, "x") if k == 2500 else (k, k / 2) for k in range(3000)), S2)),
}


@pytest.mark.parametrize("case", sorted(GENERATOR_LEAK_CASES))
def test_nd2_fromiter_generators_leave_no_leak(nz, case):
    make = GENERATOR_LEAK_CASES[case]
    assert_no_leak(lambda: nz.nd2_fromiter(*make()), calls=60)


def test_row_generator_leaves_no_leak_when_abandoned(row_generator):
    def step_once():
        gen = row_generator(iter([(1,), (2,)]))
        next(gen)

    assert_no_leak(step_once)


# ---- the direct paths are taken ----


@pytest.mark.native
def test_standard_rows_are_made_without_running_new(nz):
    # Row(*values) of a standard named tuple is tuple.__new__(Row, values):
    # made directly, the Python __new__ never runs.  A check that the direct
    # build has not quietly stopped applying on some interpreter.
    seen = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_filename == "<string>" and code.co_name == "<lambda>":
            seen.append(frame.f_code.co_name)

    frames = [
        pd.DataFrame({"a": np.arange(50), "b": np.linspace(0, 1, 50), "t": pd.date_range("2020", periods=50)}),
        LookAlike(["a", "b"], [(k, k, k) for k in range(50)]),
    ]
    for frame in frames:
        gc.collect()
        sys.setprofile(profile)
        try:
            rows = nz.pd_to_namedtuple(frame, "R")
        finally:
            sys.setprofile(None)
        assert len(rows) == 50 and seen == []
    # The same hook sees the generic path run it.
    sys.setprofile(profile)
    try:
        nz.pd_to_namedtuple(LookAlike(["a", "b"], [[0, 1, 2]]), "R")
        type(nz.pd_to_namedtuple(LookAlike(["a", "b"], [(0, 1, 2)]), "R")[0])(1, 2)
    finally:
        sys.setprofile(None)
    assert seen == ["<lambda>"]
