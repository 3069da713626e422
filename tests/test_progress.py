"""The test matrix's view of a pytest run (tests/progress.py, scripts/matrix.py):
shards that together run each test once, deselections counted once over the
shards, the progress file, and the counts read back from the JUnit files."""

import json
import os
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SAMPLE = """
import pytest

@pytest.mark.parametrize("i", range(10))
def test_numbered(i):
    pass

def test_skipped():
    pytest.skip("not here")

@pytest.mark.xfail(reason="known")
def test_expected_to_fail():
    assert False

def test_left_out():
    pass

def test_failing():
    assert False
"""


def run_pytest(folder, *args, env=None):
    """pytest on the sample with tests/progress.py loaded as the suite loads it."""
    (folder / "test_sample.py").write_text(textwrap.dedent(SAMPLE))
    (folder / "conftest.py").write_text(textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import progress

        def pytest_addoption(parser):
            progress.addoption(parser)

        def pytest_configure(config):
            progress.configure(config)
        """))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "addopts=",
                           "--rootdir", str(folder), *args, str(folder / "test_sample.py")],
                          cwd=folder, capture_output=True, text=True, env={**os.environ, **(env or {})})
    return proc


def ran(xml):
    """The names of the tests a run's JUnit file reports."""
    return sorted(case.get("name") for case in ET.parse(xml).getroot().iter("testcase"))


@pytest.mark.parametrize("shards", [1, 4])
def test_shards_run_each_test_once(tmp_path, shards):
    seen = []
    deselected = 0
    for k in range(1, shards + 1):
        xml = tmp_path / f"r{k}.xml"
        proc = run_pytest(tmp_path, f"--shard={k}/{shards}", "--deselect", "test_sample.py::test_left_out",
                          f"--junitxml={xml}")
        assert proc.returncode in (0, 1), proc.stdout + proc.stderr
        seen.extend(ran(xml))
        deselected += json.loads(Path(f"{xml}.counts.json").read_text())["deselected"]
    run_pytest(tmp_path, "--deselect", "test_sample.py::test_left_out", f"--junitxml={tmp_path / 'whole.xml'}")
    assert sorted(seen) == ran(tmp_path / "whole.xml") and len(seen) == 13
    assert deselected == 1


@pytest.mark.parametrize("spec", ["3/2", "a/b"])
def test_a_bad_shard_is_a_usage_error(tmp_path, spec):
    proc = run_pytest(tmp_path, f"--shard={spec}")
    assert proc.returncode == 4 and "--shard" in proc.stderr, proc.stdout + proc.stderr


def test_progress_file_and_counts(tmp_path, monkeypatch):
    progress, xml = tmp_path / "progress", tmp_path / "r.xml"
    proc = run_pytest(tmp_path, "-k", "not left_out", f"--junitxml={xml}", env={"NORMALIZE_PROGRESS": str(progress)})
    assert proc.returncode == 1
    assert progress.read_text().split() == ["13", "13"]

    sys.path.insert(0, str(HERE.parent / "scripts"))
    try:
        import matrix
    finally:
        sys.path.pop(0)
    results = tmp_path / "results"
    (results / "run").mkdir(parents=True)
    for path in (xml, Path(f"{xml}.counts.json")):
        path.rename(results / "run" / path.name)
    monkeypatch.setattr(matrix, "RESULTS", results)
    found = matrix.counts("run")
    assert found == {"passed": 10, "failed": 1, "skipped": 1, "xfailed": 1, "deselected": 1}
    assert matrix.line(found) == "10 passed, 1 failed, 1 skipped, 1 xfailed, 1 deselected"
