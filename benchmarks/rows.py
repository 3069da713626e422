"""pd_to_namedtuple per row and per call, against its floor and itertuples.

Usage:
  python benchmarks/rows.py [--frames KEY,...] [--rounds R] [--no-callgrind] [--out DIR]

Instructions per row, under callgrind with the collector off: (count for a
frame of 40,000 rows - count for the same frame's first 20,000) / 20,000, for

  * mod: pd_to_namedtuple(frame, "Bar");
  * floor: the C loop of benchmarks/floor/floor.c (rows()), which builds the
    same list of Bar rows from the frame's float64 columns and nothing else:
    one allocation of the row type as tuple.__new__ allocates it and one new
    float per value (numeric frames only);
  * itertuples: list(frame.itertuples(index=False, name="Bar")).

The fixed cost of a call is the count for a 10-row frame less 10 rows
at the per-row count.  Times, with the collector on as programs run:
the module and itertuples on 100,000 and 1,000 rows, interleaved round by
round (each one's calls after a collection, so that none pays for the
other's garbage), the minimum over the rounds; each call's own time, its result freed
once the time is read (as the counts free it), and beside it the time of the
calls with the freeing of their results, which is the same work whichever
call made the rows.  The frames:

  float6   six float64 columns (the floor's frame)
  numeric  three int64 and three float64 columns
  mixed    text, datetime and four numbers
  strlab   six float64 columns labelled by a column Index of the "str" dtype
  strtext  a "str" text column and five float64 columns

(strlab and strtext have the "str" dtype on pandas 3, and on pandas 2.3 with
future.infer_string switched on, which --infer-string does; beside them,
strlab_obj and strtext_obj are the same frames with object labels and text.)
"""

import argparse
import gc
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from counts import build_floor, callgrind_totals, machine  # noqa: E402

FRAMES = ("float6", "numeric", "mixed", "strlab", "strlab_obj", "strtext", "strtext_obj")
COUNT_ROWS = (40_000, 20_000, 10)
TIME_ROWS = (100_000, 1_000)


def make_frame(key, n):
    import numpy as np
    import pandas as pd

    if key == "float6":
        return pd.DataFrame({c: np.arange(n, dtype="f8") * (k + 1) for k, c in enumerate("abcdef")})
    if key == "numeric":
        return pd.DataFrame({c: (np.arange(n) * (k + 1)).astype("f8" if k % 2 else "i8")
                             for k, c in enumerate("abcdef")})
    if key == "mixed":
        return pd.DataFrame({
            "symbol": [f"SH_{600000 + k % 500}" for k in range(n)],
            "trade_time": pd.date_range("2023-06-15 09:30", periods=n, freq="s"),
            "open": np.linspace(10.0, 20.0, n), "close": np.linspace(10.5, 20.5, n),
            "volume": np.arange(n, dtype=np.int64) * 100, "count": np.arange(n, dtype=np.int64) % 97})
    if key.startswith("strlab"):
        labels = pd.Index(list("abcdef"), dtype=object if key.endswith("_obj") else None)
        data = {c: np.arange(n, dtype="f8") * (k + 1) for k, c in enumerate("abcdef")}
        return pd.DataFrame(data, columns=labels)
    if key.startswith("strtext"):
        text = pd.Series([f"SH_{600000 + k % 500}" for k in range(n)],
                         dtype=object if key.endswith("_obj") else None)
        frame = pd.DataFrame({c: np.arange(n, dtype="f8") * (k + 1) for k, c in enumerate("bcdef")})
        frame.insert(0, "a", text)
        return frame
    raise SystemExit(f"unknown frame {key}")


def setup_pandas():
    import pandas as pd

    if os.environ.get("ROWS_INFER_STRING") == "1":
        pd.set_option("future.infer_string", True)
    return pd


def kinds(key):
    return ("mod", "floor", "itertuples") if key == "float6" else ("mod", "itertuples")


def callables(floor):
    import brontelia.mod.tesvak.utils.normalize as nz

    def floor_rows(frame, row):
        return floor.rows(row, tuple(frame[c].to_numpy() for c in frame.columns))

    return {
        "mod": lambda frame, row: nz.pd_to_namedtuple(frame, "Bar"),
        "floor": floor_rows,
        "itertuples": lambda frame, row: list(frame.itertuples(index=False, name="Bar")),
    }


def callgrind_child(keys, floor):
    import collections

    setup_pandas()
    fns = callables(floor)
    for key in keys:
        frames = {n: make_frame(key, n) for n in COUNT_ROWS}
        row = collections.namedtuple("Bar", list(frames[COUNT_ROWS[0]].columns))
        for kind in kinds(key):
            for _ in range(3):
                fns[kind](frames[COUNT_ROWS[-1]], row)  # warm up
            gc.disable()
            for n in COUNT_ROWS:
                floor.collect(None)
                result = fns[kind](frames[n], row)
                floor.dump(f"{key}|{kind}|{n}")
                del result  # freed outside the count
            gc.enable()


