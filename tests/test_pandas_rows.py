"""pd_to_namedtuple on an exact DataFrame against its plain Python form, with
each binding that frame.itertuples() reaches patched in turn.

For an exact DataFrame the module may read the rows through
itertuples(index=False, name=None), which skips pandas' own named tuple (the
str() of every column label) and the iteration of the index.  It may only do
so where that cannot change what is returned or raised; each case below
changes one of those bindings, or gives a label or an index whose use runs
code, and the module must then give what frame.itertuples() gives.
"""

import builtins
import collections
import gc
import sys

import numpy as np
import pandas as pd
import pandas.core.frame
import pytest

from harness import calls_while, outcome, same_outcome
from oracles import shaping as py


class Marker(Exception):
    pass


def _raiser(*args, **kwargs):
    raise Marker("patched")


def frame(index=None):
    return pd.DataFrame({"a": [1, 3], "b": [2.5, 4.5]}, index=index)


def rows_outcome(df):
    """The outcome of pd_to_namedtuple(df, "Row"), asserted to be the plain form's."""
    return same_outcome(nzmod().pd_to_namedtuple, py.pd_to_namedtuple, df, "Row")


def nzmod():
    import brontelia.mod.tesvak.utils.normalize as nz

    return nz


class OnceLabel:
    """A column label whose str() works once, then raises."""

    def __init__(self, text):
        self.text, self.calls = text, 0

    def __str__(self):
        self.calls += 1
        if self.calls > 1:
            raise Marker("str called again")
        return self.text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return self is other


class StrLabel(str):
    def __str__(self):
        return "z"


class RaisingIndex(pd.Index):
    def __iter__(self):
        raise Marker("index iterated")


def test_labels_whose_str_runs_code():
    # The plain Python form raises from pandas' own str() of the labels.
    df = frame()
    df.columns = pd.Index([OnceLabel("a"), OnceLabel("b")], dtype=object)
    got = outcome(nzmod().pd_to_namedtuple, df, "Row")
    df.columns = pd.Index([OnceLabel("a"), OnceLabel("b")], dtype=object)
    assert got == outcome(py.pd_to_namedtuple, df, "Row")
    assert got[:2] == ("err", Marker)


def test_label_str_subclass():
    df = frame()
    df.columns = pd.Index([StrLabel("a"), StrLabel("b")], dtype=object)
    rows_outcome(df)


@pytest.mark.parametrize(
    "index",
    [
        None,
        pd.Index(["x", "y"], dtype=object),
        pd.Index([10, 11]),
        pd.DatetimeIndex(["2023-01-01", "2023-01-02"]),
        pd.MultiIndex.from_tuples([(1, 2), (3, 4)]),
        pd.CategoricalIndex(["p", "q"]),
    ],
    ids=["range", "object", "int", "datetime", "multi", "categorical"],
)
def test_index_kinds(index):
    assert rows_outcome(frame(index))[0] == "ok"


def test_index_whose_iteration_raises():
    df = frame()
    df.index = RaisingIndex._simple_new(np.array(["x", "y"], dtype=object))
    assert rows_outcome(df)[:2] == ("err", Marker)


