"""Code a user writes against the module: checked by mypy --strict and by
pyright in strict mode (tests/check_types.py), and run."""

from __future__ import annotations

import datetime

import numpy as np
import numpy.typing as npt
import pandas as pd
from sqlalchemy import String, create_engine
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column

import brontelia.mod.tesvak.utils.normalize as nz


class Base(DeclarativeBase):
    pass


class Quote(Base):
    __tablename__ = "quote"
    code: Mapped[str] = mapped_column(String(16), primary_key=True)
    date: Mapped[datetime.date] = mapped_column(primary_key=True)


def symbols() -> list[str]:
    codes = ["600000.SH", "510050.SH", "IF2106.CFE", "000001"]
    normalized: list[str] = [nz.normalize_symbol(code) for code in codes]
    kinds: list[str] = [nz.get_symbol_type_rough(code) for code in codes]
    return normalized + kinds


def rows() -> tuple[float, int]:
    frame = pd.DataFrame({"close": [10.5, 11.0], "volume": [100, 200]})
    bars = nz.pd_to_namedtuple(frame, "Bar")
    close: float = bars[0].close
    quote = nz.dict_to_nametuple({"bid": 1.5, "size": 3}, "Quote")
    size: int = quote.size
    assert quote._fields == ("bid", "size") and quote._asdict()["bid"] == 1.5
    return close + float(bars[1].close), size + len(bars)


def arrays() -> tuple[int, ...]:
    padded: npt.NDArray[np.float64] = nz.pad_nd2(np.array([[1, 2], [3, 4]]), 4)
    grid = nz.nd2_fromiter([[1, 2, 3], [4, 5, 6]], "f8", 3)
    table = nz.nd2_fromiter([(1, 2.5), (2, 3.5)], [("a", "i8"), ("b", "f8")])
    shapes: tuple[int, ...] = padded.shape + grid.shape + table.shape
    return shapes


def sql() -> str:
    session = Session(bind=create_engine("sqlite://"))
    query = session.query(Quote.code).filter(Quote.date >= "20230105", Quote.code == "000001.SZ")
    return nz.dt_replace_compile(query, ("date",))


def periods() -> list[tuple[str, str, int]]:
    weeks = nz.get_wek_interval("20230615", 3)
    months = nz.get_mon_interval("20240315", 2)
    years = nz.get_yea_interval("20240315", 2)
    start, end, days = weeks[-1]
    assert start <= end and days >= 0
    return weeks + months + years


if __name__ == "__main__":
    print(symbols(), rows(), arrays(), sql(), periods(), sep="\n")
