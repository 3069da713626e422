"""Runs the harnesses of this folder, each for a bounded time, and fails on
any divergence, crash or sanitizer report.

    python fuzz/run.py [--seconds N] [--junit FILE] [HARNESS...]

HARNESS is symbols, intervals, sql, binding or shaping (all five by default).  Each harness
runs in its own process with the runtime that holds libFuzzer, ASan and UBSan
preloaded (the one that comes with atheris), so that the extension, built with
-fsanitize=fuzzer-no-link,address,undefined, reports its coverage and errors to
it.  The committed seeds (fuzz/seeds/HARNESS) run first; inputs found beyond
them go to .work/fuzz/corpus/HARNESS and are kept for the next run; a failing
input goes to .work/fuzz/artifacts/.  Prints one line a harness: executions,
edges covered out of the extension's instrumented edges, corpus size.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import atheris

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = ROOT / ".work" / "fuzz"
HARNESSES = ["symbols", "intervals", "sql", "binding", "shaping"]


def run(name, seconds):
    corpus, seeds = OUT / "corpus" / name, HERE / "seeds" / name
    corpus.mkdir(parents=True, exist_ok=True)
    (OUT / "artifacts").mkdir(parents=True, exist_ok=True)
    log = OUT / f"{name}.log"
    env = dict(os.environ,
               LD_PRELOAD=os.path.join(atheris.path(), "asan_with_fuzzer.so"),
               PYTHONMALLOC="malloc",
               ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
               # merge and minimise steps start the harness again by its name
               PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    command = [sys.executable, str(HERE / f"fuzz_{name}.py"), f"-max_total_time={seconds}", "-timeout=60",
               "-rss_limit_mb=4096", "-print_final_stats=1", f"-artifact_prefix={OUT / 'artifacts'}/{name}-",
               str(corpus), str(seeds)]
    start = time.monotonic()
    with open(log, "w") as out:
        code = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=ROOT).returncode
    elapsed = time.monotonic() - start
    text = log.read_text(errors="replace")

    def last(pattern):
        found = re.findall(pattern, text)
        return found[-1] if found else "?"

    figures = {
        "runs": last(r"stat::number_of_executed_units: *(\d+)"),
        "cov": last(r"\bcov: (\d+)"),
        "ft": last(r"\bft: (\d+)"),
        "edges": last(r"Loaded 1 modules +\((\d+) inline 8-bit counters"),
        "corpus": sum(1 for _ in corpus.iterdir()) + sum(1 for _ in seeds.iterdir()),
    }
    line = (f"{name}: {figures['runs']} runs in {elapsed:.0f} s, coverage {figures['cov']} of "
            f"{figures['edges']} edges ({figures['ft']} features), corpus {figures['corpus']} inputs")
    failure = None
    if code != 0:
        kept = [ln for ln in text.splitlines() if not re.match(r"#\d+\s+(NEW|REDUCE|pulse)", ln)]
        failure = f"exit {code}; log {log}\n" + "\n".join(kept[-80:])
    return line, elapsed, failure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time per harness")
    parser.add_argument("--junit", help="write one test case per harness to this JUnit XML file")
    parser.add_argument("harnesses", nargs="*", metavar="HARNESS", help=", ".join(HARNESSES))
    args = parser.parse_args()
    names = args.harnesses or HARNESSES
    for name in names:
        if name not in HARNESSES:
            parser.error(f"no harness {name!r} (choose from {', '.join(HARNESSES)})")
    suite = ET.Element("testsuite", name="fuzz", tests=str(len(names)))
    failed = []
    for name in names:
        print(f"== fuzzing {name} for {args.seconds} s", flush=True)
        line, elapsed, failure = run(name, args.seconds)
        case = ET.SubElement(suite, "testcase", classname="fuzz", name=name, time=f"{elapsed:.1f}")
        ET.SubElement(case, "system-out").text = line
        if failure is not None:
            failed.append(name)
            ET.SubElement(case, "failure", message=line).text = failure
            print(failure, flush=True)
        print(line, flush=True)
    suite.set("failures", str(len(failed)))
    if args.junit:
        ET.ElementTree(suite).write(args.junit, encoding="unicode")
    print(f"{len(names) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
