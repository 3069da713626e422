"""What the test matrix (scripts/matrix.py) reads of a pytest run while it
goes and after it ends, and the split of one run into shards.

- `--shard=K/N` keeps every N-th collected test, starting at the K-th, before
  any other selection: the N shards together run what one run would, and the
  deselections (`-k`, `--deselect`, ...) of all shards add up to one run's.
- With NORMALIZE_PROGRESS set to a file name, the run writes "DONE TOTAL" there
  (tests finished, tests selected) at most every few seconds and at its end.
- With `--junitxml=FILE`, the run writes FILE.counts.json beside it: the
  number of deselected tests, which JUnit XML has no place for.
"""

import json
import os
import time
from pathlib import Path

import pytest


def addoption(parser):
    parser.addoption("--shard", metavar="K/N",
                     help="run the K-th of N shares of the collected tests (every N-th test, from the K-th)")


def configure(config):
    config.pluginmanager.register(Progress(config), "normalize-progress")


def _shard(spec):
    try:
        k, n = (int(part) for part in spec.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard wants K/N, for example 1/4, not {spec!r}") from None
    if not 1 <= k <= n:
        raise pytest.UsageError(f"--shard {spec}: K must be between 1 and N")
    return k, n


class Progress:
    WRITE_EVERY = 5.0

    def __init__(self, config):
        self.shard = _shard(config.getoption("shard")) if config.getoption("shard") else None
        # Taken out of the environment: the interpreters and pytest runs that
        # tests start write nothing there.
        self.progress = os.environ.pop("NORMALIZE_PROGRESS", None)
        self.xmlpath = getattr(config.option, "xmlpath", None)
        self.deselected = 0
        self.total = 0
        self.done = 0
        self.written = 0.0

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection_modifyitems(self, config, items):
        if self.shard:
            k, n = self.shard
            items[:] = items[k - 1::n]

    def pytest_deselected(self, items):
        self.deselected += len(items)

    def pytest_collection_finish(self, session):
        self.total = len(session.items)
        self.write(force=True)

    def pytest_runtest_logfinish(self):
        self.done += 1
        self.write()

    def pytest_sessionfinish(self):
        self.write(force=True)
        if self.xmlpath:
            Path(f"{self.xmlpath}.counts.json").write_text(json.dumps({"deselected": self.deselected}) + "\n")

    def write(self, force=False):
        if not self.progress:
            return
        now = time.monotonic()
        if not force and now - self.written < self.WRITE_EVERY:
            return
        self.written = now
        path = Path(self.progress)
        part = path.with_name(path.name + ".part")
        try:
            part.write_text(f"{self.done} {self.total}\n")
            os.replace(part, path)
        except OSError:
            pass
