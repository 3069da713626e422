"""Notes on failed calls: an argument that is not what the function takes.

The exception keeps the type, message and traceback entry of the plain Python
form (oracles/); on CPython 3.11 and later it carries one note (PEP 678)
naming the function, the parameter, what it takes and what it got.  Errors
raised by the caller's own objects get no note, and neither does anything on
3.10.
"""

import sys

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

from harness import MODULE, assert_no_leak, entry_offset, oracle_offset, outcome, raised, tb_names
from oracles import calendar as py_calendar
from oracles import shaping as py_shaping
from oracles import sql as py_sql
from oracles import symbols as py_symbols
from sqlcases import SA_VERSION, Quote, session

# The notes are the native module's own.
pytestmark = pytest.mark.native

NOTES = sys.version_info >= (3, 11)

ORACLES = {
    "get_wek_interval": py_calendar,
    "get_mon_interval": py_calendar,
    "get_yea_interval": py_calendar,
    "get_symbol_type_rough": py_symbols,
    "pd_to_namedtuple": py_shaping,
    "dict_to_nametuple": py_shaping,
    "pad_nd2": py_shaping,
    "nd2_fromiter": py_shaping,
    "dt_replace_compile": py_sql,
}

DTSTR = "dtstr takes a date text starting YYYYMMDD (such as '20230615')"
TYPE_NAME = "tuple_name takes a str that is an identifier and no keyword, such as 'Bar'"
QUERY = "query takes a sqlalchemy ORM Query, such as session.query(T.code).filter(...)"
FIELDS = "fields takes a str or a tuple of str, the names of the date parameters (such as ('date',))"
LABELS = ("frame takes a pandas DataFrame whose column labels are field names: identifiers, no keyword, "
          "none starting with '_', no two alike")
DTYPE = "dtype takes a numpy dtype or what np.dtype() reads, such as 'f8' or [('a', 'i8'), ('b', 'f8')]"
ROWS = [[1, 2, 3], [4, 5, 6]]
A23 = np.arange(6.0).reshape(2, 3)


def query():
    """A query with a date parameter (trade_date_1) and a code parameter."""
    return session().query(Quote.code).filter(Quote.trade_date >= "20230105", Quote.code == "000001.SZ")


def select():
    """The same statement of sqlalchemy's core, which is no ORM Query."""
    columns = Quote.code if SA_VERSION >= (1, 4) else [Quote.code]
    return sa.select(columns).where(Quote.trade_date >= "20230105")


