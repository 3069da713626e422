"""The interpreter-free calendar core (calendar/dates.h), checked against the C
library's own calendar and strftime over every day of years 1 to 9999."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_dates_core_against_the_c_library(tmp_path):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    binary = tmp_path / "dates_check"
    subprocess.run(
        [compiler, "-std=c++20", "-O2", "-UNDEBUG", "-Wall", "-Wextra", "-Werror", "-I", ROOT,
         os.path.join(ROOT, "tests", "native", "dates_check.cpp"), "-o", str(binary)],
        check=True, capture_output=True, text=True,
    )
    proc = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.rstrip().endswith(" 0 failed")
