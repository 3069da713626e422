"""Draws the benchmark's chart from the per-interpreter results of counts.py.

Usage: python benchmarks/chart.py [--out benchmarks/chart.png] .work/counts/counts-3.1*.json

A file of the library-call comparisons alone (counts.py --alternatives-only,
counts-X.Y-pandasA.B.json: the newest libraries' environment) adds its pandas
and sqlalchemy rows to the bottom panel, each beside the same comparison on
the main files' libraries and labelled with the release it was timed on
(pandas 3.1, sqlalchemy 2.1), as bars of the interpreters it ran on.  No value
label is left where the line at 1.0 crosses it.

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


# Which library a comparison's alternative is a call of, by its key.
LIBRARY_OF = {"alt_rows": "pandas", "alt_sql": "sqlalchemy", "alt_width": "numpy", "alt_struct": "numpy",
              "alt_gen": "numpy", "alt_pad": "numpy"}


# The libraries whose other releases the chart shows: the rows of pandas and
# sqlalchemy that the README's speed paragraph gives (numpy's hold steady).
SHOWN_AGAIN = ("pandas", "sqlalchemy")


def library_of(key):
    return next((lib for prefix, lib in LIBRARY_OF.items() if key.startswith(prefix)), "pandas")


def minor(version):
    return ".".join(version.split(".")[:2])


def load(paths):
    """The main results (one per interpreter, sorted), with the rows of the
    alternatives-only files added to their interpreter's, beside the row they
    repeat, where the alternative's library is another release."""
    results, extra = [], []
    for path in paths:
        with open(path) as fh:
            result = json.load(fh)
        (extra if not result.get("cases") else results).append(result)
    results.sort(key=lambda r: [int(p) for p in r["version"].split(".")])
    by_version = {r["version"]: r for r in results}
    for more in extra:
        main = by_version.get(more["version"])
        if main is None:
            continue
        ours = main.get("libraries", {})
        for row in more.get("alternatives", []):
            lib = library_of(row["key"])
            if lib not in SHOWN_AGAIN:
                continue
            release = minor(more["libraries"][lib])
            if ours.get(lib) and minor(ours[lib]) == release:
                continue
            name, _, alternative = row["label"].partition(" | ")
            main.setdefault("alternatives", []).append(
                {**row, "key": f"{row['key']}@{lib}{release}", "label": f"{name}, {lib} {release} | {alternative}"})
    return results


def rows_of(results, table):
    """(key, label) of every row of `table` in any result: the first result's
    order, each row keyed `key@...` placed after the row `key`."""
    labels = {}
    for result in results:
        for row in result.get(table, []):
            labels.setdefault(row["key"], row["label"])
    base = [k for k in labels if "@" not in k]
    order = []
    for key in base:
        order.append(key)
        order.extend(k for k in labels if k.startswith(key + "@"))
    order.extend(k for k in labels if k not in order)
    return [(k, labels[k]) for k in order]


def bars(ax, results, table, field):
    """One bar per interpreter per row of `table` (rows of any result, see
    rows_of); returns the rows and the (y, value) of each bar."""
    rows = rows_of(results, table)
    n = len(results)
    height = 0.8 / n
    points = []
    for i, result in enumerate(results):
        by_key = {row["key"]: row for row in result.get(table, [])}
        ys = [k + (i - (n - 1) / 2) * height for k in range(len(rows))]
        got = [by_key[key][field] if key in by_key else 0 for key, _ in rows]
        ax.barh(ys, got, height=height, color=COLOURS[i % len(COLOURS)], label=f"CPython {result['python']}")
        points.extend(zip(ys, got))
    return rows, points


def annotate(ax, points):
    """Each bar's value at its end (once the axis' limits are set); returns the labels."""
    log = ax.get_xscale() == "log"
    step = 0.01 * ax.get_xlim()[1]
    labels = []
    for y, value in points:
        if value:
            text = f"{value:.2f}" if value < 10 else f"{value:.0f}"
            labels.append(ax.text(value * 1.04 if log else value + step, y, text + ("x" if log else ""),
                                  va="center", fontsize=6.5))
    return labels


def mark_one(ax, text):
    """The line at 1.0, with what it means written beside it (on its left)."""
    ax.axvline(1, color="dimgrey", linewidth=1.2, linestyle="--")
    ax.text(0.98, 0.998, text, transform=ax.get_xaxis_transform(), ha="right", va="top", fontsize=7.5,
            color="black", bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.85, "pad": 1.5})


def clear_of_lines(fig, placed, gap=3):
    """Moves each value label that a vertical line at 1.0 would cross to just
    right of the line (`placed`: (axes, labels) pairs; the figure laid out)."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for ax, labels in placed:
        line = ax.transData.transform((1, 0))[0]
        for label in labels:
            box = label.get_window_extent(renderer)
            if box.x0 - gap <= line <= box.x1 + gap:
                y = label.get_position()[1]
                x = ax.transData.inverted().transform((line + gap, ax.transData.transform((1, y))[1]))[0]
                label.set_x(x)


def draw(results, out):
    cases = results[0]["cases"]
    alternatives = rows_of(results, "alternatives")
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
    placed = [(speed, annotate(speed, points))]
    speed.axvline(1, color="grey", linewidth=0.8)
    speed.set_title("times faster than the same work in plain Python\n(time per call; more is better)", fontsize=9.5)
    speed.set_yticks(range(len(keys)), [label for _, label in keys], fontsize=8)
    speed.invert_yaxis()  # the first case on top (the panel beside shares the axis)
    speed.grid(axis="x", linewidth=0.3)

    field = "mod_over_floor_ir" if counted else "mod_over_floor_ns"
    _, points = bars(floor, results, "cases", field)
    floor.set_xlim(0, max(max(v for _, v in points) * 1.15, 1.5))
    placed.append((floor, annotate(floor, points)))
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
        lib.set_yticks(range(len(keys)), [label.replace(" | ", "\nvs ") for _, label in keys], fontsize=8)
        lib.invert_yaxis()
        lib.set_xlim(0, max(max(v for _, v in points) * 1.12, 1.5))
        placed.append((lib, annotate(lib, points)))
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
    clear_of_lines(fig, placed)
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