# (function, arguments, exception type, statement of the traceback entry,
#  the note after "<function>(): ")
CASES = [
    # dtstr: not a str, or a text strptime does not read as a date
    ("get_wek_interval", (20230615, 3), TypeError, 1, f"{DTSTR}; got 20230615 (int)"),
    ("get_wek_interval", ("2023-06-15", 3), ValueError, 4, f"{DTSTR}; got '2023-06-15' (str)"),
    ("get_mon_interval", ("20230230", 3), ValueError, 2, f"{DTSTR}; got '20230230' (str)"),
    ("get_yea_interval", (None, 3), TypeError, 1, f"{DTSTR}; got None (NoneType)"),
    ("get_yea_interval", (b"20230615", 3), TypeError, 2, f"{DTSTR}; got b'20230615' (bytes)"),
    # slices hash from 3.12 on: a dict looks one up
    ("get_wek_interval", ({"a": 1}, 3), KeyError if sys.version_info >= (3, 12) else TypeError, 4,
     f"{DTSTR}; got {{'a': 1}} (dict)"),
    ("get_mon_interval", ("x" * 40, 3), ValueError, 4, f"{DTSTR}; got '{'x' * 30}...' (str)"),
    # n: not an int, or reaching back before year 1
    ("get_wek_interval", ("20230615", "3"), TypeError, 6, "n takes an int, the number of weeks; got '3' (str)"),
    ("get_mon_interval", ("20230615", 2.0), TypeError, 9, "n takes an int, the number of months; got 2.0 (float)"),
    ("get_yea_interval", ("20230615", None), TypeError, 9, "n takes an int, the number of years; got None (NoneType)"),
    ("get_yea_interval", ("20230615", 5000), ValueError, 11,
     "n takes a number of years reaching back no further than year 1 (at most 2023 from 20230615); got 5000 (int)"),
    ("get_yea_interval", ("2023615", 5000), ValueError, 11,
     "n takes a number of years reaching back no further than year 1; got 5000 (int)"),
    ("get_mon_interval", ("20230615", 24271), ValueError, 27,
     "n takes a number of months reaching back no further than year 1 (at most 24270 from 20230615); "
     "got 24271 (int)"),
    ("get_wek_interval", ("20230615", 105528), OverflowError, 8,
     "n takes a number of weeks reaching back no further than year 1 (at most 105527 from 20230615); "
     "got 105528 (int)"),
    ("get_wek_interval", ("20230615", 10**30), OverflowError, 7,
     "n takes a number of weeks reaching back no further than year 1 (at most 105527 from 20230615); "
     f"got {10**30} (int)"),
    # symbol
    ("get_symbol_type_rough", (510050,), AttributeError, 1, "symbol takes a str such as '510050.SH'; got 510050 (int)"),
    ("get_symbol_type_rough", (b"510050",), TypeError, 1, "symbol takes a str such as '510050.SH'; got b'510050' (bytes)"),
    ("get_symbol_type_rough", (["510050.SH"] * 6,), AttributeError, 1,
     "symbol takes a str such as '510050.SH'; got ['510050.SH', '510050.SH', '510050.SH', '510050.SH', ...] (list)"),
    # frame, dic, tuple_name
    ("pd_to_namedtuple", ({"a": [1]}, "Bar"), AttributeError, 2,
     "frame takes a pandas DataFrame; got {'a': [1]} (dict)"),
    ("pd_to_namedtuple", (pd.DataFrame({"a": [1]}), "bad name"), ValueError, 2, f"{TYPE_NAME}; got 'bad name' (str)"),
    ("pd_to_namedtuple", (pd.DataFrame({"a": [1]}), 123), ValueError, 2, f"{TYPE_NAME}; got 123 (int)"),
    ("pd_to_namedtuple", (pd.DataFrame({"class": [1]}), "Bar"), ValueError, 2, f"{LABELS}; got a DataFrame with the column label 'class'"),
    ("pd_to_namedtuple", (pd.DataFrame([[1, 2]]), "Bar"), ValueError, 2, f"{LABELS}; got a DataFrame with the column label 0"),
    ("pd_to_namedtuple", (pd.DataFrame({"a": [1], "_b": [2]}), "Bar"), ValueError, 2,
     f"{LABELS}; got a DataFrame with the column label '_b'"),
    ("pd_to_namedtuple", (pd.DataFrame([[1, 2]], columns=["a", "a"]), "Bar"), ValueError, 2,
     f"{LABELS}; got a DataFrame with the column label 'a' twice"),
    ("dict_to_nametuple", ([("a", 1)], "Q"), AttributeError, 1,
     "dic takes a mapping such as a dict; got [('a', 1)] (list)"),
    ("dict_to_nametuple", ({"a": 1}, "class"), ValueError, 1, f"{TYPE_NAME}; got 'class' (str)"),
    ("dict_to_nametuple", ({"a": 1, "_b": 2}, "Q"), ValueError, 1,
     "dic takes a mapping whose keys are field names: identifiers, no keyword, none starting with '_'; "
     "got {'a': 1, '_b': 2} (dict)"),
    ("dict_to_nametuple", ({"a": 1, 2: 2}, "Q"), ValueError, 1,
     "dic takes a mapping whose keys are field names: identifiers, no keyword, none starting with '_'; "
     "got {'a': 1, 2: 2} (dict)"),
    # a, count
    ("pad_nd2", (np.zeros(3), 4), ValueError, 1, "a takes a 2-D numpy array; got a 1-D array of shape (3,) (numpy.ndarray)"),
    ("pad_nd2", (np.zeros((1, 2, 3)), 4), ValueError, 1,
     "a takes a 2-D numpy array; got a 3-D array of shape (1, 2, 3) (numpy.ndarray)"),
    ("pad_nd2", ([[1, 2]], 4), AttributeError, 1, "a takes a 2-D numpy array; got [[1, 2]] (list)"),
    ("pad_nd2", (A23, "4"), TypeError, 2, "count takes an int, the number of columns (at least a's 3); got '4' (str)"),
    ("pad_nd2", (A23, True), TypeError, 2, "count takes an int, the number of columns (at least a's 3); got True (bool)"),
    ("pad_nd2", (A23, -1), ValueError, 2, "count takes an int no smaller than a's 3 columns; got -1 (int)"),
    ("pad_nd2", (A23, 2), ValueError, 3, "count takes an int no smaller than a's 3 columns; got 2 (int)"),
    ("pad_nd2", (A23, 10**30), ValueError, 2,
     f"count takes a number of columns (at least a's 3) that numpy can allocate; got {10**30} (int)"),
    # iterator, dtype, width
    ("nd2_fromiter", (5, "f8", 3), TypeError, 4, "iterator takes an iterable of rows; got 5 (int)"),
    ("nd2_fromiter", (None, "f8"), TypeError, 4, "iterator takes an iterable of rows; got None (NoneType)"),
    ("nd2_fromiter", ([1, 2, 3], "f8", 3), TypeError, 4,
     "iterator takes an iterable of rows, each a sequence of values; got [1, 2, 3] (list)"),
    ("nd2_fromiter", ([(1, 2.5), 7], [("a", "i8"), ("b", "f8")]), TypeError, 4,
     "iterator takes an iterable of rows, each a sequence of values; got [(1, 2.5), 7] (list)"),
    ("nd2_fromiter", (ROWS, 8, 3), TypeError, 4, f"{DTYPE}; got 8 (int)"),
    ("nd2_fromiter", (ROWS, "f9", 3), TypeError, 4, f"{DTYPE}; got 'f9' (str)"),
    ("nd2_fromiter", (ROWS, [("a", "i9")]), TypeError, 4, f"{DTYPE}; got [('a', 'i9')] (list)"),
    ("nd2_fromiter", (ROWS, [("a", "i8"), ("a", "f8")]), ValueError, 4, f"{DTYPE}; got [('a', 'i8'), ('a', 'f8')] (list)"),
    ("nd2_fromiter", (ROWS, "f8"), ValueError, 4,
     "width takes an int, the number of columns, where dtype is not structured (such as 3 for rows of 3 values); "
     "got None (NoneType)"),
    ("nd2_fromiter", ([(1, 2.5, 3)], [("a", "i8"), ("b", "f8")]), ValueError, 4,
     "iterator takes an iterable of rows, each of as many values as dtype has fields (2 here); got [(1, 2.5, 3)] (list)"),
    ("nd2_fromiter", (b"ab", "f8", 1), TypeError, 4,
     "iterator takes an iterable of rows, each a sequence of values; got b'ab' (bytes)"),
    ("nd2_fromiter", (ROWS, "f8", "3"), TypeError, 4, "width takes an int, the number of columns, or None; got '3' (str)"),
    ("nd2_fromiter", (ROWS, "f8", 3.0), TypeError, 4, "width takes an int, the number of columns, or None; got 3.0 (float)"),
    ("nd2_fromiter", (ROWS, "f8", -2), ValueError, 4, "width takes a positive int, the number of columns, or None; got -2 (int)"),
    ("nd2_fromiter", (ROWS, "f8", 4), ValueError, 4,
     "width takes an int that divides the number of values (6 here), or None; got 4 (int)"),
    # query, fields, str_mat
    ("dt_replace_compile", ("SELECT 1", ("date",)), AttributeError, 7, f"{QUERY}; got 'SELECT 1' (str)"),
    ("dt_replace_compile", (None, ("date",)), AttributeError, 7, f"{QUERY}; got None (NoneType)"),
    ("dt_replace_compile", (select, ("date",)), AttributeError, 7,
     f"{QUERY}; got a sqlalchemy.sql.selectable.Select, a statement of sqlalchemy's core"),
    ("dt_replace_compile", (query, ["trade_date"]), TypeError, 21, f"{FIELDS}; got ['trade_date'] (list)"),
    ("dt_replace_compile", (query, ("trade_date", 1)), TypeError, 21, f"{FIELDS}; got ('trade_date', 1) (tuple)"),
    ("dt_replace_compile", (query, ("trade_date",), None), TypeError, 22,
     "str_mat takes a strftime format str such as '%Y-%m-%d'; got None (NoneType)"),
    ("dt_replace_compile", (query, "trade_date", b"%Y"), TypeError, 22,
     "str_mat takes a strftime format str such as '%Y-%m-%d'; got b'%Y' (bytes)"),
]


