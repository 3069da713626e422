"""Runs the test matrix's nox sessions (noxfile.py), several at once.

Usage (scripts/test.sh calls it from .work/tools): matrix.py [--quick | --all] [-- pytest args]
                                                   matrix.py --refresh-costs

Runs every session tagged "test" (--quick: those tagged "quick" on CPython
3.10; --all: those tagged "more" as well), as many at once as this process may use cores (nproc; NORMALIZE_JOBS
overrides), the longest first: by the times of the last run on this machine
(.work/session-times.json) or, before there is one, by the committed estimate
(scripts/session-costs.json).  A run that passes writes that estimate anew
where a time moved by more than a quarter, into the results folder
(.work/results/session-costs.json): the run leaves the checkout as it was.
`--refresh-costs` (scripts/refresh-costs.sh) copies that file over the
committed estimate, to be committed with the change that moved the times.
Each session's output goes live to .work/logs/<session>.log.

Prints a line when a session starts, one at least every PROGRESS_EVERY
seconds while it goes (every PROGRESS_EVERY - SLACK, looked at every TICK) (the tests done so far and the time, or what it is
setting up), and one when it ends (its counts and time); closes with the
counts over all sessions, added up from the JUnit XML files each session
leaves in .work/results/<session>/ and the deselections pytest writes beside
them (tests/progress.py).  A session that failed without leaving a result
counts as one failed test.

nox's own --parallel holds each session's output back until it ends and
prints all of it; this keeps the output in files and prints one line a run.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / ".work"
LOGS = WORK / "logs"
RESULTS = WORK / "results"
TIMES = WORK / "session-times.json"
COSTS = ROOT / "scripts" / "session-costs.json"
NEW_COSTS = RESULTS / "session-costs.json"  # what a passing run measured, for --refresh-costs
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(ROOT / "noxfile.py")]
PROGRESS_EVERY = 30
# The progress thread looks every TICK seconds and prints a run's line once
# PROGRESS_EVERY - SLACK have passed since its last: the SLACK is room for a
# thread woken late on a machine whose every core is busy.
TICK = 1
SLACK = 5
WIDTH = 119  # no printed line is longer
KINDS = ("passed", "failed", "skipped", "xfailed", "deselected")

print_lock = threading.Lock()


def say(text, indent=10):
    lines = textwrap.wrap(text, WIDTH, subsequent_indent=" " * indent, break_on_hyphens=False) or [""]
    with print_lock:
        print("\n".join(lines), flush=True)


def duration(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes else f"{seconds}s"


def counts(name):
    """{kind: number} from the session's JUnit files, or None.  A test case
    with a failure or an error is failed, one skipped as an expected failure
    xfailed, one otherwise skipped skipped; deselections come from the
    .counts.json pytest leaves beside its file."""
    files = sorted((RESULTS / name).glob("*.xml"))
    if not files:
        return None
    found = dict.fromkeys(KINDS, 0)
    for path in files:
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            return None
        for case in root.iter("testcase"):
            tags = {child.tag: child for child in case}
            if "failure" in tags or "error" in tags:
                found["failed"] += 1
            elif "skipped" in tags:
                found["xfailed" if tags["skipped"].get("type") == "pytest.xfail" else "skipped"] += 1
            else:
                found["passed"] += 1
        try:
            found["deselected"] += json.loads(Path(f"{path}.counts.json").read_text())["deselected"]
        except (OSError, ValueError, KeyError):
            pass
    return found


def line(found):
    """`12 passed, 0 failed, 3 skipped`, with xfailed and deselected where there are any."""
    return ", ".join(f"{found[kind]} {kind}" for kind in KINDS if kind in KINDS[:3] or found[kind])


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return {}


def new_costs(costs, measured, names, whole):
    """The estimate `costs` again where a session is new or its time moved by
    more than a quarter; with `whole` (the full run, --all: every session of
    the matrix ran), sessions that are gone are dropped."""
    new = {name: t for name, t in costs.items() if not whole or name in names}
    for name, took in measured.items():
        old = new.get(name)
        if not old or abs(took - old) > old / 4:
            new[name] = round(took)
    return new


def refresh_costs():
    """--refresh-costs: the last passing run's estimate over the committed one."""
    if not NEW_COSTS.exists():
        say(f"no {NEW_COSTS.relative_to(ROOT)}: the last run did not pass, or its times matched "
            f"{COSTS.relative_to(ROOT)}; nothing to refresh")
        return 0
    COSTS.write_text(NEW_COSTS.read_text())
    NEW_COSTS.unlink()
    say(f"{COSTS.relative_to(ROOT)} refreshed from the last run's times: commit it with the change that moved them")
    return 0


def prune_byte_code():
    """Drops the byte code kept in .work/pycache (scripts/common.sh) for folders
    that are gone: the tests' temporary folders and the build environments
    made and removed while a run goes leave some there, which would otherwise
    pile up run after run."""
    top = WORK / "pycache"
    for folder, subfolders, _ in os.walk(top):
        real = Path("/") / Path(folder).relative_to(top)
        for name in list(subfolders):
            if not (real / name).is_dir():
                subfolders.remove(name)
                shutil.rmtree(Path(folder) / name, ignore_errors=True)


