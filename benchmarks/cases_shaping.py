"""Shaping: whole tables through pd_to_namedtuple and nd2_fromiter, pad_nd2 small and large.

Run through benchmarks/run.py.  Run directly, it prints the memory figure of
nd2_fromiter over a generator of 2,000,000 rows (run.py prints it too, once,
before its table).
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
]


def memory_figure(rows=2_000_000):
    """Peak traced memory of nd2_fromiter over a generator of `rows` rows,
    against the limit of twice the result's nbytes plus 1 MiB, both branches."""
    import gc
    import tracemalloc

    import brontelia.mod.tesvak.utils.normalize as nz

    lines = []
    for label, make, dtype, width in [
        ("structured", lambda: ((k, k * 0.5, k % 7) for k in range(rows)), [("a", "i8"), ("b", "f8"), ("c", "i8")], None),
        ("width 3", lambda: ([k, k * 0.5, k % 7] for k in range(rows)), "f8", 3),
    ]:
        gen = make()
        gc.collect()
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            result = nz.nd2_fromiter(gen, dtype, width)
            peak = tracemalloc.get_traced_memory()[1] - base
        finally:
            tracemalloc.stop()
        limit = 2 * result.nbytes + 2**20
        lines.append(
            f"nd2_fromiter over a generator of {rows:,} rows, {label}: peak {peak / 2**20:,.1f} MiB, "
            f"result {result.nbytes / 2**20:,.1f} MiB, limit {limit / 2**20:,.1f} MiB "
            f"({peak / result.nbytes:.2f} x nbytes) {'ok' if peak <= limit else 'OVER'}"
        )
    return "\n".join(lines)


if __name__ == "__main__":
    import os

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    print(memory_figure())
elif "--worker" not in sys.argv:
    print(memory_figure(), file=sys.stderr)
