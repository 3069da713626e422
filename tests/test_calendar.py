"""Calendar intervals: get_wek_interval, get_mon_interval, get_yea_interval.

The module is compared with the plain Python forms in oracles/calendar.py
(same lists, or the same exception type and message), and its fast path
(exact str, exact int, the standard datetime module) with its generic path
(a str subclass, an int subclass, a datetime global that is not the module).
"""

import builtins
import datetime
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import scaled
from harness import assert_no_leak, module_entry, oracle_offset, outcome, raised, run_while_flipping
from oracles import calendar as py

NAMES = ("get_wek_interval", "get_mon_interval", "get_yea_interval")


class S(str):
    pass


class I(int):
    pass


def native_and_oracle(nz, name):
    """The module's function `name` and its plain form."""
    return getattr(nz, name), getattr(py, name)


def same_as_oracle(nz, name, dtstr, n):
    mine, oracle = native_and_oracle(nz, name)
    got, want = outcome(mine, dtstr, n), outcome(oracle, dtstr, n)
    assert got == want, (name, dtstr, n)
    if got[0] == "ok":
        assert all(type(a) is str and type(b) is str and type(c) is int for a, b, c in got[2])
    return got


def compact(day):
    return f"{day.year:04d}{day.month:02d}{day.day:02d}"


def rows(*triples):
    return [tuple(t) for t in triples]


# ---- the edge cases of the three functions ----

