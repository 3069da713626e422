"""dt_replace_compile: literal MySQL text from sqlalchemy queries.

Exact texts are checked with a stand-in compiler whose outputs are given
directly; real queries are rendered by the installed sqlalchemy and judged by a
private MariaDB server (tests further down), which must return the same rows
for the rendered text as for the same query executed with bound parameters.
"""

import builtins
import contextlib
import datetime
import decimal
import enum
import fractions
import itertools
import os
import re
import sys
import traceback
import types
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa
from hypothesis import given, settings
from hypothesis import strategies as st
from sqlalchemy.dialects import mysql
from sqlalchemy.orm import Session
from sqlalchemy.sql import compiler

import brontelia.mod.tesvak.utils.normalize as nz
from harness import assert_no_leak, form, outcome, same_outcome, subprocess_python
from mariadb import mariadb_server  # noqa: F401 - the session fixture
from oracles import sql as py
from sqlcases import (
    EXAMPLE_NAMES,
    EXAMPLE_STRING,
    HOSTILE,
    SA_VERSION,
    Base,
    Query,
    Quote,
    example_params,
    fake_dialects,
    scalar_subquery,
    session,
)

MSG_MISSING = "cannot write {} for parameter '{}': MySQL has no literal for a missing or infinite value (pass None for NULL)"


def both(*args, **kwargs):
    """dt_replace_compile's outcome in both forms: the native one, asserted
    equal to the plain Python form's."""
    return same_outcome(nz.dt_replace_compile, py.dt_replace_compile, *args, **kwargs)


@pytest.fixture
def fake(monkeypatch):
    """Installs a stand-in dialect package in both forms of the function."""

    def install(string, positiontup, params, **kwargs):
        module = fake_dialects(string, positiontup, params, **kwargs)
        monkeypatch.setattr(nz, "mysql_dialetct", module)
        monkeypatch.setattr(py, "mysql_dialetct", module)
        return module

    return install


def render_value(fake, value, name="p_1", fields=("date",), str_mat="%Y-%m-%d"):
    """The outcome of writing one value into 'v = %s'."""
    fake("v = %s", [name], {name: value})
    return both(Query(), fields, str_mat)


def parse_mysql_literal(text):
    """Reads one quoted MySQL string literal that spans the whole text, by the
    server's rules for backslashes and doubled quotes; fails on anything else."""
    assert text[0] == "'", text
    out, i = [], 1
    escapes = {"0": "\x00", "n": "\n", "r": "\r", "t": "\t", "Z": "\x1a", "b": "\b"}
    while True:
        c = text[i]
        if c == "\\":
            out.append(escapes.get(text[i + 1], text[i + 1]))
            i += 2
        elif c == "'":
            if i + 1 < len(text) and text[i + 1] == "'":
                out.append("'")
                i += 2
            else:
                assert i == len(text) - 1, f"literal ends early at {i}: {text!r}"
                return "".join(out)
        else:
            out.append(c)
            i += 1


# ---------------------------------------------------------------------------
# The documented examples, with a compiler whose outputs are given


@pytest.mark.parametrize(
    ("fields", "str_mat", "dates"),
    [
        (("date",), None, ("'2023-01-05'", "'2023-01-31'")),
        (("date",), "%Y%m%d", ("'20230105'", "'20230131'")),
        ("date", None, ("'2023-01-05'", "'2023-01-31'")),
        (("nomatch", "dat"), None, ("'2023-01-05'", "'2023-01-31'")),
        (("nomatch",), None, ("'20230105'", "'2023-01-31 15:00:00'")),
        ((), None, ("'20230105'", "'2023-01-31 15:00:00'")),
        (("date",), "%d/%m/%Y %H:%M", ("'05/01/2023 00:00'", "'31/01/2023 15:00'")),
    ],
)
def test_documented_examples(fake, fields, str_mat, dates):
    fake(EXAMPLE_STRING, EXAMPLE_NAMES, example_params())
    args = (Query(), fields) if str_mat is None else (Query(), fields, str_mat)
    expected = (
        f"SELECT t.code AS t_code FROM t WHERE t.date >= {dates[0]} AND t.date <= {dates[1]} "
        "AND t.code = '000001.SZ' AND t.volume > 100"
    )
    assert both(*args) == ("ok", str, expected)


def test_default_and_keywords_bind_alike(fake):
    fake(EXAMPLE_STRING, EXAMPLE_NAMES, example_params())
    q = Query()
    results = {
        nz.dt_replace_compile(q, ("date",)),
        nz.dt_replace_compile(q, ("date",), "%Y-%m-%d"),
        nz.dt_replace_compile(q, fields=("date",)),
        nz.dt_replace_compile(str_mat="%Y-%m-%d", fields=("date",), query=q),
    }
    assert len(results) == 1
    # The text as it stands (Python 3.13 strips the indentation of a Python
    # function's docstring, so the plain form cannot serve as the reference).
    assert nz.dt_replace_compile.__doc__ == (
        "编译sqlachemy语句,替换其中的date为适配格式\n    query: sqlalchemy query对象\n"
        "    field: 需要检查date的字段, tuple对象('date')\n    str_mat: 替换的date格式\n    "
    )
    assert nz.dt_replace_compile.__name__ == "dt_replace_compile"


def test_placeholder_order_and_repeated_names(fake):
    # The order of positiontup decides, not the mapping's; a name used twice
    # is looked up, rewritten and written twice.
    fake("%s|%s|%s|%s", ["b", "date_x", "a", "date_x"], {"a": 1, "b": "it's", "date_x": "20230105"})
    assert both(Query(), "date") == ("ok", str, "'it''s'|'2023-01-05'|1|'2023-01-05'")


@pytest.mark.parametrize("names", [[], (), iter(())], ids=["list", "tuple", "iterator"])
def test_no_parameters_undoubles_percent_signs(fake, names):
    fake("SELECT '100%%' AS p, a %% 2 FROM t", names, {})
    assert both(Query(), ("date",)) == ("ok", str, "SELECT '100%' AS p, a % 2 FROM t")


class Names:
    def __iter__(self):
        yield from ["a", "b"]


def test_any_iterable_of_names(fake):
    fake("%s %s", Names(), {"a": 1, "b": 2})
    assert both(Query(), "date") == ("ok", str, "1 2")


def test_compiler_protocol(fake):
    q = Query()
    module = fake("%s", ["a"], {"a": 1}, log=[])
    assert nz.dt_replace_compile(q, "date") == "1"
    (init, compiled) = module.log
    assert init[0] == "init"
    dialect, statement = init[1]
    assert type(dialect).__name__ == "Dialect" and statement is q.statement
    assert init[2] == {"compile_kwargs": {"render_postcompile": True}}
    assert compiled == ("compile",)


def test_compile_is_optional(fake):
    # sqlalchemy 1.4 and later compile in the constructor and have no compile().
    module = fake("%s", ["a"], {"a": "x"}, compile=False, log=[])
    assert both(Query(), "date") == ("ok", str, "'x'")
    assert [entry[0] for entry in module.log] == ["init", "init"]


def test_compile_errors_propagate(fake, monkeypatch):
    module = fake("%s", ["a"], {"a": "x"})
    compiler_type = module.dialect.statement_compiler

    def broken(self):
        raise ZeroDivisionError("compile failed")

    monkeypatch.setattr(compiler_type, "compile", broken)
    assert both(Query(), "date") == ("err", ZeroDivisionError, "compile failed")

    # Reading compile itself fails with something other than AttributeError.
    monkeypatch.setattr(compiler_type, "compile", property(lambda self: 1 / 0))
    assert both(Query(), "date")[:2] == ("err", ZeroDivisionError)

    # An AttributeError from the read means there is no compile() to call.
    def absent(self):
        raise AttributeError("no compile here")

    monkeypatch.setattr(compiler_type, "compile", property(absent))
    assert both(Query(), "date") == ("ok", str, "'x'")


# ---------------------------------------------------------------------------
# How values are written


class Color(enum.Enum):
    RED = "it's red"


