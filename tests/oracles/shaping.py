"""Plain Python forms of the shaping functions.

They read `namedtuple`, `np` and `itertools` from this module's globals, so a
test can rebind them here as it rebinds them in the native module.
"""

import itertools
from collections import namedtuple

import numpy as np


def pd_to_namedtuple(frame, tuple_name):
    return_list = []
    Row = namedtuple(tuple_name, frame.columns)
    for row in frame.itertuples():
        return_list.append(Row(*_from_second(row)))
    return return_list


def _type_name(t):
    # The name the interpreter reports for a type in its messages.
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # a heap type, or a builtin
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def _from_second(row):
    # row[1:], refusing a type without a subscript operation with the module's
    # own message, then as an exact tuple.
    if not hasattr(type(row), "__getitem__"):
        raise TypeError(f"'{_type_name(type(row)):.200}' object is unsliceable")
    values = row[1:]
    return values if type(values) is tuple else tuple(values)


def dict_to_nametuple(dic, tuple_name):
    T = namedtuple(tuple_name, dic.keys())
    kwargs = dic.copy() if type(dic) is dict else dict(dic)
    return T(**kwargs)


def _unpack_two(shape):
    if type(shape) is tuple or type(shape) is list:
        n = len(shape)
        if n == 2:
            return shape[0], shape[1]
        if n > 2:
            raise ValueError("too many values to unpack (expected 2)")
        raise ValueError(f"need more than {n} value{'' if n == 1 else 's'} to unpack")
    it = iter(shape)
    values = []
    for i in range(2):
        try:
            values.append(type(it).__next__(it))
        except StopIteration:
            raise ValueError(f"need more than {i} value{'' if i == 1 else 's'} to unpack") from None
    try:
        type(it).__next__(it)
    except StopIteration:
        return values[0], values[1]
    raise ValueError("too many values to unpack (expected 2)")


def pad_nd2(a, count):
    x, y = _unpack_two(a.shape)
    pad = np.full((x, count), np.nan)
    pad[:x, :y] = a
    return pad


def nd2_fromiter(iterator, dtype, width=None):
    """generate numpy array from iterator
    width: option if passed must single type array, otherwise struct array
    """

    def genexpr():
        # Starts iterating `iterator` at its first step, as the native one does.
        for x in iterator:
            yield x if type(x) is tuple else tuple(x)

    return (
        np.fromiter(itertools.chain.from_iterable(iterator), dtype).reshape(-1, width)
        if width
        else np.fromiter(genexpr(), dtype)
    )
