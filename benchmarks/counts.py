"""The module's hot calls against their floor and their plain Python form.

Usage:
  python benchmarks/counts.py [--cases KEY,...] [--rounds R] [--no-callgrind] [--out DIR]
  python benchmarks/counts.py --alternatives-only [--rounds R] --out DIR
  python benchmarks/counts.py --merge FILE.json ... [--table FILE.md]

The floor of a call is a do-nothing builtin of the same calling convention
that only returns or builds the same result objects (benchmarks/floor/floor.c,
built here for the running interpreter).  For each case this reports

  * time: the module's call, the floor and the plain Python form, each called
    from a Python loop through local names, interleaved round by round; the
    minimum over the rounds, in ns per call;
  * instructions: under valgrind's callgrind, collection switched on only
    around the measured loop; (count for N calls - count for 0 calls) / N,
    so the calling loop is included and the start-up is not.

and the ratios module / floor (instructions and time) and Python / module
(time).  The shaping and SQL functions are also timed against the library
call a user would write instead (alternatives(): itertuples, np.fromiter,
np.pad, sqlalchemy's literal_binds, and the sqlalchemy calls dt_replace_compile
is made of), interleaved the same way.  The results go to stdout as a Markdown
table and, with --out, to DIR/counts-<X.Y>.json and .md.
--alternatives-only times the library-call comparisons alone, in whatever
environment runs it (benchmarks/counts.sh: the newest libraries' test
environment), into DIR/counts-<X.Y>-pandas<A.B>.json: the chart adds its rows
beside those of the same interpreter, labelled with the libraries.  --merge
combines the JSON files of several interpreters into one table of ratios.
"""

import argparse
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

SYMBOL_CALLS = 2000
# (key, label, function, floor, arguments, calls measured under callgrind)
CASES = [
    ("sym_dot", "normalize_symbol('600000.SH')", "normalize_symbol", "fresh9", ("600000.SH",), SYMBOL_CALLS),
    ("sym_nodot", "normalize_symbol('600000') (returns its argument)", "normalize_symbol", "existing",
     ("600000",), SYMBOL_CALLS),
    ("rough_stock", "get_symbol_type_rough stock", "get_symbol_type_rough", "existing", ("600000.SH",),
     SYMBOL_CALLS),
    ("rough_fund", "get_symbol_type_rough fund", "get_symbol_type_rough", "existing", ("510050.SH",),
     SYMBOL_CALLS),
    ("rough_repo", "get_symbol_type_rough repo", "get_symbol_type_rough", "existing", ("204001.SH",),
     SYMBOL_CALLS),
    ("rough_futures", "get_symbol_type_rough futures", "get_symbol_type_rough", "existing", ("IF2106.CFE",),
     SYMBOL_CALLS),
    ("wek_1", "get_wek_interval('20230615', 1)", "get_wek_interval", "periods", ("20230615", 1), 1000),
    ("wek_3", "get_wek_interval('20230615', 3)", "get_wek_interval", "periods", ("20230615", 3), 1000),
    ("wek_52", "get_wek_interval('20230615', 52)", "get_wek_interval", "periods", ("20230615", 52), 100),
    ("mon_3", "get_mon_interval('20230615', 3)", "get_mon_interval", "periods", ("20230615", 3), 1000),
    ("mon_120", "get_mon_interval('20240315', 120)", "get_mon_interval", "periods", ("20240315", 120), 50),
    ("yea_3", "get_yea_interval('20230615', 3)", "get_yea_interval", "periods", ("20230615", 3), 1000),
    ("yea_10", "get_yea_interval('20240315', 10)", "get_yea_interval", "periods", ("20240315", 10), 300),
]
KINDS = ("mod", "floor", "python")


# ---- the floor extension ----


