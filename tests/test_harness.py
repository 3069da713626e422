"""The suite's own leak check: a call that keeps the smallest object there is
fails at every round size the runs use, and a call that keeps nothing passes."""

import pytest

import harness


@pytest.mark.parametrize("calls", [250, 100])
def test_one_small_object_kept_a_call_fails(calls):
    # Slots made beforehand: each call keeps one 16-byte object and nothing else.
    kept = [None] * 7000
    slots = iter(range(len(kept)))

    def keep():
        kept[next(slots)] = object()

    with pytest.raises(AssertionError, match="memory grew by"):
        harness.assert_no_leak(keep, calls=calls)


def test_call_that_keeps_nothing_passes():
    harness.assert_no_leak(lambda: [object() for _ in range(10)])
