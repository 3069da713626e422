#!/usr/bin/env python3
"""normalize_symbol and get_symbol_type_rough against their plain Python
forms, on texts of every storage width, str subclasses and other objects."""

import atheris

from common import S, check, main, nz
from oracles import symbols as py

OTHERS = [None, 0, 600000, 1.5, b"600000.SH", ["600000", "SH"], ("I",)]


def symbol_from(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 9:
        return fdp.PickValueInList(OTHERS)
    text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 48))
    return S(text) if kind == 8 else text


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    symbol = symbol_from(fdp)
    check(nz.normalize_symbol, py.normalize_symbol, symbol)
    check(nz.get_symbol_type_rough, py.get_symbol_type_rough, symbol)


if __name__ == "__main__":
    main(test_one_input)