def ident(value):
    """A test id: the function's name; pytest's own for the other values."""
    return value if isinstance(value, str) and value in ORACLES else None


def arguments(args):
    return tuple(arg() if arg is query or arg is select else arg for arg in args)


@pytest.mark.parametrize("name, args, error, statement, note", CASES, ids=ident)
def test_note(nz, name, args, error, statement, note):
    fn, oracle = getattr(nz, name), getattr(ORACLES[name], name)
    args = arguments(args)
    exc = raised(fn, *args)
    assert type(exc) is error
    # Type and message are the plain form's; so is the traceback entry.
    assert outcome(fn, *args) == outcome(oracle, *args)
    assert tb_names(exc)[:2] == ["raised", f"{MODULE}.{name}"]
    assert entry_offset(exc, fn) == statement
    if name not in ("get_symbol_type_rough", "nd2_fromiter"):  # oracles written line for statement
        assert oracle_offset(raised(oracle, *args), oracle) == statement
    if NOTES:
        assert exc.__notes__ == [f"{name}(): {note}"]
    else:
        assert not hasattr(exc, "__notes__")


# ---- the largest n that works, and the next one ----

LARGEST = [
    ("get_wek_interval", "20230615", 105527),
    ("get_wek_interval", "00010108", 2),
    ("get_wek_interval", "00010103", 1),
    ("get_mon_interval", "20230615", 24270),
    ("get_mon_interval", "00010315", 3),
    ("get_yea_interval", "20230615", 2023),
    ("get_yea_interval", "00010101", 1),
]


