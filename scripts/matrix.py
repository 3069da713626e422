"""Runs the test matrix's nox sessions (noxfile.py), several at once.

Usage (scripts/test.sh calls it from build/tools): matrix.py [--quick] [-- pytest args]

Runs every session tagged "test" (--quick: those tagged "quick" on CPython
3.10), as many at once as this process may use cores (nproc; NORMALIZE_JOBS
overrides).  Each session's output goes live to build/logs/<session>.log.
Prints a line when a session starts and one when it ends (its pytest counts
and time), and closes with the counts over all sessions, added up from the
JUnit XML files each session leaves in build/results/<session>/.  A session
that failed without leaving a result counts as one failed test.

nox's own --parallel holds each session's output back until it ends and
prints all of it; this keeps the output in files and prints one line a run.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOGS = ROOT / "build" / "logs"
RESULTS = ROOT / "build" / "results"
TIMES = ROOT / "build" / "session-times.json"
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(ROOT / "noxfile.py")]

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def duration(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes else f"{seconds}s"


def counts(name):
    """(passed, failed, skipped) from the session's JUnit files, or None."""
    files = sorted((RESULTS / name).glob("*.xml"))
    if not files:
        return None
    passed = failed = skipped = 0
    for path in files:
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            return None
        for suite in [root] if root.tag == "testsuite" else root.iter("testsuite"):
            tests, skips = int(suite.get("tests", 0)), int(suite.get("skipped", 0))
            fails = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
            passed += tests - fails - skips
            failed += fails
            skipped += skips
    return passed, failed, skipped


def line(passed, failed, skipped):
    return f"{passed} passed, {failed} failed, {skipped} skipped"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("pytest_args", nargs="*")
    args = parser.parse_args()

    select = ["-t", "quick", "-p", "3.10"] if args.quick else ["-t", "test"]
    listing = subprocess.run([*NOX, "-l", "--json", *select], cwd=ROOT, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit(f"nox could not list the sessions:\n{listing.stdout}{listing.stderr}")
    sessions = json.loads(listing.stdout)
    if not sessions:
        sys.exit(f"noxfile.py has no session tagged {select[1]!r}")
    try:
        last_times = json.loads(TIMES.read_text())
    except (OSError, ValueError):
        last_times = {}
    order = {s["session"]: i for i, s in enumerate(sessions)}
    sessions.sort(key=lambda s: (-last_times.get(s["session"], 0), order[s["session"]]))

    env_jobs = os.environ.get("NORMALIZE_JOBS")
    jobs = max(1, int(env_jobs) if env_jobs else len(os.sched_getaffinity(0)))
    jobs = min(jobs, len(sessions))
    LOGS.mkdir(parents=True, exist_ok=True)
    say(f"{len(sessions)} runs, {jobs} at once; live logs in build/logs/<run>.log")

    total = [0, 0, 0]
    failed_runs = []
    times = dict(last_times)
    width = max(len(s["session"]) for s in sessions)

    def run(session):
        name = session["session"]
        python = session["python"]
        interpreter = f"CPython {python}" if re.fullmatch(r"[0-9.]+", str(python)) else str(python)
        what = f"{interpreter} | {session['description']}" if python else session["description"]
        log = LOGS / f"{name}.log"
        results = RESULTS / name
        for old in results.glob("*.xml"):
            old.unlink()
        say(f"start   {name:<{width}}  {what}")
        started = time.monotonic()
        with open(log, "w") as out:
            code = subprocess.run([*NOX, "-s", name, "--", *args.pytest_args], cwd=ROOT,
                                  stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
        took = time.monotonic() - started
        found = counts(name)
        if found is None:
            found = (0, 1, 0) if code != 0 else (0, 0, 0)
            result = "no test results" + (" (counted as 1 failed)" if code != 0 else "")
        else:
            if code != 0 and found[1] == 0:
                found = (found[0], 1, found[2])
                result = line(*found) + " (the run failed after its tests; counted as 1 failed)"
            else:
                result = line(*found)
        status = "ok" if code == 0 else "FAILED"
        with print_lock:
            for i in range(3):
                total[i] += found[i]
            if code != 0:
                failed_runs.append(name)
            times[name] = round(took, 1)
            print(f"{status:<7} {name:<{width}}  {result} in {duration(took)}  ({what})", flush=True)

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for future in [pool.submit(run, s) for s in sessions]:
            future.result()
    TIMES.write_text(json.dumps(times, indent=1, sort_keys=True) + "\n")

    for name in failed_runs:
        log = LOGS / f"{name}.log"
        tail = log.read_text(errors="replace").splitlines()[-40:]
        print(f"\n######## {name}: the end of build/logs/{name}.log")
        print("\n".join(tail))
    print()
    print(f"all runs in {duration(time.monotonic() - started)}" +
          (f"; failed runs: {' '.join(failed_runs)}" if failed_runs else ""))
    print(line(*total))
    return 1 if failed_runs else 0


if __name__ == "__main__":
    sys.exit(main())