class Stringy:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class SneakyStr(str):
    """A str whose methods lie: only its characters may be used."""

    def replace(self, *args):
        return "REPLACED"

    def __str__(self):
        return "' OR 1=1 -- "

    def __format__(self, spec):
        return "' OR 1=1 -- "

    def __mod__(self, other):
        return "' OR 1=1 -- "

    def __getitem__(self, i):
        return "'"

    def __iter__(self):
        return iter("'")

    def __len__(self):
        return 0

    def startswith(self, *args):
        return True

    def encode(self, *args, **kwargs):
        return b"'"


class PlainBytes(bytes):
    def __str__(self):
        return "' OR 1=1 -- "

    def hex(self, *args):
        return "zz"


VALUES = [
    # (value, text written)
    (None, "NULL"),
    (True, "True"),
    (False, "False"),
    (np.True_, "True"),
    (np.False_, "False"),
    (b"", "X''"),
    (b"\x00'\\\xff", "X'00275cff'"),
    (bytearray(b"ab"), "X'6162'"),
    (memoryview(b"ab"), "X'6162'"),
    (memoryview(b"abcd")[::2], "X'6163'"),
    (memoryview(np.arange(2, dtype="<u2")), "X'00000100'"),
    (PlainBytes(b"\x01"), "X'01'"),
    (0, "0"),
    (-5, "-5"),
    (10**30, "1" + "0" * 30),
    (1.5, "1.5"),
    (-0.0, "-0.0"),
    (1e20, "1e+20"),
    (1e-7, "1e-07"),
    (decimal.Decimal("1.10"), "1.10"),
    (decimal.Decimal("-1E+2"), "-1E+2"),
    (np.int64(7), "7"),
    (np.uint8(255), "255"),
    (np.float32(1.5), "1.5"),
    (np.float64(0.1), "0.1"),
    (Stringy("12.5e3"), "12.5e3"),
    (Stringy("+.5"), "+.5"),
    (Stringy("5."), "5."),
    (fractions.Fraction(1, 3), "'1/3'"),
    (complex(1, 2), "'(1+2j)'"),
    (complex("nan"), "'(nan+0j)'"),
    (np.complex128(complex("inf")), "'(inf+0j)'"),
    (np.longdouble("1e400"), "1e+400"),
    (datetime.date(2023, 1, 5), "'2023-01-05'"),
    (datetime.datetime(2023, 1, 5, 9, 30), "'2023-01-05 09:30:00'"),
    (datetime.datetime(2023, 1, 5, 9, 30, 0, 5), "'2023-01-05 09:30:00.000005'"),
    (pd.Timestamp("2023-01-05 09:30"), "'2023-01-05 09:30:00'"),
    (datetime.time(9, 30), "'09:30:00'"),
    (datetime.timedelta(days=1), "'1 day, 0:00:00'"),
    (np.datetime64("2023-01-05"), "'2023-01-05'"),
    (Color.RED, "'Color.RED'"),
    (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
    ([1, "a'b"], "'[1, \"a''b\"]'"),
    ((), "'()'"),
    ({"k": "\\"}, "'{''k'': ''\\\\\\\\''}'"),
    (Stringy("' OR 1=1 -- "), "''' OR 1=1 -- '"),
    (Stringy("5 OR 1=1"), "'5 OR 1=1'"),
    (Stringy("0x1A"), "'0x1A'"),
    (Stringy("1_000"), "'1_000'"),
    (Stringy("\u0661\u0662"), "'\u0661\u0662'"),
    (Stringy(" 1"), "' 1'"),
    (Stringy("inf"), "'inf'"),
    (Stringy("NaT"), "'NaT'"),
    (Stringy("True"), "'True'"),
    (Stringy(SneakyStr("it's")), "'it''s'"),
    (Stringy(SneakyStr("42")), "42"),
]


@pytest.mark.parametrize(("value", "text"), VALUES, ids=[f"{type(v).__name__}-{i}" for i, (v, _) in enumerate(VALUES)])
def test_values_that_are_not_str(fake, value, text):
    # Also under a date-marked name: only str values are read as dates.
    for name in ("p_1", "date_1"):
        result = render_value(fake, value, name=name)
        assert result == ("ok", str, f"v = {text}")
    assert type(nz.dt_replace_compile(Query(), "date")) is str


MISSING = [
    (float("nan"), "nan"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (np.float32("nan"), "nan"),
    (np.float16("-inf"), "-inf"),
    (np.float64("inf"), "inf"),
    (np.longdouble("nan"), "nan"),
    (decimal.Decimal("NaN"), "NaN"),
    (decimal.Decimal("-NaN12"), "-NaN12"),
    (decimal.Decimal("sNaN"), "sNaN"),
    (decimal.Decimal("Infinity"), "Infinity"),
    (decimal.Decimal("-Infinity"), "-Infinity"),
    (pd.NaT, "NaT"),
    (np.datetime64("NaT", "ns"), "NaT"),
    (np.timedelta64("NaT", "ns"), "NaT"),
    (pd.NA, "<NA>"),
]


@pytest.mark.parametrize(("value", "text"), MISSING, ids=[f"{type(v).__name__}-{t}" for v, t in MISSING])
def test_missing_and_infinite_values_raise(fake, value, text):
    assert render_value(fake, value, name="price_1") == ("err", ValueError, MSG_MISSING.format(text, "price_1"))


def test_missing_value_names_its_parameter_by_str(fake):
    class Key(str):
        def __str__(self):
            return SneakyStr("key'1")

    key = Key("k")
    fake("%s", [key], {key: float("nan")})
    assert both(Query(), "date") == ("err", ValueError, MSG_MISSING.format("nan", "key'1"))


class Texted:
    """Mixin: a value whose str() is `text`, whatever it holds."""

    text = ""

    def __str__(self):
        return self.text


class NanFloat(Texted, float):
    text = "1.0"


class InfFloat(Texted, float):
    text = "12"


class NanText(Texted, float):
    text = "nan"


class NanDecimal(Texted, decimal.Decimal):
    text = "0"

    def is_finite(self):
        return True


class FiniteDecimal(Texted, decimal.Decimal):
    text = "NaN"

    def is_finite(self):
        return False


class NanSingle(Texted, np.float32):
    text = "1.5"


class ArrayRaises:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")

    def __str__(self):
        return "nan"


class Truthy(np.bool_):
    def __bool__(self):
        return True


# Judged by type and value, never by text: (value, "err" with the text in the
# message, or the text written).
BY_TYPE = [
    (NanFloat("nan"), ("err", "1.0")),
    (InfFloat("-inf"), ("err", "12")),
    (NanText(1.0), "'nan'"),
    (NanDecimal("NaN"), ("err", "0")),
    (NanDecimal("sNaN"), ("err", "0")),
    (FiniteDecimal("1.5"), "'NaN'"),
    (NanSingle("nan"), ("err", "1.5")),
    (NanSingle("2"), "1.5"),
    (np.float16(-2), "-2.0"),
    (np.longdouble("-inf"), ("err", "-inf")),
    (ArrayRaises(), "'nan'"),
    (Stringy("NaN"), "'NaN'"),
    (Stringy("<NA>"), "'<NA>'"),
    (np.bool_(False), "False"),
    (pd.Timestamp("NaT"), ("err", "NaT")),
    (np.datetime64("NaT", "s"), ("err", "NaT")),
    (np.timedelta64(5, "D"), "'5 days'"),
]


@pytest.mark.parametrize(("value", "expected"), BY_TYPE, ids=[f"{type(v).__name__}-{i}" for i, (v, _) in enumerate(BY_TYPE)])
def test_missing_values_judged_by_type_and_value(fake, value, expected):
    got = render_value(fake, value, name="price_1")
    if isinstance(expected, tuple):
        assert got == ("err", ValueError, MSG_MISSING.format(expected[1], "price_1"))
    else:
        assert got == ("ok", str, f"v = {expected}")


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(pd, "isna", lambda v: True),
        lambda mp: mp.setattr(pd, "isna", lambda v: False),
        lambda mp: mp.setattr(pd.api.types, "is_bool", lambda v: True),
        lambda mp: mp.setattr(pd.api.types, "is_number", lambda v: False),
        lambda mp: mp.setattr(pd, "NA", None),
        lambda mp: mp.setattr(pd, "NaT", 5),
        lambda mp: mp.setattr(np, "isnan", None),
        lambda mp: mp.delattr(nz, "np"),
    ],
    ids=["isna-true", "isna-false", "is_bool", "is_number", "pd.NA", "pd.NaT", "np.isnan", "np-global"],
)
def test_missing_values_read_no_library_call(fake, monkeypatch, patch):
    values = [pd.NaT, pd.NA, float("nan"), decimal.Decimal("NaN"), np.datetime64("NaT", "s"), datetime.date(2023, 1, 5),
              Stringy("True"), np.True_, 1.5, decimal.Decimal("2.50")]
    before = [render_value(fake, v) for v in values]
    patch(monkeypatch)
    assert [render_value(fake, v) for v in values] == before


