"""Shaping: whole tables through pd_to_namedtuple and nd2_fromiter, pad_nd2 small and large,
each against its plain Python form and against the one library call a user would write instead
(np.pad, np.fromiter).

Run through benchmarks/run.py.  Run directly, it prints the memory figures of
nd2_fromiter and of numpy's own fromiter over 2,000,000 rows from a list and
from a generator (run.py prints them too, once, before its table).
"""

import sys

# Both forms are called through a local name, so that neither pays an
# attribute lookup the other does not.
COMMON = (
    "import brontelia.mod.tesvak.utils.normalize as nz\n"
    "from oracles import shaping as py\n"
    "import numpy as np\n"
    "import pandas as pd\n"
    "from collections import deque\n"
    "from itertools import chain\n"
    "f = nz.{fn}\ng = py.{fn}\n"
)

# A day of minute bars for 100,000 rows: two int, two float, one str and one
# timestamp column.
FRAME = (
    "n = 100_000\n"
    "frame = pd.DataFrame({\n"
    "    'symbol': [f'SH_{600000 + k % 500}' for k in range(n)],\n"
    "    'trade_time': pd.date_range('2023-06-15 09:30', periods=n, freq='s'),\n"
    "    'open': np.linspace(10.0, 20.0, n),\n"
    "    'close': np.linspace(10.5, 20.5, n),\n"
    "    'volume': np.arange(n, dtype=np.int64) * 100,\n"
    "    'count': np.arange(n, dtype=np.int64) % 97,\n"
    "})\n"
)

ROWS = "rows = [[k, k * 0.5, k % 7] for k in range(1_000_000)]\n"
STRUCT = "dt = [('a', 'i8'), ('b', 'f8'), ('c', 'i8')]\n"
# 2,000,000 rows of two values, as lists (for the flattening) and as tuples
# (one record each).
PAIRS = "pairs = [[k, k * 0.5] for k in range(2_000_000)]\nrecords = [(k, k * 0.5) for k in range(2_000_000)]\n"
PAIR = "dt2 = [('a', 'i8'), ('b', 'f8')]\n"


def _setup(fn, extra=""):
    return COMMON.format(fn=fn) + extra


CASES = [
    ("pd_to_namedtuple 100,000 x 6", "f(frame, 'Bar')", "g(frame, 'Bar')", _setup("pd_to_namedtuple", FRAME)),
    # The floor: pandas producing the same values alone (python column), so the
    # ratio shows what the native function adds on top of it.
    ("pd_to_namedtuple 100,000 x 6 vs pandas' plain rows alone", "f(frame, 'Bar')",
     "deque(frame.itertuples(index=False, name=None), 0)", _setup("pd_to_namedtuple", FRAME)),
    ("nd2_fromiter 1,000,000 lists, structured", "f(rows, dt)", "g(rows, dt)", _setup("nd2_fromiter", ROWS + STRUCT)),
    ("nd2_fromiter 1,000,000 lists, width 3", "f(rows, 'f8', 3)", "g(rows, 'f8', 3)", _setup("nd2_fromiter", ROWS)),
    ("pad_nd2 10x10 to 12", "f(a, 12)", "g(a, 12)", _setup("pad_nd2", "a = np.ones((10, 10))\n")),
    ("pad_nd2 2000x2000 to 2010", "f(a, 2010)", "g(a, 2010)", _setup("pad_nd2", "a = np.ones((2000, 2000))\n")),
    ("dict_to_nametuple 6 keys", "f(d, 'Quote')", "g(d, 'Quote')",
     _setup("dict_to_nametuple", "d = dict(zip('abcdef', range(6)))\n")),
    # Against the library call a user would write instead (the python column).
    ("pad_nd2 2000x2000 to 2010 vs np.pad", "f(a, 2010)", "np.pad(a, ((0, 0), (0, 10)), constant_values=np.nan)",
     _setup("pad_nd2", "a = np.ones((2000, 2000))\n")),
    ("pad_nd2 10x10 to 12 vs np.pad", "f(a, 12)", "np.pad(a, ((0, 0), (0, 2)), constant_values=np.nan)",
     _setup("pad_nd2", "a = np.ones((10, 10))\n")),
    ("nd2_fromiter 2,000,000 lists, width 2, vs np.fromiter(chain, count=)", "f(pairs, 'f8', 2)",
     "np.fromiter(chain.from_iterable(pairs), 'f8', count=4_000_000)", _setup("nd2_fromiter", PAIRS)),
    ("nd2_fromiter 2,000,000 tuples, structured, vs np.fromiter(count=)", "f(records, dt2)",
     "np.fromiter(records, dt2, count=2_000_000)", _setup("nd2_fromiter", PAIRS + PAIR)),
    ("nd2_fromiter 2,000,000 rows of a generator, width 2, vs np.fromiter", "f((r for r in pairs), 'f8', 2)",
     "np.fromiter(chain.from_iterable(r for r in pairs), 'f8')", _setup("nd2_fromiter", PAIRS)),
    ("nd2_fromiter 2,000,000 rows of a generator, structured, vs np.fromiter", "f((r for r in records), dt2)",
     "np.fromiter((r for r in records), dt2)", _setup("nd2_fromiter", PAIRS + PAIR)),
]


def _peak(call):
    """The result of call() and its peak traced memory over its nbytes."""
    import gc
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return result, peak / result.nbytes


def memory_figure(rows=2_000_000):
    """Peak traced memory over the result's size of nd2_fromiter and of numpy's
    own fromiter (the one call a user would write instead: with count= on a
    list), over `rows` rows from a list and from a generator, both branches."""
    import itertools

    import numpy as np

    import brontelia.mod.tesvak.utils.normalize as nz

    chain = itertools.chain.from_iterable
    struct = [("a", "i8"), ("b", "f8"), ("c", "i8")]
    pair = [("a", "i8"), ("b", "f8")]
    lines = [f"numpy {np.__version__}: peak traced memory / result"]
    for label, make, dtype, width, own in [
        ("generator, structured (2 fields)", lambda: ((k, k * 0.5) for k in range(rows)), pair, None,
         lambda data: np.fromiter(data, pair)),
        ("generator, width 2", lambda: ([k, k * 0.5] for k in range(rows)), "f8", 2,
         lambda data: np.fromiter(chain(data), "f8")),
        ("generator, structured", lambda: ((k, k * 0.5, k % 7) for k in range(rows)), struct, None,
         lambda data: np.fromiter(data, struct)),
        ("generator, width 3", lambda: ([k, k * 0.5, k % 7] for k in range(rows)), "f8", 3,
         lambda data: np.fromiter(chain(data), "f8")),
        ("list, structured", lambda: [(k, k * 0.5, k % 7) for k in range(rows)], struct, None,
         lambda data: np.fromiter(data, struct, count=len(data))),
        ("list, width 3", lambda: [[k, k * 0.5, k % 7] for k in range(rows)], "f8", 3,
         lambda data: np.fromiter(chain(data), "f8", count=3 * len(data))),
    ]:
        data = make()
        result, module = _peak(lambda: nz.nd2_fromiter(data, dtype, width))
        data = make()
        _, numpy_own = _peak(lambda: own(data))
        lines.append(f"nd2_fromiter over {rows:,} rows, {label}: {module:.2f} (numpy's own fromiter: {numpy_own:.2f}), "
                     f"result {result.nbytes / 2**20:,.1f} MiB")
    return "\n".join(lines)


if __name__ == "__main__":
    import os

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    print(memory_figure())
elif "--worker" not in sys.argv:
    print(memory_figure(), file=sys.stderr)
