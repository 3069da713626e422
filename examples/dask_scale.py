"""The module's functions inside the worker processes of Dask's distributed
scheduler: `normalize_symbol` over a column and `pd_to_namedtuple` over each
partition of a Dask dataframe, on a local cluster of process workers.

    python examples/dask_scale.py [--rows N] [--partitions N] [--workers N]

Each function is a builtin that pickles by name: a task that holds one sends
only its name, and the worker imports the module where the function is first
called.  The partitions are made in the workers (`dd.from_map`), as they
would be read from files there: the task graph holds how to make each, not its
rows.  The named tuples stay in the worker that made them (their class is made
there, under the name given); what comes back is a small pandas frame per
partition.  Prints the turnover per symbol kind and which processes did the
work.
"""

import argparse
import functools
import os

import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster

import brontelia.mod.tesvak.utils.normalize as nz

CODES = ["600000.SH", "000001.SZ", "510050.SH", "IF2106.CFE", "204001.SH", "300750.SZ"]


def trades(rows, seed=0):
    """A frame of made-up trades: a code, a price and a volume a row."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "code": rng.choice(CODES, rows),
        "price": rng.uniform(1.0, 50.0, rows).round(2),
        "volume": rng.integers(1, 1000, rows),
    })


def part(i, rows, partitions, seed=0):
    """Partition i of `partitions` of `rows` made-up trades, indexed by row
    number; made wherever it is called (in a worker, by the graph of `run`)."""
    start, stop = rows * i // partitions, rows * (i + 1) // partitions
    frame = trades(stop - start, seed=[seed, i])
    frame.index = pd.RangeIndex(start, stop)
    return frame


def whole(rows, partitions, seed=0):
    """The frame the partitions make up, in this process."""
    return pd.concat([part(i, rows, partitions, seed) for i in range(partitions)])


def turnover(part):
    """One partition's turnover per symbol kind, read row by row from its
    named tuples, and the process that read them."""
    totals = {}
    for row in nz.pd_to_namedtuple(part, "Trade"):
        kind = nz.get_symbol_type_rough(row.code)
        totals[kind] = totals.get(kind, 0.0) + row.price * row.volume
    return pd.DataFrame({"kind": list(totals), "turnover": list(totals.values()), "pid": os.getpid()})


META = pd.DataFrame({"kind": pd.Series(dtype=object), "turnover": pd.Series(dtype="f8"),
                     "pid": pd.Series(dtype="i8")})


def run(client, rows, partitions, seed=0):
    """(the frame with a `symbol` column, turnover per kind, worker pids)
    computed on the cluster, each partition made in the worker that reads it."""
    make = functools.partial(part, rows=rows, partitions=partitions, seed=seed)
    ddf = dd.from_map(make, range(partitions), meta=part(0, 0, 1), enforce_metadata=False)
    ddf["symbol"] = ddf["code"].map(nz.normalize_symbol, meta=("symbol", object))
    parts = ddf[["code", "price", "volume"]].map_partitions(turnover, meta=META)
    with_symbols, per_part = client.compute([ddf, parts], sync=True)
    per_kind = per_part.groupby("kind")["turnover"].sum().sort_index()
    return with_symbols, per_kind, sorted(set(per_part["pid"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args(argv)
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        with_symbols, per_kind, pids = run(client, args.rows, args.partitions)
    print(with_symbols.head(4).to_string())
    print()
    print(per_kind.map("{:,.2f}".format).to_string())
    print()
    print(f"{args.rows} rows in {args.partitions} partitions, read by worker processes {pids} "
          f"(this process: {os.getpid()})")


if __name__ == "__main__":
    main()
