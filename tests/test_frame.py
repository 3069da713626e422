"""The module frame: initialisation, function objects, binding, globals, tracebacks."""

import importlib
import inspect
import os
import pickle
import sys
import textwrap

import pytest

from declared import FUNCTIONS
from harness import (
    LINES_PER_FUNCTION,
    MODULE,
    assert_no_leak,
    definition_line,
    module_entry,
    raised,
    subprocess_python,
    tb_names,
)

# What the module frame itself does: the native module's own.
pytestmark = pytest.mark.native

# The module's functions in table order, each with its signature and its
# docstring (None: no docstring), as the stub and the plain forms declare
# them (tests/declared.py).
ALL = [name for name, _, _ in FUNCTIONS]
SIGNATURES = {name: signature for name, signature, _ in FUNCTIONS}
DOCS = {name: doc for name, _, doc in FUNCTIONS}


# ---- the module object ----


def test_namespace(nz):
    import collections
    import datetime
    import itertools

    import numpy
    import pandas
    import sqlalchemy.dialects.mysql
    import sqlalchemy.sql.compiler

    assert nz.__doc__ is None
    assert nz.__test__ == {}
    assert nz.__builtins__ is __import__("builtins")
    assert sys.modules[MODULE] is nz
    assert nz.pd is pandas and nz.np is numpy and nz.datetime is datetime and nz.itertools is itertools
    assert nz.namedtuple is collections.namedtuple
    assert nz.compiler is sqlalchemy.sql.compiler
    assert nz.mysql_dialetct is sqlalchemy.dialects.mysql
    assert nz.__name__ == MODULE and nz.__package__ == "brontelia.mod.tesvak.utils"
    assert nz.__file__.endswith(".so") and not hasattr(nz, "__path__")


def test_function_objects(nz):
    # Created and bound in table order.
    assert [k for k in vars(nz) if k in ALL] == ALL
    for name in ALL:
        fn = getattr(nz, name)
        assert fn.__name__ == fn.__qualname__ == name
        assert fn.__module__ == MODULE
        assert fn.__doc__ == DOCS[name]
        assert str(inspect.signature(fn)) == SIGNATURES[name]
        assert fn.__text_signature__ == SIGNATURES[name]
        assert pickle.loads(pickle.dumps(fn)) is fn
        # The interpreter's own builtin function type, as `len` has.
        assert type(fn) is type(len) and fn.__self__ is nz
        assert repr(fn) == f"<built-in function {name}>"
        assert inspect.isbuiltin(fn) and inspect.isroutine(fn)


def test_definition_lines_follow_the_table(nz):
    # Each function's block of traceback lines, in table order, starts with
    # its definition line, where a failed binding is reported (a function of
    # one object reports none).
    for i, (name, signature, _) in enumerate(FUNCTIONS):
        fn = getattr(nz, name)
        entry = module_entry(raised(fn), name)
        if signature.endswith("/)"):
            assert entry is None
        else:
            assert entry.tb_lineno == 1 + i * LINES_PER_FUNCTION == definition_line(fn)


def test_defaults(nz):
    # Builtin functions have no __defaults__: the defaults are in the signature.
    for name, defaults in (("nd2_fromiter", {"width": None}), ("dt_replace_compile", {"str_mat": "%Y-%m-%d"})):
        parameters = inspect.signature(getattr(nz, name)).parameters.values()
        assert {p.name: p.default for p in parameters if p.default is not p.empty} == defaults


def test_help_lists_the_functions_with_signatures(nz):
    import pydoc

    text = pydoc.plain(pydoc.render_doc(nz))
    functions = text.split("FUNCTIONS", 1)[1].split("DATA", 1)[0]
    for name in ALL:
        assert f"{name}{SIGNATURES[name]}" in functions, name
    assert "get_symbol_type_rough(symbol, /)\n        简单根据symbol判断股票类型" in functions


def test_reimport_and_reload_give_the_same_module(nz):
    del sys.modules[MODULE]
    try:
        again = importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = nz
    assert again is nz
    assert importlib.reload(nz) is nz
    assert nz.normalize_symbol("1.A") == "A_1"


def test_reimport_runs_no_library_import():
    subprocess_python(
        f"""
        import sys
        import {MODULE} as nz
        for name in ("pandas", "numpy", "sqlalchemy.dialects.mysql"):
            del sys.modules[name]
        del sys.modules["{MODULE}"]
        import {MODULE} as again
        assert again is nz
        assert "pandas" not in sys.modules and "numpy" not in sys.modules
        """
    )


