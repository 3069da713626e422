"""Times every function against its plain Python form in the same run.

Usage: python benchmarks/run.py [pyperf options] [--cases NAME,...] [--table FILE]

Each benchmarks/cases_<name>.py defines CASES, a list of
(label, native_stmt, python_stmt, setup) tuples.  Both statements are timed
with pyperf's timeit; the main process prints a Markdown table of ns per call
and the ratio python / native.
"""

import importlib
import os
import sys
import timeit

import pyperf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
sys.path.insert(0, HERE)


def load_cases(selected):
    names = sorted(f[len("cases_"):-3] for f in os.listdir(HERE) if f.startswith("cases_") and f.endswith(".py"))
    for name in names:
        if selected and name not in selected:
            continue
        for case in importlib.import_module("cases_" + name).CASES:
            yield name, case


def add_cmdline_args(cmd, args):
    if args.cases:
        cmd.extend(("--cases", args.cases))
    if args.table:
        cmd.extend(("--table", args.table))


def main():
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--cases", default="", help="comma-separated case modules")
    runner.argparser.add_argument("--table", default="", help="also write the table to this file")
    args = runner.parse_args()
    selected = {c for c in args.cases.split(",") if c}
    rows = []
    for group, (label, native, python, setup) in load_cases(selected):
        results = []
        for kind, stmt in (("native", native), ("python", python)):
            timer = timeit.Timer(stmt, setup)
            bench = runner.bench_time_func(f"{group}: {label} [{kind}]", timer.timeit)
            results.append(bench)
        rows.append((group, label, *results))
    if args.worker:
        return
    lines = ["| case | native ns | python ns | python / native |", "|---|---:|---:|---:|"]
    for group, label, native, python in rows:
        if native is None or python is None:
            continue
        n, p = native.median() * 1e9, python.median() * 1e9
        lines.append(f"| {group}: {label} | {n:,.1f} | {p:,.1f} | {p / n:.1f}x |")
    table = "\n".join(lines)
    print()
    print(table)
    if args.table:
        with open(args.table, "w") as fh:
            fh.write(table + "\n")


if __name__ == "__main__":
    main()