EDGES = [
    ("get_wek_interval", "20230615", 3, rows(
        ("2023-05-29 00:00:00", "2023-06-04 23:59:59", 6),
        ("2023-06-05 00:00:00", "2023-06-11 23:59:59", 6),
        ("2023-06-12 00:00:00", "2023-06-15 23:59:59", 3))),
    ("get_wek_interval", "20230618", 2, rows(
        ("2023-06-05 00:00:00", "2023-06-11 23:59:59", 6),
        ("2023-06-12 00:00:00", "2023-06-18 23:59:59", 6))),
    ("get_wek_interval", "20230612", 2, rows(
        ("2023-06-05 00:00:00", "2023-06-11 23:59:59", 6),
        ("2023-06-12 00:00:00", "2023-06-12 23:59:59", 0))),
    *[("get_wek_interval", "20230612", n, rows(("2023-06-12 00:00:00", "2023-06-12 23:59:59", 0)))
      for n in (1, 0, -5)],
    ("get_wek_interval", "20240101093000", 2, rows(
        ("2023-12-25 00:00:00", "2023-12-31 23:59:59", 6),
        ("2024-01-01 00:00:00", "2024-01-01 23:59:59", 0))),
    ("get_wek_interval", "20240229", 2, rows(
        ("2024-02-19 00:00:00", "2024-02-25 23:59:59", 6),
        ("2024-02-26 00:00:00", "2024-02-29 23:59:59", 3))),
    ("get_wek_interval", "20230101", 1, rows(("2022-12-26 00:00:00", "2023-01-01 23:59:59", 6))),
    ("get_wek_interval", "2023611", 1, rows(("2023-06-05 00:00:00", "2023-06-11 23:59:59", 6))),
    ("get_wek_interval", "00010101", 1, rows(("1-01-01 00:00:00", "1-01-01 23:59:59", 0))),
    ("get_mon_interval", "20240315", 3, rows(
        ("2024-01-01 00:00:00", "2024-01-31 23:59:59", 30),
        ("2024-02-01 00:00:00", "2024-02-29 23:59:59", 28),
        ("2024-03-01 00:00:00", "2024-03-15 23:59:59", 14))),
    ("get_mon_interval", "20230115", 3, rows(
        ("2022-11-01 00:00:00", "2022-11-30 23:59:59", 29),
        ("2022-12-01 00:00:00", "2022-12-31 23:59:59", 30),
        ("2023-01-01 00:00:00", "2023-01-15 23:59:59", 14))),
    ("get_mon_interval", "20240131", 2, rows(
        ("2023-12-01 00:00:00", "2023-12-31 23:59:59", 30),
        ("2024-01-01 00:00:00", "2024-01-31 23:59:59", 30))),
    *[("get_mon_interval", "20240101", n, rows(("2024-01-01 00:00:00", "2024-01-01 23:59:59", 0)))
      for n in (1, 0, -5, True)],
    ("get_mon_interval", "20240315093000", 2, rows(
        ("2024-02-01 00:00:00", "2024-02-29 23:59:59", 28),
        ("2024-03-01 00:00:00", "2024-03-15 23:59:59", 14))),
    ("get_mon_interval", "20000315", 2, rows(
        ("2000-02-01 00:00:00", "2000-02-29 23:59:59", 28),
        ("2000-03-01 00:00:00", "2000-03-15 23:59:59", 14))),
    *[("get_mon_interval", f"{y}0315", 2, rows(
        (f"{y}-02-01 00:00:00", f"{y}-02-28 23:59:59", 27),
        (f"{y}-03-01 00:00:00", f"{y}-03-15 23:59:59", 14))) for y in (1900, 2100)],
    ("get_mon_interval", "2024315", 2, rows(
        ("2024-02-01 00:00:00", "2024-02-29 23:59:59", 28),
        ("2024-03-01 00:00:00", "2024-03-15 23:59:59", 14))),
    ("get_mon_interval", "00010315", 3, rows(
        ("1-01-01 00:00:00", "1-01-31 23:59:59", 30),
        ("1-02-01 00:00:00", "1-02-28 23:59:59", 27),
        ("1-03-01 00:00:00", "1-03-15 23:59:59", 14))),
    ("get_yea_interval", "20240315", 3, rows(
        ("2022-01-01 00:00:00", "2022-12-31 23:59:59", 364),
        ("2023-01-01 00:00:00", "2023-12-31 23:59:59", 364),
        ("2024-01-01 00:00:00", "2024-03-15 23:59:59", 74))),
    ("get_yea_interval", "20241231", 2, rows(
        ("2023-01-01 00:00:00", "2023-12-31 23:59:59", 364),
        ("2024-01-01 00:00:00", "2024-12-31 23:59:59", 365))),
    *[("get_yea_interval", "20240101", n, rows(("2024-01-01 00:00:00", "2024-01-01 23:59:59", 0)))
      for n in (1, 0, -5, True)],
    ("get_yea_interval", "20230301", 2, rows(
        ("2022-01-01 00:00:00", "2022-12-31 23:59:59", 364),
        ("2023-01-01 00:00:00", "2023-03-01 23:59:59", 59))),
    ("get_yea_interval", "20000229093000", 2, rows(
        ("1999-01-01 00:00:00", "1999-12-31 23:59:59", 364),
        ("2000-01-01 00:00:00", "2000-02-29 23:59:59", 59))),
    ("get_yea_interval", "19010315", 2, rows(
        ("1900-01-01 00:00:00", "1900-12-31 23:59:59", 364),
        ("1901-01-01 00:00:00", "1901-03-15 23:59:59", 73))),
    ("get_yea_interval", "20010315", 2, rows(
        ("2000-01-01 00:00:00", "2000-12-31 23:59:59", 365),
        ("2001-01-01 00:00:00", "2001-03-15 23:59:59", 73))),
    ("get_yea_interval", "2024315", 1, rows(("2024-01-01 00:00:00", "2024-03-15 23:59:59", 74))),
    ("get_yea_interval", "00030601", 3, rows(
        ("1-01-01 00:00:00", "1-12-31 23:59:59", 364),
        ("2-01-01 00:00:00", "2-12-31 23:59:59", 364),
        ("3-01-01 00:00:00", "3-06-01 23:59:59", 151))),
]


