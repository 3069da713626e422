import sys

import pytest
from hypothesis import given, strategies as st

from harness import MODULE, assert_no_leak, definition_line, form, outcome, tb_names
from oracles import symbols as py


class Str(str):
    """A str subclass: the module must take the generic path for it."""


NORMALIZE_CASES = [
    ("600000.SH", "SH_600000"),
    (" 000001.SZ \n", "SZ_000001"),
    ("AB-1.XY", "XY_AB_1"),
    ("A-B.C-D", "C_D_A_B"),
    ("a.b.c", "b_a"),
    ("a..b", "_a"),
    (".", "_"),
    ("a.", "_a"),
    (".b", "b_"),
    ("a . b", " b_a "),
    ("\u3000\u00e9t\u00e9.\u4e2d-\u6587\u2029", "\u4e2d_\u6587_\u00e9t\u00e9"),
    ("\U0001f600.x", "x_\U0001f600"),
    ("\u4e2d\u6587 .SH.\u4e2d", "SH_\u4e2d\u6587 "),
]


@pytest.mark.parametrize("cls", [str, Str])
@pytest.mark.parametrize("symbol, expected", NORMALIZE_CASES)
def test_normalize_symbol_rewrites(nz, cls, symbol, expected):
    result = nz.normalize_symbol(cls(symbol))
    assert result == expected
    assert type(result) is str
    assert result == py.normalize_symbol(cls(symbol))


@pytest.mark.parametrize("cls", [str, Str])
@pytest.mark.parametrize("symbol", ["600000", " 600000 ", "a-b", "", "   ", "\u4e2d\u6587"])
def test_normalize_symbol_returns_argument_without_dot(nz, cls, symbol):
    arg = cls(symbol)
    assert nz.normalize_symbol(arg) is arg


@pytest.mark.parametrize("arg", [None, 600000, 1.5, [1, 2], b"a.b", bytearray(b"a.b"), object()])
def test_normalize_symbol_returns_bad_input_unchanged(nz, arg):
    assert nz.normalize_symbol(arg) is arg


def test_narrow_result_is_canonical(nz):
    # The wide characters are stripped or dropped: the result must be stored
    # as the narrowest str, or it would compare unequal to the same text.
    for symbol in ["\u3000ab.cd\u3000", "ab.cd.\U0001f600", "\u00e9.x.\u4e2d"]:
        result = nz.normalize_symbol(symbol)
        expected = py.normalize_symbol(symbol)
        assert result == expected and hash(result) == hash(expected)
        assert sys.getsizeof(result) == sys.getsizeof(expected)


@pytest.mark.parallel_threads_limit(2)  # a sweep: two threads at once are as concurrent as eight
def test_strip_uses_str_whitespace(nz):
    spaces = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]
    for c in map(chr, range(sys.maxunicode + 1)):
        if c == ".":
            continue
        symbol = c + "a.b" + c
        assert nz.normalize_symbol(symbol) == py.normalize_symbol(symbol), hex(ord(c))
    assert len(spaces) == 29


class Hostile:
    """Looks like a str but misbehaves in one named method."""

    def __init__(self, text, method, behaviour):
        self.text, self.method, self.behaviour = text, method, behaviour

    def _maybe(self, name, value):
        if name == self.method:
            if isinstance(self.behaviour, BaseException):
                # A new instance each time: one raised again and again
                # would keep lengthening its traceback.
                raise type(self.behaviour)(*self.behaviour.args)
            return self.behaviour
        return value

    def strip(self):
        return self._maybe("strip", Hostile(self.text.strip(), self.method, self.behaviour))

    def split(self, sep):
        return self._maybe("split", [Hostile(t, self.method, self.behaviour) for t in self.text.split(sep)])

    def __add__(self, other):
        other = other.text if isinstance(other, Hostile) else other
        return self._maybe("__add__", Hostile(self.text + other, self.method, self.behaviour))

    def replace(self, a, b):
        return self._maybe("replace", self.text.replace(a, b))

    def startswith(self, prefix):
        return self._maybe("startswith", self.text.startswith(prefix))


@pytest.mark.parametrize("method", ["strip", "split", "__add__", "replace"])
@pytest.mark.parametrize("behaviour", [ValueError("x"), LookupError("y"), None, 7])
def test_normalize_symbol_hostile_objects(nz, method, behaviour):
    obj = Hostile("ab-c.de", method, behaviour)
    assert outcome(nz.normalize_symbol, obj) == outcome(py.normalize_symbol, obj)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_normalize_symbol_lets_non_input_errors_through(nz, exc):
    obj = Hostile("a.b", "split", exc())
    with pytest.raises(exc) as info:
        nz.normalize_symbol(obj)
    names = tb_names(info.value)
    # The function's entry stands between its caller and the call that raised.
    function = MODULE + ".normalize_symbol" if form(nz) == "native" else "normalize_symbol"
    assert names[:2] == ["test_normalize_symbol_lets_non_input_errors_through", function]
    assert names[2:] == ["split", "_maybe"]


