#!/usr/bin/env python3
"""pd_to_namedtuple and nd2_fromiter against their plain Python forms, on
generated frames (column, label and index kinds of pandas 2 and 3) and
generated iterators of rows (lists, tuples, generators, ragged rows, every
dtype kind the module reads directly, structured dtypes)."""

import math

import atheris
import numpy as np
import pandas as pd

from common import S, main, nz
from harness import outcome
from oracles import shaping as py

try:
    import pyarrow  # noqa: F401

    HAVE_PYARROW = True
except ImportError:
    HAVE_PYARROW = False


def _string_dtype(storage, na_value):
    try:
        return pd.StringDtype(storage, na_value=na_value)
    except TypeError:  # no na_value= before pandas 2.3
        return pd.StringDtype(storage)


TEXTS = ["a", "", "é", "x y", "SH_600000", None]

COLUMNS = [
    lambda n, r: np.arange(n, dtype=np.int64) * r,
    lambda n, r: np.linspace(-1.0, r, n),
    lambda n, r: np.arange(n) % 2 == r % 2,
    lambda n, r: np.arange(n, dtype=np.uint8),
    lambda n, r: np.arange(n, dtype=np.float32) / 3,
    lambda n, r: np.array([TEXTS[(k + r) % len(TEXTS)] for k in range(n)], dtype=object),
    lambda n, r: pd.array([TEXTS[(k + r) % len(TEXTS)] for k in range(n)], dtype=_string_dtype("python", np.nan)),
    lambda n, r: pd.array([TEXTS[(k + r) % len(TEXTS)] for k in range(n)], dtype="string"),
    lambda n, r: pd.array([None if k % 3 == r % 3 else k for k in range(n)], dtype="Int64"),
    lambda n, r: pd.date_range("2023-06-15", periods=n, freq="h"),
    lambda n, r: np.array([[k] if k % 2 else k * 0.5 for k in range(n)], dtype=object),
]
if HAVE_PYARROW:
    COLUMNS.append(
        lambda n, r: pd.array([TEXTS[(k + r) % len(TEXTS)] for k in range(n)], dtype=_string_dtype("pyarrow", np.nan)))

LABELS = ["a", "b", "close", "x1", "_private", "class", "a b", "1st", "b"]


def labels_from(fdp, width):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 5:
        return list(range(width))  # ints: the factory refuses them
    names = [LABELS[fdp.ConsumeIntInRange(0, len(LABELS) - 1)] + ("" if kind == 4 else str(k)) for k in range(width)]
    if kind == 1:
        return pd.Index(names, dtype=object)
    if kind == 2:
        return pd.Index(names, dtype="string")
    if kind == 3:
        return pd.Index([S(x) for x in names], dtype=object)
    return names


def index_from(fdp, n):
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind == 1:
        return np.arange(100, 100 + n)
    if kind == 2:
        return pd.Index([f"r{k}" for k in range(n)], dtype="string")
    if kind == 3:
        return pd.date_range("2020-01-01", periods=n, freq="D")
    if kind == 4:
        return pd.Index([f"r{k}" for k in range(n)], dtype=object)
    return None


def frame_from(fdp):
    n = fdp.ConsumeIntInRange(0, 6)
    width = fdp.ConsumeIntInRange(0, 4)
    data = {k: COLUMNS[fdp.ConsumeIntInRange(0, len(COLUMNS) - 1)](n, fdp.ConsumeIntInRange(0, 5))
            for k in range(width)}
    frame = pd.DataFrame(data, index=index_from(fdp, n))
    if width:
        frame.columns = labels_from(fdp, width)
    return frame


def value_key(v):
    # By type and repr: NaN, NA and NaT compare unequal to themselves.
    if isinstance(v, float) and math.isnan(v):
        return (type(v), "nan")
    return (type(v), repr(v))


def rows_key(got):
    if got[0] != "ok":
        return got
    rows = got[2]
    return ("ok", type(rows), [(type(r).__name__, getattr(type(r), "_fields", None), [value_key(v) for v in r])
                               for r in rows])


def array_key(got):
    if got[0] != "ok":
        return got
    a = got[2]
    # Object arrays by their elements' reprs: their bytes are addresses.
    content = [value_key(x) for x in a.ravel().tolist()] if a.dtype.hasobject else a.tobytes()
    return ("ok", type(a), a.dtype.descr, a.shape, content, a.flags.c_contiguous, a.flags.writeable)


def compare(key, native, python, make):
    got, want = key(outcome(native, *make())), key(outcome(python, *make()))
    if got != want:
        raise AssertionError(f"{native.__name__}:\n  module: {got!r}\n  python: {want!r}")


VALUES = [0, 1, -7, 2**40, 0.5, -1e300, float("nan"), True, False, None, "3", S("4"), 1 + 2j, [1], b"x"]
DTYPES = ["f8", "i8", "?", "u1", "f4", "i4", "O", [("a", "i8"), ("b", "f8")], [("s", "U3"), ("t", "?")]]


def rows_from(fdp):
    count = fdp.ConsumeIntInRange(0, 8)
    length = fdp.ConsumeIntInRange(0, 4)
    rows = []
    for _ in range(count):
        row_length = length if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, 5)
        row = [VALUES[fdp.ConsumeIntInRange(0, len(VALUES) - 1)] for _ in range(row_length)]
        rows.append(tuple(row) if fdp.ConsumeBool() else row)
    return rows


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        seed = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))

        def make():
            return frame_from(atheris.FuzzedDataProvider(seed)), "Row"

        compare(rows_key, nz.pd_to_namedtuple, py.pd_to_namedtuple, make)
        return
    rows = rows_from(fdp)
    dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    width = [None, 0, 1, 2, 3, -1, 2.0][fdp.ConsumeIntInRange(0, 6)]
    source = fdp.ConsumeIntInRange(0, 2)

    def make():
        it = list(rows) if source == 0 else tuple(rows) if source == 1 else (r for r in rows)
        return (it, dtype) if width is None else (it, dtype, width)

    compare(array_key, nz.nd2_fromiter, py.nd2_fromiter, make)


if __name__ == "__main__":
    main(test_one_input)