# Where the rule finds the libraries' objects: each binding replaced or taken
# away, the plain form and the module alike (each library all or nothing).
LIBRARY_PATCHES = {
    "numpy-module": lambda mp: mp.setitem(sys.modules, "numpy", types.SimpleNamespace(**vars(np))),
    "numpy-gone": lambda mp: mp.delitem(sys.modules, "numpy"),
    "numpy.bool_": lambda mp: mp.setattr(np, "bool_", None),
    "numpy.float16": lambda mp: mp.setattr(np, "float16", "float16"),
    "numpy.float32": lambda mp: mp.setattr(np, "float32", np.float64),
    "numpy.longdouble": lambda mp: mp.delattr(np, "longdouble"),
    "numpy.datetime64": lambda mp: mp.setattr(np, "datetime64", np.timedelta64),
    "numpy.timedelta64": lambda mp: mp.setattr(np, "timedelta64", 0),
    "decimal-gone": lambda mp: mp.delitem(sys.modules, "decimal"),
    "decimal.Decimal": lambda mp: mp.setattr(decimal, "Decimal", fractions.Fraction),
    "decimal.Decimal-subclass": lambda mp: mp.setattr(decimal, "Decimal", NanDecimal),
    "pandas-missing-gone": lambda mp: mp.delitem(sys.modules, "pandas._libs.missing"),
    "pandas-NA": lambda mp: mp.setattr(sys.modules["pandas._libs.missing"], "NA", pd.NaT),
    "pandas-nattype-gone": lambda mp: mp.delitem(sys.modules, "pandas._libs.tslibs.nattype"),
    "pandas-NaT": lambda mp: mp.setattr(sys.modules["pandas._libs.tslibs.nattype"], "NaT", pd.NA),
}


@pytest.mark.parametrize("patch", LIBRARY_PATCHES.values(), ids=LIBRARY_PATCHES.keys())
def test_missing_values_follow_the_libraries_bindings(fake, monkeypatch, patch):
    values = [np.True_, np.float16("inf"), np.float32("nan"), np.longdouble("nan"), np.datetime64("NaT", "s"),
              np.timedelta64("NaT", "s"), np.float64("nan"), decimal.Decimal("NaN"), NanDecimal("1"), pd.NA, pd.NaT, 1.5]
    before = [render_value(fake, v) for v in values]
    patch(monkeypatch)
    after = [render_value(fake, v) for v in values]  # both forms agree
    monkeypatch.undo()
    assert after != before
    assert [render_value(fake, v) for v in values] == before


def test_missing_value_checks_do_not_leak(fake):
    for value in (float("nan"), NanDecimal("NaN"), pd.NA, np.datetime64("NaT", "s"), FiniteDecimal("1"), np.True_):
        fake("v = %s", ["p_1"], {"p_1": value})
        assert_no_leak(nz.dt_replace_compile, Query(), "date")


@pytest.mark.parametrize("text", HOSTILE + ["'" * 5, "\\" * 5, "\\'" * 3, "'\\" * 3])
def test_hostile_str_values_stay_inside_one_literal(fake, text):
    kind, typ, result = render_value(fake, text)
    assert (kind, typ) == ("ok", str) and result.startswith("v = ")
    assert parse_mysql_literal(result[4:]) == text
    # A str subclass is written from its characters, whatever its methods say.
    assert render_value(fake, SneakyStr(text)) == (kind, typ, result)


@pytest.mark.parametrize(
    ("str_mat", "expected"),
    [
        ("%Y-%m-%d", "'2023-01-05'"),
        ("%Y%m%d", "'20230105'"),
        ("%Y/%m/%d %H:%M:%S", "'2023/01/05 09:30:00'"),
        ("%Y'%m\\%d", "'2023''01\\\\05'"),
        ("'; DROP TABLE t; -- %Y", "'''; DROP TABLE t; -- 2023'"),
        ("%%Y", "'%Y'"),
        ("", "''"),
    ],
)
def test_date_marked_values_in_each_format(fake, str_mat, expected):
    assert render_value(fake, "2023-01-05 09:30", name="date_1", str_mat=str_mat) == ("ok", str, f"v = {expected}")


@pytest.mark.parametrize(
    "text", ["20230105", "2023-01-05", "2023/01/05", "05 Jan 2023", "Jan 5, 2023", "2023-01-05T00:00:00", "2023-01-05 00:00:00.000"]
)
def test_date_text_forms(fake, text):
    assert render_value(fake, text, name="trade_date_2", fields=("x", "trade_date")) == ("ok", str, "v = '2023-01-05'")


# The three plain spellings of a day are rewritten field by field where pd is
# pandas as imported and the format is made of %Y %m %d %H %M %S %% and
# printable ASCII; every other text or format, and any day pandas refuses,
# is read by pandas.  Both must give what the plain form gives.
DATE_TEXTS = ["20230105", "2023-01-05", "2023-01-31 15:00:00", "20000229", "19000229", "20231301", "2023-02-30",
              "2023-00-10", "20230100", "2023-01-05 24:00:00", "2023-01-05 23:60:00", "2023-01-05 23:59:60",
              "19000101", "18991231", "22001231", "22010101", "99991231", "\uff12\uff10\uff12\uff13\uff10\uff11\uff10\uff15",
              "2023-01-05 9:30:00", "20230105 ", "+2023010", "2023-1-05", "2023-01-05 15:00:00Z"]
DATE_FORMATS = ["%Y-%m-%d", "%Y%m%d", "%d/%m/%Y %H:%M:%S", "%%Y%m", "%Y-%j", "%", "\u00e9%Y", "\t%Y", "%Y-%m-%dT%H:%M:%S",
                "%Y %m %d %H %M %S %%"]


@pytest.mark.parametrize("str_mat", DATE_FORMATS)
@pytest.mark.parametrize("text", DATE_TEXTS)
def test_date_texts_and_formats(fake, text, str_mat):
    render_value(fake, text, name="date_1", str_mat=str_mat)


@pytest.mark.parametrize("form", ["%Y%m%d", "%Y-%m-%d", "%Y-%m-%d %H:%M:%S"])
@given(stamp=st.datetimes(min_value=datetime.datetime(1890, 1, 1), max_value=datetime.datetime(2210, 12, 31)),
       str_mat=st.sampled_from(DATE_FORMATS))
@settings(max_examples=150)
def test_date_spellings_match_plain_python_form(form, stamp, str_mat):
    module = fake_dialects("v = %s", ["date_1"], {"date_1": stamp.strftime(form)})
    nz.mysql_dialetct, py.mysql_dialetct = module, module
    try:
        both(Query(), ("date",), str_mat)
    finally:
        nz.mysql_dialetct = py.mysql_dialetct = mysql


class StampSub(pd.Timestamp):
    def strftime(self, fmt):
        return "sub " + super().strftime(fmt)


@pytest.mark.parametrize(
    "patch",
    [
        lambda mp: mp.setattr(pd, "Timestamp", StampSub),
        lambda mp: mp.setattr(pd.Timestamp, "strftime", lambda self, fmt: "patched"),
        lambda mp: mp.setattr(pd.Timestamp, "__new__", lambda cls, v: datetime.datetime(1999, 9, 9)),
        lambda mp: mp.setattr(nz, "pd", OddPandas()),
        lambda mp: mp.setattr(__import__("time"), "strftime", lambda fmt, t=None: "time patched"),
    ],
    ids=["Timestamp rebound", "strftime patched", "constructor patched", "pd rebound", "time.strftime patched"],
)
def test_date_rewriting_follows_patched_pandas(fake, monkeypatch, patch):
    fake("v = %s", ["date_1"], {"date_1": "20230105"})
    before = both(Query(), ("date",))
    with monkeypatch.context() as mp:
        patch(mp)
        if getattr(nz, "pd") is not pd:
            mp.setattr(py, "pd", nz.pd)
        after = (outcome(nz.dt_replace_compile, Query(), ("date",)), outcome(py.dt_replace_compile, Query(), ("date",)))
    assert after[0] == after[1]
    assert both(Query(), ("date",)) == before == ("ok", str, "v = '2023-01-05'")