def utils_dir():
    import brontelia.mod.tesvak.utils.normalize as nz

    return os.path.dirname(nz.__file__)


def test_import_under_another_name():
    subprocess_python(
        f"""
        import sys
        sys.path.insert(0, {utils_dir()!r})
        import normalize
        assert normalize.__name__ == "normalize"
        assert sys.modules["{MODULE}"] is normalize
        assert normalize.normalize_symbol.__module__ == "{MODULE}"
        import importlib
        assert importlib.import_module("{MODULE}") is normalize
        """
    )


def test_existing_entry_under_qualified_name_is_kept():
    subprocess_python(
        f"""
        import sys
        sys.path.insert(0, {utils_dir()!r})
        marker = object()
        sys.modules["{MODULE}"] = marker
        import normalize
        assert sys.modules["{MODULE}"] is marker
        """
    )


@pytest.mark.parametrize(
    "sabotage, exc, message",
    [
        ("sys.modules['pandas'] = None", "ModuleNotFoundError", "import of pandas halted; None in sys.modules"),
        ("import pandas, collections; saved = collections.namedtuple; del collections.namedtuple",
         "ImportError", "cannot import name namedtuple"),
        ("import builtins; saved = builtins.range; del builtins.range",
         "NameError", "name 'range' is not defined"),
    ],
)
@pytest.mark.parametrize("as_name", ["normalize", MODULE])
def test_failed_init_leaves_nothing_and_retries(sabotage, exc, message, as_name):
    repair = {
        "ModuleNotFoundError": "del sys.modules['pandas']",
        "ImportError": "collections.namedtuple = saved",
        "NameError": "builtins.range = saved",
    }[exc]
    subprocess_python(
        f"""
        import sys, traceback
        sys.path.insert(0, {utils_dir()!r})
        {sabotage}
        try:
            import {as_name}
        except {exc} as e:
            error = e
        else:
            raise AssertionError("import succeeded")
        assert "{MODULE}" not in sys.modules and "normalize" not in sys.modules
        {repair}
        assert str(error) == {message!r}, str(error)
        names = [f.name for f in traceback.extract_tb(error.__traceback__)]
        assert "init {MODULE}" in names, names
        import importlib
        mod = importlib.import_module("{as_name}")
        assert mod.normalize_symbol("1.A") == "A_1"
        assert sys.modules["{MODULE}"] is mod
        """
    )


def test_exec_on_another_module_object_is_refused():
    proc = subprocess_python(
        f"""
        import ctypes, sys
        import {MODULE} as nz
        lib = ctypes.PyDLL(nz.__file__)
        lib.PyInit_normalize.restype = ctypes.c_void_p
        moduledef = lib.PyInit_normalize()
        api = ctypes.pythonapi
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        api.PyModule_ExecDef.restype = ctypes.c_int
        other = type(sys)("other")
        try:
            api.PyModule_ExecDef(other, moduledef)
        except RuntimeError as e:
            print(e)
        """
    )
    assert proc.stdout.strip() == "Module 'normalize' has already been imported. Re-initialisation is not supported."


def test_second_interpreter_is_refused():
    # A subinterpreter that shares the main one's GIL reaches the module's own
    # check; the interpreter's low-level module differs between versions.
    proc = subprocess_python(
        f"""
        import {MODULE}
        code = "import {MODULE}"
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
            try:
                interp = interpreters.create(isolated=False)
            except TypeError:
                interp = interpreters.create()
            try:
                interpreters.run_string(interp, code)
            except interpreters.RunFailedError as e:
                print(e)
        else:
            print(interpreters.run_string(interpreters.create("legacy"), code).formatted)
        """
    )
    out = proc.stdout.strip()
    assert "ImportError" in out
    assert out.endswith(
        ": Interpreter change detected - this module can only be loaded into one interpreter per process."
    ), out


