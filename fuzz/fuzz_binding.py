#!/usr/bin/env python3
"""The binding of calls to the functions with named parameters, with
generated positional arguments and keyword dictionaries: keys of the
parameters' names as the same object, as equal str objects and as str
subclasses (plain, with a hash of their own, with a hostile __eq__ or
__str__), unexpected names and keys that are not str.

Each call is compared three ways:
  * with tests/oracles/binding.py, the module's binding rules in plain
    Python followed by the plain form of the function: the same result or
    the same exception type and message, always;
  * with a plain `def` of the same signature (the plain forms): when it
    refuses a call, the module refuses it too, and where their rules meet
    (keys that compare as str does) the module accepts what it accepts with
    the same result, and its "got an unexpected keyword argument" and "got
    multiple values for argument" messages are the plain def's word for word.
    The module's count message and its "got multiple values for keyword
    argument 'a'" for a parameter already given by position are its own.
"""

import re

import atheris
import numpy as np

from common import S, main, nz
from oracles import binding

FUNCTIONS = ["get_wek_interval", "pad_nd2", "nd2_fromiter", "dict_to_nametuple"]

# Values each function's parameters are drawn from: enough kinds that a value
# bound to the wrong parameter changes the outcome.
VALUES = {
    "get_wek_interval": ["20230615", "20240229", S("20230105"), 1, 3, 0, None],
    "pad_nd2": [np.array([[1, 2]]), np.array([[1.5], [2.5]]), 3, 4, None],
    "nd2_fromiter": [[[1, 2], [3, 4]], [(1, 2.5)], "f8", [("a", "i8"), ("b", "f8")], 2, None, 0],
    "dict_to_nametuple": [{"b": 2, "a": 1}, {}, "Quote", "Q", 1, None],
}


class OwnHash(str):
    """Equal to the str of its characters, but hashed apart from it."""

    def __new__(cls, text, hashed):
        self = super().__new__(cls, text)
        self.hashed = hashed
        return self

    def __hash__(self):
        return self.hashed


class OwnStr(OwnHash):
    """Hashed apart, and str() of it is another text."""

    def __str__(self):
        return "other"


class BadStr(OwnHash):
    def __str__(self):
        raise LookupError("str of a key")


class EqTrue(OwnHash):
    """Equal to everything."""

    def __eq__(self, other):
        return True


class EqRaises(OwnHash):
    def __eq__(self, other):
        raise ArithmeticError("eq of a key")


class Falsy:
    def __bool__(self):
        raise ValueError("bool of a comparison")


class EqOdd(OwnHash):
    """A comparison whose truth raises."""

    def __eq__(self, other):
        return Falsy()


class NotStr:
    """A key that is not a str, hashed as a name and equal to everything."""

    def __init__(self, hashed):
        self.hashed = hashed

    def __hash__(self):
        return self.hashed

    def __eq__(self, other):
        return True


HOSTILE = (EqTrue, EqRaises, EqOdd, NotStr)
# Keys whose str() is their own characters.
WORDED_AS_TEXT = (str, S, OwnHash)
# From 3.13 on a plain def's "unexpected keyword argument" message may end
# with a suggestion of a parameter's name; the module's never does.
SUGGESTION = re.compile(r"\. Did you mean '.*'\?$", re.S)
OTHER_NAMES = ["zz", "counts", "w", "", "a_", "dtstr\0"]


def key_from(fdp, params):
    kind = fdp.ConsumeIntInRange(0, 13)
    name = fdp.PickValueInList(list(params) + OTHER_NAMES)
    hashed = hash(fdp.PickValueInList(params)) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(-3, 3)
    if kind <= 3:
        return name
    if kind == 4:
        return "".join(list(name))  # equal, not the same object
    if kind == 5:
        return S(name)
    if kind == 6:
        return OwnHash(name, hashed)
    if kind == 7:
        return OwnStr(name, hashed)
    if kind == 8:
        return BadStr(name, hashed)
    if kind == 9:
        return fdp.PickValueInList([EqTrue, EqRaises, EqOdd])(name, hashed)
    if kind == 10:
        return NotStr(hashed)
    if kind == 11:
        return fdp.PickValueInList([1, None, name.encode(), (name,)])
    return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 6))


def result(call):
    try:
        value = call()
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("err", type(exc), str(exc))
    # By name: the named tuples' classes are made anew in each call.
    return ("ok", type(value).__qualname__, repr(value))


def differ(what, name, args, kwargs, got, want):
    raise AssertionError(f"{name}{args!r} **{kwargs!r} ({what}):\n  module: {got!r}\n  {what}: {want!r}")


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(FUNCTIONS)
    fn = getattr(nz, name)
    plain, params, _, _ = binding.SIGNATURES[name]
    values = VALUES[name]
    args = tuple(fdp.PickValueInList(values) for _ in range(fdp.ConsumeIntInRange(0, len(params) + 1)))
    kwargs = {}
    try:
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            kwargs[key_from(fdp, params)] = fdp.PickValueInList(values)
    except Exception:  # noqa: BLE001 - a key refused by the dictionary itself
        return
    keys = list(kwargs)

    got = result(lambda: fn(*args, **kwargs))
    want = result(lambda: binding.call(name, args, kwargs))
    if got != want:
        differ("rules", name, args, kwargs, got, want)

    if any(isinstance(k, HOSTILE) for k in keys):
        return  # their __eq__ decides a plain def's binding, not the module's
    python = result(lambda: plain(*args, **kwargs))
    if python[0] == "err" and python[1] is TypeError and got[0] == "ok":
        differ("plain def", name, args, kwargs, got, python)
    if python[0] == "ok" and not any(isinstance(k, OwnHash) for k in keys) and got != python:
        # A key hashed apart from its name is not found by the look-up of a
        # required parameter: the module's count message, not the plain def's.
        differ("plain def", name, args, kwargs, got, python)
    if got[0] != "err" or got[1] is not TypeError or python[:2] != ("err", TypeError):
        return
    message, theirs = got[2], SUGGESTION.sub("", python[2])
    if "got multiple values for argument" in message and all(isinstance(k, str) for k in keys):
        same = theirs == message
    elif "got an unexpected keyword argument" in message and all(type(k) in WORDED_AS_TEXT for k in keys):
        same = theirs == message  # str() of the key for the plain def, its characters for the module
    elif "got multiple values for keyword argument" in message and all(type(k) in WORDED_AS_TEXT for k in keys):
        same = theirs == message.replace(" keyword argument", " argument")
    else:
        same = True
    if not same:
        differ("plain def", name, args, kwargs, got, python)

if __name__ == "__main__":
    main(test_one_input)
