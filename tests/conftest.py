import gc
import importlib
import os
import sys

import pytest
from hypothesis import HealthCheck, settings

sys.path.insert(0, os.path.dirname(__file__))

import progress  # noqa: E402  (from this folder)

settings.register_profile(
    "repeatable",
    derandomize=True,
    database=None,
    deadline=None,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile("repeatable")

SANITIZED = os.environ.get("NORMALIZE_SANITIZED") == "1"

# Under --refleak every test runs several times, under pytest-run-parallel
# by several threads at once: fewer examples a run.
settings.register_profile("refleak", parent=settings.get_profile("repeatable"), max_examples=10)
settings.register_profile("threads", parent=settings.get_profile("repeatable"), max_examples=50)


def scaled(examples):
    """A test's own example count, as many times fewer as the loaded profile
    has fewer than the default 300 (`@settings(max_examples=scaled(200))`):
    an explicit count would otherwise hold in the threaded runs too."""
    return max(1, examples * settings.default.max_examples // 300)


def pytest_addoption(parser):
    parser.addoption("--refleak", metavar="WARMUPS:RUNS",
                     help="call each test WARMUPS + RUNS times; fail when every measured call grows the "
                          "total reference count or the allocated blocks (a debug interpreter only)")
    progress.addoption(parser)


def pytest_configure(config):
    progress.configure(config)
    if (config.getoption("parallel_threads", None, skip=False) or 1) not in (1, "1"):
        settings.load_profile("threads")
    if config.getoption("refleak"):
        settings.load_profile("refleak")
        import refleak

        refleak.configure(config)
    # sqlalchemy 1.3 itself calls datetime.utcfromtimestamp() when imported,
    # which CPython 3.12 and later deprecate: not the module's doing nor the tests'.
    config.addinivalue_line(
        "filterwarnings", "ignore:datetime.datetime.utcfromtimestamp:DeprecationWarning:sqlalchemy"
    )


def pytest_collection_modifyitems(config, items):
    # The tests marked `native` check what is the native module's own (its
    # function objects, binding messages, traceback entries, notes, fast
    # paths and their guards); against the pure form they are skipped.
    import harness

    if harness.form(importlib.import_module(harness.MODULE)) == "pure":
        skip = pytest.mark.skip(reason="the native module's own: the pure-Python form is imported")
        for item in items:
            if item.get_closest_marker("native"):
                item.add_marker(skip)


def pytest_collection_finish(session):
    # What collection made (pytest's items, the test modules, numpy, pandas,
    # sqlalchemy) is moved out of the collector's reach: it lives for the
    # whole run, and walking it made every full collection cost 60 ms (140 ms
    # on the debug interpreter), which the leak checks and the refleak runs
    # make thousands of.  Everything a test makes is collected as before.
    gc.collect()
    gc.freeze()


@pytest.fixture(scope="session")
def nz():
    import brontelia.mod.tesvak.utils.normalize as module

    return module