def _patch_cases():
    real_itertuples = pd.DataFrame.itertuples
    return {
        "DataFrame.itertuples": lambda mp: mp.setattr(
            pd.DataFrame, "itertuples", lambda self, *a, **k: iter([("i", 7, 8)])),
        "DataFrame.itertuples.__code__": lambda mp: mp.setattr(real_itertuples, "__code__", _raiser.__code__),
        "DataFrame.itertuples.__defaults__": lambda mp: mp.setattr(real_itertuples, "__defaults__", (False, None)),
        "DataFrame.columns": lambda mp: mp.setattr(pd.DataFrame, "columns", property(_raiser)),
        "DataFrame.index": lambda mp: mp.setattr(pd.DataFrame, "index", property(_raiser)),
        "pandas.DataFrame": lambda mp: mp.setattr(pd, "DataFrame", type("Other", (pd.DataFrame,), {})),
        "pandas.core.frame.collections": lambda mp: mp.setattr(
            pandas.core.frame, "collections", type(sys)("collections")),
        "collections.namedtuple": lambda mp: mp.setattr(
            collections, "namedtuple", lambda *a, **k: _raiser() if k.get("rename") else collections.namedtuple),
        "RangeIndex.__iter__": lambda mp: mp.setattr(pd.RangeIndex, "__iter__", _raiser),
        "RangeIndex._range": lambda mp: mp.setattr(pd.RangeIndex, "_range", property(_raiser), raising=False),
        "Index.__iter__": lambda mp: mp.setattr(pd.Index, "__iter__", _raiser),
        "Index.__len__": lambda mp: mp.setattr(pd.Index, "__len__", lambda self: 1),
        "RangeIndex.__len__": lambda mp: mp.setattr(pd.RangeIndex, "__len__", lambda self: 1),
        "IndexOpsMixin.__iter__": lambda mp: mp.setattr(_ops_mixin(), "__iter__", _raiser),
        "Index._values": lambda mp: mp.setattr(pd.Index, "_values", property(_raiser)),
        "Index._data": lambda mp: mp.setattr(pd.Index, "_data", property(_raiser), raising=False),
        "pandas.Index": lambda mp: mp.setattr(pd, "Index", type("Other", (pd.Index,), {})),
        "numpy.ndarray": lambda mp: mp.setattr(np, "ndarray", type("Other", (np.ndarray,), {})),
        "sys.modules['pandas']": lambda mp: mp.delitem(sys.modules, "pandas"),
        "Index.__len__ (columns)": lambda mp: mp.setattr(pd.Index, "__len__", lambda self: 1),
        **{f"builtins.{name}": _builtin_patch(name) for name in ("zip", "map", "len", "range", "list")},
        "pandas.core.frame.zip": lambda mp: mp.setattr(pandas.core.frame, "zip", _first_everywhere_zip, raising=False),
    }


_real_zip = builtins.zip


def _first_everywhere_zip(*iterables, **kwargs):
    # Every value of a row replaced by the row's first one (in itertuples(),
    # its index label): what the patch was given shows in the result.
    for row in _real_zip(*iterables, **kwargs):
        yield (row[0],) * len(row)


def _builtin_patch(name):
    real = getattr(builtins, name)
    if name == "zip":
        replacement = _first_everywhere_zip
    elif name == "map":
        def replacement(fn, *its):
            # Only the map that makes itertuples' named tuples.
            if getattr(fn, "__name__", "") != "_make":
                return real(fn, *its)
            return (type(r)(*tuple(r)[::-1]) for r in real(fn, *its))
    else:
        def replacement(*args, **kwargs):
            return real(*args, **kwargs)
    return lambda mp: mp.setattr(builtins, name, replacement)


def _ops_mixin():
    return next(c for c in pd.Index.__mro__ if c.__name__ == "IndexOpsMixin")


PATCHES = sorted(_patch_cases())


@pytest.mark.parametrize("patch", PATCHES)
@pytest.mark.parametrize("index", [None, pd.Index(["x", "y"], dtype=object)], ids=["range", "object"])
def test_every_dependency_patched(monkeypatch, patch, index):
    df = frame(index)
    before = outcome(nzmod().pd_to_namedtuple, df, "Row")
    with monkeypatch.context() as mp:
        _patch_cases()[patch](mp)
        rows_outcome(df)
    assert outcome(nzmod().pd_to_namedtuple, df, "Row") == before


def test_rows_holding_containers_stay_collectable():
    # Rows are kept from the collector while the list fills; those holding a
    # value it tracks are handed back, so a cycle through one is found.
    import gc
    import weakref

    class Probe:
        pass

    df = pd.DataFrame({"a": pd.Series([[], []], dtype=object), "b": [1, 2]})
    rows = nzmod().pd_to_namedtuple(df, "Row")
    assert gc.is_tracked(rows) and all(gc.is_tracked(r) for r in rows)
    probe = Probe()
    dead = weakref.ref(probe)
    rows[0].a.extend([rows[0], probe])
    del df, rows, probe
    gc.collect()
    assert dead() is None


def test_collection_while_rows_are_built(nz_gc_callback):
    # A collection (and a gc callback) during the build sees neither the
    # unfinished list nor its rows; the result is the plain form's.
    df = pd.DataFrame({"a": np.arange(3000), "b": np.arange(3000) * 0.5,
                       "c": pd.Series([[k] for k in range(3000)], dtype=object)})
    got = rows_outcome(df)
    assert got[0] == "ok" and nz_gc_callback, "no collection ran during the build"