def count_instructions(keys):
    totals = callgrind_totals([os.path.abspath(__file__), "--callgrind-child", "--frames", ",".join(keys)])
    big, small, few = COUNT_ROWS
    result = {}
    for key in keys:
        for kind in kinds(key):
            per_row = (totals[f"{key}|{kind}|{big}"] - totals[f"{key}|{kind}|{small}"]) / (big - small)
            fixed = totals[f"{key}|{kind}|{few}"] - few * per_row
            result[key, kind] = {"per_row": per_row, "fixed": fixed}
    return result


def time_frames(keys, rounds):
    import collections

    fns = callables(None)
    result = {}
    for key in keys:
        for n in TIME_ROWS:
            frame = make_frame(key, n)
            row = collections.namedtuple("Bar", list(frame.columns))
            assert fns["mod"](frame, row) == fns["itertuples"](frame, row), key
            number = max(1, 200_000 // n)
            best = {kind: float("inf") for kind in ("mod", "itertuples", "mod_freed", "itertuples_freed")}
            for _ in range(rounds):
                for kind in ("mod", "itertuples"):
                    # Neither starts with the other's garbage pending for the
                    # collector (what survived its young passes and is freed).
                    gc.collect()
                    fn, calls, freed = fns[kind], 0.0, 0.0
                    for _ in range(number):
                        t0 = time.perf_counter()
                        rows = fn(frame, row)
                        t1 = time.perf_counter()
                        del rows
                        t2 = time.perf_counter()
                        calls += t1 - t0
                        freed += t2 - t0
                    best[kind] = min(best[kind], calls / number)
                    best[kind + "_freed"] = min(best[kind + "_freed"], freed / number)
            result[key, n] = {kind: best[kind] * 1e6 for kind in best}
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", default=",".join(FRAMES))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-times", action="store_true")
    parser.add_argument("--callgrind-child", action="store_true")
    parser.add_argument("--out", default="")
    parser.add_argument("--infer-string", action="store_true",
                        help="pd.set_option('future.infer_string', True) first (pandas 2.3)")
    args = parser.parse_args()
    if args.infer_string:
        os.environ["ROWS_INFER_STRING"] = "1"  # for the callgrind child too
    keys = [k for k in args.frames.split(",") if k]
    floor = build_floor()
    if args.callgrind_child:
        callgrind_child(keys, floor)
        return
    pd = setup_pandas()
    import numpy as np

    versions = f"CPython {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}"
    if args.infer_string:
        versions += ", future.infer_string"
    lines = [f"pd_to_namedtuple rows, {versions}", ""]
    counts = {} if args.no_callgrind else count_instructions(keys)
    if counts:
        lines += ["| frame | mod / row | floor / row | itertuples / row | mod / floor | mod fixed | "
                  "itertuples fixed |", "|---|---:|---:|---:|---:|---:|---:|"]
        for key in keys:
            mod, it = counts[key, "mod"], counts[key, "itertuples"]
            fl = counts.get((key, "floor"))
            lines.append(f"| {key} | {mod['per_row']:,.0f} | {fl['per_row'] if fl else 0:,.0f} | "
                         f"{it['per_row']:,.0f} | {mod['per_row'] / fl['per_row'] if fl else 0:.2f} | "
                         f"{mod['fixed']:,.0f} | {it['fixed']:,.0f} |")
        lines.append("")
    times = {} if args.no_times else time_frames(keys, args.rounds)
    if times:
        lines += ["| frame | rows | mod us | itertuples us | itertuples / mod | with the freeing: mod us | "
                  "itertuples us | itertuples / mod |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for (key, n), t in times.items():
            lines.append(f"| {key} | {n:,} | {t['mod']:,.1f} | {t['itertuples']:,.1f} | "
                         f"{t['itertuples'] / t['mod']:.2f}x | {t['mod_freed']:,.1f} | "
                         f"{t['itertuples_freed']:,.1f} | {t['itertuples_freed'] / t['mod_freed']:.2f}x |")
    text = "\n".join(lines)
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        tag = f"{sys.version_info[0]}.{sys.version_info[1]}-pandas{'.'.join(pd.__version__.split('.')[:2])}"
        if args.infer_string:
            tag += "-infer"
        with open(os.path.join(args.out, f"rows-{tag}.md"), "w") as fh:
            fh.write(text + "\n")
        with open(os.path.join(args.out, f"rows-{tag}.json"), "w") as fh:
            json.dump({"machine": machine(), "versions": versions,
                       "counts": {f"{k}|{kind}": v for (k, kind), v in counts.items()},
                       "times": {f"{k}|{n}": v for (k, n), v in times.items()}}, fh, indent=1)


if __name__ == "__main__":
    main()
