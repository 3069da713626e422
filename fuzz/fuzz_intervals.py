#!/usr/bin/env python3
"""get_wek_interval, get_mon_interval and get_yea_interval against their
plain Python forms: date texts (valid, out of range, with any tail), str
subclasses, bytes-like and int anchors, and any n (small, long histories,
beyond the calendar, bools, int subclasses, non-ints)."""

import atheris

from common import I, S, check, main, nz
from oracles import calendar as py

NAMES = ["get_wek_interval", "get_mon_interval", "get_yea_interval"]
HUGE = [2**31, 2**63 - 1, 2**63, 2**64, -(2**63), 10**9, 10**18, 10**30]
OTHER_N = [None, 2.0, "3", True, False]


def date_text(fdp):
    """Mostly eight digits near a valid date, then any tail."""
    if fdp.ConsumeIntInRange(0, 4) == 0:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 16))
    year = fdp.ConsumeIntInRange(0, 10000)
    month = fdp.ConsumeIntInRange(0, 13)
    day = fdp.ConsumeIntInRange(0, 32)
    tail = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 6))
    return f"{year:04d}{month:02d}{day:02d}{tail}"


def anchor(fdp):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind <= 6:
        return date_text(fdp)
    if kind == 7:
        return S(date_text(fdp))
    if kind == 8:
        return date_text(fdp).encode("utf-8", "surrogatepass")
    if kind == 9:
        return bytearray(date_text(fdp).encode("utf-8", "surrogatepass"))
    if kind == 10:
        return memoryview(date_text(fdp).encode("utf-8", "surrogatepass"))
    return fdp.ConsumeIntInRange(-(2**40), 2**40)


def count(fdp):
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 9:
        return fdp.ConsumeIntInRange(-3, 60)
    if kind == 10:
        return fdp.ConsumeIntInRange(61, 800)  # a long history, within the calendar or not
    if kind == 11:
        return fdp.PickValueInList(HUGE) * (1 if fdp.ConsumeBool() else -1)
    if kind == 12:
        return I(fdp.ConsumeIntInRange(-3, 60))
    if kind == 13:
        return fdp.PickValueInList(OTHER_N)
    return fdp.ConsumeIntInRange(-(2**62), 2**62)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(NAMES)
    dtstr, n = anchor(fdp), count(fdp)
    check(getattr(nz, name), getattr(py, name), dtstr, n)


if __name__ == "__main__":
    main(test_one_input)
