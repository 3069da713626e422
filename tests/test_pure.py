"""The pure-Python form (pure/normalize.py) that every wheel ships: made from
the plain forms in tests/oracles/, taken by the import system only where the
extension for the running interpreter is missing, and alike to the
extension in its functions and globals.

NORMALIZE_FORM names the form the run expects to import: "native" (the
default) or "pure" (the `pure` sessions, which install the pure wheel).
"""

import importlib.machinery
import importlib.util
import inspect
import os
import shutil
from pathlib import Path

import pytest

from declared import NAMES as FUNCTIONS
from harness import MODULE, form, subprocess_python

ROOT = Path(__file__).resolve().parent.parent
PURE = ROOT / "pure" / "normalize.py"
GLOBALS = ["pd", "np", "datetime", "itertools", "namedtuple", "compiler", "mysql_dialetct"]


def load(path, name="normalize_pure_copy"):
    """The module of the file `path`, executed under another name."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_pure_form_is_made_from_the_plain_forms():
    make_pure = load(ROOT / "scripts" / "make_pure.py", "make_pure")
    assert PURE.read_text(encoding="utf-8") == make_pure.render(), "run python scripts/make_pure.py"


def test_the_expected_form_is_imported(nz):
    expected = os.environ.get("NORMALIZE_FORM", "native")
    assert form(nz) == expected
    installed = Path(nz.__file__).parent
    # Every wheel ships the pure form, the one of this checkout.
    assert (installed / "normalize.py").read_text(encoding="utf-8") == PURE.read_text(encoding="utf-8")
    own = [installed / f"normalize{suffix}" for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    if expected == "native":
        assert Path(nz.__file__) in own and type(nz.normalize_symbol) is type(len)
    else:
        assert Path(nz.__file__) == installed / "normalize.py" and not any(p.exists() for p in own)
        assert all(inspect.isfunction(getattr(nz, name)) for name in FUNCTIONS)


@pytest.mark.native
def test_extension_comes_before_the_pure_form_beside_it(nz, tmp_path):
    # The installed folder copied first on the path: with the extension in it
    # the import system takes the extension, without it the pure form.
    folder = tmp_path / "brontelia" / "mod" / "tesvak" / "utils"
    shutil.copytree(Path(nz.__file__).parent, folder)
    code = f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import {MODULE} as nz
        print(nz.__file__, type(nz.normalize_symbol).__name__, nz.normalize_symbol("600000.SH"))
    """
    out = subprocess_python(code).stdout.split()
    assert out == [str(folder / Path(nz.__file__).name), "builtin_function_or_method", "SH_600000"]
    (folder / Path(nz.__file__).name).unlink()
    out = subprocess_python(code).stdout.split()
    assert out == [str(folder / "normalize.py"), "function", "SH_600000"]


@pytest.mark.native
def test_the_two_forms_have_the_same_functions_and_globals(nz):
    pure = load(Path(nz.__file__).with_name("normalize.py"))
    for name in FUNCTIONS:
        native_fn, pure_fn = getattr(nz, name), getattr(pure, name)
        assert inspect.signature(native_fn) == inspect.signature(pure_fn), name
        assert native_fn.__doc__ == pure_fn.__doc__, name
    public = {name for name, value in vars(pure).items()
              if inspect.isfunction(value) and value.__module__ == pure.__name__ and not name.startswith("_")}
    # The helpers of the SQL rendering are the pure form's own.
    assert public - set(FUNCTIONS) == {"quote", "literal"}
    for name in GLOBALS:
        assert getattr(pure, name) is getattr(nz, name), name