@given(st.text(alphabet=st.sampled_from("ab-._ \t\n\u3000\u00e9\u4e2d\U0001f600"), max_size=12))
def test_normalize_symbol_matches_oracle(nz, text):
    for arg in (text, Str(text)):
        expected = py.normalize_symbol(arg)
        result = nz.normalize_symbol(arg)
        assert result == expected and type(result) is type(expected)
        if expected is arg:
            assert result is arg


# One-byte text is scanned and copied a word at a time: lengths around and
# past eight characters, dots and dashes anywhere, Latin-1 beside ASCII.
@given(st.text(alphabet=st.sampled_from("a1-.\u00e9\u00a0 "), max_size=40))
def test_normalize_symbol_matches_oracle_on_narrow_text(nz, text):
    result = nz.normalize_symbol(text)
    assert result == py.normalize_symbol(text)
    assert sys.getsizeof(result) == sys.getsizeof(py.normalize_symbol(text))


ROUGH_CASES = [
    ("IF2106.CFE", "futures"), ("I", "futures"), ("i2101", "stock"),
    ("510050.SH", "fund"), ("159915.SZ", "fund"), ("160105.SZ", "fund"), ("184801.SZ", "fund"),
    ("150001", "fund"), ("5", "fund"),
    ("204001.SH", "repo"), ("131810.SZ", "repo"), ("1318", "repo"), ("2040", "repo"),
    ("600000.SH", "stock"), ("000001.SZ", "stock"), ("300750.SZ", "stock"), ("131", "stock"),
    ("17", "stock"), ("20", "stock"), ("1", "stock"), ("", "stock"), (" 510050.SH", "stock"),
    ("SH_600000", "stock"), ("\u4e2d", "stock"), ("\U0001f600I", "stock"),
]


@pytest.mark.parametrize("cls", [str, Str])
@pytest.mark.parametrize("symbol, expected", ROUGH_CASES)
def test_get_symbol_type_rough(nz, cls, symbol, expected):
    assert nz.get_symbol_type_rough(cls(symbol)) == expected


def test_rough_answers_are_constants(nz):
    for symbol, _ in ROUGH_CASES:
        assert nz.get_symbol_type_rough(symbol) is nz.get_symbol_type_rough(Str(symbol))


@pytest.mark.parametrize("arg, exc", [(None, AttributeError), (5, AttributeError), (b"I", TypeError)])
def test_get_symbol_type_rough_errors(nz, arg, exc):
    with pytest.raises(exc) as info:
        nz.get_symbol_type_rough(arg)
    assert outcome(nz.get_symbol_type_rough, arg) == outcome(py.get_symbol_type_rough, arg)
    if form(nz) == "pure":
        return  # the entry below is the native module's own
    code = info.traceback[-1].frame.code.raw
    assert code.co_name == MODULE + ".get_symbol_type_rough"
    assert code.co_filename == "brontelia/mod/tesvak/utils/normalize"
    # symbol.startswith("I"), the first statement.
    assert code.co_firstlineno == info.traceback[-1].lineno + 1 == definition_line(nz.get_symbol_type_rough) + 1


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Recorder(str):
    """Records the prefixes it is asked about; answers from a table."""

    def __new__(cls, text, answers):
        self = super().__new__(cls, text)
        self.answers, self.asked = answers, []
        return self

    def startswith(self, prefix):
        self.asked.append(prefix)
        return self.answers.pop(0)


@pytest.mark.parametrize(
    "answers, expected",
    [
        ([1], "futures"), ([0, "x"], "fund"), ([None, [], (1,)], "repo"), ([False, 0.0, ""], "stock"),
        ([BadBool()], ZeroDivisionError), ([False, False, BadBool()], ZeroDivisionError),
    ],
)
def test_rough_type_order_and_truth(nz, answers, expected):
    sym = Recorder("x", list(answers))
    ref = Recorder("x", list(answers))
    got, want = outcome(nz.get_symbol_type_rough, sym), outcome(py.get_symbol_type_rough, ref)
    assert got == want
    assert sym.asked == ref.asked
    if isinstance(expected, str):
        assert got[2] == expected
    else:
        assert got[1] is expected


def test_startswith_looked_up_for_each_test(nz):
    class Counting:
        lookups = 0

        def __getattr__(self, name):
            Counting.lookups += 1
            return lambda prefix: False

    assert nz.get_symbol_type_rough(Counting()) == "stock"
    assert Counting.lookups == 3


@given(st.text(alphabet="I1234568SZ.i0 ", max_size=6))
def test_rough_type_matches_oracle(nz, text):
    for arg in (text, Str(text)):
        assert nz.get_symbol_type_rough(arg) == py.get_symbol_type_rough(arg)


@pytest.mark.parametrize(
    "fn, arg",
    [
        ("normalize_symbol", "600000.SH"), ("normalize_symbol", "600000"), ("normalize_symbol", None),
        ("normalize_symbol", Str(" a-b.c ")), ("normalize_symbol", "\u4e2d.\U0001f600"),
        ("get_symbol_type_rough", "510050"), ("get_symbol_type_rough", Str("204")),
        ("get_symbol_type_rough", None), ("get_symbol_type_rough", b"I"),
    ],
)
def test_symbol_functions_do_not_leak(nz, fn, arg):
    assert_no_leak(getattr(nz, fn), arg)
