"""Shared pieces of the statement rendering tests: a stand-in compiler whose
output is given directly, the ORM model of the server tests, and the values
that try to break out of a literal."""

import types

import sqlalchemy as sa

try:
    from sqlalchemy.orm import declarative_base
except ImportError:  # sqlalchemy 1.3
    from sqlalchemy.ext.declarative import declarative_base

from sqlalchemy.dialects import mysql
from sqlalchemy.orm import Session

SA_VERSION = tuple(int(p) for p in sa.__version__.split(".")[:2])

# ---- a stand-in for the dialect package, with the compiler's outputs given ----


class Statement:
    pass


class Query:
    """An object with with_labels() whose result has `statement`."""

    def __init__(self):
        self.statement = Statement()

    def with_labels(self):
        return self


def fake_dialects(string, positiontup, params, *, compile=True, log=None):
    """A module-like object whose dialect() builds compilers that report the
    given `string`, `positiontup` and `params`.  With compile=False the compiler
    has no compile() method (as on sqlalchemy 1.4 and later).  `log`, a list,
    receives ("init", args, kwargs) and ("compile",) entries."""
    record = log.append if log is not None else (lambda entry: None)

    class Compiler:
        def __init__(self, *args, **kwargs):
            record(("init", args, kwargs))
            self.string = string
            self.positiontup = positiontup
            self.params = params

    if compile:

        def compile_method(self):
            record(("compile",))
            return "ignored"

        Compiler.compile = compile_method

    class Dialect:
        statement_compiler = Compiler

    return types.SimpleNamespace(dialect=Dialect, log=log)


# The compiled text of the documented examples.
EXAMPLE_STRING = "SELECT t.code AS t_code FROM t WHERE t.date >= %s AND t.date <= %s AND t.code = %s AND t.volume > %s"
EXAMPLE_NAMES = ["date_1", "date_2", "code_1", "volume_1"]


def example_params():
    return {"date_1": "20230105", "date_2": "2023-01-31 15:00:00", "code_1": "000001.SZ", "volume_1": 100}


# ---- values that try to leave a string literal ----

HOSTILE = [
    "it's",
    "''",
    "\\",
    "\\'",
    "\\\\'",
    "end\\",
    "'; DROP TABLE quotes; -- ",
    "' OR '1'='1",
    "\\' OR 1=1 -- ",
    '" OR ""="',
    "x'||'y",
    "%",
    "%s",
    "%%s",
    "%(code)s",
    "100%",
    "-- comment",
    "/* c */ 1",
    "#hash",
    "a;b",
    "nul\x00byte",
    "\x00",
    "line\nbreak",
    "cr\rtab\t",
    "ctrl-z\x1a",
    "\\0\\n\\Z",
    "é à ü",
    "中文代码",
    "🙂 emoji",
    "?",
    ":name",
    "",
]


# ---- the ORM model of the server tests ----

Base = declarative_base()


class Quote(Base):
    __tablename__ = "quotes"
    __table_args__ = {"mysql_charset": "utf8mb4", "mysql_collate": "utf8mb4_bin"}

    id = sa.Column(sa.Integer, primary_key=True, autoincrement=False)
    code = sa.Column(sa.String(64), nullable=False)
    name = sa.Column(sa.String(255), nullable=True)
    trade_date = sa.Column(sa.Date, nullable=False)
    trade_time = sa.Column(sa.DateTime, nullable=True)
    volume = sa.Column(sa.BigInteger, nullable=False)
    price = sa.Column(sa.Numeric(14, 4), nullable=True)
    ratio = sa.Column(mysql.DOUBLE(asdecimal=False), nullable=True)
    flag = sa.Column(sa.Boolean, nullable=True)
    raw = sa.Column(sa.VARBINARY(32), nullable=True)


def session():
    """A session without a connection: enough to build and render queries."""
    return Session()


def scalar_subquery(query):
    """The query as a scalar subquery on every supported release."""
    method = getattr(query, "scalar_subquery", None) or query.as_scalar
    return method()