def subinterpreter_runner():
    """Source that defines run(code): `code` run in a new interpreter that
    shares the main one's GIL and checks the extensions it loads."""
    if sys.version_info >= (3, 13):
        pytest.importorskip("_testinternalcapi")
        pytest.importorskip("_interpreters")
        return """
            import _interpreters, _testinternalcapi
            config = _interpreters.new_config("legacy")
            config.check_multi_interp_extensions = True
            run = lambda code: _testinternalcapi.run_in_subinterp_with_config(code, config)
            """
    pytest.importorskip("_testcapi")
    return """
        import _testcapi
        run = lambda code: _testcapi.run_in_subinterp_with_config(
            code, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
            allow_daemon_threads=True, check_multi_interp_extensions=True, gil=1)
        """


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the import system knows no multiple-interpreters slot")
def test_interpreter_that_checks_its_extensions_is_refused_by_the_import_system():
    # The module declares that it cannot be loaded into a second interpreter:
    # an interpreter that checks its extensions refuses it before the
    # module's own check is reached.
    runner = textwrap.indent(textwrap.dedent(subinterpreter_runner()), " " * 8)
    proc = subprocess_python(
        f"""
        import {MODULE}
{runner}
        print(run("try:\\n    import {MODULE}\\nexcept ImportError as e:\\n    print(type(e).__name__, e)\\n"))
        """
    )
    assert proc.stdout.splitlines() == [f"ImportError module {MODULE} does not support loading in subinterpreters", "0"]


def test_no_version_warning_on_the_built_version():
    subprocess_python(f"import warnings; warnings.simplefilter('error', RuntimeWarning); import {MODULE}")


# ---- binding ----


class Key(str):
    pass


class OwnHash(str):
    """A name with a hash of its own: a dictionary keeps it apart from the
    str of the same characters."""

    def __hash__(self):
        return 7


class OwnStr(OwnHash):
    """Hashed apart, and str() of it is another text."""

    def __str__(self):
        return "other"


class OwnEq(str):
    """Hashed apart, and its own __eq__, which agrees with str's."""

    def __hash__(self):
        return -3

    def __eq__(self, other):
        return str.__eq__(self, other)


def binding_cases():
    x, q = object(), object()
    return [
        # one-object functions: checked before the body, no traceback entry
        ("normalize_symbol", (), {}, "normalize_symbol() takes exactly one argument (0 given)"),
        ("normalize_symbol", (1, 2), {}, "normalize_symbol() takes exactly one argument (2 given)"),
        ("get_symbol_type_rough", (), {"symbol": "600000"}, "get_symbol_type_rough() takes no keyword arguments"),
        ("get_symbol_type_rough", ("6",), {"x": 1}, "get_symbol_type_rough() takes no keyword arguments"),
        # functions with named parameters
        ("pad_nd2", (), {}, "pad_nd2() takes exactly 2 positional arguments (0 given)"),
        ("pad_nd2", (x, 3, 4), {}, "pad_nd2() takes exactly 2 positional arguments (3 given)"),
        ("pad_nd2", (), {"a": x}, "pad_nd2() takes exactly 2 positional arguments (1 given)"),
        ("pad_nd2", (), {"count": 3}, "pad_nd2() takes exactly 2 positional arguments (0 given)"),
        ("pad_nd2", (x,), {"a": x}, "pad_nd2() takes exactly 2 positional arguments (1 given)"),
        ("pad_nd2", (x, 3), {"a": x}, "pad_nd2() got multiple values for keyword argument 'a'"),
        ("pad_nd2", (x, 3), {"counts": 4}, "pad_nd2() got an unexpected keyword argument 'counts'"),
        ("pad_nd2", (), {"a": x, "count": 3, "zz": 1, "yy": 2}, "pad_nd2() got an unexpected keyword argument 'zz'"),
        ("pad_nd2", (x, 3), {1: 2}, "pad_nd2() keywords must be strings"),
        ("pad_nd2", (x,), {"count": 3, 1: 2}, "pad_nd2() keywords must be strings"),
        ("pad_nd2", (x,), {"count": 3, "q": 1, 1: 2}, "pad_nd2() got an unexpected keyword argument 'q'"),
        ("pad_nd2", (x, 1), {Key("a"): 1}, "pad_nd2() got multiple values for keyword argument 'a'"),
        ("nd2_fromiter", (x,), {}, "nd2_fromiter() takes at least 2 positional arguments (1 given)"),
        ("nd2_fromiter", (x, x, x, x), {}, "nd2_fromiter() takes at most 3 positional arguments (4 given)"),
        ("nd2_fromiter", (x, x, x), {"width": 1}, "nd2_fromiter() got multiple values for keyword argument 'width'"),
        ("nd2_fromiter", (x, x), {"width": 1, "w": 2}, "nd2_fromiter() got an unexpected keyword argument 'w'"),
        ("dt_replace_compile", (), {"query": q}, "dt_replace_compile() takes at least 2 positional arguments (1 given)"),
        ("dt_replace_compile", (), {"fields": q}, "dt_replace_compile() takes at least 2 positional arguments (0 given)"),
        ("dt_replace_compile", (q, q, q, q), {}, "dt_replace_compile() takes at most 3 positional arguments (4 given)"),
        ("get_wek_interval", ("20230615",), {"dtstr": "x"}, "get_wek_interval() takes exactly 2 positional arguments (1 given)"),
        ("get_mon_interval", ("20230615", 3), {"dtstr": "x"}, "get_mon_interval() got multiple values for keyword argument 'dtstr'"),
        ("get_yea_interval", (), {"n": 3, "dtstr": "x", "zz": 0}, "get_yea_interval() got an unexpected keyword argument 'zz'"),
        ("pd_to_namedtuple", (q,), {}, "pd_to_namedtuple() takes exactly 2 positional arguments (1 given)"),
        ("dict_to_nametuple", (q, q), {"dic": 1}, "dict_to_nametuple() got multiple values for keyword argument 'dic'"),
        # two entries of one name that the dictionary keeps apart
        ("pad_nd2", (x,), {"count": 3, OwnHash("count"): 5}, "pad_nd2() got multiple values for argument 'count'"),
        ("pad_nd2", (x,), {OwnEq("count"): 5, "count": 3}, "pad_nd2() got multiple values for argument 'count'"),
        ("pad_nd2", (), {"a": x, OwnHash("a"): x, "count": 3}, "pad_nd2() got multiple values for argument 'a'"),
        ("pad_nd2", (x,), {"count": 3, "zz": 1, OwnHash("count"): 5}, "pad_nd2() got an unexpected keyword argument 'zz'"),
        ("nd2_fromiter", (x, x), {"width": 1, OwnEq("width"): 2}, "nd2_fromiter() got multiple values for argument 'width'"),
        ("dt_replace_compile", (q, q), {OwnHash("str_mat"): "%Y", "str_mat": "%Y"}, "dt_replace_compile() got multiple values for argument 'str_mat'"),
        # a required parameter is looked up in the dictionary, where a name
        # hashed apart is not found
        ("pad_nd2", (x,), {OwnHash("count"): 3}, "pad_nd2() takes exactly 2 positional arguments (1 given)"),
    ]


