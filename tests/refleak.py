"""Reference-leak hunting on a debug interpreter, in the manner of CPython's
own `-R` runs: `pytest --refleak=WARMUPS:RUNS` runs each test (its set-up,
call and tear-down of function-scoped fixtures) WARMUPS + RUNS times before
its reported run and, after each time and a collection, reads the
interpreter's total reference count (sys.gettotalrefcount) and its allocated
memory blocks (sys.getallocatedblocks).  The warm-up runs fill caches; a test
whose every measured run grew either figure fails, with the figures of each.

The reference count is judged only for the tests of REFERENCES_JUDGED.  The
numpy, pandas and sqlalchemy wheels that the debug interpreter loads are
release builds: their own increments and decrements leave the total alone, so
the total drifts by a steady amount a call wherever they take or drop
references (np.full alone: +4 a call).  Allocated blocks are exact whatever
code allocates them, and a leaked reference to a new object keeps its block:
that figure is judged for every test.

Not measured: a test that starts another interpreter (what it leaks stays in
that process); hypothesis tests are left out of these runs altogether
(hypothesis keeps records of every run: an empty property test grows by 40 to
100 blocks a run).  The suite's own leak checks (harness.assert_no_leak) make
fewer calls a round here: the repetition is what judges.
"""

import functools
import gc
import sys
import warnings

import pytest
from _pytest.runner import runtestprotocol

import harness

# Test files whose tests run no numpy, pandas or sqlalchemy code that holds
# references across a call.
REFERENCES_JUDGED = {"test_symbols.py", "test_calendar.py", "test_calendar_core.py", "test_guard.py",
                     "test_stubs.py"}


def _drop_spent_finalizers(item):
    """Drops what pytest keeps of the runs already made: each time a
    function-scoped fixture that uses a wider-scoped one (`nz`) is set up, the
    wider one's definition keeps a finalizer for it (the narrow one's `finish`,
    bound to that run's request, and through it the run's requests), called
    only when the wider one is torn down, by which time the narrow one is long
    finished and the call does nothing.  Kept, they grow the figures by 5 to
    15 blocks a run whatever the test does."""
    for defs in item._fixtureinfo.name2fixturedefs.values():
        for fixturedef in defs:
            finalizers = getattr(fixturedef, "_finalizers", None)
            if finalizers:
                finalizers[:] = [fin for fin in finalizers if not _spent(fin)]


def _spent(finalizer):
    if not isinstance(finalizer, functools.partial):
        return False
    owner = getattr(finalizer.func, "__self__", None)
    return getattr(finalizer.func, "__name__", "") == "finish" and getattr(owner, "cached_result", 0) is None


def _figures():
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


class Refleak:
    def __init__(self, warmups, runs):
        self.warmups, self.runs = warmups, runs

    def pytest_collection_modifyitems(self, config, items):
        kept, left = [], []
        for item in items:
            (left if getattr(getattr(item, "obj", None), "is_hypothesis_test", False) else kept).append(item)
        if left:
            config.hook.pytest_deselected(items=left)
            items[:] = kept

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        runs = self.warmups + self.runs
        # Made before the first reading, so that keeping the figures adds
        # nothing to them (small ints are shared).
        refs, blocks = [0] * runs, [0] * runs
        refs_before, blocks_before = _figures()
        for run in range(runs):
            started = harness.interpreters_started
            # Torn down as far as its parent: the function's own fixtures.  The
            # warnings of these runs are not shown: pytest records each one
            # shown for the test's report, which would grow with every run.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                reports = runtestprotocol(item, log=False, nextitem=item.parent)
            if harness.interpreters_started != started or any(r.failed for r in reports):
                return None  # the reported run shows what happened
            _drop_spent_finalizers(item)
            refs_after, blocks_after = _figures()
            refs[run], blocks[run] = refs_after - refs_before, blocks_after - blocks_before
            refs_before, blocks_before = refs_after, blocks_after
        judged = [("memory blocks", blocks)]
        if item.path.name in REFERENCES_JUDGED:
            judged.append(("references", refs))
        for what, deltas in judged:
            if all(delta >= 1 for delta in deltas[self.warmups:]):
                figures = ", ".join(map(str, deltas))
                item.refleak_found = f"leaked {what}: {figures} over {runs} runs ({self.warmups} to warm up)"
                break
        return None  # the reported run follows

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_call(self, item):
        found = getattr(item, "refleak_found", None)
        if found is not None:
            raise AssertionError(found)


def configure(config):
    spec = config.getoption("refleak")
    if not spec:
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--refleak needs a debug interpreter (sys.gettotalrefcount)")
    warmups, _, runs = spec.partition(":")
    harness.leak_check_calls = 100
    config.pluginmanager.register(Refleak(int(warmups), int(runs)), "refleak")
