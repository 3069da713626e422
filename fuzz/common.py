"""What the harnesses share: the module, the plain Python forms from
tests/oracles, and the comparison of two outcomes down to the types."""

import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import brontelia.mod.tesvak.utils.normalize as nz  # noqa: E402
from harness import outcome  # noqa: E402

# pandas warns about some date texts it parses; the outcome is what counts.
warnings.simplefilter("ignore")


class S(str):
    """A str subclass: the generic path of every function."""


class I(int):  # noqa: E742 - the int subclass of the tests
    """An int subclass: the generic path of the interval functions."""


def typed(value):
    """`value` with the exact type of every part, for an exact comparison."""
    if type(value) in (list, tuple):
        return (type(value), tuple(typed(v) for v in value))
    return (type(value), value)


def check(native, python, *args):
    """Fails (an AssertionError the fuzzer reports) when the module and the
    plain Python form give different results or exceptions."""
    got, want = outcome(native, *args), outcome(python, *args)
    if got[0] == "ok" and want[0] == "ok":
        same = typed(got[2]) == typed(want[2])
    else:
        same = got == want
    if not same:
        raise AssertionError(f"{native.__name__}{args!r}:\n  module: {got!r}\n  python: {want!r}")


def main(test_one_input):
    import atheris

    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
