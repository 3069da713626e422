"""A short tour: calls every function the module offers and prints what it returns."""

import brontelia.mod.tesvak.utils.normalize as nz


def show(call, fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the tour shows errors too
        print(f"{call:<60} -> raises {type(exc).__name__}: {exc}")
    else:
        print(f"{call:<60} -> {result!r}")


print("module:", nz.__name__, "from", nz.__file__)
print()
show("normalize_symbol('600000.SH')", nz.normalize_symbol, "600000.SH")
show("normalize_symbol(' 000001.SZ \\n')", nz.normalize_symbol, " 000001.SZ \n")
show("normalize_symbol('600000')", nz.normalize_symbol, "600000")
show("normalize_symbol(None)", nz.normalize_symbol, None)
for symbol in ("IF2106.CFE", "510050.SH", "204001.SH", "600000.SH"):
    show(f"get_symbol_type_rough({symbol!r})", nz.get_symbol_type_rough, symbol)
show("get_symbol_type_rough(None)", nz.get_symbol_type_rough, None)

if hasattr(nz, "pd_to_namedtuple"):
    import pandas as pd

    frame = pd.DataFrame({"code": ["600000.SH", "000001.SZ"], "close": [10.5, 12.25]}, index=[10, 11])
    show("pd_to_namedtuple(frame, 'Bar')", nz.pd_to_namedtuple, frame, "Bar")
    show("dict_to_nametuple({'b': 2, 'a': 1}, 'Quote')", nz.dict_to_nametuple, {"b": 2, "a": 1}, "Quote")

if hasattr(nz, "pad_nd2"):
    import numpy as np

    show("pad_nd2(np.array([[1, 2], [3, 4]]), 4)", nz.pad_nd2, np.array([[1, 2], [3, 4]]), 4)
    show("nd2_fromiter([[1, 2, 3], [4, 5, 6]], 'f8', 3)", nz.nd2_fromiter, [[1, 2, 3], [4, 5, 6]], "f8", 3)
    show("nd2_fromiter([(1, 2.5), (2, 3.5)], [('a', 'i8'), ('b', 'f8')])", nz.nd2_fromiter,
         [(1, 2.5), (2, 3.5)], [("a", "i8"), ("b", "f8")])

if hasattr(nz, "dt_replace_compile"):
    import sqlalchemy as sa
    from sqlalchemy.orm import Session

    try:
        from sqlalchemy.orm import declarative_base
    except ImportError:  # sqlalchemy 1.3
        from sqlalchemy.ext.declarative import declarative_base

    Base = declarative_base()

    class Quote(Base):
        __tablename__ = "quote"
        code = sa.Column(sa.String(16), primary_key=True)
        date = sa.Column(sa.Date, primary_key=True)
        volume = sa.Column(sa.Integer)

    query = Session().query(Quote.code).filter(
        Quote.date >= "20230105", Quote.code == "000001.SZ", Quote.volume > 100
    )
    show("dt_replace_compile(query, ('date',))", nz.dt_replace_compile, query, ("date",))

print()
print("each period is (start, end, days), days being the number of calendar days it spans minus one")
for name in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
    if hasattr(nz, name):
        print(f"{name}('20240315', 3):")
        for period in getattr(nz, name)("20240315", 3):
            print("   ", period)
