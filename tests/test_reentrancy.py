"""Python code that runs in the middle of a call: a __del__ or a weakref
callback run by a release, a gc.callbacks hook run by an allocation, a dict
key's __eq__ run by a look-up.  Whatever that code does (rebinding a global,
calling the module again, walking the collector's objects), the call must
neither touch freed memory nor show a half-built object, and must see the
change at its next read.
"""

import weakref

import numpy as np
import pytest


class NumpyProxy:
    """Stands in for numpy by forwarding every attribute."""

    def __getattr__(self, name):
        return getattr(np, name)


class DyingNumpyProxy(NumpyProxy):
    """A stand-in that runs `on_release` when it is freed."""

    def __init__(self, on_release):
        self.on_release = on_release

    def __del__(self):
        self.on_release()


def with_del(on_release):
    return DyingNumpyProxy(on_release), None


def with_weakref(on_release):
    proxy = NumpyProxy()
    return proxy, weakref.ref(proxy, lambda _ref: on_release())


@pytest.mark.parametrize("make", [with_del, with_weakref], ids=["__del__", "weakref callback"])
def test_global_cache_survives_a_release_that_rebinds(nz, make):
    # The cache of np holds the first stand-in alone.  Reading np anew
    # releases it; its release rebinds np and calls pad_nd2, whose own read
    # replaces the cache again and so drops the second stand-in, the value
    # the outer read is about to return.
    a = np.ones((2, 2))
    inner = []

    def on_release():
        nz.np = np
        inner.append(nz.pad_nd2(a, 3))

    try:
        first, keep = make(on_release)
        nz.np = first
        nz.pad_nd2(a, 3)
        del first
        nz.np = NumpyProxy()  # held by the namespace alone
        got = nz.pad_nd2(a, 3)
    finally:
        nz.np = np
    assert len(inner) == 1
    for out in (got, inner[0]):
        assert out.shape == (2, 3)
        assert out[:, :2].tolist() == [[1.0, 1.0], [1.0, 1.0]]
        assert np.isnan(out[:, 2]).all()
    del keep
