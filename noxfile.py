"""The test matrix: one nox session per run.

`bash scripts/test.sh` runs every session tagged "test" (with --quick, those
tagged "quick" on CPython 3.10), several at once, and sums up their results.
A single session runs on its own too, from the tools environment that
scripts/test.sh sets up:

    .work/tools/bin/nox -l                      # the sessions, with what each runs
    .work/tools/bin/nox -s sql14-3.13           # one of them
    .work/tools/bin/nox -s suite-3.10 -- -x tests/test_symbols.py   # pytest arguments

Adding a run: write a function decorated with `@matrix(...)`, naming the
interpreters, the requirement files its environment is built from (each
installed over the last) and, in the docstring, what it runs; call
`pytest(session, ...)` in it. Its environment, with the package installed from
a shared wheel, is ready when the body starts. A run whose results are not
pytest's writes JUnit XML files into `results_dir(session)` to be counted.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
BUILD = ROOT / ".work"
REQUIREMENTS = ROOT / "requirements"
PYTHONS = ["3.10", "3.11", "3.12", "3.13"]

# The platform tag the release wheels are repaired to; the oldest that the
# module's symbol versions allow (see the README's "Wheels").  A change that
# needs a newer glibc or libstdc++ fails the `auditwheel` step of every run.
MANYLINUX = "manylinux_2_17_x86_64"

# Files whose content makes up a wheel: any change builds it anew.
SOURCES = ["CMakeLists.txt", "pyproject.toml", "README.md", "noxfile.py", "requirements/build.txt",
           "module", "frame", "symbols", "shaping", "sql", "calendar", "typing", "pure"]

# scripts/common.sh links the interpreters it finds (PATH, then pyenv's) here.
os.environ["PATH"] = f"{BUILD / 'pythons'}{os.pathsep}{os.environ.get('PATH', '')}"
# Byte code goes to .work/pycache, never beside the sources, and is written
# even where PYTHONDONTWRITEBYTECODE is set: an interpreter that compiles
# numpy, pandas and sqlalchemy anew spends about 1.3 s on it, and the tests
# start many (a whole-suite run took a third longer without it).
os.environ.setdefault("PYTHONPYCACHEPREFIX", str(BUILD / "pycache"))
os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
nox.options.error_on_missing_interpreters = True
nox.options.reuse_venv = "yes"
# Environments are made and filled by uv (requirements/tools.txt pins it
# beside nox): a few seconds a session where pip took 15 to 25 on 2 cores.
# Without it, virtualenv and pip.  uv uses the interpreters found here and
# never downloads one.
nox.options.default_venv_backend = "uv|virtualenv"
os.environ.setdefault("UV_PYTHON_DOWNLOADS", "never")
UV = shutil.which("uv", path=str(Path(sys.executable).parent))


def pins(names):
    """The pinned versions, by lower-case project name, of requirement files
    installed in this order (a later file's pin wins)."""
    found = {}
    for name in names:
        for line in (REQUIREMENTS / f"{name}.txt").read_text().splitlines():
            match = re.match(r"\s*([A-Za-z0-9_.-]+)\s*==\s*(\S+)", line)
            if match:
                found[match[1].lower().replace("_", "-")] = match[2]
    return found


def libraries(names):
    """`numpy 2.2.6, pandas 2.3.3, sqlalchemy 1.3.24` for requirement files."""
    versions = pins(names)
    return ", ".join(f"{lib} {versions[lib]}" for lib in ("numpy", "pandas", "sqlalchemy") if lib in versions)


def matrix(*, python, requirements, flavour="release", tags=(), default=True, **kwargs):
    """Declares a session of the test matrix.  `python`: the interpreters
    (a session each, named `<function>-<version>`); `requirements`: file names
    under requirements/, installed in order; `flavour`: "release" (the wheel as
    shipped: built from the sdist and repaired to MANYLINUX), "asan" (ASan +
    UBSan build), "fuzz" (clang, libFuzzer's coverage, ASan + UBSan), "debug"
    (assertions kept, for a debug interpreter) or "pure" (the pure-Python
    wheel, py3-none-any, built from the sdist); `default`: False for a
    session only the full run takes (tagged "more", not "test").  The description
    `nox -l` and scripts/test.sh show is the library set followed by the docstring."""

    def decorate(body):
        def session_body(session):
            install(session, requirements, flavour)
            body(session)

        session_body.__name__ = body.__name__
        build = {"asan": " on the ASan + UBSan build", "debug": " on a build with assertions",
                 "fuzz": " on the clang build for fuzzing (libFuzzer's coverage, ASan + UBSan)",
                 "pure": " (the pure wheel alone installed)"}.get(flavour, "")
        session_body.__doc__ = f"{libraries(requirements)}: {body.__doc__.strip()}{build}"
        return nox.session(python=python, tags=["test" if default else "more", *tags], **kwargs)(session_body)

    return decorate


# --- the runs ---------------------------------------------------------------
# scripts/test.sh starts them longest first, by this machine's last times or,
# on a fresh clone, by scripts/session-costs.json (a new session there has no
# estimate until a passing run writes one; until then it starts in this order,
# after those that have one).

@matrix(python=["3.10", "3.13"], requirements=["test"], flavour="asan")
def asan(session):
    """the whole suite"""
    # The sanitizer runtime is preloaded into the normal interpreter.  Leak
    # detection is off (the interpreter's own allocations at exit would drown
    # it); the suite's leak checks cover leaks.
    whole_suite(session, "-p", "no:faulthandler", env=asan_env())


def asan_env():
    """The environment of a run on the ASan + UBSan build."""
    libasan = subprocess.check_output(["gcc", "-print-file-name=libasan.so"], text=True).strip()
    return {
        "LD_PRELOAD": libasan,
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        "NORMALIZE_SANITIZED": "1",
    }


# The tests of the functions that keep no state, each run by many threads at
# once through the same functions (pytest-run-parallel); a test that patches
# what all threads share runs in one thread.  tests/test_threads.py, in the
# suite, calls the functions from threads while another rebinds the globals.
PARALLEL_TESTS = ["tests/test_symbols.py", "tests/test_calendar.py"]
PARALLEL_THREADS = "8"


@matrix(python=["3.10"], requirements=["test", "parallel"])
def parallel(session):
    """the symbol and calendar tests, 8 threads at once"""
    pytest(session, f"--parallel-threads={PARALLEL_THREADS}", *PARALLEL_TESTS)


@matrix(python=["3.10"], requirements=["test", "parallel"], flavour="asan")
def parallel_asan(session):
    """the symbol and calendar tests, 8 threads at once"""
    pytest(session, "-p", "no:faulthandler", f"--parallel-threads={PARALLEL_THREADS}", *PARALLEL_TESTS,
           env=asan_env())


@matrix(python=[PYTHONS[0], PYTHONS[-1]], requirements=["test"], tags=["quick"])
def suite(session):
    """the whole suite"""
    whole_suite(session, runner=session.python == PYTHONS[0])


# The interpreters between run the whole suite on these libraries too, beside
# the newest ones (latest-3.12, latest311-3.11), with pyarrow: pandas 2.3's
# string arrays of both storages.
@matrix(python=PYTHONS[1:-1], requirements=["test", "pyarrow"])
def suite_between(session):
    """the whole suite (with pyarrow)"""
    whole_suite(session)


@matrix(python=["3.10"], requirements=["np126"], tags=["quick"])
def np126(session):
    """the whole suite"""
    whole_suite(session)


@matrix(python=["3.12", "3.13"], requirements=["latest"])
def latest(session):
    """the whole suite (with pyarrow)"""
    whole_suite(session)


@matrix(python=["3.11"], requirements=["latest-py311"])
def latest311(session):
    """the whole suite (without pyarrow)"""
    whole_suite(session)


# The pure-Python form, which every wheel ships beside the extension and the
# pure wheel (py3-none-any) alone, on every interpreter: the pure wheel is
# installed into a fresh environment (made anew each run) and the behaviour
# tests run against it (NORMALIZE_FORM tells tests/test_pure.py which form to
# expect); the tests marked `native`, of what is the native module's own, are
# left out.
@matrix(python=PYTHONS, requirements=["test"], flavour="pure", reuse_venv=False)
def pure(session):
    """the behaviour tests against the pure-Python form"""
    pytest(session, "-m", "not native", "--ignore=tests/test_progress.py", env={"NORMALIZE_FORM": "pure"})


# sqlalchemy's other releases on every interpreter; the whole-suite runs
# cover 1.3 and 2.1 on every one.
SQL_PYTHONS = PYTHONS


@matrix(python=SQL_PYTHONS, requirements=["test", "sqlalchemy-1.4"], tags=["quick"])
def sql14(session):
    """the SQL tests"""
    pytest(session, "tests/test_sql.py")


@matrix(python=SQL_PYTHONS, requirements=["test", "sqlalchemy-2.0"], tags=["quick"])
def sql20(session):
    """the SQL tests"""
    pytest(session, "tests/test_sql.py")


# The stubs as a user's type checker reads them (tests/check_types.py); one
# interpreter is enough: the stubs are the same file on each.
@matrix(python=["3.12"], requirements=["test", "sqlalchemy-2.0", "typing"])
def types(session):
    """mypy --strict and pyright (strict) on a user's script calling the ten functions, and mypy.stubtest"""
    pytest(session, "tests/check_types.py")


# examples/dask_scale.py: the functions inside the worker processes of Dask's
# distributed scheduler (tests/check_dask.py).
@matrix(python=["3.12"], requirements=["test", "dask"])
def dask(session):
    """normalize_symbol and pd_to_namedtuple in the worker processes of a local Dask cluster"""
    pytest(session, "tests/check_dask.py")


@nox.session(python=False, tags=["test"])
def cores(session):
    """GoogleTest under CTest for the interpreter-free cores (dates, chars, escape) and for the guard inside
    the oldest and the newest interpreter, ASan + UBSan build"""
    builds = [(BUILD / "cores", [], "ctest.xml")]
    # The guard inside the oldest and the newest interpreter: what it reads of
    # the interpreter (dict version tags or watchers, type flags) differs
    # between them, not between the two in the middle and their neighbours.
    for version in (PYTHONS[0], PYTHONS[-1]):
        python = shutil.which(f"python{version}")
        builds.append((BUILD / f"cores-guard-{version}", ["-DNORMALIZE_GUARD_TEST=ON", f"-DPython_EXECUTABLE={python}"],
                       f"ctest-guard-{version}.xml"))
    for build, options, report in builds:
        session.run("cmake", "-S", "tests/native", "-B", str(build), "-DCMAKE_BUILD_TYPE=Debug", *options,
                    external=True)
        session.run("cmake", "--build", str(build), "-j", "2", external=True)
        session.run("ctest", "--test-dir", str(build), "--output-on-failure", "-j", "2",
                    "--output-junit", str(results_dir(session) / report), external=True)


# The module's own C++ sources, which .clang-format and .clang-tidy govern.
CXX_FOLDERS = ["module", "frame", "symbols", "shaping", "sql", "calendar"]
# The C and C++ built apart from the module (the cores' unit tests, the
# benchmark's floor): formatted as the module's sources are; clang-tidy reads
# the module's build alone.
FORMATTED_FOLDERS = [*CXX_FOLDERS, "tests/native", "benchmarks/floor"]


def c_sources(folders):
    return sorted(str(p.relative_to(ROOT)) for d in folders for p in (ROOT / d).iterdir()
                  if p.suffix in (".c", ".cpp", ".h"))


@nox.session(python=False, tags=["test"])
def lint(session):
    """clang-format (also tests/native, benchmarks/floor) and clang-tidy over the C++ sources: any finding fails"""
    sources = c_sources(CXX_FOLDERS)
    cases = []
    formatted = session.run("clang-format", "--dry-run", "--Werror", *c_sources(FORMATTED_FOLDERS), external=True,
                            success_codes=[0, 1], silent=True)
    cases.append(("clang-format", formatted))
    build = BUILD / "lint"
    session.run("cmake", "-S", ".", "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", external=True, silent=True)
    findings = []
    for source in (s for s in sources if s.endswith(".cpp")):
        out = session.run("clang-tidy", "-p", str(build), "--quiet", source, external=True, silent=True,
                          success_codes=[0, 1])
        findings.extend(line for line in out.splitlines() if re.match(r"\S+:\d+:\d+: (warning|error):", line))
    cases.append(("clang-tidy", "\n".join(findings)))
    lint_report(session, cases)


# The fuzzing engine has wheels for CPython 3.12 and later: the newest
# interpreter runs it.  NORMALIZE_FUZZ_SECONDS sets the time per harness
# (scripts/fuzz.sh runs longer); the extension's instrumentation makes the
# fuzzer see the C++ branches.  30 s a harness in the test run.
FUZZ_SECONDS = "30"


@matrix(python=["3.13"], requirements=["test", "fuzz"], flavour="fuzz")
def fuzz(session):
    """each fuzz/ harness against the plain Python forms for a bounded time"""
    seconds = os.environ.get("NORMALIZE_FUZZ_SECONDS", FUZZ_SECONDS)
    session.run("python", "fuzz/run.py", "--seconds", seconds,
                "--junit", str(results_dir(session) / "fuzz.xml"), *os.environ.get("NORMALIZE_FUZZ_HARNESSES", "").split())


# Debian's debug build of CPython 3.11 (python3.11-dbg), whose reference and
# block counts the refleak check reads (tests/refleak.py); the release wheels
# of numpy, pandas and sqlalchemy load into it.  REFLEAK_TESTS hold steady
# there; the tests left out still grow by 1 to about 20 blocks a run in a way not
# yet told apart from the libraries' own (see docs/developing.md).  Each test
# runs 3 + 3 times more (NORMALIZE_REFLEAK=WARMUPS:RUNS sets it), which makes
# this one of the longest checks: it runs as REFLEAK_SHARDS sessions side by side, each
# taking every REFLEAK_SHARDS-th test (tests/progress.py's --shard).
REFLEAK = os.environ.get("NORMALIZE_REFLEAK", "3:3")
REFLEAK_SHARDS = 2
REFLEAK_TESTS = ["tests/test_refleak.py", "tests/test_symbols.py", "tests/test_calendar.py", "tests/test_reentrancy.py",
                 "tests/test_guard.py", "tests/test_frame.py", "-k",
                 "not test_rebinding_the_global and not test_global_missing_from_the_loop",
                 *(f"--deselect=tests/{test}" for test in (
                     "test_guard.py::test_library_imported_again",  # both its cases: _strptime, time
                     "test_frame.py::test_function_objects",
                     # pandas' itertuples() alone grows by 3 to 4 blocks a run
                     "test_frame.py::test_rows_hash_and_compare_as_the_rows_of_itertuples",
                     # numpy's own fromiter, which these leave the rows to, keeps a block a call
                     "test_guard.py::test_numpy_builtin_guard[empty_patched]",
                     "test_guard.py::test_numpy_builtin_guard[fromiter_patched]",
                     "test_guard.py::test_numpy_builtin_guard[version_patched]",
                     "test_guard.py::test_numpy_builtin_guard[chain_patched]",
                     # _strptime builds a new TimeRE and the re module caches its patterns
                     "test_guard.py::test_cache_rebuilt_by_strptime_keeps_the_fast_path",
                     "test_guard.py::test_cache_that_is_not_a_plain_time_re",
                     "test_guard.py::test_time_re_method_replaced",
                     "test_frame.py::test_defaults", "test_frame.py::test_help_lists_the_functions_with_signatures",
                     "test_frame.py::test_reimport_and_reload_give_the_same_module"))]


def refleak_shard(shard):
    def refleak(session):
        pytest(session, f"--refleak={REFLEAK}", f"--shard={shard}/{REFLEAK_SHARDS}", *REFLEAK_TESTS)

    refleak.__doc__ = (f"the symbol, calendar, re-entrancy, guard and frame tests (share {shard} of "
                       f"{REFLEAK_SHARDS}), each run {sum(map(int, REFLEAK.split(':')))} times more, growth failing")
    matrix(python=["python3.11-dbg"], requirements=["test"], flavour="debug", name=f"refleak{shard}",
           tags=["refleak"])(refleak)


for _shard in range(1, REFLEAK_SHARDS + 1):
    refleak_shard(_shard)


# --- not part of the test run -------------------------------------------------

@nox.session(python="3.10", default=False)
def tour(session):
    """examples/tour.py: every function called, results printed"""
    install(session, ["test"], "release")
    session.run("python", "examples/tour.py")


@nox.session(python=PYTHONS[0], default=False)
def pure_wheel(session):
    """the pure wheel (py3-none-any), for any interpreter the extension is not built for, into wheelhouse/"""
    built = wheel(session, "pure")
    (ROOT / "wheelhouse").mkdir(exist_ok=True)
    shutil.copy(built, ROOT / "wheelhouse" / built.name)
    session.log(f"wheelhouse/{built.name}")


@nox.session(python=PYTHONS, default=False)
def counts(session):
    """benchmarks/counts.py: the hot calls against their floor, in time and instruction counts"""
    install(session, ["test"], "release")
    session.run("python", "benchmarks/counts.py", "--out", str(BUILD / "counts"), *session.posargs)


@nox.session(python="3.12", default=False)
def chart(session):
    """benchmarks/chart.py: benchmarks/chart.png from the benchmark's results in .work/counts/"""
    install(session, ["chart"], flavour=None)
    results = session.posargs or sorted(str(p) for p in (BUILD / "counts").glob("counts-*.json"))
    if not results:
        session.error("no results in .work/counts/: run benchmarks/counts.sh first")
    session.run("python", "benchmarks/chart.py", "--out", str(ROOT / "benchmarks" / "chart.png"), *results)


# --- helpers ----------------------------------------------------------------

def results_dir(session):
    """Where a run's JUnit XML files go; scripts/test.sh adds them up."""
    path = BUILD / "results" / session.name
    path.mkdir(parents=True, exist_ok=True)
    return path


def lint_report(session, cases):
    """A JUnit file with one test case per (name, findings) pair, failed when
    it has findings; the session fails if any does."""
    from xml.sax.saxutils import escape

    failed = [(name, text) for name, text in cases if text and text.strip()]
    body = "".join(
        f'<testcase classname="lint" name="{name}">'
        + (f'<failure message="findings">{escape(text)}</failure>' if text and text.strip() else "")
        + "</testcase>"
        for name, text in cases)
    (results_dir(session) / "lint.xml").write_text(
        f'<testsuite name="lint" tests="{len(cases)}" failures="{len(failed)}">{body}</testsuite>')
    for name, text in failed:
        session.log(f"{name}:\n{text}")
    if failed:
        session.error("findings: " + ", ".join(name for name, _ in failed))


# tests/test_progress.py checks the runner's own pytest plugin
# (tests/progress.py), which does the same whatever the interpreter, build or
# libraries: the whole-suite run on the oldest interpreter takes it, the
# others leave it out.
def whole_suite(session, *args, env=None, runner=False):
    """The whole suite in the session's environment, with `args`."""
    pytest(session, *args, *(() if runner else ("--ignore=tests/test_progress.py",)), env=env)


def pytest(session, *args, env=None):
    """pytest in the session's environment, its results kept for the count;
    arguments after `--` on the nox command line are added."""
    results = results_dir(session)
    report = results / f"pytest-{len(list(results.glob('pytest-*.xml')))}.xml"
    session.run("python", "-m", "pytest", "-q", f"--junitxml={report}", *args, *session.posargs, env=env)


@contextlib.contextmanager
def locked(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def source_digest():
    files = []
    for entry in SOURCES:
        path = ROOT / entry
        files.extend(sorted(p for p in path.rglob("*") if p.is_file()) if path.is_dir() else [path])
    return digest(*(x for p in files for x in (p.relative_to(ROOT).as_posix(), p.read_bytes())))


def install(session, requirements, flavour="release"):
    """Installs the requirement files (again only when they changed) and then,
    unless `flavour` is None, the package, with no dependencies, from the wheel
    for this interpreter and flavour, built once and shared by every session."""
    stamp = Path(session.virtualenv.location) / ".requirements.sha"
    want = digest(*((REQUIREMENTS / f"{name}.txt").read_bytes() for name in requirements))
    if not stamp.exists() or stamp.read_text() != want:
        if session.venv_backend != "uv":
            session.install("-q", "--upgrade", "pip>=23")
        for name in requirements:
            # Not byte-compiled at install: half of pip's time, for modules a
            # run mostly never imports (those it does are compiled as imported).
            requirements_file(session, REQUIREMENTS / f"{name}.txt", "-q", "--no-compile")
        stamp.write_text(want)
    if flavour == "pure":
        # As a user installs it, into an environment made for it: its
        # requirements, met by the pins already in, are checked, not changed.
        session.install("-q", str(wheel(session, flavour)))
    elif flavour is not None:
        session.install("-q", "--no-deps", "--force-reinstall", str(wheel(session, flavour)))


# Pins that the index has as an sdist alone for the interpreters here:
# sqlalchemy 1.3.24 has no wheel for CPython 3.10 and later, and uv builds it
# (with its C extensions, 3 to 4 s on a core).  The index sends no caching
# headers, so each time uv fetches that sdist it takes it for a new one and
# drops the wheels built from the last: fetched by every session, it was built
# 22 times a run.  The sessions therefore install from uv's cache alone
# (--offline) where they can; where wheels are missing (a new interpreter, a
# new pin) the others are fetched first and the sdist's wheel is built from
# the sdist already in the cache.  A pin not listed here that has no wheel is
# only built more often than needed.
SDIST_ONLY = {"sqlalchemy==1.3.24"}


def requirements_file(session, path, *args):
    """`uv pip install *args -r path` into the session's environment (pip
    where nox has no uv), from uv's cache where it holds everything."""
    if session.venv_backend != "uv" or not UV:
        session.install(*args, "-r", str(path))
        return
    if from_uv_cache(session, *args, "-r", str(path)):
        return
    lines = path.read_text().splitlines()
    rest = [line for line in lines if re.sub(r"\s", "", line).lower().replace("_", "-") not in SDIST_ONLY]
    if len(rest) < len(lines):
        with tempfile.TemporaryDirectory(prefix="normalize-requirements-") as tmp:
            fetched = Path(tmp) / path.name
            fetched.write_text("\n".join(rest) + "\n")
            session.install(*args, "-r", str(fetched))
        if from_uv_cache(session, *args, "-r", str(path)):
            return
    session.install(*args, "-r", str(path))


def from_uv_cache(session, *args):
    """True when `uv pip install --offline *args` installed into the session's
    environment from uv's cache alone; False (nothing installed) otherwise."""
    python = Path(session.virtualenv.location) / "bin" / "python"
    done = subprocess.run([UV, "pip", "install", "--offline", "-p", str(python), *args],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if done:
        session.log(f"uv pip install --offline {' '.join(args)}: from uv's cache")
    return done


def interpreter(session):
    """The session interpreter's SOABI (which names its wheels and build
    environment) and the identity of the installation it comes from."""
    out = session.run_install(
        "python", "-c",
        "import sys, sysconfig; print(sysconfig.get_config_var('SOABI'), sys.base_prefix, sys.version.split()[0])",
        silent=True)
    soabi, *identity = out.splitlines()[-1].split()
    return soabi, " ".join(identity)


def build_env(session, soabi, identity):
    """A virtual environment of the session's interpreter holding the pinned
    build tools (requirements/build.txt), made once."""
    env = BUILD / "build-env" / soabi
    want = digest((REQUIREMENTS / "build.txt").read_bytes(), identity)
    stamp = env / ".requirements.sha"
    with locked(BUILD / "build-env" / f"{soabi}.lock"):
        if not stamp.exists() or stamp.read_text() != want:
            make_build_env(session, env)
            stamp.write_text(want)
    return env


def make_build_env(session, env):
    shutil.rmtree(env, ignore_errors=True)
    if UV:
        python = session.run_install("python", "-c", "import sys; print(sys.executable)", silent=True).split()[-1]
        session.run_install(UV, "venv", "-q", "-p", python, str(env), external=True)
        session.run_install(UV, "pip", "install", "-q", "-p", str(env / "bin/python"), "-r",
                            str(REQUIREMENTS / "build.txt"), external=True, silent=True)
        return
    session.run_install("python", "-m", "venv", str(env))
    pip = [str(env / "bin/python"), "-m", "pip", "install", "-q"]
    session.run_install(*pip, "--upgrade", "pip>=23", external=True, silent=True)
    session.run_install(*pip, "-r", str(REQUIREMENTS / "build.txt"), external=True, silent=True)


# The sdist of the checkout (scikit-build-core's own choice of files, by the
# .gitignore files) is the same for every interpreter and for the pure wheel.
# Making it walks the whole checkout, the sessions' environments under .nox/
# and .work/ included: 2 s in a fresh clone, 20 s once a whole run has filled
# them, so it is made once for each source state and kept.
def sdist(session, env):
    """The path of the sdist of the checkout as it is, made with the build
    environment `env` (`python -m build --sdist`) when there is none yet for
    this source state; kept under .work/wheels/sdist-<source state>/."""
    out = BUILD / "wheels" / f"sdist-{source_digest()}"
    with locked(BUILD / "wheels" / "sdist.lock"):
        found = sorted(out.glob("*.tar.gz"))
        if found:
            return found[0]
        with tempfile.TemporaryDirectory(prefix="normalize-sdist-") as tmp:
            dist = Path(tmp) / "dist"
            with session.chdir(tmp):  # away from the checkout
                session.run_install(str(env / "bin/python"), "-m", "build", "--no-isolation", "--sdist",
                                    "--outdir", str(dist), str(ROOT), external=True,
                                    env={"PATH": f"{env / 'bin'}{os.pathsep}{os.environ['PATH']}"})
            for stale in out.parent.glob("sdist-*"):
                if stale.is_dir():
                    shutil.rmtree(stale, ignore_errors=True)
            shutil.move(dist, out)
        return sorted(out.glob("*.tar.gz"))[0]


def unpacked(tarball, into):
    """The project folder of the sdist `tarball`, unpacked under `into`."""
    with tarfile.open(tarball) as tar:
        tar.extractall(into, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    (folder,) = into.iterdir()
    return folder


def wheel(session, flavour):
    """The path of the wheel for this session's interpreter and `flavour`.
    Release: a wheel from the sdist (`sdist()`), as `python -m build` makes
    it, and `auditwheel repair` turns it into a MANYLINUX one, checked by
    `auditwheel show`.  asan, fuzz, debug: a wheel straight from the source tree.
    pure: the pure wheel from the sdist (NORMALIZE_PURE=1), one for every
    interpreter.  A native flavour whose build fell back to the pure
    wheel fails.  The builds run in a temporary folder; wheels are kept under
    .work/wheels/ by interpreter, flavour and source state."""
    soabi, identity = interpreter(session)
    lock = "py3" if flavour == "pure" else soabi
    key = f"{lock}-{flavour}-{source_digest()}"
    out = BUILD / "wheels" / key
    with locked(BUILD / "wheels" / f"{lock}-{flavour}.lock"):
        found = sorted(out.glob("*.whl"))
        if found:
            return found[0]
        env = build_env(session, soabi, identity)
        run_env = {"PATH": f"{env / 'bin'}{os.pathsep}{os.environ['PATH']}",
                   "NORMALIZE_SANITIZE": "ON" if flavour == "asan" else "OFF",
                   "NORMALIZE_FUZZ": "ON" if flavour == "fuzz" else "OFF",
                   "NORMALIZE_ASSERTS": "ON" if flavour == "debug" else "OFF",
                   "NORMALIZE_PURE": "1" if flavour == "pure" else "0"}
        if flavour == "fuzz":
            run_env["CXX"] = "clang++"  # Debian's clang
        with tempfile.TemporaryDirectory(prefix="normalize-build-") as tmp:
            dist = Path(tmp) / "dist"
            source = ROOT
            if flavour in ("release", "pure"):
                # What `python -m build` does, with the sdist made once for
                # every interpreter: the wheel is built from the unpacked sdist.
                tarball = sdist(session, env)
                dist.mkdir()
                shutil.copy(tarball, dist)
                source = unpacked(tarball, Path(tmp) / "sdist")
            with session.chdir(tmp):  # away from the checkout
                session.run_install(str(env / "bin/python"), "-m", "build", "--no-isolation", "--wheel",
                                    "--outdir", str(dist), str(source), external=True, env=run_env)
            built = Path(tmp) / "ready"
            built.mkdir()
            pure_wheels = list(dist.glob("*-py3-none-any.whl"))
            if (flavour == "pure") != bool(pure_wheels):
                session.error(f"the {flavour} build made {sorted(p.name for p in dist.glob('*.whl'))}"
                              + (": a native build that fails falls back to the pure wheel (its output above)"
                                 if pure_wheels else ", not the pure wheel"))
            if flavour in ("asan", "fuzz", "debug", "pure"):
                for w in dist.glob("*.whl"):
                    shutil.move(w, built)
            else:
                (wheel_file,) = dist.glob("*.whl")
                session.run_install(str(env / "bin/auditwheel"), "repair", "--plat", MANYLINUX,
                                    "--only-plat", "-w", str(built), str(wheel_file), external=True, env=run_env)
                (repaired,) = built.glob("*.whl")
                shown = session.run_install(str(env / "bin/auditwheel"), "show", str(repaired),
                                            external=True, env=run_env, silent=True)
                if f'"{MANYLINUX}"' not in " ".join(shown.split()):
                    session.error(f"auditwheel show does not find {repaired.name} consistent with {MANYLINUX}:\n{shown}")
                session.log(" ".join(shown.split()))
                for s in dist.glob("*.tar.gz"):
                    shutil.move(s, built)
            for stale in out.parent.glob(f"{lock}-{flavour}-*"):
                if stale.is_dir():
                    shutil.rmtree(stale, ignore_errors=True)
            shutil.move(built, out)
        return sorted(out.glob("*.whl"))[0]
