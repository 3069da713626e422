"""The module's binding of a call to a function with named parameters, in
plain Python: the positional tuple and the keyword dictionary exactly as the
caller built them, to the values the body receives or the binding's TypeError.

Where a plain `def` of the same signature words its refusals otherwise, the
module keeps its own messages (the count message "takes exactly 2 positional
arguments (1 given)", "got multiple values for keyword argument 'a'" for a
parameter already given by position, "pad_nd2() keywords must be strings"),
and its order of checks: the count first, then each keyword in the order of
the call.  Two keys of the same characters that a dictionary keeps apart (a
str subclass with a __hash__ or __eq__ of its own) are refused as a plain
`def` refuses them.
"""

from declared import NAMES, named_parameters
from oracles import calendar, shaping, sql, symbols

_MISSING = object()


def plain_form(name):
    """The plain form of the module function `name` (tests/oracles/)."""
    found = [getattr(part, name) for part in (symbols, shaping, sql, calendar) if hasattr(part, name)]
    if len(found) != 1:
        raise LookupError(f"{name}: {len(found)} plain forms in tests/oracles/")
    return found[0]


# name: (plain form, parameters, number required, defaults), for every function
# with named parameters, as the stub declares its signature (tests/declared.py).
SIGNATURES = {name: (plain_form(name), *named_parameters(name)) for name in NAMES
              if named_parameters(name) is not None}


def _count_error(name, required, total, given):
    if required == total:
        how, expected = "exactly", total
    elif given < required:
        how, expected = "at least", required
    else:
        how, expected = "at most", total
    s = "" if expected == 1 else "s"
    return TypeError(f"{name}() takes {how} {expected} positional argument{s} ({given} given)")


def _same_name(key, param):
    # The same object, or a str of the same characters: a subclass's own
    # __eq__ is not asked.
    return key is param or str.__eq__(key, param) is True


def _bind_keywords(name, params, required, args, kwargs, bound):
    n, total = len(args), len(params)
    size, used = len(kwargs), 0
    for i in range(n, required):
        value = kwargs.get(params[i], _MISSING)
        if value is _MISSING:
            raise _count_error(name, required, total, i)
        bound[i] = value
        used += 1
    for i in range(max(n, required), total):
        if used >= size:
            break
        value = kwargs.get(params[i], _MISSING)
        if value is not _MISSING:
            bound[i] = value
            used += 1
    if used < size or len(kwargs) != size:
        walked = set()
        for key, value in kwargs.items():
            if not issubclass(type(key), str):
                raise TypeError(f"{name}() keywords must be strings")
            j = next((j for j, p in enumerate(params) if _same_name(key, p)), None)
            if j is None:
                raise TypeError(f"{name}() got an unexpected keyword argument '{str.__str__(key)}'")
            if j < n:
                raise TypeError(f"{name}() got multiple values for keyword argument '{str.__str__(key)}'")
            if j in walked:
                raise TypeError(f"{name}() got multiple values for argument '{str(key)}'")
            walked.add(j)
            bound[j] = value


def bind(name, params, required, defaults, args, kwargs):
    """The list of values bound to `params` for the call name(*args, **kwargs),
    where `kwargs` is the dictionary itself (any keys); raises the binding's
    TypeError, or what a key's __eq__ raised during a look-up."""
    n, total = len(args), len(params)
    if n > total:
        raise _count_error(name, required, total, n)
    bound = list(args) + [_MISSING] * (total - n)
    if not kwargs:
        if n < required:
            raise _count_error(name, required, total, n)
    else:
        _bind_keywords(name, params, required, args, kwargs, bound)
    for i in range(required, total):
        if bound[i] is _MISSING:
            bound[i] = defaults[i - required]
    return bound


def call(name, args, kwargs):
    """name(*args, **kwargs) as the module calls it: bound by the module's
    rules, then the plain form called with the values by position."""
    plain, params, required, defaults = SIGNATURES[name]
    return plain(*bind(name, params, required, defaults, args, kwargs))
