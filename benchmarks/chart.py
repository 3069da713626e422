"""Draws the benchmark's chart from the per-interpreter results of counts.py.

Usage: python benchmarks/chart.py [--out benchmarks/chart.png] .work/counts/counts-3.1*.json

One bar per interpreter in each row.  Top left: how many times faster the
module's call is than the plain Python form (time, log scale).  Top right: its
instructions per call as a multiple of the floor, a builtin of the same calling
convention that does nothing but return the same kind of result (from 0, the
floor's 1.0 marked; times where a file has no counts).  Below: the shaping and
SQL functions against the library call a user would write instead (time,
from 0, 1.0 marked).  The caption names the machine, the date and how the
figures were taken.
"""

import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator  # noqa: E402

COLOURS = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860"]


def load(paths):
    results = []
    for path in paths:
        with open(path) as fh:
            results.append(json.load(fh))
    results.sort(key=lambda r: [int(p) for p in r["version"].split(".")])
    return results


def bars(ax, results, table, field):
    """One bar per interpreter per row of `table` (the rows' keys and labels
    from the first result); returns the rows' keys and the (y, value) of each bar."""
    keys = [row["key"] for row in results[0][table]]
    n = len(results)
    height = 0.8 / n
    points = []
    for i, result in enumerate(results):
        by_key = {row["key"]: row for row in result.get(table, [])}
        ys = [k + (i - (n - 1) / 2) * height for k in range(len(keys))]
        got = [by_key[key][field] if key in by_key else 0 for key in keys]
        ax.barh(ys, got, height=height, color=COLOURS[i % len(COLOURS)], label=f"CPython {result['python']}")
        points.extend(zip(ys, got))
    return keys, points


def annotate(ax, points):
    """Each bar's value at its end (once the axis' limits are set)."""
    log = ax.get_xscale() == "log"
    step = 0.01 * ax.get_xlim()[1]
    for y, value in points:
        if value:
            text = f"{value:.2f}" if value < 10 else f"{value:.0f}"
            ax.text(value * 1.04 if log else value + step, y, text + ("x" if log else ""), va="center", fontsize=6.5)


def mark_one(ax, text):
    """The line at 1.0, with what it means written beside it (on its left)."""
    ax.axvline(1, color="dimgrey", linewidth=1.2, linestyle="--")
    ax.text(0.98, 0.998, text, transform=ax.get_xaxis_transform(), ha="right", va="top", fontsize=7.5,
            color="black", bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.85, "pad": 1.5})


def draw(results, out):
    cases = results[0]["cases"]
    alternatives = results[0].get("alternatives", [])
    counted = all("mod_over_floor_ir" in row for r in results for row in r["cases"])
    rows_top, rows_bottom = len(cases), len(alternatives)
    fig = plt.figure(figsize=(14, 0.5 * (rows_top + 1.3 * rows_bottom) + 3.2))
    grid = fig.add_gridspec(2 if alternatives else 1, 2, width_ratios=[1.1, 1],
                            height_ratios=[rows_top, 1.3 * rows_bottom + 1] if alternatives else [1])
    speed = fig.add_subplot(grid[0, 0])
    floor = fig.add_subplot(grid[0, 1], sharey=speed)

    speed.set_xscale("log")
    keys, points = bars(speed, results, "cases", "python_over_mod")
    speed.xaxis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
    speed.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
    speed.set_xlim(0.5, max(v for _, v in points) * 2.2)
    annotate(speed, points)
    speed.axvline(1, color="grey", linewidth=0.8)
    speed.set_title("times faster than the same work in plain Python\n(time per call; more is better)", fontsize=9.5)
    speed.set_yticks(range(len(keys)), [row["label"] for row in cases], fontsize=8)
    speed.invert_yaxis()  # the first case on top (the panel beside shares the axis)
    speed.grid(axis="x", linewidth=0.3)

    field = "mod_over_floor_ir" if counted else "mod_over_floor_ns"
    _, points = bars(floor, results, "cases", field)
    floor.set_xlim(0, max(max(v for _, v in points) * 1.15, 1.5))
    annotate(floor, points)
    mark_one(floor, "1.0 = a builtin that does nothing")
    what = "instructions per call" if counted else "time per call"
    floor.set_title(f"{what}, as a multiple of a builtin that does nothing\n"
                    "but return the same kind of result (less is better)", fontsize=9.5)
    floor.tick_params(axis="y", labelleft=False)
    floor.grid(axis="x", linewidth=0.3)
    handles, names = floor.get_legend_handles_labels()

    if alternatives:
        lib = fig.add_subplot(grid[1, :])
        keys, points = bars(lib, results, "alternatives", "alternative_over_mod")
        lib.set_yticks(range(len(keys)), [row["label"].replace(" | ", "\nvs ") for row in alternatives], fontsize=8)
        lib.invert_yaxis()
        lib.set_xlim(0, max(max(v for _, v in points) * 1.12, 1.5))
        annotate(lib, points)
        mark_one(lib, "1.0 = as fast as the library call")
        lib.set_title("the shaping and SQL functions: times as fast as the library call a user would write instead "
                      "(time per call; more is better)", fontsize=9.5)
        lib.grid(axis="x", linewidth=0.3)

    first = results[0]
    versions = ", ".join(r["python"] for r in results)
    caption = (f"Measured {first.get('date', 'on an unrecorded date')} on {first.get('cpu', first['machine'])}; "
               f"CPython {versions}. Time: minimum over {first['rounds']} interleaved rounds; "
               "instructions: valgrind's callgrind, the calling loop included. benchmarks/counts.sh redraws it.")
    fig.legend(handles, names, loc="lower center", ncol=len(results), fontsize=8, frameon=False,
               bbox_to_anchor=(0.5, 0.025))
    fig.text(0.5, 0.005, caption, ha="center", va="bottom", fontsize=7.5, color="dimgrey")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(out, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="+", help="counts-X.Y.json files")
    parser.add_argument("--out", default="benchmarks/chart.png")
    args = parser.parse_args()
    draw(load(args.results), args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
