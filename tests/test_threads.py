"""Calls from several threads while another thread rebinds module globals."""

import numpy as np

from harness import run_while_flipping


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

    def call():
        for i in range(3000):
            assert nz.normalize_symbol("600000.SH") == "SH_600000"
            assert nz.get_symbol_type_rough("510050") == "fund"
            assert nz.normalize_symbol(i) == i
            got = [["nan" if v != v else v for v in row] for row in nz.pad_nd2(a, 3).tolist()]
            assert got in (with_nan, with_minus_one), got

    def rebind():
        nz.np = MinusOneNumpy
        nz.extra = 1
        nz.np = np
        del nz.extra

    try:
        run_while_flipping(call, rebind)
    finally:
        nz.np = np
        vars(nz).pop("extra", None)
    assert nz.np is np
