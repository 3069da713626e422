"""The shipped stubs against a user's code and against the module itself:
mypy --strict and pyright in strict mode on
tests/typecheck/user.py, which calls all ten functions and reads fields of the
rows as attributes, and mypy.stubtest on the installed module.  Run by the
`types` session (needs the checkers of requirements/typing.txt), not by the
suite.  The user script is also run: what it checks is what it does."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

USER = Path(__file__).resolve().parent / "typecheck" / "user.py"
MODULE = "brontelia.mod.tesvak.utils.normalize"


# pyright's wrapper: no look-up of newer releases, the Node.js of the wheel.
PYRIGHT_ENV = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1", PYRIGHT_PYTHON_GLOBAL_NODE="0")


def run(*command, cwd):
    proc = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=PYRIGHT_ENV)
    return proc.returncode, proc.stdout + proc.stderr


@pytest.fixture
def work(tmp_path):
    """A folder away from the checkout, so that what is checked is the installed module."""
    return tmp_path


def test_mypy_strict(work):
    code, out = run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-version",
                    f"{sys.version_info[0]}.{sys.version_info[1]}", str(USER), cwd=work)
    assert code == 0, out
    assert "Success: no issues found" in out


def pyright(work, *args):
    (work / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return run(str(Path(sys.executable).with_name("pyright")), "--pythonpath", sys.executable, *args, cwd=work)


def test_pyright_strict(work):
    code, out = pyright(work, "--outputjson", str(USER))
    report = json.loads(out[out.index("{"):])
    problems = [d for d in report["generalDiagnostics"] if d["severity"] in ("error", "warning")]
    assert code == 0 and not problems, json.dumps(problems, indent=1)
    assert report["summary"]["filesAnalyzed"] == 1


def test_stubtest(work):
    code, out = run(sys.executable, "-m", "mypy.stubtest", "--concise", MODULE, cwd=work)
    assert code == 0, out


def test_a_wrong_call_is_reported(work):
    """The checks see the stubs: a wrong argument type is an error to each."""
    wrong = work / "wrong.py"
    wrong.write_text(textwrap.dedent(f"""\
        import {MODULE} as nz
        nz.get_wek_interval("20230615", "3")
        """))
    code, out = run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(wrong), cwd=work)
    assert code == 1 and 'incompatible type "str"; expected "int"' in out, out
    code, out = pyright(work, str(wrong))
    assert code == 1 and "reportArgumentType" in out, out


def test_the_user_script_runs(work):
    code, out = run(sys.executable, str(USER), cwd=work)
    assert code == 0, out
    assert "SH_600000" in out and "(21.5, 5)" in out
