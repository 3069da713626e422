"""dt_replace_compile against its plain Python form, and against the one call a
user would write instead: sqlalchemy's own compile with literal_binds.

The real cases compile sqlalchemy ORM queries (compiling dominates there);
the stand-in cases give the compiler's outputs directly, so that only the
writing of the values is timed.
"""

_COMMON = """
import datetime, decimal, warnings
warnings.simplefilter("ignore")
import brontelia.mod.tesvak.utils.normalize as nz
from oracles import sql as py
from sqlcases import Query, Quote, fake_dialects, session
s = session()
"""

_QUERY_4 = _COMMON + """
q = s.query(Quote.code).filter(
    Quote.trade_date >= "20230105", Quote.trade_date <= "2023-01-31 15:00:00",
    Quote.code == "000001.SZ", Quote.volume > 100)
f = ("trade_date",)
"""

_QUERY_5 = _COMMON + """
from sqlalchemy.dialects import mysql
q = s.query(Quote.code).filter(
    Quote.trade_date >= "20230105", Quote.trade_date <= "2023-01-31 15:00:00",
    Quote.code == "000001.SZ", Quote.volume > 100, Quote.name != "it's")
f = ("trade_date",)


def sqlalchemy_calls(q):
    # Only the sqlalchemy calls dt_replace_compile makes, none of its own work:
    # the least the function can cost.
    d = mysql.dialect()
    try:
        from sqlalchemy.orm.query import LABEL_STYLE_TABLENAME_PLUS_COL
        st = q.set_label_style(LABEL_STYLE_TABLENAME_PLUS_COL).statement
    except ImportError:
        st = q.with_labels().statement
    c = d.statement_compiler(d, st, compile_kwargs={"render_postcompile": True})
    c.params, c.positiontup
    return c.string
"""

_QUERY_50 = _COMMON + """
q = s.query(Quote.id, Quote.code, Quote.price).filter(
    Quote.code.in_(["%06d.SZ" % i for i in range(40)]),
    Quote.trade_date >= "20230105", Quote.trade_date <= "2023-01-31 15:00:00",
    Quote.trade_time >= datetime.datetime(2023, 1, 5, 9, 30),
    Quote.volume > 100, Quote.price.between(decimal.Decimal("1.5"), decimal.Decimal("99.5")),
    Quote.name != "it's", Quote.ratio < 0.5, Quote.raw != b"\\x00", Quote.flag == None,
).order_by(Quote.id).limit(100)
f = ("trade_date", "trade_time")
"""

_FAKE_50 = _COMMON + """
names = ["code_%d" % i for i in range(40)] + ["trade_date_%d" % i for i in range(5)] + ["volume_%d" % i for i in range(5)]
params = {n: ("%06d.SZ" % i if n.startswith("code") else "2023-01-%02d" % (i % 28 + 1) if n.startswith("trade") else i * 100)
          for i, n in enumerate(names)}
module = fake_dialects(" AND ".join(["x = %s"] * len(names)), names, params)
nz.mysql_dialetct = py.mysql_dialetct = module
q = Query()
f = ("trade_date",)
"""

_FAKE_VALUES = _COMMON + """
names = ["p_%d" % i for i in range(50)]
values = ["it's", None, True, 12345, 2.5, decimal.Decimal("1.10"), b"\\x00\\xff", datetime.date(2023, 1, 5), "a\\\\b", "x" * 40]
module = fake_dialects(" AND ".join(["x = %s"] * len(names)), names, {n: values[i % len(values)] for i, n in enumerate(names)})
nz.mysql_dialetct = py.mysql_dialetct = module
q = Query()
f = ("trade_date",)
"""

CASES = [
    ("query, 4 parameters", "nz.dt_replace_compile(q, f)", "py.dt_replace_compile(q, f)", _QUERY_4),
    ("query, 5 filters, vs compile(literal_binds)", "nz.dt_replace_compile(q, f)",
     "str(q.statement.compile(dialect=mysql.dialect(), compile_kwargs={'literal_binds': True}))", _QUERY_5),
    ("query, 5 filters, vs its sqlalchemy calls alone", "nz.dt_replace_compile(q, f)", "sqlalchemy_calls(q)",
     _QUERY_5),
    ("query, 50 parameters", "nz.dt_replace_compile(q, f)", "py.dt_replace_compile(q, f)", _QUERY_50),
    ("stand-in compiler, 50 codes and dates", "nz.dt_replace_compile(q, f)", "py.dt_replace_compile(q, f)", _FAKE_50),
    ("stand-in compiler, 50 mixed values", "nz.dt_replace_compile(q, f)", "py.dt_replace_compile(q, f)", _FAKE_VALUES),
]
