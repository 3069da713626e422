"""The refleak check itself: on a debug interpreter, a test that keeps one
object more each run fails, and one that keeps nothing passes."""

import os
import subprocess
import sys
import textwrap

import pytest

import harness

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

PROBE = """
KEPT = []

def test_keeps_an_object():
    KEPT.append(object())

def test_keeps_nothing():
    [object() for _ in range(10)]
"""


# The probe's conftest takes the suite's options and their configuration.
PROBE_CONFTEST = """
import importlib.util
import sys

sys.path.insert(0, {tests!r})
spec = importlib.util.spec_from_file_location("suite_conftest", {conftest!r})
suite = importlib.util.module_from_spec(spec)
spec.loader.exec_module(suite)
pytest_addoption, pytest_configure = suite.pytest_addoption, suite.pytest_configure
pytest_collection_finish = suite.pytest_collection_finish
"""


def test_growth_fails_and_steadiness_passes(tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    (tmp_path / "conftest.py").write_text(
        PROBE_CONFTEST.format(tests=tests, conftest=os.path.join(tests, "conftest.py")))
    (tmp_path / "test_probe.py").write_text(textwrap.dedent(PROBE))
    harness.interpreters_started += 1  # not measured itself when run under --refleak
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--refleak=3:3",
                           "test_probe.py"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert "1 failed, 1 passed" in proc.stdout, proc.stdout + proc.stderr
    assert "FAILED test_probe.py::test_keeps_an_object - AssertionError: leaked memory" in proc.stdout, proc.stdout
