"""Shared test helpers: outcomes for differential tests, leak checks, fresh interpreters."""

import gc
import importlib.machinery
import os
import subprocess
import sys
import textwrap
import threading
import tracemalloc


def outcome(fn, *args, **kwargs):
    """('ok', type, value) for a return, ('err', type, message) for an exception."""
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("err", type(exc), str(exc))
    return ("ok", type(value), value)


def same_outcome(f, g, *args, **kwargs):
    """f's outcome for the arguments, asserted to be g's (f runs first)."""
    a, b = outcome(f, *args, **kwargs), outcome(g, *args, **kwargs)
    assert a == b, (a, b)
    return a


def _calls(fn, args, kwargs, count):
    for _ in range(count):
        try:
            fn(*args, **kwargs)
        except Exception:  # noqa: BLE001 - error paths are checked too
            pass


# At most this many calls a round in assert_no_leak (None: as asked); the
# refleak runs, which repeat every test, lower it.
leak_check_calls = None


def assert_no_leak(fn, *args, calls=250, **kwargs):
    """Call fn(*args, **kwargs) many times (it may raise) and fail when the
    memory traced by tracemalloc or the reference counts of the arguments grow.

    The bound, 1024 bytes + 2 a call, is 6 bytes a call at 250 calls (and 12
    at the refleak runs' 100): below the smallest object (16 bytes), so one
    object kept a call always fails.

    A warm-up round fills caches; then two equal rounds are measured and the
    second must not grow memory by more than the bound.  Where it did, more
    rounds decide, up to 6,000 calls: a leak grows every round, while a
    library's bounded cache that happened to grow then does not grow in each
    of them (pandas 3 keeps weak references to a frame's blocks and, for the
    frames here, prunes them every 4,000 to 5,000 calls of pd_to_namedtuple).
    """
    if leak_check_calls is not None:
        calls = min(calls, leak_check_calls)
    bound = 1024 + 2 * calls
    watched = list(args) + list(kwargs.values())
    _calls(fn, args, kwargs, 50)
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    tracemalloc.start()
    try:
        _calls(fn, args, kwargs, calls)
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        _calls(fn, args, kwargs, calls)
        gc.collect()
        second = tracemalloc.get_traced_memory()[0]
        growth = second - first
        for _ in range(6000 // calls):
            if growth < bound:
                break
            _calls(fn, args, kwargs, calls)
            gc.collect()
            first, second = second, tracemalloc.get_traced_memory()[0]
            growth = min(growth, second - first)
    finally:
        tracemalloc.stop()
    assert growth < bound, f"memory grew by {growth} bytes over {calls} calls"
    after = [sys.getrefcount(obj) for obj in watched]
    assert after == refs, f"reference counts changed: {refs} -> {after}"


def calls_while(fn, *args, code):
    """(outcome of fn(*args), how many Python calls of `code`, of a code
    object named `code` when it is a str, named one of `code` when it is a
    set of names, or of a code object for which `code` (a function) is true,
    a profile hook saw meanwhile)."""
    calls = []
    names = code if isinstance(code, (set, frozenset)) else {code} if isinstance(code, str) else set()
    test = code if callable(code) else lambda c: c is code or c.co_name in names

    def profile(frame, event, arg):
        if event == "call" and test(frame.f_code):
            calls.append(frame.f_code)

    sys.setprofile(profile)
    try:
        result = outcome(fn, *args)
    finally:
        sys.setprofile(None)
    return result, len(calls)


def run_while_flipping(call, flip, threads=4):
    """Run call() in `threads` threads at once while one more thread runs
    flip() over and over, the interpreter switching threads as often as it
    can; then raise the first exception a call raised.  Each flip() puts back
    what it changes before it returns; what one that was cut short (by an
    exception) leaves is the test's to put right."""
    errors, stop = [], threading.Event()

    def caller():
        try:
            call()
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(exc)

    def flipper():
        while not stop.is_set():
            flip()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    flipping = threading.Thread(target=flipper)
    try:
        flipping.start()
        callers = [threading.Thread(target=caller) for _ in range(threads)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
    finally:
        stop.set()
        if flipping.is_alive():
            flipping.join()
        sys.setswitchinterval(old)
    if errors:
        raise errors[0]


# How many interpreters subprocess_python() has started (the refleak runs
# call a test that starts one only once).
interpreters_started = 0


def subprocess_python(code, env=None, check=True):
    """Run `code` in a fresh interpreter of the same environment."""
    global interpreters_started
    interpreters_started += 1
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def tb_names(exc):
    """Function names of the traceback entries of `exc`, outermost first."""
    import traceback

    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


MODULE = "brontelia.mod.tesvak.utils.normalize"


def form(module):
    """'native' when `module` is the extension, 'pure' when it is the
    pure-Python form (pure/normalize.py) that the wheels ship beside it."""
    return "native" if module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)) else "pure"


# ---- traceback lines ----
#
# Each module function reports its statements on the lines of a block of its
# own, counted from the block's definition line as the plain form
# (tests/oracles/) counts them from its `def` line.  Tests compare those
# offsets instead of absolute lines.

# The lines of a function's block, the blocks following one another in the
# order the functions are bound.
LINES_PER_FUNCTION = 40


def raised(fn, *args, **kwargs):
    """The exception fn(*args, **kwargs) raises (it must raise)."""
    try:
        fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - any failure is looked at
        return exc
    raise AssertionError(f"{fn!r} raised nothing")


def module_entry(exc, name):
    """The last traceback entry of the module function `name` in exc's traceback, or None."""
    tb, found = exc.__traceback__, None
    while tb is not None:
        if tb.tb_frame.f_code.co_name == f"{MODULE}.{name}":
            found = tb
        tb = tb.tb_next
    return found


def definition_line(fn):
    """The definition line of fn's block: where a failed binding of a function
    with named parameters is reported.  A function of one object reports no
    binding failure: its block follows from its place among the functions."""
    try:
        fn()
    except TypeError as exc:
        entry = module_entry(exc, fn.__name__)
        if entry is not None:
            return entry.tb_lineno
    module = sys.modules[fn.__module__]
    functions = [f for f in vars(module).values() if type(f) is type(len) and f.__module__ == MODULE]
    return 1 + LINES_PER_FUNCTION * functions.index(fn)


def entry_offset(exc, fn):
    """The line of fn's traceback entry in exc, counted from its definition line."""
    return module_entry(exc, fn.__name__).tb_lineno - definition_line(fn)


def oracle_offset(exc, oracle):
    """The line of the plain form's own failing statement in exc, counted from its `def` line."""
    tb, found = exc.__traceback__, None
    while tb is not None:
        if tb.tb_frame.f_code is oracle.__code__:
            found = tb.tb_lineno - tb.tb_frame.f_code.co_firstlineno
        tb = tb.tb_next
    return found