def _is_int64_column(obj):
    return type(obj) is np.ndarray and obj.dtype == np.int64 and obj.shape == (N_COLLECTED,)


def _columns_being_read():
    """The int64 columns being read: the arrays whose item() a live map calls
    (a zip of pandas' iterators reading them), or that a live tuple holds
    (the module's, reading the frame's arrays without such iterators)."""
    found = []
    for m in gc.get_objects():
        if type(m) is map:
            fn = m.__reduce__()[1][0]
            owner = getattr(fn, "__self__", None)
            if getattr(fn, "__name__", None) == "item" and _is_int64_column(owner):
                found.append(owner)
        elif type(m) is tuple:
            # Through the collector's own view of it: a tuple being filled
            # may have empty slots.
            found += [array for array in gc.get_referents(m) if _is_int64_column(array)]
    return found


N_COLLECTED = 3000


def _rows_changed_by_a_collection(fn, name, change):
    """fn(frame, name) on a frame of N_COLLECTED rows (int64 a = 0, 1, ...,
    float64 b), with change(arrays) run by a gc callback at the third
    collection that finds the int64 column being read."""
    n = N_COLLECTED
    df = pd.DataFrame({"a": np.arange(n, dtype=np.int64), "b": np.arange(n) + 0.5})
    df.columns = pd.Index(["a", "b"], dtype=object)
    starts = []

    def callback(phase, info):
        arrays = _columns_being_read() if phase == "start" else []
        if arrays:
            starts.append(1)
            if len(starts) == 3:
                change(arrays)

    old = gc.get_threshold()
    gc.set_threshold(50)
    gc.callbacks.append(callback)
    try:
        return (nzmod().pd_to_namedtuple if fn == "native" else py.pd_to_namedtuple)(df, name)
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*old)


def _first_changed(rows, standard):
    """The first row that differs from `standard`, asserting each row after
    it differs too (len(rows) when none does)."""
    changed = next((k for k, r in enumerate(rows) if tuple(r) != standard[k]), len(rows))
    assert all(tuple(r) != s for r, s in zip(rows[changed:], standard[changed:]))
    return changed


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("fn", ["native", "plain"])
def test_column_written_by_a_collection_while_rows_are_built(fn):
    # A gc callback that writes the column being read, at the third
    # collection that finds it being read: every row up to then has the old
    # value, every row after it the new one, as the values are read at each
    # row, never ahead of it.  (From CPython 3.12 a collection waits for the
    # interpreter's next bytecode, so it may come after the last row of the
    # module's own loop.)
    def write(arrays):
        for array in arrays:
            array[:] = -1

    rows = _rows_changed_by_a_collection(fn, "Row", write)
    standard = [(k, k + 0.5) for k in range(N_COLLECTED)]
    changed = _first_changed(rows, standard)
    assert [tuple(r) for r in rows] == standard[:changed] + [(-1, b) for _, b in standard[changed:]]
    if fn == "plain" or sys.version_info < (3, 12):
        assert 0 < changed < N_COLLECTED


ROW_CHANGES = {  # a change to Row, and what it makes of the row (a, b)
    "rebind_new": lambda a, b: (a, -b),
    "code": lambda a, b: (b, a),
    "staticmethod": lambda a, b: (a * 10, b),
    "globals": lambda a, b: (b, a),
}


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("fn", ["native", "plain"])
@pytest.mark.parametrize("change", sorted(ROW_CHANGES))
def test_row_type_changed_by_a_collection_while_rows_are_built(fn, change):
    # The same, changing Row itself: the rows made after the change are the
    # changed Row's, those before it the standard ones.
    from test_shaping import MUTATIONS

    def mutate(arrays):
        MUTATIONS[change]([t for t in tuple.__subclasses__() if t.__name__ == "Mut"][-1])  # this call's

    rows = _rows_changed_by_a_collection(fn, "Mut", mutate)
    standard = [(k, k + 0.5) for k in range(N_COLLECTED)]
    changed = _first_changed(rows, standard)
    assert [tuple(r) for r in rows] == standard[:changed] + [ROW_CHANGES[change](*v) for v in standard[changed:]]
    if fn == "plain" or sys.version_info < (3, 12):
        assert 0 < changed < N_COLLECTED


