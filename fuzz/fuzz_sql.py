#!/usr/bin/env python3
"""dt_replace_compile's writing of values against its plain Python form,
through a stand-in compiler (no database): names with and without the date
prefixes, values of every kind the writing tells apart (texts, date texts,
bytes-like values, numbers of every spelling, missing values, objects whose
str() is any text, str subclasses), any fields and any date format."""

import datetime
import decimal
import fractions
import math

import atheris
import numpy as np
import pandas as pd

from common import S, check, main, nz
from oracles import sql as py
from sqlcases import Query, fake_dialects

NAMES = ["date_1", "date_2", "dt", "code_1", "p_1", "volume_1", "datetime_x", "d"]
FIELDS = [("date",), ("date", "dt"), "date", (), ("",), ("code", "p"), S("date"), (S("d"),)]
FORMATS = ["%Y-%m-%d", "%Y%m%d", "%Y/%m/%d", "%Y-%m-%d %H:%M:%S", "%d %b %Y", "%%Y", ""]
DATE_TEXTS = ["20230105", "2023-01-31 15:00:00", "2024-02-29", "1 Jan 2023", "2023/01/05", "NaT", "today"]
FLOATS = [0.0, -0.0, 1.5, 1e20, 1e-7, math.inf, -math.inf, math.nan, 1e308, 5e-324]
DECIMALS = ["1.10", "-1E+2", "NaN", "sNaN", "Infinity", "-0", "1e999999"]


class Stringy:
    """An object whose str() is any text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def text(fdp, most=24):
    return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, most))


def value(fdp):
    kind = fdp.ConsumeIntInRange(0, 19)
    if kind <= 3:
        return text(fdp)
    if kind == 4:
        return fdp.PickValueInList(DATE_TEXTS)
    if kind == 5:
        return S(text(fdp))
    if kind == 6:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    if kind == 7:
        return bytearray(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16)))
    if kind == 8:
        data = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
        return memoryview(data)[:: fdp.ConsumeIntInRange(1, 3)]
    if kind == 9:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 16))
    if kind == 10:
        return fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.PickValueInList(FLOATS)
    if kind == 11:
        return decimal.Decimal(fdp.PickValueInList(DECIMALS) if fdp.ConsumeBool() else str(fdp.ConsumeInt(4)))
    if kind == 12:
        return fdp.PickValueInList([None, True, False, np.True_, np.False_, pd.NA, pd.NaT, np.nan])
    if kind == 13:
        number = fdp.ConsumeInt(4)
        return fdp.PickValueInList([np.int64, np.int8, np.uint16, np.float32, np.float64])(number % 100)
    if kind == 14:
        return np.float64(fdp.PickValueInList(FLOATS))
    if kind == 15:
        return Stringy(text(fdp))
    if kind == 16:
        return datetime.date(fdp.ConsumeIntInRange(1, 9999), fdp.ConsumeIntInRange(1, 12), 1)
    if kind == 17:
        return pd.Timestamp(fdp.ConsumeIntInRange(0, 2**40) * 10**6)
    if kind == 18:
        return fractions.Fraction(fdp.ConsumeInt(2), fdp.ConsumeIntInRange(1, 9))
    return [text(fdp, 4)]


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    count = fdp.ConsumeIntInRange(0, 6)
    names = [fdp.PickValueInList(NAMES) if fdp.ConsumeIntInRange(0, 7) else text(fdp, 8) for _ in range(count)]
    params = {name: value(fdp) for name in names}
    string = " AND ".join(["c = %s"] * len(names))
    if fdp.ConsumeIntInRange(0, 7) == 0:
        string += " AND x LIKE '%%a'"
    fields = fdp.PickValueInList(FIELDS)
    str_mat = fdp.PickValueInList(FORMATS) if fdp.ConsumeIntInRange(0, 5) else text(fdp, 8)
    module = fake_dialects(string, names, params, compile=fdp.ConsumeBool())
    nz.mysql_dialetct = py.mysql_dialetct = module
    check(nz.dt_replace_compile, py.dt_replace_compile, Query(), fields, str_mat)


if __name__ == "__main__":
    main(test_one_input)