@pytest.mark.parametrize("name, dtstr, most", LARGEST)
def test_largest_n(nz, name, dtstr, most):
    fn, oracle = getattr(nz, name), getattr(py_calendar, name)
    assert fn(dtstr, most) == oracle(dtstr, most)
    exc = raised(fn, dtstr, most + 1)
    assert outcome(fn, dtstr, most + 1) == outcome(oracle, dtstr, most + 1)
    if NOTES:
        assert exc.__notes__[0].endswith(f"(at most {most} from {dtstr}); got {most + 1} (int)")


# ---- errors of the caller's own objects: no note ----

class Str(str):
    pass


class Int(int):
    def __sub__(self, other):
        raise TypeError("Int.__sub__")


class LenRaises:
    def __len__(self):
        raise TypeError("LenRaises.__len__")


class NoStartswith:
    def __getattr__(self, name):
        raise AttributeError(name)


class IterRaises:
    def __iter__(self):
        raise TypeError("IterRaises.__iter__")


class BoolRaises:
    def __bool__(self):
        raise TypeError("BoolRaises.__bool__")


class StrRaises:
    def __str__(self):
        raise ValueError("StrRaises.__str__")

    def __hash__(self):
        return 1


class Array1D(np.ndarray):
    pass


class FrameLike:
    @property
    def columns(self):
        raise AttributeError("columns")


class KeysRaise(dict):
    def keys(self):
        raise AttributeError("keys")


class QueryLike:
    def __getattr__(self, name):
        raise AttributeError(name)


CALLER_ERRORS = [
    ("get_wek_interval", (LenRaises(), 3)),
    ("get_mon_interval", (Str("2023-06-15"), 3)),
    ("get_yea_interval", ("20230615", Int(3))),
    ("get_yea_interval", (Str("20230615"), 5000)),
    ("get_symbol_type_rough", (NoStartswith(),)),
    ("pd_to_namedtuple", (FrameLike(), "Bar")),
    ("pd_to_namedtuple", (pd.DataFrame({"a": [1]}), Str("bad name"))),
    ("pd_to_namedtuple", (pd.DataFrame({StrRaises(): [1]}), "Bar")),
    ("dict_to_nametuple", (KeysRaise(a=1), "Q")),
    ("dict_to_nametuple", ({StrRaises(): 1}, "Q")),
    ("dict_to_nametuple", ({"a": 1}, Str("class"))),
    ("pad_nd2", (np.zeros(3).view(Array1D), 4)),
    ("pad_nd2", (A23, Int(-1))),
    ("nd2_fromiter", (IterRaises(), "f8", 3)),
    ("nd2_fromiter", ([IterRaises()], "f8", 3)),
    ("nd2_fromiter", ([[1, 2, 3], IterRaises()], "f8")),
    ("nd2_fromiter", (ROWS, "f8", BoolRaises())),
    ("nd2_fromiter", ((r for r in ROWS), "f8", "3")),
    ("dt_replace_compile", (QueryLike(), ("date",))),
    ("dt_replace_compile", (query, IterRaises())),
]


@pytest.mark.parametrize("name, args", CALLER_ERRORS, ids=ident)
def test_no_note_for_callers_objects(nz, name, args):
    fn, oracle = getattr(nz, name), getattr(ORACLES[name], name)
    args = arguments(args)
    got = outcome(fn, *args)
    if got[0] == "ok":
        assert got == outcome(oracle, *args)
        return
    exc = raised(fn, *args)
    assert not hasattr(exc, "__notes__")


# ---- what the note shows of what an argument got ----

class ReprRaises:
    def __repr__(self):
        raise RuntimeError("no repr")