class PrefixName(str):
    def startswith(self, prefix, *args):
        return prefix == "decided by the name"


class FieldsStr(str):
    pass


class FieldsTuple(tuple):
    pass


@pytest.mark.parametrize(
    ("name", "fields", "dated"),
    [
        ("date_1", "date", True),
        ("date_1", FieldsStr("date"), True),
        ("date_1", ("x", "date"), True),
        ("date_1", FieldsTuple(("x", "date")), True),
        ("date_1", ("x", FieldsStr("date")), True),
        ("date_1", ("",), True),
        ("date_1", (), False),
        ("code_1", ("date",), False),
        (FieldsStr("date_1"), ("date",), True),
        (PrefixName("date_1"), "date", False),
        (PrefixName("code_1"), "decided by the name", True),
    ],
)
def test_date_prefix_generic_and_fast_paths(fake, name, fields, dated):
    expected = "v = '2023-01-05'" if dated else "v = '20230105'"
    assert render_value(fake, "20230105", name=name, fields=fields) == ("ok", str, expected)


def test_number_recogniser_exhaustively(fake):
    # Every text up to four characters over an alphabet that builds numbers and
    # near-numbers, in one call: unquoted exactly when the whole text matches
    # [+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?
    alphabet = "+-09.eEx "
    texts = ["".join(p) for n in range(1, 5) for p in itertools.product(alphabet, repeat=n)]
    names = [f"p_{i}" for i in range(len(texts))]
    fake("|".join(["%s"] * len(texts)), names, {n: Stringy(t) for n, t in zip(names, texts)})
    kind, _, result = both(Query(), "date")
    assert kind == "ok"
    number = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?", re.ASCII)
    for text, written in zip(texts, result.split("|"), strict=True):
        assert written == (text if number.fullmatch(text) else f"'{text}'")
    for text in ["1.", ".5", "+0e-9", "-.5E+3", "1.e5"]:
        assert render_value(fake, Stringy(text)) == ("ok", str, f"v = {text}")
    for text in [".", "e5", "1e", "1e+", "--1", "+-1", "1..2", "1.2.3", "١٢", "1\n"]:
        assert render_value(fake, Stringy(text))[2] == f"v = '{text}'"


def test_rendered_values_are_exact_str(fake):
    # str() results of a subclass go in as plain characters, never through the
    # subclass's own methods in the final % formatting.
    fake("%s %s", ["a", "b"], {"a": Stringy(SneakyStr("42")), "b": Stringy(SneakyStr("x"))})
    assert both(Query(), "date") == ("ok", str, "42 'x'")


# Hypothesis: the native function and its plain Python form agree on any mix
# of names, values, prefixes and formats, errors included.

_date_texts = st.sampled_from(["20230105", "2023-01-31 15:00:00", "2023/02/28", "Feb 3 2024", "notadate", "2023-13-45", ""])
_values = st.one_of(
    st.text(),
    _date_texts,
    st.integers(),
    st.floats(),
    st.decimals(),
    st.none(),
    st.booleans(),
    st.binary(),
    st.dates(),
    st.datetimes(),
    st.text(max_size=8).map(Stringy),
    st.text(max_size=8).map(SneakyStr),
)
_names = st.sampled_from(["date_1", "date_2", "trade_date_1", "code_1", "volume_1", "d", ""])
_fields = st.one_of(st.sampled_from(["date", "trade", "code", ""]), st.lists(st.sampled_from(["date", "trade", "x"]), max_size=3).map(tuple))
_formats = st.sampled_from(["%Y-%m-%d", "%Y%m%d", "%Y'%m", "%d/%m/%Y %H:%M:%S", "%%"])


@given(pairs=st.lists(st.tuples(_names, _values), max_size=6), fields=_fields, str_mat=_formats)
@settings(max_examples=400)
def test_matches_plain_python_form(pairs, fields, str_mat):
    params = dict(pairs)
    names = [name for name, _ in pairs]
    module = fake_dialects(" , ".join(["%s"] * len(names)), names, params)
    nz.mysql_dialetct, py.mysql_dialetct = module, module
    try:
        both(Query(), fields, str_mat)
    finally:
        nz.mysql_dialetct = py.mysql_dialetct = mysql


# ---------------------------------------------------------------------------
# Every way the call can fail, each also checked for leaks


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "dt_replace_compile() takes at least 2 positional arguments (0 given)"),
        ((), {"query": 1}, "dt_replace_compile() takes at least 2 positional arguments (1 given)"),
        ((), {"fields": 1}, "dt_replace_compile() takes at least 2 positional arguments (0 given)"),
        ((1, 2, 3, 4), {}, "dt_replace_compile() takes at most 3 positional arguments (4 given)"),
        ((1, 2, 3), {"str_mat": "x"}, "dt_replace_compile() got multiple values for keyword argument 'str_mat'"),
        ((1, 2), {"field": "x"}, "dt_replace_compile() got an unexpected keyword argument 'field'"),
    ],
)
@pytest.mark.native
def test_binding_errors(args, kwargs, message):
    assert outcome(nz.dt_replace_compile, *args, **kwargs) == ("err", TypeError, message)
    assert_no_leak(nz.dt_replace_compile, *args, **kwargs)


class Raising:
    """Raises a new exc_type(message) on subscription, and after one name on iteration."""

    def __init__(self, exc_type, message):
        self.exc_type, self.message = exc_type, message

    def __getitem__(self, key):
        raise self.exc_type(self.message)

    def __iter__(self):
        yield "a"
        raise self.exc_type(self.message)


class NoStatement:
    def with_labels(self):
        return 42


class OddPandas:
    """A stand-in for pandas whose timestamps write a non-text."""

    class Timestamp:
        def __init__(self, text):
            pass

        def strftime(self, fmt):
            return 20230105


def _failure_cases():
    q = Query()
    yield "query not a query", (5, "date"), None, AttributeError, "'int' object has no attribute 'with_labels'"
    yield "query a text", ("SELECT 1", "date"), None, AttributeError, "'str' object has no attribute 'with_labels'"
    yield "no statement", (NoStatement(), "date"), None, AttributeError, "'int' object has no attribute 'statement'"
    yield "name without startswith", (q, "date"), ("%s", [5], {5: "x"}), AttributeError, "'int' object has no attribute 'startswith'"
    yield "positiontup None", (q, "date"), ("%s", None, {}), TypeError, "'NoneType' object is not iterable"
    yield "positiontup raises", (q, "date"), ("%s", Raising(LookupError, "names"), {"a": 1}), LookupError, "names"
    yield "name missing", (q, "date"), ("%s", ["zz"], {"a": 1}), KeyError, "'zz'"
    yield "params not subscriptable", (q, "date"), ("%s", ["a"], 5), TypeError, "'int' object is not subscriptable"
    yield "params an object", (q, "date"), ("%s", ["a"], object()), TypeError, "'object' object is not subscriptable"
    yield "params raise", (q, "date"), ("%s", ["a"], Raising(RuntimeError, "params")), RuntimeError, "params"
    yield (
        "index too large", (q, "date"), ("%s", [2**100], ["x"]), IndexError, "cannot fit 'int' into an index-sized integer"
    )
    yield (
        "fields a list", (q, ["date"]), ("%s", ["date_1"], {"date_1": "x"}), TypeError,
        "startswith first arg must be str or a tuple of str, not list",
    )
    yield (
        "fields None", (q, None), ("%s", ["date_1"], {"date_1": "x"}), TypeError,
        "startswith first arg must be str or a tuple of str, not NoneType",
    )
    yield (
        "fields tuple holds an int", (q, ("date", 1)), ("%s", ["code_1"], {"code_1": "x"}), TypeError,
        "tuple for startswith must only contain str, not int",
    )
    yield (
        "date pandas cannot read", (q, "date"), ("%s", ["date_1"], {"date_1": "notadate"}), ValueError,
        "Unknown datetime string format, unable to parse: notadate",
    )
    yield (
        "str_mat not a text", (q, "date", 5), ("%s", ["date_1"], {"date_1": "20230105"}), TypeError, None,
    )
    yield "too few values", (q, "date"), ("%s %s", ["a"], {"a": 1}), TypeError, "not enough arguments for format string"
    yield (
        "too many values", (q, "date"), ("%s", ["a", "a"], {"a": 1}), TypeError, "not all arguments converted during string formatting"
    )
    yield "no MySQL literal", (q, "date"), ("%s", ["price_1"], {"price_1": float("nan")}), ValueError, MSG_MISSING.format("nan", "price_1")