def build_floor():
    """Builds benchmarks/floor/floor.c for this interpreter (once per source
    state) and returns the imported module."""
    source = os.path.join(HERE, "floor", "floor.c")
    tag = sys.implementation.cache_tag
    out_dir = os.path.join(ROOT, ".work", "floor", tag)
    target = os.path.join(out_dir, "_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(out_dir, exist_ok=True)
        cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
        if shutil.which(cc[0]) is None:
            cc = ["cc"]
        cmd = [*cc, "-O2", "-fPIC", "-shared", "-I", sysconfig.get_paths()["include"], source, "-o", target]
        subprocess.run(cmd, check=True)
    sys.path.insert(0, out_dir)
    import _floor

    return _floor


# ---- the measured loops ----


def make_loop(arity):
    """A fresh Python function `loop(r, f, *args)` calling f(*args) once per
    item of r, with the arguments in local names; each (case, kind) gets its
    own, so the interpreter specialises each call site on its own."""
    names = ", ".join(f"a{i}" for i in range(arity))
    namespace = {}
    exec(f"def loop(r, f, {names}):\n    for _ in r:\n        f({names})\n", namespace)
    return namespace["loop"]


def callables(case, floor):
    import brontelia.mod.tesvak.utils.normalize as nz
    from oracles import calendar as py_calendar
    from oracles import symbols as py_symbols

    _, _, name, floor_name, _, _ = case
    py = py_symbols if hasattr(py_symbols, name) else py_calendar
    return {"mod": getattr(nz, name), "floor": getattr(floor, floor_name), "python": getattr(py, name)}


def check_results(case, fns):
    """The module and its plain Python form agree on the case, and the floor
    builds a result of the same shape."""
    args = case[4]
    mod, python, floor = fns["mod"](*args), fns["python"](*args), fns["floor"](*args)
    assert mod == python, (case[1], mod, python)
    assert type(floor) is type(mod) and (not isinstance(mod, list) or len(floor) == len(mod)), case[1]


def time_case(case, fns, rounds):
    args = case[4]
    loops = {kind: make_loop(len(args)) for kind in KINDS}
    numbers = {}
    for kind in KINDS:  # about 5 ms a round for each kind
        number = 10
        while True:
            t0 = time.perf_counter()
            loops[kind](range(number), fns[kind], *args)
            elapsed = time.perf_counter() - t0
            if elapsed > 0.005 or number > 10**7:
                break
            number *= 2 if elapsed > 0.001 else 10
        numbers[kind] = number
    best = {kind: float("inf") for kind in KINDS}
    for _ in range(rounds):
        for kind in KINDS:
            r = range(numbers[kind])
            t0 = time.perf_counter()
            loops[kind](r, fns[kind], *args)
            best[kind] = min(best[kind], (time.perf_counter() - t0) / numbers[kind])
    return {kind: best[kind] * 1e9 for kind in KINDS}


def callgrind_child(cases, floor):
    """Runs under callgrind: for each case and kind, the loop with N calls and
    with none, each between collect() and dump() with a label that says which."""
    for case in cases:
        fns = callables(case, floor)
        check_results(case, fns)
        calls = case[5]
        for kind in ("mod", "floor"):
            loop = make_loop(len(case[4]))
            loop(range(calls), fns[kind], *case[4])  # warm up and specialise
            for n in (calls, 0):
                r = range(n)
                floor.collect(None)
                loop(r, fns[kind], *case[4])
                floor.dump(f"{case[0]}|{kind}|{n}")


TRIGGER = "desc: Trigger: Client Request: "


def callgrind_totals(child_args):
    """{label: instructions} of each dump a child run of `child_args` (this
    interpreter, collection switched on only around what it measures) makes
    under callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}",
               sys.executable, *child_args]
        env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr[-4000:])
            raise SystemExit("callgrind run failed")
        totals = {}
        for name in os.listdir(tmp):
            label = total = None
            with open(os.path.join(tmp, name)) as fh:
                for line in fh:
                    if line.startswith(TRIGGER):
                        label = line[len(TRIGGER):].strip()
                    elif line.startswith(("totals:", "summary:")):
                        total = int(line.split()[1])
            if label is not None and total is not None and label.count("|") == 2:
                totals[label] = total
    return totals


def count_instructions(cases):
    """{(key, kind): instructions per call} from one callgrind run."""
    totals = callgrind_totals([os.path.abspath(__file__), "--callgrind-child",
                               "--cases", ",".join(case[0] for case in cases)])
    per_call = {}
    for case in cases:
        calls = case[5]
        for kind in ("mod", "floor"):
            full = totals[f"{case[0]}|{kind}|{calls}"]
            empty = totals[f"{case[0]}|{kind}|0"]
            per_call[case[0], kind] = (full - empty) / calls
    return per_call


# ---- against what a user would write instead ----


def alternatives():
    """(key, label, the module's call, the library call a user would make
    instead), each a function of no arguments over inputs made here."""
    import itertools
    import warnings

    import numpy as np
    import pandas as pd

    import brontelia.mod.tesvak.utils.normalize as nz
    from sqlcases import Quote, session
    from sqlalchemy.dialects import mysql

    n = 10_000
    frame = pd.DataFrame({
        "symbol": [f"SH_{600000 + k % 500}" for k in range(n)],
        "open": np.linspace(10.0, 20.0, n), "close": np.linspace(10.5, 20.5, n),
        "volume": np.arange(n, dtype=np.int64) * 100, "turnover": np.arange(n, dtype=np.int64) * 7,
        "flag": np.arange(n) % 2 == 0,
    })
    lists = [[k * 1.0, k + 0.5, k * 2.0] for k in range(100_000)]
    records = [(k, k + 0.5) for k in range(100_000)]
    fields = np.dtype([("a", "i8"), ("b", "f8")])
    pairs = [[k, k + 0.5] for k in range(100_000)]
    grid = np.arange(100 * 10, dtype=np.float64).reshape(100, 10)
    warnings.simplefilter("ignore")
    query = session().query(Quote.code).filter(
        Quote.trade_date >= "20230105", Quote.trade_date <= "2023-01-31 15:00:00",
        Quote.code == "000001.SZ", Quote.volume > 100)
    dialect = mysql.dialect()
    # The whole Query of benchmarks/cases_sql.py: five filters, a new dialect
    # a call, against literal_binds and against the sqlalchemy calls alone
    # that dt_replace_compile makes (labelled statement, compiled with
    # placeholders): the least the function can cost.
    five = session().query(Quote.code).filter(
        Quote.trade_date >= "20230105", Quote.trade_date <= "2023-01-31 15:00:00",
        Quote.code == "000001.SZ", Quote.volume > 100, Quote.name != "it's")
    try:
        from sqlalchemy.orm.query import LABEL_STYLE_TABLENAME_PLUS_COL
    except ImportError:
        LABEL_STYLE_TABLENAME_PLUS_COL = None

    def sqlalchemy_calls():
        d = mysql.dialect()
        if LABEL_STYLE_TABLENAME_PLUS_COL is None:
            st = five.with_labels().statement
        else:
            st = five.set_label_style(LABEL_STYLE_TABLENAME_PLUS_COL).statement
        c = d.statement_compiler(d, st, compile_kwargs={"render_postcompile": True})
        c.params, c.positiontup
        return c.string

    # 100,000 rows as benchmarks/frames_and_zones.py makes them: six numeric
    # columns, and text, timestamps and numbers.
    big = 100_000
    numeric = pd.DataFrame({c: (np.arange(big) * (k + 1)).astype("f8" if k % 2 else "i8")
                            for k, c in enumerate("abcdef")})
    mixed = pd.DataFrame({
        "symbol": [f"SH_{600000 + k % 500}" for k in range(big)],
        "trade_time": pd.date_range("2023-06-15 09:30", periods=big, freq="s"),
        "open": np.linspace(10.0, 20.0, big), "close": np.linspace(10.5, 20.5, big),
        "volume": np.arange(big, dtype=np.int64) * 100, "count": np.arange(big, dtype=np.int64) % 97})
    return [
        ("alt_rows", "pd_to_namedtuple 10,000 x 6 | list(itertuples(index=False, name=...))",
         lambda: nz.pd_to_namedtuple(frame, "Bar"), lambda: list(frame.itertuples(index=False, name="Bar"))),
        ("alt_width", "nd2_fromiter 100,000 lists, width 3 | np.fromiter(rows, (f8, 3))",
         lambda: nz.nd2_fromiter(lists, "f8", 3), lambda: np.fromiter(lists, np.dtype(("f8", 3)))),
        ("alt_struct", "nd2_fromiter 100,000 tuples, structured | np.fromiter(rows, dtype)",
         lambda: nz.nd2_fromiter(records, fields), lambda: np.fromiter(records, fields)),
        # From a generator: numpy's fromiter on the same generator.
        ("alt_gen_width", "nd2_fromiter 100,000 rows of a generator, width 2 | np.fromiter(chain(...), f8).reshape",
         lambda: nz.nd2_fromiter((r for r in pairs), "f8", 2),
         lambda: np.fromiter(itertools.chain.from_iterable(r for r in pairs), "f8").reshape(-1, 2)),
        ("alt_gen_struct", "nd2_fromiter 100,000 rows of a generator, structured | np.fromiter(rows, dtype)",
         lambda: nz.nd2_fromiter((r for r in records), fields), lambda: np.fromiter((r for r in records), fields)),
        ("alt_pad", "pad_nd2 100 x 10 to 12 | np.pad(a, ..., constant_values=nan)",
         lambda: nz.pad_nd2(grid, 12), lambda: np.pad(grid, ((0, 0), (0, 2)), constant_values=np.nan)),
        ("alt_rows_numeric", "pd_to_namedtuple 100,000 x 6 numeric | list(itertuples(index=False, name=...))",
         lambda: nz.pd_to_namedtuple(numeric, "Bar"), lambda: list(numeric.itertuples(index=False, name="Bar"))),
        ("alt_rows_mixed", "pd_to_namedtuple 100,000 x 6, text and datetime | list(itertuples(index=False, name=...))",
         lambda: nz.pd_to_namedtuple(mixed, "Bar"), lambda: list(mixed.itertuples(index=False, name="Bar"))),
        ("alt_sql", "dt_replace_compile, 4 parameters | compile(literal_binds=True), one dialect",
         lambda: nz.dt_replace_compile(query, ("trade_date",)),
         lambda: str(query.statement.compile(dialect=dialect, compile_kwargs={"literal_binds": True}))),
        ("alt_sql_query", "dt_replace_compile, Query of 5 filters | compile(literal_binds=True), a new dialect",
         lambda: nz.dt_replace_compile(five, ("trade_date",)),
         lambda: str(five.statement.compile(dialect=mysql.dialect(), compile_kwargs={"literal_binds": True}))),
        ("alt_sql_calls", "dt_replace_compile, Query of 5 filters | its own sqlalchemy calls alone",
         lambda: nz.dt_replace_compile(five, ("trade_date",)), sqlalchemy_calls),
    ]


def library_versions():
    """{"numpy": "2.2.6", "pandas": ..., "sqlalchemy": ...} of this environment."""
    from importlib.metadata import version

    return {name: version(name) for name in ("numpy", "pandas", "sqlalchemy")}


def time_alternatives(rounds):
    """Per case, the module's call and the alternative, interleaved round by
    round: the minimum of each, in ns per call, and alternative / module."""
    import numpy as np

    rows = []
    for key, label, mod, alt in alternatives():
        a, b = mod(), alt()
        if isinstance(a, np.ndarray):
            assert a.shape == b.shape and a.dtype == b.dtype, label
        else:
            assert type(a) is type(b) and (isinstance(a, str) or len(a) == len(b)), label
        numbers = {}
        for kind, fn in (("mod", mod), ("alternative", alt)):
            number = 1
            while True:
                t0 = time.perf_counter()
                for _ in range(number):
                    fn()
                if time.perf_counter() - t0 > 0.02 or number > 10**6:
                    break
                number *= 4
            numbers[kind] = number
        best = {"mod": float("inf"), "alternative": float("inf")}
        for _ in range(rounds):
            for kind, fn in (("mod", mod), ("alternative", alt)):
                t0 = time.perf_counter()
                for _ in range(numbers[kind]):
                    fn()
                best[kind] = min(best[kind], (time.perf_counter() - t0) / numbers[kind])
        ns = {kind: t * 1e9 for kind, t in best.items()}
        rows.append({"key": key, "label": label, "time_ns": ns, "alternative_over_mod": ns["alternative"] / ns["mod"]})
    return rows


def machine():
    """The processor's name and the cores this process may use of the machine's."""
    name = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as fh:
            name = next(line.split(":", 1)[1].strip() for line in fh if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{name}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores"


# ---- reports ----


def version_tag():
    return f"{sys.version_info[0]}.{sys.version_info[1]}"


def table_one(result):
    lines = [
        f"CPython {result['python']}:",
        "",
        "| case | mod Ir | floor Ir | mod/floor Ir | mod ns | floor ns | python ns | mod/floor ns | python/mod |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in result["cases"]:
        ir, ns = row.get("instructions"), row["time_ns"]
        ir_cells = [f"{ir['mod']:,.0f}", f"{ir['floor']:,.0f}", f"{row['mod_over_floor_ir']:.2f}"] if ir else ["", "", ""]
        lines.append(
            f"| {row['label']} | {' | '.join(ir_cells)} | {ns['mod']:,.1f} | {ns['floor']:,.1f} | "
            f"{ns['python']:,.1f} | {row['mod_over_floor_ns']:.2f} | {row['python_over_mod']:.1f}x |"
        )
    for row in result.get("alternatives", []):
        ns = row["time_ns"]
        lines.append(f"| {row['label']} | | | | {ns['mod']:,.1f} | | {ns['alternative']:,.1f} | | "
                     f"{row['alternative_over_mod']:.2f}x (library call / module) |")
    return "\n".join(lines)


def table_merged(results):
    results = sorted(results, key=lambda r: [int(p) for p in r["version"].split(".")])
    versions = [r["version"] for r in results]
    head = ["case"] + [f"{v} mod/floor Ir" for v in versions] + [f"{v} python/mod" for v in versions]
    lines = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    by_key = [{row["key"]: row for row in r["cases"]} for r in results]
    for row in results[0]["cases"]:
        key = row["key"]
        cells = [row["label"]]
        for rows in by_key:
            r = rows.get(key)
            cells.append(f"{r['mod_over_floor_ir']:.2f}" if r and r.get("instructions") else "")
        for rows in by_key:
            r = rows.get(key)
            cells.append(f"{r['python_over_mod']:.1f}x" if r else "")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="", help="comma-separated case keys (default: all)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--no-callgrind", action="store_true", help="time only")
    parser.add_argument("--no-alternatives", action="store_true", help="skip the library-call comparisons")
    parser.add_argument("--alternatives-only", action="store_true",
                        help="only the library-call comparisons, into counts-<X.Y>-pandas<A.B>.json")
    parser.add_argument("--out", default="", help="directory for counts-<X.Y>.json and .md")
    parser.add_argument("--merge", nargs="*", help="JSON files to combine into one table")
    parser.add_argument("--table", default="", help="with --merge: also write the table here")
    parser.add_argument("--callgrind-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.merge is not None:
        results = []
        for path in args.merge:
            with open(path) as fh:
                results.append(json.load(fh))
        table = table_merged(results)
        print(table)
        if args.table:
            with open(args.table, "w") as fh:
                fh.write(table + "\n")
        return

    keys = {k for k in args.cases.split(",") if k}
    cases = [] if args.alternatives_only else [case for case in CASES if not keys or case[0] in keys]
    floor = build_floor() if cases else None
    if args.callgrind_child:
        callgrind_child(cases, floor)
        return

    counts = {}
    if not args.no_callgrind and cases:
        if shutil.which("valgrind") is None:
            raise SystemExit("valgrind not found (apt-get install valgrind), or pass --no-callgrind")
        counts = count_instructions(cases)

    rows = []
    for case in cases:
        fns = callables(case, floor)
        check_results(case, fns)
        ns = time_case(case, fns, args.rounds)
        row = {
            "key": case[0],
            "label": case[1],
            "time_ns": ns,
            "mod_over_floor_ns": ns["mod"] / ns["floor"],
            "python_over_mod": ns["python"] / ns["mod"],
        }
        if counts:
            ir = {"mod": counts[case[0], "mod"], "floor": counts[case[0], "floor"]}
            row["instructions"] = ir
            row["mod_over_floor_ir"] = ir["mod"] / ir["floor"]
        rows.append(row)
    result = {
        "version": version_tag(),
        "python": platform.python_version(),
        "machine": platform.machine(),
        "rounds": args.rounds,
        "cpu": machine(),
        "date": time.strftime("%Y-%m-%d", time.gmtime()),
        "libraries": library_versions(),
        "cases": rows,
    }
    if not args.no_alternatives and not keys:
        result["alternatives"] = time_alternatives(args.rounds)
    table = table_one(result)
    print(table)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        pandas = ".".join(result["libraries"]["pandas"].split(".")[:2])
        base = os.path.join(args.out, f"counts-{version_tag()}" + (f"-pandas{pandas}" if args.alternatives_only else ""))
        with open(base + ".json", "w") as fh:
            json.dump(result, fh, indent=1)
            fh.write("\n")
        with open(base + ".md", "w") as fh:
            fh.write(table + "\n")


if __name__ == "__main__":
    main()