@pytest.mark.parametrize("name,dtstr,n,expected", EDGES)
def test_edge_cases(nz, name, dtstr, n, expected):
    fn, oracle = native_and_oracle(nz, name)
    assert oracle(dtstr, n) == expected
    for text in (dtstr, S(dtstr)):
        got = fn(text, n)
        assert got == expected
        assert all(type(a) is str and type(b) is str and type(c) is int for a, b, c in got)


def test_month_counts_over_fifteen_months(nz):
    got = nz.get_mon_interval("20240315", 15)
    assert len(got) == 15
    assert got[0] == ("2023-01-01 00:00:00", "2023-01-31 23:59:59", 30)
    assert got[1] == ("2023-02-01 00:00:00", "2023-02-28 23:59:59", 27)
    assert got[12] == ("2024-01-01 00:00:00", "2024-01-31 23:59:59", 30)
    assert got[-1] == ("2024-03-01 00:00:00", "2024-03-15 23:59:59", 14)
    full_year = nz.get_mon_interval("20241231", 13)
    assert [s[:7] for s, _, _ in full_year] == ["2023-12"] + [f"2024-{m:02d}" for m in range(1, 13)]
    assert full_year[-1] == ("2024-12-01 00:00:00", "2024-12-31 23:59:59", 30)
    assert all(days == 29 for s, _, days in full_year if s[5:7] in ("04", "06", "09", "11"))