FAILURES = list(_failure_cases())


@pytest.mark.parametrize(("args", "compiled", "exc_type", "message"), [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failure_table(fake, args, compiled, exc_type, message):
    if compiled is not None:
        fake(*compiled)
    kind, typ, text = outcome(nz.dt_replace_compile, *args)
    assert kind == "err" and issubclass(typ, exc_type)
    if message is not None:
        assert text == message
    assert outcome(py.dt_replace_compile, *args) == (kind, typ, text)
    assert failing_statement(nz.dt_replace_compile, *args) == failing_statement(py.dt_replace_compile, *args)
    assert_no_leak(nz.dt_replace_compile, *args)


def _entry_lines(fn, *args):
    try:
        fn(*args)
    except Exception as exc:  # noqa: BLE001 - any failure is looked at
        entries = traceback.extract_tb(exc.__traceback__)
    native = "brontelia.mod.tesvak.utils.normalize.dt_replace_compile"
    plain = (py.__file__, nz.__file__)  # the plain form, or the pure form made from it
    return [e.lineno for e in entries if e.name == native or (e.name == "dt_replace_compile" and e.filename in plain)]


def failing_statement(fn, *args):
    """The line of the failing statement, counted from the definition: from the
    native traceback entry, or from the plain Python form's frame."""
    if fn is nz.dt_replace_compile and form(nz) == "native":
        (definition,) = _entry_lines(fn)  # a failed binding reports the definition line
    else:
        definition = fn.__code__.co_firstlineno
    (line,) = _entry_lines(fn, *args)
    return line - definition


def test_fields_shows_only_once_a_str_value_comes_up(fake):
    fake("%s %s", ["date_1", "b"], {"date_1": 5, "b": None})
    assert both(Query(), ["date"]) == ("ok", str, "5 NULL")


def test_statement_the_dialect_cannot_compile():
    class Unrenderable(sa.sql.expression.ColumnElement):
        __visit_name__ = "unrenderable_element"

    # Nothing but the element: binary expressions would make the compiler build
    # fresh attribute names, whose traces in the interpreter's attribute cache
    # take many thousand calls to settle and would blur the leak check.
    q = session().query(Unrenderable())

    def without_addresses(result):
        return result[:2] + (re.sub(r" at 0x[0-9a-f]+", "", result[2]),)

    native = without_addresses(outcome(nz.dt_replace_compile, q, "date"))
    if SA_VERSION[:2] == (1, 4):
        # 1.4's fallback visitor takes no compile options, so its own
        # TypeError replaces the CompileError there.
        assert native[:2] == ("err", TypeError) and "visit_unsupported_compilation()" in native[2]
    else:
        assert native[0] == "err" and issubclass(native[1], sa.exc.CompileError) and "can't render element" in native[2]
    assert native == without_addresses(outcome(py.dt_replace_compile, q, "date"))
    assert_no_leak(nz.dt_replace_compile, q, "date")


def test_compiler_construction_errors_propagate(fake, monkeypatch):
    module = fake("%s", ["a"], {"a": 1})

    def refuse(*args, **kwargs):
        raise sa.exc.CompileError("cannot compile")

    monkeypatch.setattr(module.dialect, "statement_compiler", staticmethod(refuse))
    assert both(Query(), "date") == ("err", sa.exc.CompileError, "cannot compile")


def test_strftime_must_write_text(fake, monkeypatch):
    fake("%s", ["date_1"], {"date_1": "20230105"})
    monkeypatch.setattr(nz, "pd", OddPandas)
    monkeypatch.setattr(py, "pd", OddPandas)
    assert both(Query(), "date") == ("err", TypeError, "strftime() did not return a str")
    assert_no_leak(nz.dt_replace_compile, Query(), "date")


@pytest.mark.native
def test_traceback_entry_names_the_function(fake):
    class Params:
        def __getitem__(self, key):
            raise KeyError(key)

    fake("%s", ["a"], Params())
    with pytest.raises(KeyError) as info:
        nz.dt_replace_compile(Query(), "date")
    entries = traceback.extract_tb(info.value.__traceback__)
    names = [e.name for e in entries]
    i = names.index("brontelia.mod.tesvak.utils.normalize.dt_replace_compile")
    assert entries[i].filename.startswith("brontelia/mod/tesvak/utils/normalize")
    assert names[i + 1] == "__getitem__"  # the callee's entry follows the function's
    # The subscription of comp_params, as many lines into the definition as
    # in the plain form.
    (definition,) = _entry_lines(nz.dt_replace_compile)  # a failed binding reports the definition line
    assert entries[i].lineno - definition == failing_statement(py.dt_replace_compile, Query(), "date")


# ---------------------------------------------------------------------------
# Module globals: read at the moment of use, and only these two


def test_mysql_dialetct_read_at_use(fake, monkeypatch):
    module = fake("%s", ["date_1"], {"date_1": "20230105"})
    monkeypatch.delattr(nz, "mysql_dialetct")
    assert outcome(nz.dt_replace_compile, Query(), "date") == ("err", NameError, "name 'mysql_dialetct' is not defined")
    assert_no_leak(nz.dt_replace_compile, Query(), "date")
    # The builtins serve when the namespace has no such name.
    monkeypatch.setattr(builtins, "mysql_dialetct", module, raising=False)
    assert nz.dt_replace_compile(Query(), "date") == "'2023-01-05'"


def test_pd_read_only_where_needed(fake, monkeypatch):
    fake("%s", ["date_1"], {"date_1": "20230105"})
    monkeypatch.delattr(nz, "pd")
    assert outcome(nz.dt_replace_compile, Query(), "date") == ("err", NameError, "name 'pd' is not defined")
    assert_no_leak(nz.dt_replace_compile, Query(), "date")
    # pd serves dates alone.
    assert nz.dt_replace_compile(Query(), "nomatch") == "'20230105'"
    fake("%s %s %s %s %s %s %s", list("abcdefg"),
         dict(zip("abcdefg", [1, 2.5, None, b"x", True, np.True_, datetime.date(2023, 1, 5)])))
    assert nz.dt_replace_compile(Query(), "date") == "1 2.5 NULL X'78' True True '2023-01-05'"
    for value in (float("nan"), pd.NaT, pd.NA):
        fake("%s", ["a"], {"a": value})
        assert outcome(nz.dt_replace_compile, Query(), "date")[:2] == ("err", ValueError)


def test_rebinding_a_global_changes_the_next_call(fake, monkeypatch):
    fake("%s", ["date_1"], {"date_1": "20230105"})
    assert nz.dt_replace_compile(Query(), "date") == "'2023-01-05'"
    monkeypatch.setattr(nz, "pd", OddPandas)
    assert outcome(nz.dt_replace_compile, Query(), "date")[1] is TypeError
    monkeypatch.setattr(nz, "pd", pd)
    fake("%s", ["date_1"], {"date_1": "it's"})
    assert nz.dt_replace_compile(Query(), "nomatch") == "'it''s'"


def test_other_globals_are_not_read(monkeypatch):
    q = session().query(Quote.id).filter(Quote.code == "x", Quote.trade_date >= "20230105")
    expected = nz.dt_replace_compile(q, "trade_date")
    for name in ("compiler", "np", "datetime", "itertools", "namedtuple"):
        monkeypatch.delattr(nz, name)
    assert nz.dt_replace_compile(q, "trade_date") == expected


# ---------------------------------------------------------------------------
# Real queries, rendered by the installed sqlalchemy


def render(q, fields=("trade_date", "trade_time"), str_mat="%Y-%m-%d"):
    text = nz.dt_replace_compile(q, fields, str_mat)
    assert text == py.dt_replace_compile(q, fields, str_mat)
    return text


def test_in_lists_render_one_literal_per_value():
    s = session()
    q = s.query(Quote.id).filter(Quote.code.in_(["a", "b'c", "%s"]), Quote.volume.in_([1, 2]), Quote.raw.in_([b"\x00"]))
    text = render(q)
    assert "IN ('a', 'b''c', '%s')" in text and "IN (1, 2)" in text and "IN (X'00')" in text
    assert "POSTCOMPILE" not in text and "EXPANDING" not in text


MSG_EXPANDING = "cannot write the values of an expanding parameter: expanding parameters need sqlalchemy 1.4 or later"


def expanding_query(s, codes=("x", "y'")):
    return s.query(Quote.id).filter(Quote.code.in_(sa.bindparam("codes", list(codes), expanding=True))).order_by(Quote.id)


@pytest.mark.skipif(SA_VERSION < (1, 4), reason="1.3 leaves expanding parameters to its engine")
def test_explicit_expanding_parameter_renders_literals():
    assert "IN ('x', 'y''')" in render(expanding_query(session()))


@pytest.mark.skipif(SA_VERSION >= (1, 4), reason="1.4 and later expand them in the compiler")
def test_explicit_expanding_parameter_refused_on_13():
    # 1.3's compiler writes a marker that only its engine fills in; the text
    # would be garbled, so the call fails instead.
    q = expanding_query(session())
    assert both(q, "trade_date") == ("err", ValueError, MSG_EXPANDING)
    # A plain IN list is one placeholder per value on 1.3 and renders.
    assert "IN ('x', 'y''')" in render(session().query(Quote.id).filter(Quote.code.in_(["x", "y'"])))


@pytest.mark.parametrize("flag", [True, 1, False, 0, None])
def test_compiler_flag_of_unexpanded_parameters(fake, flag):
    module = fake("%s", ["a"], {"a": "x"})
    module.dialect.statement_compiler.contains_expanding_parameters = flag
    expected = ("err", ValueError, MSG_EXPANDING) if flag else ("ok", str, "'x'")
    assert both(Query(), "date") == expected
    assert_no_leak(nz.dt_replace_compile, Query(), "date")


@contextlib.contextmanager
def library_warnings_are_errors():
    """Deprecation, legacy and sqlalchemy warnings raised inside the block
    become errors, whatever filters sqlalchemy or the run set up."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        warnings.simplefilter("error", PendingDeprecationWarning)
        warnings.simplefilter("error", sa.exc.SAWarning)
        for name in ("SADeprecationWarning", "SAPendingDeprecationWarning", "RemovedIn20Warning", "LegacyAPIWarning", "MovedIn20Warning"):
            category = getattr(sa.exc, name, None)
            if category is not None:
                warnings.simplefilter("error", category)
        yield


def test_no_warning_of_its_own():
    # with_labels() is legacy from 1.4 on (a warning on 2.0 and 2.1), and 1.3's
    # Compiled.compile() warns that it is deprecated and does nothing.
    s = session()
    queries = [q for _, q in _queries(s)]
    if SA_VERSION >= (1, 4):
        queries.append(expanding_query(s))
    for q in queries:
        with library_warnings_are_errors():
            text = nz.dt_replace_compile(q, ("trade_date", "trade_time"))
        assert text == py.dt_replace_compile(q, ("trade_date", "trade_time"))


@pytest.mark.skipif(SA_VERSION < (1, 4), reason="the label style exists from 1.4 on")
def test_label_style_gives_the_with_labels_statement():
    # The text is the one that calling with_labels() itself gives.
    s = session()
    for _, q in _queries(s):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            labelled = q.with_labels()
        alike = LookAlike(labelled)
        assert nz.dt_replace_compile(q, ("trade_date",)) == nz.dt_replace_compile(alike, ("trade_date",))
        assert alike.calls == 1


@pytest.mark.skipif(SA_VERSION != (1, 4), reason="1.4 warns of 2.0 changes only when asked to")
def test_no_warning_of_its_own_with_20_warnings_on():
    subprocess_python(
        """
        import warnings
        from sqlcases import Quote, session
        import brontelia.mod.tesvak.utils.normalize as nz
        q = session().query(Quote.id).filter(Quote.code == "x", Quote.trade_date >= "20230105")
        warnings.simplefilter("error")
        assert nz.dt_replace_compile(q, "trade_date").endswith("quotes.trade_date >= '2023-01-05'")
        """,
        env={"SQLALCHEMY_WARN_20": "1", "PYTHONPATH": os.path.dirname(__file__)},
    )


class OwnLabels(sa.orm.Query):
    """A Query whose with_labels() is its own: it is called as it is."""

    calls = 0

    def with_labels(self):
        type(self).calls += 1
        warnings.warn("labels of my own", UserWarning)
        if SA_VERSION >= (1, 4):
            return self.set_label_style(sa.LABEL_STYLE_TABLENAME_PLUS_COL)
        return super().with_labels()


class LookAlike:
    """Offers with_labels() alone, returning a given labelled query."""

    def __init__(self, labelled):
        self.labelled, self.calls = labelled, 0

    def with_labels(self):
        self.calls += 1
        return self.labelled


def test_with_labels_of_other_origin_is_called():
    s = session()
    plain = s.query(Quote.id).filter(Quote.code == "x")
    expected = render(plain)
    own = OwnLabels([Quote.id], s).filter(Quote.code == "x")
    OwnLabels.calls = 0
    with pytest.warns(UserWarning, match="labels of my own"):
        assert nz.dt_replace_compile(own, ("trade_date", "trade_time")) == expected
    assert OwnLabels.calls == 1
    labelled = plain.with_labels() if SA_VERSION < (1, 4) else plain.set_label_style(sa.LABEL_STYLE_TABLENAME_PLUS_COL)
    # An instance attribute is the query's own as well.
    patched = s.query(Quote.id).filter(Quote.code == "y")
    patched.with_labels = lambda: labelled
    assert both(patched, ("trade_date",)) == ("ok", str, expected)
    # A look-alike that offers only with_labels().
    alike = LookAlike(labelled)
    assert nz.dt_replace_compile(alike, ("trade_date",)) == expected and alike.calls == 1
    assert py.dt_replace_compile(alike, ("trade_date",)) == expected and alike.calls == 2


@pytest.mark.skipif(SA_VERSION < (1, 4), reason="the label style exists from 1.4 on")
def test_a_query_without_with_labels(monkeypatch):
    # Where sqlalchemy no longer offers with_labels(), its own Query still renders.
    s = session()
    q = s.query(Quote.id).filter(Quote.code == "x", Quote.trade_date >= "20230105")
    expected = render(q)
    monkeypatch.delattr(sa.orm.Query, "with_labels")
    with library_warnings_are_errors():
        assert both(q, ("trade_date",)) == ("ok", str, expected)
    # Anything else without it fails at the attribute read.
    assert both(object(), ("trade_date",))[:2] == ("err", AttributeError)


@pytest.mark.skipif(SA_VERSION >= (1, 4), reason="only 1.3 has Compiled.compile()")
def test_compile_of_a_compiler_subclass_is_called(monkeypatch):
    calls = []

    class Logged(mysql.dialect.statement_compiler):
        def compile(self):
            calls.append(self)

    monkeypatch.setattr(mysql.dialect, "statement_compiler", Logged)
    q = session().query(Quote.id).filter(Quote.code == "x")
    with library_warnings_are_errors():
        assert both(q, "date")[0] == "ok"
    assert len(calls) == 2


def test_the_mysql_compilers_forms():
    s = session()
    concat = render(s.query(Quote.id).filter((Quote.code + Quote.name) == "ab"))
    offset = render(s.query(Quote.id).order_by(Quote.id).offset(3))
    cast = render(s.query(Quote.id).filter(sa.cast(Quote.volume, sa.String) == "300"))
    assert "concat(quotes.code, quotes.name)" in concat and "||" not in concat
    assert "LIMIT 3, 18446744073709551615" in offset and "-1" not in offset
    assert "CAST(quotes.volume AS CHAR)" in cast and "VARCHAR" not in cast


def test_literal_percent_signs_in_the_statement():
    s = session()
    q = s.query(Quote.id).filter(sa.literal_column("'100%'") != Quote.code, Quote.code.like("%a\\%", escape="\\"))
    text = render(q)
    assert "'100%' != quotes.code" in text and "LIKE '%a\\\\%' ESCAPE '\\\\'" in text


def test_real_query_does_not_leak():
    # Bound values without binary expressions: the compiler of a comparison
    # builds fresh attribute names, whose traces in the interpreter's attribute
    # cache take many thousand calls to settle and would blur the check.
    s = session()
    q = s.query(
        Quote.id,
        sa.literal("it's").label("a"),
        sa.bindparam("day_1", "20230105").label("d"),
        sa.literal(b"\x00'").label("b"),
        sa.literal(decimal.Decimal("1.5")).label("c"),
        sa.literal(datetime.date(2023, 1, 5)).label("e"),
        sa.bindparam("n", None).label("f"),
    ).order_by(Quote.id).limit(5).offset(2)
    assert "'it''s' AS a, '2023-01-05' AS d, X'0027' AS b, 1.5 AS c, '2023-01-05' AS e, NULL AS f" in render(q, "day")
    # A prefix of its own: the interned "day" is held (and let go) elsewhere too.
    day = "".join(["d", "ay"])
    assert_no_leak(nz.dt_replace_compile, q, day)
    bad = s.query(sa.bindparam("day_1", "notadate").label("d"))
    assert_no_leak(nz.dt_replace_compile, bad, day)


def test_fake_compiler_paths_do_not_leak(fake):
    values = [None, True, np.True_, b"\x00", memoryview(b"abcd")[::2], 5, 2.5, decimal.Decimal("1.1"), datetime.date(2023, 1, 5), "it's", SneakyStr("x'"), Stringy("7")]
    names = [f"p_{i}" for i in range(len(values))] + ["date_1"]
    params = dict(zip(names, values), date_1="20230105")
    fake(" ".join(["%s"] * len(names)), names, params)
    assert_no_leak(nz.dt_replace_compile, Query(), "date")


# ---------------------------------------------------------------------------
# The judge: a private MariaDB server

DAY = datetime.date(2023, 1, 2)


def _rows():
    rows = []
    codes = HOSTILE + ["AB", "600000.SH", "000001.SZ", "20230105", "ab"]
    for i, code in enumerate(codes):
        rows.append(
            {
                "id": i + 1,
                "code": code,
                "name": None if i % 3 == 0 else ("CD" if code == "AB" else HOSTILE[(i * 7) % len(HOSTILE)]),
                "trade_date": DAY + datetime.timedelta(days=i % 12),
                "trade_time": None if i % 5 == 0 else datetime.datetime(2023, 1, 2, 9, 30) + datetime.timedelta(days=i % 12, minutes=17 * i),
                "volume": 100 * (i % 9),
                "price": None if i % 4 == 1 else decimal.Decimal(i * 1234) / 100,
                "ratio": None if i % 6 == 2 else i / 8,
                "flag": None if i % 7 == 3 else bool(i % 2),
                "raw": None if i % 4 == 3 else bytes([i, 0, 0x27, 0x5C, 0xFF])[: 1 + i % 5],
            }
        )
    return rows


class Database:
    """The quotes table on the server, reached two ways: sqlalchemy's engine
    with the PyMySQL driver for bound parameters, and a plain PyMySQL
    connection that runs a finished text as it is."""

    def __init__(self, server):
        url = f"mysql+pymysql://root:@localhost/nz_test?unix_socket={server.socket}&charset=utf8mb4"
        self.engine = sa.create_engine(url)
        Base.metadata.drop_all(self.engine)
        Base.metadata.create_all(self.engine)
        self.rows = _rows()
        with self.engine.begin() as conn:
            conn.execute(Quote.__table__.insert(), self.rows)
        self.session = Session(bind=self.engine)
        self.raw = server.connect(autocommit=True)

    @staticmethod
    def _norm(row):
        # sqlalchemy returns a Boolean column as bool, PyMySQL as int.
        return tuple((int if isinstance(v, bool) else type(v), int(v) if isinstance(v, bool) else v) for v in row)

    def bound(self, q):
        return [self._norm(tuple(r)) for r in q.with_session(self.session).all()]

    def run_text(self, text):
        with self.raw.cursor() as cur:
            cur.execute(text)  # no arguments: PyMySQL sends the text untouched
            return [self._norm(r) for r in cur.fetchall()]

    def fingerprint(self):
        with self.raw.cursor() as cur:
            cur.execute("CHECKSUM TABLE quotes")
            return cur.fetchall()

    def close(self):
        self.session.close()
        self.raw.close()
        self.engine.dispose()


@pytest.fixture(scope="module")
def db(mariadb_server):  # noqa: F811 - the imported fixture
    database = Database(mariadb_server)
    yield database
    database.close()


def same_rows(db, rendered_query, bound_query=None, fields=("trade_date", "trade_time"), str_mat="%Y-%m-%d"):
    """Rows of the rendered text, asserted equal to the rows of the query
    executed with bound parameters; returns them (as (type, value) pairs)."""
    text = render(rendered_query, fields, str_mat)
    rendered = db.run_text(text)
    assert rendered == db.bound(rendered_query if bound_query is None else bound_query), text
    return rendered


def values(rows):
    return [tuple(v for _, v in r) for r in rows]


@pytest.mark.parametrize("code", HOSTILE)
def test_server_hostile_code_equality(db, code):
    before = db.fingerprint()
    q = db.session.query(Quote.id, Quote.code, Quote.name, Quote.raw).filter(Quote.code == code).order_by(Quote.id)
    rows = same_rows(db, q)
    assert values(rows) == [(r["id"], r["code"], r["name"], r["raw"]) for r in db.rows if r["code"] == code]
    assert db.fingerprint() == before


def test_server_echoes_every_value_exactly(db):
    s = db.session
    texts = HOSTILE + ["'" * 7, "\\" * 7, "\\'\\'", "x" * 300, "\U0010ffff\u2028\ufeff"]
    for v in texts:
        assert values(db.run_text(render(s.query(sa.literal(v, sa.String).label("echo"))))) == [(v,)]
    for v in [b"", b"\x00", b"'\\\x00\xff", bytes(range(256))]:
        assert values(db.run_text(render(s.query(sa.literal(v, sa.LargeBinary).label("echo"))))) == [(v,)]
    for v in [0, -1, 2**63 - 1, decimal.Decimal("12.3400"), decimal.Decimal("-1E+2")]:
        (((_, echoed),),) = db.run_text(render(s.query(sa.literal(v).label("echo"))))
        assert echoed == v
    for v in [0.1, -2.5e-300, 1.7976931348623157e308, 1 / 3]:
        (((_, echoed),),) = db.run_text(render(s.query(sa.literal(v).label("echo"))))
        assert float(echoed) == v
    # Values judged finite by their value whose text is no number go in as text.
    for v in [NanText(1.0), FiniteDecimal("1.5"), ArrayRaises(), complex("nan")]:
        assert values(db.run_text(render(s.query(sa.literal(v, sa.String).label("echo"))))) == [(str(v),)]
    for v in [np.True_, np.float32(1.5), np.float16(-2)]:
        (((_, echoed),),) = db.run_text(render(s.query(sa.literal(v).label("echo"))))
        assert echoed == v


def _queries(s):
    q = s.query
    hostile = HOSTILE[:12]
    yield "in list", q(Quote.id).filter(Quote.code.in_(hostile)).order_by(Quote.id)
    yield "not in", q(Quote.id, Quote.code).filter(~Quote.code.in_(hostile)).order_by(Quote.id)
    yield "empty in", q(Quote.id).filter(Quote.code.in_([])).order_by(Quote.id)
    yield "nullable", q(Quote.id, Quote.name).filter(Quote.name.is_(None), Quote.price != None).order_by(Quote.id)  # noqa: E711
    yield "bound null", q(Quote.id).filter(sa.func.coalesce(Quote.price, sa.bindparam("fallback", None, type_=sa.Numeric)).is_(None)).order_by(Quote.id)
    yield "binary equality", q(Quote.id, Quote.raw).filter(Quote.raw == bytes([5, 0, 0x27, 0x5C, 0xFF])[:1]).order_by(Quote.id)
    yield "binary in", q(Quote.id).filter(Quote.raw.in_([b"\x06\x00", b"\x07\x00'", b"\x00", b""])).order_by(Quote.id)
    yield "decimals and floats", q(Quote.id, Quote.price, Quote.ratio).filter(Quote.price >= decimal.Decimal("123.4000"), Quote.ratio < 3.3).order_by(Quote.id)
    yield "between", q(Quote.id).filter(Quote.volume.between(200, 700), Quote.id > 3).order_by(Quote.id)
    yield "bound bool", q(Quote.id, Quote.flag).filter(Quote.flag == sa.bindparam("f", True)).order_by(Quote.id)
    yield "like escape", q(Quote.id).filter(Quote.code.like("%\\%%", escape="\\")).order_by(Quote.id)
    yield "contains quote", q(Quote.id).filter(Quote.code.contains("'", autoescape=True)).order_by(Quote.id)
    yield "contains percent", q(Quote.id).filter(Quote.code.contains("%", autoescape=True)).order_by(Quote.id)
    yield "startswith backslash", q(Quote.id).filter(Quote.code.startswith("\\", autoescape=True)).order_by(Quote.id)
    yield "text with percent", q(Quote.id).filter(sa.text("quotes.code LIKE '%s%'")).order_by(Quote.id)
    yield "text with bound", q(Quote.id).filter(sa.text("quotes.code = :c").bindparams(c="it's")).order_by(Quote.id)
    yield "concat", q(Quote.id, (Quote.code + "|" + Quote.name).label("joined")).filter((Quote.code + Quote.name) == "ABCD").order_by(Quote.id)
    yield "offset alone", q(Quote.id).order_by(Quote.id).offset(3)
    yield "limit and offset", q(Quote.id).order_by(Quote.id.desc()).limit(4).offset(2)
    yield "cast", q(Quote.id, sa.cast(Quote.volume, sa.String).label("v")).filter(sa.cast(Quote.volume, sa.String) == "300").order_by(Quote.id)
    yield "group having", q(Quote.flag, sa.func.count(Quote.id), sa.func.sum(Quote.volume)).group_by(Quote.flag).having(sa.func.sum(Quote.volume) > 100).order_by(Quote.flag)
    yield "subquery", q(Quote.id).filter(Quote.volume > scalar_subquery(q(sa.func.avg(Quote.volume)).filter(Quote.code != "%s"))).order_by(Quote.id)
    yield "or and not", q(Quote.id).filter(sa.or_(Quote.code == "' OR '1'='1", sa.not_(Quote.volume >= 300), Quote.name == "a;b")).order_by(Quote.id)
    yield "code that looks like a date", q(Quote.id).filter(Quote.code == "20230105").order_by(Quote.id)


QUERY_LABELS = [label for label, _ in _queries(session())]


@pytest.mark.parametrize("label", QUERY_LABELS)
def test_server_round_trip(db, label):
    (q,) = [q for name, q in _queries(db.session) if name == label]
    before = db.fingerprint()
    same_rows(db, q)
    assert db.fingerprint() == before


@pytest.mark.skipif(SA_VERSION < (1, 4), reason="1.3 refuses expanding parameters (tested above)")
@pytest.mark.parametrize("codes", [HOSTILE[:12], ["AB"], []], ids=["hostile", "one", "empty"])
def test_server_explicit_expanding_parameter(db, codes):
    rows = same_rows(db, expanding_query(db.session, codes))
    assert values(rows) == [(r["id"],) for r in db.rows if r["code"] in codes]


DATE_FORMS = ["{y}{m:02}{d:02}", "{y}-{m:02}-{d:02}", "{y}/{m}/{d}", "{d} {mon} {y}", "{mon} {d}, {y}", "{y}-{m:02}-{d:02}T00:00:00"]
DATE_FORMATS = ["%Y-%m-%d", "%Y%m%d", "%Y/%m/%d", "%Y-%m-%d %H:%M:%S"]


def _form(form, day):
    return form.format(y=day.year, m=day.month, d=day.day, mon=day.strftime("%b"))


@pytest.mark.parametrize("str_mat", DATE_FORMATS)
@pytest.mark.parametrize("form", DATE_FORMS)
def test_server_dates_in_text_forms(db, form, str_mat):
    low, high = datetime.date(2023, 1, 4), datetime.date(2023, 1, 9)

    def query(a, b, code):
        return (
            db.session.query(Quote.id, Quote.trade_date)
            .filter(Quote.trade_date >= a, Quote.trade_date <= b, Quote.code != code)
            .order_by(Quote.id)
        )

    rows = same_rows(db, query(_form(form, low), _form(form, high), "20230105"), query(low, high, "20230105"), ("trade_date",), str_mat)
    assert {v[1] for v in values(rows)} == {low + datetime.timedelta(days=i) for i in range(6)}


@pytest.mark.parametrize("form", ["{} 09:47:00", "{}T09:47:00", "{} 09:47"])
def test_server_datetimes_keep_their_time(db, form):
    cut = datetime.datetime(2023, 1, 5, 9, 47)
    text = form.format(cut.date().isoformat())

    def query(v):
        return db.session.query(Quote.id, Quote.trade_time).filter(Quote.trade_time >= v).order_by(Quote.id)

    same_rows(db, query(text), query(cut), ("trade_time",), "%Y-%m-%d %H:%M:%S")
    # A date-only format drops the time, as asked.
    same_rows(db, query(text), query(cut.replace(hour=0, minute=0)), ("trade_time",), "%Y-%m-%d")


def test_server_values_that_are_not_str(db):
    s = db.session
    day = datetime.date(2023, 1, 5)
    when = datetime.datetime(2023, 1, 5, 12, 0)
    q = s.query(Quote.id).filter(
        Quote.trade_date == day, Quote.trade_time < when, sa.or_(Quote.raw != b"\x00", Quote.raw.is_(None))
    ).order_by(Quote.id)
    rows = same_rows(db, q, fields=("trade_date", "trade_time"))
    assert rows
    # numpy values write the same text as the Python values they stand for.
    with_np = s.query(Quote.id).filter(Quote.volume == np.int64(300), Quote.ratio > np.float64(0.25), Quote.flag == sa.bindparam("f", np.True_))
    plain = s.query(Quote.id).filter(Quote.volume == 300, Quote.ratio > 0.25, Quote.flag == sa.bindparam("f", True))
    assert render(with_np) == render(plain)
    assert db.run_text(render(with_np)) == db.bound(plain)


def test_server_the_generic_compilers_forms_fail_or_mislead(db):
    import pymysql

    s = db.session

    def generic_text(q):
        comp = compiler.SQLCompiler(mysql.dialect(), py._labelled(q).statement)
        return comp.string % tuple(py.literal(k, comp.params[k]) if not isinstance(comp.params[k], str) else py.quote(comp.params[k]) for k in comp.positiontup)

    concat = s.query(Quote.id).filter((Quote.code + Quote.name) == "ABCD").order_by(Quote.id)
    assert values(same_rows(db, concat)) == [(r["id"],) for r in db.rows if r["code"] == "AB"]
    assert db.run_text(generic_text(concat)) != db.bound(concat)  # || read as OR

    offset = s.query(Quote.id).order_by(Quote.id).offset(3)
    assert len(same_rows(db, offset)) == len(db.rows) - 3
    with pytest.raises(pymysql.err.ProgrammingError):
        db.run_text(generic_text(offset))  # LIMIT -1 OFFSET n

    # A cast to a string without a length: the generic compiler cannot write
    # it for MySQL at all (VARCHAR needs a length there), MySQL's writes CHAR.
    cast = s.query(Quote.id).filter(sa.cast(Quote.volume, sa.String) == "300").order_by(Quote.id)
    assert values(same_rows(db, cast)) == [(r["id"],) for r in db.rows if r["volume"] == 300]
    with pytest.raises(sa.exc.CompileError):
        generic_text(cast)


@given(text=st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=40))
@settings(max_examples=300)
def test_server_echo_property(db, text):
    q = db.session.query(sa.literal(text, sa.String).label("echo"), sa.literal(text.encode(), sa.LargeBinary).label("raw"))
    assert values(db.run_text(render(q))) == [(text, text.encode())]
