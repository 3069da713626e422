"""Python code that runs in the middle of a call: a __del__ or a weakref
callback run by a release, a gc.callbacks hook run by an allocation, a dict
key's __eq__ run by a look-up.  Whatever that code does (rebinding a global,
calling the module again, walking the collector's objects), the call must
neither touch freed memory nor show a half-built object, and must see the
change at its next read.
"""

import collections
import datetime
import gc
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

from oracles import calendar as py_calendar
from oracles import shaping as py_shaping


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


@pytest.mark.parametrize("name,dtstr,n", [
    ("get_wek_interval", "99991231", 2000),
    ("get_mon_interval", "99991231", 700),
    ("get_yea_interval", "99991231", 300),
])
def test_collector_never_sees_a_half_filled_result(nz, name, dtstr, n):
    # A collection that runs while the period tuples are allocated walks
    # every tracked object; a result list is either absent or complete.
    walks = []

    def hook(phase, info):
        if phase != "start" or not 0 < len(walks) < 4:
            return
        walks.append(0)
        for obj in gc.get_objects():
            if type(obj) is list and len(obj) == n:
                walks[-1] += 1
                assert all(type(item) is tuple for item in obj)

    # Period tuples come from the interpreter's free list, without counting
    # towards a collection, while it holds any: drain it first.
    drained = [(i, -i, i) for i in range(2100)]
    old = gc.get_threshold()
    gc.callbacks.append(hook)
    gc.set_threshold(1)
    try:
        walks.append(0)
        got = getattr(nz, name)(dtstr, n)
    finally:
        gc.set_threshold(*old)
        gc.callbacks.remove(hook)
    del drained
    assert got == getattr(py_calendar, name)(dtstr, n)
    # Up to 3.11 an allocation collects at once; from 3.12 on the collection
    # waits for the interpreter's next check, after the call.
    assert len(walks) > 1 or sys.version_info >= (3, 12)


class RecordingDatetime(datetime.datetime):
    strptime_calls = 0

    @classmethod
    def strptime(cls, text, fmt):
        RecordingDatetime.strptime_calls += 1
        return super().strptime(text, fmt)


class CollidingKey:
    """A key of the datetime module's namespace with the hash of 'timedelta':
    every look-up of 'timedelta' compares it, and the first comparison once
    armed rebinds datetime.datetime."""

    armed = False

    def __hash__(self):
        return hash("timedelta")

    def __eq__(self, other):
        if CollidingKey.armed:
            CollidingKey.armed = False
            datetime.datetime = RecordingDatetime
        return False


@pytest.mark.parametrize("name", ["get_wek_interval", "get_mon_interval", "get_yea_interval"])
@pytest.mark.native
def test_rebinding_during_the_standard_check_is_seen(nz, name):
    namespace = vars(datetime)
    real = datetime.datetime
    key = CollidingKey()
    fn = getattr(nz, name)
    RecordingDatetime.strptime_calls = 0
    try:
        # The key goes in before 'timedelta', so look-ups of 'timedelta' meet it first.
        timedelta = namespace.pop("timedelta")
        namespace[key] = None
        namespace["timedelta"] = timedelta
        CollidingKey.armed = True
        first = fn("20230615", 3)
        assert not CollidingKey.armed, "the look-up never compared the colliding key"
        assert datetime.datetime is RecordingDatetime
        second = fn("20230615", 3)
    finally:
        CollidingKey.armed = False
        datetime.datetime = real
        namespace.pop(key, None)
    want = getattr(py_calendar, name)("20230615", 3)
    assert first == second == want
    # Both calls read datetime.datetime after the rebinding: the second for
    # certain, the first because its check saw the namespace change.
    assert RecordingDatetime.strptime_calls == 2


@pytest.mark.native
def test_finished_row_generator_stays_finished_while_releasing(nz):
    # The rows' iterator is released when the generator finishes; its
    # __del__ steps the generator again, which must find it finished, not
    # start over on the source.
    generators, again = [], []

    class RowIter:
        def __init__(self):
            self.rows = iter([(1, 2.0), (2, 3.0)])

        def __next__(self):
            if not generators:
                generators.extend(o for o in gc.get_referrers(self) if type(o).__name__ == "row_generator")
            return next(self.rows)

        def __del__(self):
            if generators and not again:
                again.append(list(generators[0]))

    class Source:
        def __iter__(self):
            return RowIter()

    got = nz.nd2_fromiter(Source(), [("a", "i8"), ("b", "f8")])
    assert got.tolist() == [(1, 2.0), (2, 3.0)]
    assert len(generators) == 1
    assert again == [[]]


class CountingIndexFrame(pd.DataFrame):
    index_reads = 0

    @property
    def index(self):
        CountingIndexFrame.index_reads += 1
        return super().index


class NamedtupleCollidingKey:
    """A key of collections' namespace with the hash of 'namedtuple'; its
    first comparison once armed runs `action`."""

    action = None

    def __hash__(self):
        return hash("namedtuple")

    def __eq__(self, other):
        action, NamedtupleCollidingKey.action = NamedtupleCollidingKey.action, None
        if action is not None:
            action()
        return False


@pytest.mark.native
def test_frame_class_changed_by_a_lookup_is_seen(nz):
    # Looking collections.namedtuple up compares the colliding key, which
    # turns the frame into a subclass with an index of its own: the rows are
    # then asked of the frame as it now is, exactly as frame.itertuples()
    # asks them (the index read as often).
    namespace = vars(collections)
    frame = pd.DataFrame({"a": [1, 2], "b": [3.0, 4.0]})
    key = NamedtupleCollidingKey()
    factory = namespace.pop("namedtuple")
    try:
        namespace[key] = None
        namespace["namedtuple"] = factory

        def action():
            frame.__class__ = CountingIndexFrame
            CountingIndexFrame.index_reads = 0

        NamedtupleCollidingKey.action = action
        got = nz.pd_to_namedtuple(frame, "Row")
        assert NamedtupleCollidingKey.action is None, "the look-up never compared the colliding key"
        reads = CountingIndexFrame.index_reads
    finally:
        NamedtupleCollidingKey.action = None
        namespace.pop(key, None)
    CountingIndexFrame.index_reads = 0
    assert got == py_shaping.pd_to_namedtuple(frame, "Row")
    assert reads == CountingIndexFrame.index_reads