@pytest.mark.parametrize("case", range(len(binding_cases())))
def test_binding_errors(nz, case):
    name, args, kwargs, message = binding_cases()[case]
    fn = getattr(nz, name)
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    names = tb_names(info.value)
    if name in ("normalize_symbol", "get_symbol_type_rough"):
        assert names == ["test_binding_errors"]
    else:
        assert names == ["test_binding_errors", f"{MODULE}.{name}"]
        assert info.traceback[-1].lineno + 1 == info.traceback[-1].frame.code.raw.co_firstlineno


# Calls that a plain def of the same signature refuses for a repeated
# parameter: the module's message is the plain def's, on every interpreter.
DUPLICATES = [
    ("pad_nd2", ("x",), {"count": 3, OwnHash("count"): 5}),
    ("pad_nd2", ("x",), {OwnHash("count"): 5, "count": 3}),
    ("pad_nd2", (), {"a": "x", OwnEq("a"): "y", "count": 3}),
    ("nd2_fromiter", ("x", "y"), {OwnEq("width"): 1, "width": 2}),
    ("get_wek_interval", ("20230615",), {"n": 1, OwnHash("n"): 2, "zz": 0}),
    ("get_mon_interval", ("20230615",), {"n": 1, OwnStr("n"): 2}),  # worded by str() of the key
    ("get_yea_interval", (), {"n": 1, "dtstr": "20230615", OwnEq("dtstr"): "20230616"}),
]


@pytest.mark.parametrize("name, args, kwargs", DUPLICATES)
def test_repeated_parameter_is_refused_as_a_plain_def_refuses_it(nz, name, args, kwargs):
    from oracles import binding

    plain = binding.SIGNATURES[name][0]
    with pytest.raises(TypeError) as theirs:
        plain(*args, **kwargs)
    with pytest.raises(TypeError) as ours:
        getattr(nz, name)(*args, **kwargs)
    assert str(ours.value) == str(theirs.value)
    assert "got multiple values for argument" in str(ours.value)
    assert tb_names(ours.value)[-1] == f"{MODULE}.{name}"