@pytest.fixture
def nz_gc_callback():
    import gc

    seen = []

    def callback(phase, info):
        if phase == "start":
            seen.append(sum(1 for o in gc.get_objects() if type(o).__name__ == "Row"))

    old = gc.get_threshold()
    gc.set_threshold(50)
    gc.callbacks.append(callback)
    try:
        yield seen
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*old)


def _factory_calls(fn, *args):
    """(outcome of fn(*args), how many times collections.namedtuple ran)."""
    return calls_while(fn, *args, code=collections.namedtuple.__code__)


def _label_kinds():
    kinds = {"object": dict(dtype=object)}
    if hasattr(pd, "StringDtype"):
        kinds["string (NA)"] = dict(dtype=pd.StringDtype("python"))
        try:
            kinds["str python"] = dict(dtype=pd.StringDtype("python", na_value=np.nan))
        except TypeError:  # no NaN-missing string dtype before pandas 2.3
            pass
        try:
            import pyarrow  # noqa: F401

            kinds["str pyarrow"] = dict(dtype=pd.StringDtype("pyarrow", na_value=np.nan))
        except (ImportError, TypeError):
            pass
    return kinds


@pytest.mark.parametrize("kind", sorted(_label_kinds()))
@pytest.mark.parametrize("index", [None, ["x", "y"]], ids=["range", "text"])
@pytest.mark.native
def test_text_labels_of_every_kind(kind, index):
    # Labels and an index in pandas' string arrays give itertuples()' rows;
    # their labels being plain str, the rows skip pandas' own named tuple
    # (the factory runs once, for Row), pandas 2.3's NaN-missing string
    # arrays (its "str" dtype) included.
    dtype = _label_kinds()[kind]["dtype"]
    df = frame(None if index is None else pd.Index(index, dtype=dtype))
    df.columns = pd.Index(["a", "b"], dtype=dtype)
    got, calls = _factory_calls(nzmod().pd_to_namedtuple, df, "Row")
    assert got == outcome(py.pd_to_namedtuple, df, "Row") and got[0] == "ok"
    assert calls == 1


class _Noted:
    """A value of a frame's attrs whose deep copies are counted."""

    copies = 0

    def __deepcopy__(self, memo):
        type(self).copies += 1
        return self


def _attrs_frame():
    df = frame()
    df.attrs["note"] = _Noted()
    return df


def _unique_labels_frame():
    # Labels required unique, and an index that is not.
    df = frame().set_flags(allows_duplicate_labels=False)
    df.index = [0, 0]
    return df


@pytest.mark.parametrize("make", [_attrs_frame, _unique_labels_frame], ids=["attrs", "unique-labels"])
@pytest.mark.thread_unsafe
def test_column_series_that_run_code(make):
    # The Series itertuples() makes of each column copy the frame's attrs and
    # check its index against its flags: the rows, the copies made and the
    # error raised are itertuples()' own.
    results = []
    for fn in (nzmod().pd_to_namedtuple, py.pd_to_namedtuple):
        _Noted.copies = 0
        results.append((outcome(fn, make(), "Row"), _Noted.copies))
    assert results[0] == results[1]
    assert results[0][1] == 2 or results[0][0][0] == "err"


def _with_row_added_as_row_is_made(fn, df):
    """fn(df, "Row"), with a row appended to df as soon as Row is made (a
    profile hook: Python code run in the middle of the call, before any row
    is read)."""
    code = collections.namedtuple.__code__

    def profile(f, event, arg):
        if event == "return" and f.f_code is code and len(df) == 2:
            df.loc[len(df)] = [5, 6.5]

    sys.setprofile(profile)
    try:
        return outcome(fn, df, "Row")
    finally:
        sys.setprofile(None)


@pytest.mark.thread_unsafe
def test_row_added_while_the_rows_are_read():
    # The rows are as many as the frame has once Row is made, whenever the
    # frame changes: its index and columns are read after that, as
    # itertuples() reads them.
    got = _with_row_added_as_row_is_made(nzmod().pd_to_namedtuple, frame())
    want = _with_row_added_as_row_is_made(py.pd_to_namedtuple, frame())
    assert got == want and got[0] == "ok" and len(got[2]) == 3
