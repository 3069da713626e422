"""Draws the benchmark's chart from the per-interpreter results of counts.py.

Usage: python benchmarks/chart.py [--out benchmarks/chart.png] .work/counts/counts-3.1*.json

One row per case, one bar per interpreter: on the left how many times faster
the module's call is than the plain Python form (time, log scale); on the
right how far it is above its floor, the do-nothing builtin of the same
calling convention (instruction counts; times where a file has no counts).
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


def draw(results, out):
    labels = [row["label"] for row in results[0]["cases"]]
    keys = [row["key"] for row in results[0]["cases"]]
    rows = [{row["key"]: row for row in r["cases"]} for r in results]
    counted = all("mod_over_floor_ir" in row for r in results for row in r["cases"])

    n = len(results)
    height = 0.8 / n
    fig, (speed, floor) = plt.subplots(1, 2, sharey=True, figsize=(13, 0.55 * len(keys) + 1.8),
                                       gridspec_kw={"width_ratios": [1.15, 1]})
    for i, (result, by_key) in enumerate(zip(results, rows)):
        ys = [k + (i - (n - 1) / 2) * height for k in range(len(keys))]
        label = f"CPython {result['python']}"
        colour = COLOURS[i % len(COLOURS)]
        ups = [by_key[key]["python_over_mod"] if key in by_key else 0 for key in keys]
        speed.barh(ys, ups, height=height, color=colour, label=label)
        field = "mod_over_floor_ir" if counted else "mod_over_floor_ns"
        dist = [by_key[key][field] if key in by_key else 1 for key in keys]
        floor.barh(ys, [d - 1 for d in dist], left=1, height=height, color=colour, label=label)
        for y, up, d in zip(ys, ups, dist):
            if up:
                speed.text(up * 1.04, y, f"{up:.1f}x", va="center", fontsize=6.5)
            floor.text(max(d, 1) + 0.01, y, f"{d:.2f}", va="center", fontsize=6.5)

    speed.set_xscale("log")
    speed.xaxis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
    speed.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
    speed.set_xlim(0.5, max(r["python_over_mod"] for res in results for r in res["cases"]) * 2.2)
    speed.axvline(1, color="grey", linewidth=0.8)
    speed.set_title("speed-up over the plain Python form (time; more is better)", fontsize=10)
    speed.set_yticks(range(len(keys)), labels, fontsize=8)
    speed.invert_yaxis()
    speed.grid(axis="x", linewidth=0.3)

    worst = max(r.get("mod_over_floor_ir" if counted else "mod_over_floor_ns", 1) for res in results for r in res["cases"])
    floor.set_xlim(0.95, max(worst * 1.08, 1.3))
    floor.axvline(1, color="black", linewidth=1)
    floor.xaxis.set_major_formatter(FuncFormatter(lambda v, _: "floor" if abs(v - 1) < 1e-9 else f"{v:g}"))
    what = "instructions" if counted else "time"
    floor.set_title(f"module / floor ({what}; 1 = the floor, less is better)", fontsize=10)
    floor.grid(axis="x", linewidth=0.3)
    handles, names = floor.get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=n, fontsize=8, frameon=False)

    fig.tight_layout(rect=(0, 0.04, 1, 1))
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