@pytest.mark.parametrize(
    "case", [i for i, c in enumerate(binding_cases()) if c[0] not in ("normalize_symbol", "get_symbol_type_rough")]
)
def test_binding_errors_against_the_rules(nz, case):
    from oracles import binding

    name, args, kwargs, _ = binding_cases()[case]
    _, params, required, defaults = binding.SIGNATURES[name]
    with pytest.raises(TypeError) as want:
        binding.bind(name, params, required, defaults, args, kwargs)
    with pytest.raises(TypeError) as got:
        getattr(nz, name)(*args, **kwargs)
    assert str(got.value) == str(want.value)


def test_binding_error_leaves_no_leak(nz):
    for name, args, kwargs, _ in binding_cases():
        fn = getattr(nz, name)
        assert_no_leak(lambda: fn(*args, **kwargs))


def test_empty_keyword_dict_is_accepted(nz):
    assert nz.get_symbol_type_rough("1318", **{}) == "repo"
    assert nz.normalize_symbol("1.A", **{}) == "A_1"


def test_non_string_key_for_one_object_function_is_refused_by_the_interpreter(nz):
    with pytest.raises(TypeError, match="keywords must be strings"):
        nz.normalize_symbol("a.b", **{1: 2})


def test_keywords_bind_in_any_order(nz):
    fn = nz.get_wek_interval
    expected = fn("20230615", 3)
    assert fn(n=3, dtstr="20230615") == expected
    assert fn("20230615", n=3) == expected
    assert fn(**{Key("dtstr"): "20230615", "n": 3}) == expected


def test_defaults_are_shared(nz):
    fn = nz.nd2_fromiter
    dtype = [("a", "i8"), ("b", "f8")]
    assert fn([(1, 2.5)], dtype, width=None).tolist() == fn([(1, 2.5)], dtype).tolist() == [(1, 2.5)]


def test_rows_hash_and_compare_as_the_rows_of_itertuples(nz):
    # The module allocates rows itself; a row must hash as the equal tuple
    # pandas builds, in a set and as a dictionary key.
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"a": [1, 2, 1, 3], "b": [0.5, 1.5, 0.5, 2.0], "c": ["x", "y", "x", None]},
                         index=[9, 8, 7, 6])
    rows = nz.pd_to_namedtuple(frame, "Row")
    theirs = list(frame.itertuples(index=False))
    assert rows == theirs
    assert [hash(r) for r in rows] == [hash(r) for r in theirs] == [hash(tuple(r)) for r in theirs]
    assert [hash(r) for r in rows] == [hash(r) for r in rows]  # asked again
    assert set(rows) == set(theirs) and len(set(rows)) == 3
    keyed = {row: i for i, row in enumerate(theirs)}
    assert [keyed[row] for row in rows] == [2, 1, 2, 3]
    assert {row: 0 for row in rows}.keys() == keyed.keys()
    one = nz.dict_to_nametuple({"a": 1, "b": 0.5, "c": "x"}, "Row")
    assert hash(one) == hash(rows[0]) and one in set(theirs) and keyed[one] == 2


# ---- global lookup ----


@pytest.fixture
def restore_globals(nz):
    saved = dict(vars(nz))
    yield
    for key in list(vars(nz)):
        if key not in saved:
            delattr(nz, key)
    for key, value in saved.items():
        if vars(nz).get(key, object()) is not value:
            setattr(nz, key, value)


def test_global_rebinding_and_deletion_are_seen(nz, restore_globals):
    import numpy

    pad = nz.pad_nd2
    a = numpy.ones((2, 2))
    assert pad(a, 3).shape == (2, 3)
    del nz.np
    with pytest.raises(NameError) as info:
        pad(a, 3)
    assert str(info.value) == "name 'np' is not defined"
    assert tb_names(info.value)[-1] == f"{MODULE}.pad_nd2"

    class FakeNumpy:
        nan = float("nan")

        @staticmethod
        def full(shape, fill):
            return numpy.full(shape, -1.0)

    nz.np = FakeNumpy
    assert pad(a, 3).tolist() == [[1, 1, -1], [1, 1, -1]]
    import builtins

    builtins.np = numpy
    try:
        del nz.np
        assert pad(a, 3).shape == (2, 3)  # found in the builtins
    finally:
        del builtins.np
    nz.np = numpy
    assert pad(a, 3).shape == (2, 3)


def test_range_is_resolved_once(nz, restore_globals):
    import builtins

    fn = nz.get_wek_interval
    expected = fn("20230615", 3)
    nz.range = lambda *a: [0]
    saved = builtins.range
    builtins.range = lambda *a: [0]
    try:
        assert fn("20230615", 3) == expected
    finally:
        builtins.range = saved
