"""The shipped stubs against a user's code and against the module itself:
mypy --strict and pyright in strict mode on tests/typecheck/user.py, which
calls all ten functions and reads fields of the rows as attributes, and on the
README's examples as a script, each with the pandas stubs installed and
without them (pandas' own inline types); and mypy.stubtest on the installed
module.  Run by the `types` session (needs the checkers of
requirements/typing.txt), not by the suite.  The user script is also run: what
it checks is what it does."""

import ast
import doctest
import json
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from declared import NAMES as FUNCTIONS

USER = Path(__file__).resolve().parent / "typecheck" / "user.py"
README = Path(__file__).resolve().parent.parent / "README.md"
MODULE = "brontelia.mod.tesvak.utils.normalize"
STUBS = re.compile(r"pandas[-_]stubs")


# pyright's wrapper: no look-up of newer releases, the Node.js of the wheel.
PYRIGHT_ENV = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1", PYRIGHT_PYTHON_GLOBAL_NODE="0")


def run(*command, cwd):
    proc = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=PYRIGHT_ENV)
    return proc.returncode, proc.stdout + proc.stderr


@pytest.fixture
def work(tmp_path):
    """A folder away from the checkout, so that what is checked is the installed module."""
    return tmp_path


@pytest.fixture(scope="module")
def bare_python(tmp_path_factory):
    """An interpreter that sees this environment's packages except the pandas
    stubs: a virtual environment whose site-packages links to every entry of
    this one's but those of pandas-stubs, as a user who never installed them has."""
    env = tmp_path_factory.mktemp("no-pandas-stubs")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    python = env / "bin" / "python"
    site = Path(subprocess.check_output([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                        text=True).strip())
    ours = Path(sysconfig.get_path("purelib"))
    assert any(STUBS.match(p.name) for p in ours.iterdir()), "the types session installs pandas-stubs"
    for entry in ours.iterdir():
        if not STUBS.match(entry.name) and not (site / entry.name).exists():
            (site / entry.name).symlink_to(entry)
    found = subprocess.run([str(python), "-c", "import pandas, numpy, sqlalchemy, " + MODULE], capture_output=True,
                           text=True)
    assert found.returncode == 0, found.stderr
    return python


@pytest.fixture(params=["pandas-stubs", "pandas' own types"])
def python(request, bare_python):
    """The interpreter whose packages the checkers read: this environment's
    (with pandas-stubs) or one without the pandas stubs."""
    return Path(sys.executable) if request.param == "pandas-stubs" else bare_python


def readme_script(work):
    """The README's examples as a script: each expression printed, as the
    interactive session that the README shows prints it."""
    lines = []
    parser = doctest.DocTestParser()
    for block in re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.M | re.S):
        for example in parser.get_examples(block):
            source = example.source.rstrip("\n")
            tree = ast.parse(source)
            is_expression = len(tree.body) == 1 and isinstance(tree.body[0], ast.Expr)
            lines.append(f"print({source})" if is_expression else source)
    script = work / "readme_examples.py"
    script.write_text("\n".join(lines) + "\n")
    return script


@pytest.fixture(params=["user.py", "README"])
def script(request, work):
    return USER if request.param == "user.py" else readme_script(work)


def mypy(work, python, *files):
    """mypy --strict; without the pandas stubs, pandas (which has no py.typed)
    is read from its own source, as a user's mypy does with
    follow_untyped_imports, instead of being refused as untyped."""
    (work / "mypy.ini").write_text("[mypy]\n\n[mypy-pandas.*]\nfollow_untyped_imports = True\n")
    return run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", str(python),
               "--python-version", f"{sys.version_info[0]}.{sys.version_info[1]}", *map(str, files), cwd=work)


def test_mypy_strict(work, python, script):
    code, out = mypy(work, python, script)
    assert code == 0, out
    assert "Success: no issues found" in out


def pyright(work, python, *args):
    (work / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    return run(str(Path(sys.executable).with_name("pyright")), "--pythonpath", str(python), *args, cwd=work)


def the_modules(diagnostic, source):
    """Whether a pyright diagnostic is about the module: it names one of its
    functions or its stub's types, or it starts at a call `nz.<function>(`.
    Without the pandas stubs, pyright's strict mode also finds fault with the
    user's own pandas code (a missing stub file, pandas' inline `Axes` refusing
    a list of ints as an index), which no stub of this module can change."""
    names = ("_Frame", "_Row", "_Shaped", *FUNCTIONS)
    if any(f'"{name}"' in diagnostic["message"] for name in names):
        return True
    start = diagnostic["range"]["start"]
    return source[start["line"]][start["character"]:].startswith("nz.")


def pyright_problems(work, python, script):
    code, out = pyright(work, python, "--outputjson", str(script))
    report = json.loads(out[out.index("{"):])
    assert report["summary"]["filesAnalyzed"] == 1
    problems = [d for d in report["generalDiagnostics"] if d["severity"] in ("error", "warning")]
    if python == Path(sys.executable):
        assert (code == 0) == (not problems), out
        return problems
    source = Path(script).read_text().splitlines()
    return [d for d in problems if the_modules(d, source)]


def test_pyright_strict(work, python, script):
    problems = pyright_problems(work, python, script)
    assert not problems, json.dumps(problems, indent=1)


def test_the_checkers_see_which_pandas_types(work, python):
    """What each checker reads for pandas is what the fixture says: the stubs
    leave out pandas' private `_mgr`, pandas' own source has it."""
    probe = work / "probe.py"
    probe.write_text("import pandas as pd\nreveal_type(pd.DataFrame()._mgr)\n")
    _, by_mypy = mypy(work, python, probe)
    _, by_pyright = pyright(work, python, str(probe))
    stubs = python == Path(sys.executable)
    assert ("BlockManager" in by_mypy) is not stubs, by_mypy
    assert ("BlockManager" in by_pyright) is not stubs, by_pyright


def test_stubtest(work):
    code, out = run(sys.executable, "-m", "mypy.stubtest", "--concise", MODULE, cwd=work)
    assert code == 0, out


def test_a_wrong_call_is_reported(work, python):
    """The checks see the stubs: a wrong argument type is an error to each,
    one counted as the module's."""
    wrong = work / "wrong.py"
    wrong.write_text(textwrap.dedent(f"""\
        import pandas as pd
        import {MODULE} as nz
        nz.get_wek_interval("20230615", "3")
        nz.pd_to_namedtuple(pd.DataFrame(), 3)
        """))
    code, out = mypy(work, python, wrong)
    assert code == 1 and 'incompatible type "str"; expected "int"' in out, out
    assert 'Argument 2 to "pd_to_namedtuple" has incompatible type "int"' in out, out
    problems = pyright_problems(work, python, wrong)
    assert [(d["rule"], d["range"]["start"]["line"]) for d in problems] == [("reportArgumentType", 2),
                                                                             ("reportArgumentType", 3)], problems


def test_the_user_script_runs(work):
    code, out = run(sys.executable, str(USER), cwd=work)
    assert code == 0, out
    assert "SH_600000" in out and "(21.5, 5)" in out