def progress(name, log):
    """What a session still going is doing: its tests done so far, or the
    last line nox logged."""
    try:
        done, total = (RESULTS / name / "progress").read_text().split()
        return f"{done} of {total} tests done"
    except (OSError, ValueError):
        pass
    try:
        with open(log, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            lines = [ln.strip() for ln in f.read().decode(errors="replace").splitlines() if ln.strip()]
        return lines[-1] if lines else "starting"
    except OSError:
        return "starting"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--refresh-costs", action="store_true")
    parser.add_argument("pytest_args", nargs="*")
    args = parser.parse_args()
    if args.refresh_costs:
        return refresh_costs()

    prune_byte_code()
    select = ["-t", "quick", "-p", "3.10"] if args.quick else ["-t", "test", "more"] if args.all else ["-t", "test"]
    listing = subprocess.run([*NOX, "-l", "--json", *select], cwd=ROOT, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit(f"nox could not list the sessions:\n{listing.stdout}{listing.stderr}")
    sessions = json.loads(listing.stdout)
    if not sessions:
        sys.exit(f"noxfile.py has no session tagged {select[1]!r}")
    costs = read_json(COSTS)
    last_times = read_json(TIMES)
    estimate = {**costs, **last_times}
    order = {s["session"]: i for i, s in enumerate(sessions)}
    sessions.sort(key=lambda s: (-estimate.get(s["session"], 0), order[s["session"]]))

    env_jobs = os.environ.get("NORMALIZE_JOBS")
    jobs = max(1, int(env_jobs) if env_jobs else len(os.sched_getaffinity(0)))
    jobs = min(jobs, len(sessions))
    LOGS.mkdir(parents=True, exist_ok=True)
    say(f"{len(sessions)} runs, {jobs} at once, longest first; live logs in .work/logs/<run>.log")

    total = dict.fromkeys(KINDS, 0)
    failed_runs = []
    measured = {}
    width = max(len(s["session"]) for s in sessions)
    running = {}  # name -> [started, last line printed, log]
    stop = threading.Event()

    def ticker():
        while not stop.wait(TICK):
            now = time.monotonic()
            with print_lock:
                due = [(name, state) for name, state in running.items() if now - state[1] >= PROGRESS_EVERY - SLACK]
                for _, state in due:
                    state[1] = now
            for name, (started, _, log) in due:
                text = f"...     {name:<{width}}  {duration(now - started)}: {progress(name, log)}"
                say(text[:WIDTH - 3] + "..." if len(text) > WIDTH else text)

    def run(session):
        name = session["session"]
        python = session["python"]
        interpreter = f"CPython {python}" if re.fullmatch(r"[0-9.]+", str(python)) else str(python)
        what = f"{interpreter} | {session['description']}" if python else session["description"]
        log = LOGS / f"{name}.log"
        results = RESULTS / name
        results.mkdir(parents=True, exist_ok=True)
        for old in [*results.glob("*.xml"), *results.glob("*.counts.json"), results / "progress"]:
            old.unlink(missing_ok=True)
        say(f"start   {name:<{width}}  {what}", indent=10 + width)
        started = time.monotonic()
        with print_lock:
            running[name] = [started, started, log]
        env = dict(os.environ, NORMALIZE_PROGRESS=str(results / "progress"))
        with open(log, "w") as out:
            code = subprocess.run([*NOX, "-s", name, "--", *args.pytest_args], cwd=ROOT, env=env,
                                  stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
        took = time.monotonic() - started
        found = counts(name)
        note = ""
        if found is None:
            found = dict.fromkeys(KINDS, 0)
            found["failed"] = 1 if code != 0 else 0
            result = "no test results" + (" (counted as 1 failed)" if code != 0 else "")
        else:
            if code != 0 and found["failed"] == 0:
                found["failed"] = 1
                note = "; the run failed after its tests (counted as 1 failed)"
            result = line(found)
        status = "ok" if code == 0 else "FAILED"
        with print_lock:
            del running[name]
            for kind in KINDS:
                total[kind] += found[kind]
            if code != 0:
                failed_runs.append(name)
            else:
                measured[name] = round(took, 1)
        say(f"{status:<7} {name:<{width}}  {result} in {duration(took)}{note}", indent=10 + width)

    started = time.monotonic()
    tick = threading.Thread(target=ticker, daemon=True)
    tick.start()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for future in [pool.submit(run, s) for s in sessions]:
            future.result()
    stop.set()
    took = time.monotonic() - started

    moved = False
    if not args.pytest_args:  # times of whole runs only
        TIMES.write_text(json.dumps({**last_times, **measured}, indent=1, sort_keys=True) + "\n")
        NEW_COSTS.unlink(missing_ok=True)
        if not failed_runs:
            new = new_costs(costs, measured, {s["session"] for s in sessions}, whole=args.all)
            if new != costs:
                NEW_COSTS.write_text(json.dumps(new, indent=1, sort_keys=True) + "\n")
                moved = True

    for name in failed_runs:
        log = LOGS / f"{name}.log"
        tail = log.read_text(errors="replace").splitlines()[-40:]
        print(f"\n######## {name}: the end of .work/logs/{name}.log")
        print("\n".join(tail))
    print()
    if moved:
        say(f"times moved from {COSTS.relative_to(ROOT)}: the new estimate is {NEW_COSTS.relative_to(ROOT)}; "
            "bash scripts/refresh-costs.sh takes it")
    say(f"all runs in {duration(took)}" + (f"; failed runs: {' '.join(failed_runs)}" if failed_runs else ""))
    say(line(total))
    return 1 if failed_runs else 0


if __name__ == "__main__":
    sys.exit(main())