ERRORS = [
    # (dtstr, n, type, message or None): message None when it is the library's own
    ("2023-06-15", 2, ValueError, "time data '2023-06-' does not match format '%Y%m%d'"),
    ("20231305", 2, ValueError, None),
    ("20230230", 2, ValueError, None),
    ("00000101", 2, ValueError, None),
    (20230615, 2, TypeError, "object of type 'int' has no len()"),
    (None, 2, TypeError, "object of type 'NoneType' has no len()"),
    (b"20230615", 2, TypeError, None),
    (bytearray(b"20230615"), 2, TypeError, None),
    ({1, 2}, 2, TypeError, "'set' object is unsliceable"),
    (frozenset(), 2, TypeError, "'frozenset' object is unsliceable"),
    ("20230615", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("20230615", "2", TypeError, None),
    ("20230615", None, TypeError, None),
    ("2023-06-15", "2", ValueError, None),  # a dtstr fault before an n fault
    (None, None, TypeError, "object of type 'NoneType' has no len()"),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dtstr,n,exc,message", ERRORS)
def test_errors(nz, name, dtstr, n, exc, message):
    got = same_as_oracle(nz, name, dtstr, n)
    assert got[:2] == ("err", exc)
    if message is not None:
        assert got[2] == message


@pytest.mark.parametrize("name,dtstr,n,exc", [
    ("get_wek_interval", "00010101", 2, OverflowError),
    ("get_wek_interval", "00010107", 2, OverflowError),
    ("get_mon_interval", "00010315", 4, ValueError),
    ("get_yea_interval", "00030601", 4, ValueError),
])
def test_history_before_year_one(nz, name, dtstr, n, exc):
    got = same_as_oracle(nz, name, dtstr, n)
    assert got[:2] == ("err", exc)


def longest_weeks(dtstr):
    anchor = datetime.date(int(dtstr[:4]), int(dtstr[4:6]), int(dtstr[6:8]))
    return (anchor.toordinal() - anchor.isoweekday() - 7) // 7 + 2


# The longest histories the calendar holds fail one period further back.
@pytest.mark.parametrize("name,dtstr,longest", [
    ("get_wek_interval", "99991231", longest_weeks("99991231")),
    ("get_wek_interval", "00010114", longest_weeks("00010114")),
    ("get_wek_interval", "00010107", 1),
    ("get_mon_interval", "99991231", 9999 * 12),
    ("get_mon_interval", "00011231", 12),
    ("get_yea_interval", "99991231", 9999),
    ("get_yea_interval", "00050101", 5),
])
def test_longest_history(nz, name, dtstr, longest):
    fn = getattr(nz, name)
    got = fn(dtstr, longest)
    assert len(got) == longest
    assert got[0][0] == "1-01-01 00:00:00"
    assert got[-1][1] == dtstr[:4].lstrip("0") + "-" + dtstr[4:6] + "-" + dtstr[6:8] + " 23:59:59"
    assert outcome(fn, dtstr, longest + 1) == outcome(getattr(py, name), dtstr, longest + 1)


@pytest.mark.parallel_threads_limit(2)  # a sweep: two threads at once are as concurrent as eight
def test_every_year_and_month_formats_as_strftime(nz):
    # One call lists every year (and every month) of the calendar: each bound
    # is compared with what strftime gives for it.
    assert nz.get_yea_interval("99991231", 9999) == py.get_yea_interval("99991231", 9999)
    assert nz.get_mon_interval("99991231", 9999 * 12) == py.get_mon_interval("99991231", 9999 * 12)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [10**9, 2**63, 10**30, -(10**30), -(2**63) - 1])
def test_huge_n_fails_at_once(nz, name, n):
    # The oldest period comes first, so a history in the billions fails before
    # any tuple is built, and a very negative n lists the anchor's period.
    got = same_as_oracle(nz, name, "20230615", n)
    assert (got[0] == "err") == (n > 0)
    got = same_as_oracle(nz, name, "20230615", I(n))
    assert (got[0] == "err") == (n > 0)


# ---- differential properties over the whole calendar ----

dates = st.dates(min_value=datetime.date(1, 1, 1), max_value=datetime.date(9999, 12, 31))
counts = st.one_of(st.integers(-5, 30), st.integers(31, 400))
suffixes = st.sampled_from(["", "093000", "T12", "x", "中文", "000000000000"])


@settings(max_examples=scaled(300))
@given(name=st.sampled_from(NAMES), day=dates, n=counts, suffix=suffixes)
def test_matches_oracle_over_the_calendar(nz, name, day, n, suffix):
    dtstr = compact(day) + suffix
    got = same_as_oracle(nz, name, dtstr, n)
    fn = getattr(nz, name)
    # The generic path (str subclass, int subclass) gives the same outcome.
    assert outcome(fn, S(dtstr), n) == got
    assert outcome(fn, dtstr, I(n)) == got


# Month ends, leap days and the years that decide the leap rule.
special_days = st.builds(
    lambda y, md: f"{y:04d}{md}",
    st.sampled_from([1, 4, 100, 400, 1900, 2000, 2023, 2024, 2100, 9999]),
    st.sampled_from(["0101", "0131", "0228", "0229", "0301", "0430", "1130", "1231"]),
)


@settings(max_examples=scaled(200))
@given(name=st.sampled_from(NAMES), dtstr=special_days, n=st.integers(-2, 60))
def test_month_ends_and_leap_years(nz, name, dtstr, n):
    same_as_oracle(nz, name, dtstr, n)


texts = st.text(alphabet="0123456789０１２٣-/ T", max_size=16)


@settings(max_examples=scaled(300))
@given(name=st.sampled_from(NAMES), dtstr=texts, n=st.integers(-1, 5))
def test_any_text_matches_oracle(nz, name, dtstr, n):
    # Short texts, non-ASCII digits and separators: strptime's own rules.
    got = same_as_oracle(nz, name, dtstr, n)
    assert outcome(getattr(nz, name), S(dtstr), n) == got


@pytest.fixture
def namespace_datetime(nz, monkeypatch):
    """The global `datetime` rebound to a look-alike of the standard module."""
    fake = types.SimpleNamespace(datetime=datetime.datetime, timedelta=datetime.timedelta)
    monkeypatch.setattr(nz, "datetime", fake)
    monkeypatch.setattr(py, "datetime", fake)
    return fake


@pytest.mark.thread_unsafe  # rebinds a global that every thread reads
@settings(max_examples=scaled(150))
@given(name=st.sampled_from(NAMES), day=dates, n=counts)
def test_fast_path_equals_rebound_global(nz, name, day, n):
    dtstr = compact(day)
    fast = outcome(getattr(nz, name), dtstr, n)
    saved = nz.datetime
    nz.datetime = types.SimpleNamespace(datetime=datetime.datetime, timedelta=datetime.timedelta)
    try:
        generic = outcome(getattr(nz, name), dtstr, n)
    finally:
        nz.datetime = saved
    assert fast == generic


# ---- hostile arguments ----

class RaisingLen:
    def __len__(self):
        raise RuntimeError("no len")


class LenReturns:
    def __init__(self, value):
        self.value = value

    def __len__(self):
        return self.value


class Sliceable:
    def __init__(self, length, item):
        self.length, self.item = length, item

    def __len__(self):
        return self.length

    def __getitem__(self, key):
        if self.item is KeyError:
            raise KeyError(key)
        return self.item


class Sub:
    def __init__(self, result):
        self.result = result

    def __sub__(self, other):
        if self.result is RuntimeError:
            raise RuntimeError("no sub")
        return self.result


class LenOnlyWithAVeryLongName_________________________________________________________________________________________________________________________________________________________________________________________________:
    def __len__(self):
        return 3


HOSTILE_DTSTR = [
    RaisingLen(),
    LenReturns(8),
    LenReturns(3),
    LenReturns(-1),
    LenReturns(2**100),
    Sliceable(9, KeyError),
    Sliceable(9, 20230615),
    Sliceable(9, "20230615"),
    Sliceable(9, S("20230615")),
    Sliceable(8, "ignored"),
    LenOnlyWithAVeryLongName_________________________________________________________________________________________________________________________________________________________________________________________________(),
    S("20230615"),
    S("2023061"),
    "２０２３０６１５",
    "2023０６15",
    "",
    1.5,
    10**30,
]

HOSTILE_N = [
    Sub(RuntimeError),
    Sub(3),
    Sub(2.5),
    Sub("x"),
    Sub(10**30),
    Sub(I(1)),
    I(3),
    True,
    False,
    2**62,
    -(2**62),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dtstr", HOSTILE_DTSTR, ids=lambda v: type(v).__name__[:20])
def test_hostile_dtstr(nz, name, dtstr):
    same_as_oracle(nz, name, dtstr, 3)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", HOSTILE_N, ids=repr)
def test_hostile_n(nz, name, n):
    same_as_oracle(nz, name, "20230615", n)


def test_unsliceable_message_truncates_the_type_name(nz):
    with pytest.raises(TypeError) as info:
        nz.get_wek_interval(HOSTILE_DTSTR[10], 2)
    assert str(info.value) == "'%s' object is unsliceable" % type(HOSTILE_DTSTR[10]).__name__[:200]


# ---- the global `datetime` and the builtin `range` ----

class MarkedDatetime(datetime.datetime):
    """What a time-freezing tool puts in place of datetime.datetime."""

    def strftime(self, fmt):
        return "marked " + super().strftime(fmt)


class MarkedTimedelta(datetime.timedelta):
    def __new__(cls, *args, **kwargs):
        return super().__new__(cls, *args, **kwargs) * 2


@pytest.mark.parametrize("name", NAMES)
def test_patching_the_datetime_module_is_seen(nz, monkeypatch, name):
    monkeypatch.setattr(datetime, "datetime", MarkedDatetime)
    got = getattr(nz, name)("20230615", 3)
    assert got == getattr(py, name)("20230615", 3)
    assert all(s.startswith("marked ") and e.startswith("marked ") for s, e, _ in got)


def test_patching_timedelta_is_seen(nz, monkeypatch):
    monkeypatch.setattr(datetime, "timedelta", MarkedTimedelta)
    got = nz.get_wek_interval("20230615", 3)
    assert got == py.get_wek_interval("20230615", 3)
    assert got[-1][0] == "2023-06-09 00:00:00"  # six days back, not three


@pytest.mark.parametrize("name", NAMES)
def test_patching_time_strftime_is_seen(nz, monkeypatch, name):
    # datetime's strftime calls time.strftime, as time-freezing tools know.
    import time

    real = time.strftime
    monkeypatch.setattr(time, "strftime", lambda fmt, tt=None: "t " + real(fmt, tt))
    got = getattr(nz, name)("20230615", 2)
    assert got == getattr(py, name)("20230615", 2)
    assert all(s.startswith("t ") for s, _, _ in got)


# ---- every library binding the generic steps reach ----
#
# The fast path stands in for strptime, the constructors and strftime only
# while each binding they run through is the standard one.  Each case below
# rebinds one of them (or deletes it) to something that raises or changes
# the result; the eight-character text, which the fast path would take, must
# then give what the plain Python form gives, as the seven-character text,
# which always takes the generic steps, does.

class Marker(Exception):
    pass


def _raiser(*args, **kwargs):
    raise Marker("patched")


class _Raising:
    def __getattr__(self, name):
        raise Marker("patched " + name)


def _shifted_strptime_datetime(real):
    return lambda cls, text, fmt="%a %b %d %H:%M:%S %Y": real(cls, text, fmt) + datetime.timedelta(days=1)


def _fake_module(name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


def _patch_cases():
    import sys
    import time
    import _strptime

    return {
        "datetime.datetime": lambda mp: mp.setattr(datetime, "datetime", MarkedDatetime),
        "datetime.timedelta": lambda mp: mp.setattr(datetime, "timedelta", MarkedTimedelta),
        "_strptime._strptime_datetime": lambda mp: mp.setattr(
            _strptime, "_strptime_datetime", _shifted_strptime_datetime(_strptime._strptime_datetime)),
        "_strptime._strptime_datetime deleted": lambda mp: mp.delattr(_strptime, "_strptime_datetime"),
        "_strptime._strptime_datetime.__code__": lambda mp: mp.setattr(
            _strptime._strptime_datetime, "__code__", _raiser.__code__),
        "_strptime._strptime": lambda mp: mp.setattr(_strptime, "_strptime", _raiser),
        "_strptime._strptime.__defaults__": lambda mp: mp.setattr(_strptime._strptime, "__defaults__", (1,)),
        "_strptime._cache_lock": lambda mp: mp.setattr(_strptime, "_cache_lock", object()),
        "_strptime._TimeRE_cache": lambda mp: mp.setattr(_strptime, "_TimeRE_cache", _Raising()),
        "_strptime._regex_cache": lambda mp: mp.setattr(_strptime, "_regex_cache", _Raising()),
        "_strptime._getlang": lambda mp: mp.setattr(_strptime, "_getlang", _raiser),
        "_strptime.datetime_date": lambda mp: mp.setattr(_strptime, "datetime_date", _raiser),
        "_strptime.locale": lambda mp: mp.setattr(_strptime, "locale", _fake_module("locale")),
        "locale.getlocale": lambda mp: mp.setattr(_strptime.locale, "getlocale", _raiser),
        "_strptime.time": lambda mp: mp.setattr(_strptime, "time", _fake_module("time")),
        "sys.modules['_strptime']": lambda mp: mp.setitem(
            sys.modules, "_strptime", _fake_module("_strptime", _strptime_datetime=_raiser)),
        "_strptime module class": lambda mp: mp.setattr(
            _strptime, "__class__", type("M", (types.ModuleType,), {"_strptime_datetime": property(lambda self: _raiser)})),
        "sys.modules['time']": lambda mp: mp.setitem(
            sys.modules, "time", _fake_module("time", strftime=_raiser, struct_time=time.struct_time)),
        "time.strftime": lambda mp: mp.setattr(time, "strftime", _raiser),
        "time.struct_time": lambda mp: mp.setattr(time, "struct_time", _raiser),
    }


PATCHES = sorted(_patch_cases())


@pytest.mark.parametrize("patch", PATCHES)
@pytest.mark.parametrize("name", NAMES)
def test_every_dependency_patched(nz, monkeypatch, name, patch):
    mine, oracle = native_and_oracle(nz, name)
    before = mine("20230615", 3)
    with monkeypatch.context() as mp:
        _patch_cases()[patch](mp)
        got = [outcome(mine, dtstr, 3) for dtstr in ("20230615", "2023061")]
        want = [outcome(oracle, dtstr, 3) for dtstr in ("20230615", "2023061")]
    assert got == want
    assert mine("20230615", 3) == before


@pytest.mark.parametrize("name", NAMES)
def test_modules_imported_again(nz, monkeypatch, name):
    # A datetime or time module imported afresh is a new object with the same
    # standard contents; the module keeps following what the global and
    # sys.modules hold.
    import importlib
    import sys

    fn, expected = getattr(nz, name), getattr(py, name)("20230615", 2)
    monkeypatch.delitem(sys.modules, "datetime")
    monkeypatch.delitem(sys.modules, "time")
    fresh_datetime, fresh_time = importlib.import_module("datetime"), importlib.import_module("time")
    assert fresh_datetime is not datetime
    monkeypatch.setattr(nz, "datetime", fresh_datetime)
    assert fn("20230615", 2) == expected
    real = fresh_time.strftime
    monkeypatch.setattr(fresh_time, "strftime", lambda fmt, tt=None: "t " + real(fmt, tt))
    assert all(s.startswith("t ") for s, _, _ in fn("20230615", 2))
    monkeypatch.setattr(fresh_time, "strftime", real)
    monkeypatch.setattr(fresh_datetime, "datetime", MarkedDatetime)
    assert all(s.startswith("marked ") for s, _, _ in fn("20230615", 2))


@pytest.mark.parametrize("name", NAMES)
def test_rebinding_the_global(nz, monkeypatch, name):
    fn = getattr(nz, name)
    fake = types.ModuleType("datetime")
    fake.datetime, fake.timedelta = MarkedDatetime, datetime.timedelta
    monkeypatch.setattr(nz, "datetime", fake)
    assert fn("20230615", 2)[0][0].startswith("marked ")
    # Deleted from the namespace, the global is looked up in the builtins.
    monkeypatch.delattr(nz, "datetime")
    with pytest.raises(NameError, match="^name 'datetime' is not defined$"):
        fn("20230615", 2)
    monkeypatch.setattr(builtins, "datetime", fake, raising=False)
    assert fn("20230615", 2)[0][0].startswith("marked ")
    monkeypatch.delattr(builtins, "datetime")
    # len() comes before the first use of the global, slicing after it.
    with pytest.raises(TypeError, match="has no len"):
        fn(20230615, 2)
    with pytest.raises(NameError):
        fn({1, 2}, 2)
    monkeypatch.undo()
    assert fn("20230615", 2) == getattr(py, name)("20230615", 2)


@pytest.mark.parametrize("name", NAMES)
def test_global_missing_from_the_loop(nz, monkeypatch, name):
    # The global is read at each use: a datetime whose strptime deletes the
    # global makes the next use inside the function fail.
    class Vanishing(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            del nz.datetime
            return datetime.datetime.strptime(text, fmt)

    fake = types.ModuleType("datetime")
    fake.datetime, fake.timedelta = Vanishing, datetime.timedelta
    monkeypatch.setattr(nz, "datetime", fake)
    with pytest.raises(NameError, match="^name 'datetime' is not defined$"):
        getattr(nz, name)("20230615", 3)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.native
def test_range_is_resolved_once(nz, monkeypatch, name):
    def broken(*args):
        raise AssertionError("range looked up at call time")

    monkeypatch.setattr(nz, "range", broken, raising=False)
    for dtstr in ("20230615", S("20230615")):
        assert getattr(nz, name)(dtstr, 3) == getattr(py, name)("20230615", 3)
    saved = builtins.range
    builtins.range = broken
    try:
        results = [getattr(nz, name)(dtstr, 3) for dtstr in ("20230615", S("20230615"))]
    finally:
        builtins.range = saved
    assert results == [getattr(py, name)("20230615", 3)] * 2


# ---- binding and traceback entries ----

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.native
def test_binding(nz, name):
    fn = getattr(nz, name)
    assert fn(dtstr="20230615", n=3) == fn("20230615", n=3) == fn("20230615", 3)
    assert fn(n=3, dtstr=S("20230615")) == fn("20230615", 3)
    exc = raised(fn, "20230615")
    assert type(exc) is TypeError
    assert str(exc) == f"{name}() takes exactly 2 positional arguments (1 given)"
    assert module_entry(exc, name) is not None
    exc = raised(fn, "20230615", 3, m=1)
    assert str(exc) == f"{name}() got an unexpected keyword argument 'm'"
    assert fn.__doc__ is None


FAILING = [
    ("2023-06-15", 2),
    (20230615, 2),
    ({1, 2}, 2),
    ("20230615", "2"),
    ("20230615", 2.0),
    ("00010101", 2),
    ("00010315", 4),
    ("00030601", 4),
    (S("00010101"), 2),
    (Sliceable(9, KeyError), 2),
    (RaisingLen(), 2),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dtstr,n", FAILING, ids=repr)
@pytest.mark.native
def test_traceback_entry_names_the_failing_statement(nz, name, dtstr, n):
    fn = getattr(nz, name)
    if same_as_oracle(nz, name, dtstr, n)[0] == "ok":
        return  # this case fails for the other functions only
    def_line = module_entry(raised(fn), name).tb_lineno
    mine = raised(fn, dtstr, n)
    theirs = raised(getattr(py, name), dtstr, n)
    if type(theirs) is not type(mine):
        pytest.fail(f"{mine!r} != {theirs!r}")
    entry = module_entry(mine, name)
    assert entry is not None
    assert entry.tb_frame.f_code.co_filename == "brontelia/mod/tesvak/utils/normalize"
    assert entry.tb_lineno - def_line == oracle_offset(theirs, getattr(py, name))


# ---- memory ----

LEAK_CASES = [
    ("20230615", 3),
    ("20240315093000", 13),
    (S("20240315"), 3),
    ("20230615", I(3)),
    ("2023611", 2),
    ("2023-06-15", 2),
    (20230615, 2),
    ({1, 2}, 2),
    ("20230615", "2"),
    ("20230615", 2.0),
    ("00010101", 3),
    ("00010315", 5),
    ("20230615", 10**30),
    (Sliceable(9, KeyError), 2),
    (RaisingLen(), 2),
]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dtstr,n", LEAK_CASES, ids=repr)
def test_no_leak(nz, name, dtstr, n):
    assert_no_leak(getattr(nz, name), dtstr, n)


def test_no_leak_with_a_rebound_global(nz, namespace_datetime):
    for name in NAMES:
        assert_no_leak(getattr(nz, name), "20230615", 3)
        assert_no_leak(getattr(nz, name), "00010101", 3)


def test_threads_while_datetime_is_patched(nz):
    # Calls from several threads while another thread patches and restores
    # datetime.datetime and rebinds the global: each call returns a whole
    # period list (texts marked or not), nothing fails or crashes.
    fake = types.ModuleType("datetime")
    fake.datetime, fake.timedelta = MarkedDatetime, datetime.timedelta
    starts = {name: [s for s, _, _ in getattr(py, name)("20230615", 3)] for name in NAMES}
    real = datetime.datetime

    def call():
        for _ in range(100):
            for name in NAMES:
                for dtstr in ("20230615", S("20230615")):
                    got = getattr(nz, name)(dtstr, 3)
                    assert len(got) == 3 and all(len(p) == 3 for p in got)
                    assert [s[-19:] for s, _, _ in got] == starts[name]

    def patch():
        datetime.datetime = MarkedDatetime
        nz.datetime = fake
        datetime.datetime = real
        nz.datetime = datetime

    try:
        run_while_flipping(call, patch)
    finally:
        datetime.datetime = real
        nz.datetime = datetime
