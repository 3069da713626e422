"""Calls from several threads while another thread rebinds module globals."""

import sys
import threading

import numpy as np
import pytest


class MinusOneNumpy:
    """Stands in for numpy: pads with -1 instead of NaN."""

    nan = float("nan")

    @staticmethod
    def full(shape, fill):
        return np.full(shape, -1.0)


def test_threads_see_one_binding_or_the_other(nz):
    a = np.ones((2, 2))
    with_nan = [[1.0, 1.0, "nan"], [1.0, 1.0, "nan"]]
    with_minus_one = [[1.0, 1.0, -1.0], [1.0, 1.0, -1.0]]
    has_pad = hasattr(nz, "pad_nd2")
    errors, stop = [], threading.Event()

    def caller():
        try:
            for i in range(3000):
                assert nz.normalize_symbol("600000.SH") == "SH_600000"
                assert nz.get_symbol_type_rough("510050") == "fund"
                assert nz.normalize_symbol(i) == i
                if has_pad:
                    got = [["nan" if v != v else v for v in row] for row in nz.pad_nd2(a, 3).tolist()]
                    assert got in (with_nan, with_minus_one), got
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(exc)

    def rebinder():
        while not stop.is_set():
            nz.np = MinusOneNumpy
            nz.extra = 1
            nz.np = np
            del nz.extra

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        flipper = threading.Thread(target=rebinder)
        flipper.start()
        callers = [threading.Thread(target=caller) for _ in range(4)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        stop.set()
        flipper.join()
    finally:
        sys.setswitchinterval(old)
        nz.np = np
    if errors:
        raise errors[0]
    assert nz.np is np