class ReprExits:
    def __repr__(self):
        raise SystemExit(3)


class ReprClears:
    """Empties the list holding it while its repr is taken."""

    def __init__(self, holder):
        self.holder = holder

    def __repr__(self):
        self.holder.clear()
        return "ReprClears()"


class ReprCalls:
    """Calls the module again, failing, while its repr is taken."""

    def __init__(self, nz):
        self.nz = nz

    def __repr__(self):
        try:
            self.nz.get_symbol_type_rough(1)
        except AttributeError as exc:
            inner = "get_symbol_type_rough(): symbol takes a str such as '510050.SH'; got 1 (int)"
            return "ReprCalls(noted)" if exc.__notes__ == [inner] else "ReprCalls(?)"
        return "ReprCalls(no error)"


def clearing_list():
    holder = [1, 2]
    holder.insert(1, ReprClears(holder))
    return holder


GOT = [
    (lambda nz: [ReprRaises()], "[<ReprRaises object>] (list)"),
    (lambda nz: (ReprExits(), 1), "(<ReprExits object>, 1) (tuple)"),
    (lambda nz: clearing_list(), "[1, ReprClears()] (list)"),
    (lambda nz: [[[[1]]]], "[[[...]]] (list)"),
    (lambda nz: {1, 2}, "{1, 2} (set)"),
    (lambda nz: frozenset(), "frozenset() (frozenset)"),
    (lambda nz: (1,), "(1,) (tuple)"),
    (lambda nz: bytearray(b"ab"), "bytearray(b'ab') (bytearray)"),
    (lambda nz: bytearray(b"x" * 40), f"bytearray(b'{'x' * 30}...') (bytearray)"),
    (lambda nz: ["é" * 50], f"['{'é' * 30}...'] (list)"),
    (lambda nz: ["\ud800"], "['\\ud800'] (list)"),
    (lambda nz: 10**5000, "<int object> (int)"),
    (lambda nz: 10**60, f"{str(10**60)[:18]}...{str(10**60)[-19:]} (int)"),
    (lambda nz: ["a" * 40] * 10, "[" + f"'{'a' * 30}...', " * 3 + "...] (list)"),
]


@pytest.mark.skipif(not NOTES, reason="exceptions carry notes from 3.11 on")
@pytest.mark.parametrize("make, got", GOT, ids=lambda v: v if isinstance(v, str) else "")
def test_what_the_note_shows(nz, make, got):
    exc = raised(nz.get_symbol_type_rough, make(nz))
    assert type(exc) in (AttributeError, TypeError)
    assert exc.__notes__ == [f"get_symbol_type_rough(): symbol takes a str such as '510050.SH'; got {got}"]


@pytest.mark.skipif(not NOTES, reason="exceptions carry notes from 3.11 on")
def test_reentrant_repr(nz):
    exc = raised(nz.get_symbol_type_rough, [ReprCalls(nz)])
    assert exc.__notes__ == ["get_symbol_type_rough(): symbol takes a str such as '510050.SH'; got "
                             "[ReprCalls(noted)] (list)"]


def test_notes_of_a_caught_exception_are_its_own(nz):
    # Each failure gets a new exception with one note; adding a note of one's
    # own works as on any exception.
    first, second = raised(nz.pad_nd2, np.zeros(3), 4), raised(nz.pad_nd2, np.zeros(3), 4)
    assert first is not second
    if NOTES:
        first.add_note("mine")
        assert len(first.__notes__) == 2 and len(second.__notes__) == 1


# ---- memory ----

LEAK_CASES = [
    ("get_wek_interval", (20230615, 3)),
    ("get_yea_interval", ("20230615", 5000)),
    ("get_symbol_type_rough", ([ReprRaises(), "x" * 100, {1: (2, 3)}],)),
    ("dict_to_nametuple", ({"a": 1, "_b": 2}, "Q")),
    ("pad_nd2", (np.zeros(3), 4)),
    ("nd2_fromiter", (ROWS, "f8", 4)),
    ("nd2_fromiter", (ROWS, "f9", 3)),
    ("nd2_fromiter", (ROWS, "f8")),
    ("pd_to_namedtuple", (pd.DataFrame({"a": [1], "_b": [2]}), "Bar")),
    ("dt_replace_compile", ("SELECT 1", ("date",))),
]


@pytest.mark.parametrize("name, args", LEAK_CASES, ids=ident)
def test_noted_errors_do_not_leak(nz, name, args):
    assert_no_leak(getattr(nz, name), *args)
