"""The module's functions as its stub and its plain forms declare them.

The stub (typing/normalize.pyi) lists the functions in the order the module
binds them, each with its parameters and defaults; the plain forms
(tests/oracles/) hold each one's docstring as written.  The tests' tables of
the functions are made from these two, never written out again:
tests/test_stubs.py holds the module to them (order, signatures, docstrings)
and the README to the module.
"""

import ast
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "typing" / "normalize.pyi"
ORACLES = ROOT / "tests" / "oracles"
# The files of tests/oracles/ that hold no plain form of a function.
NOT_PLAIN_FORMS = {"__init__.py", "binding.py"}


# The default of a parameter that has none.
_REQUIRED = object()


def _stub_functions():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return [node for node in tree.body if isinstance(node, ast.FunctionDef)]


def _parameters(args):
    """[(name, positional only, default or _REQUIRED)] of an ast.arguments."""
    names = [(a.arg, True) for a in args.posonlyargs] + [(a.arg, False) for a in args.args]
    defaults = [_REQUIRED] * (len(names) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    return [(name, only, default) for (name, only), default in zip(names, defaults)]


def _text_signature(parameters):
    """The signature as __text_signature__ writes it: (a, b=None) or (symbol, /)."""
    parts = [name if default is _REQUIRED else f"{name}={default!r}" for name, _, default in parameters]
    only = sum(1 for _, positional_only, _ in parameters if positional_only)
    if only:
        parts.insert(only, "/")
    return f"({', '.join(parts)})"


def _plain_form_docstrings():
    """{name: docstring as written, or None} of every function the plain forms define."""
    docs = {}
    for path in sorted(ORACLES.glob("*.py")):
        if path.name in NOT_PLAIN_FORMS:
            continue
        for node in ast.parse(path.read_text(encoding="utf-8")).body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                docs[node.name] = ast.get_docstring(node, clean=False)
    return docs


def _declared():
    docs = _plain_form_docstrings()
    functions, signatures = [], {}
    for node in _stub_functions():
        if node.name not in docs:
            raise LookupError(f"{node.name} has no plain form in tests/oracles/")
        parameters = _parameters(node.args)
        functions.append((node.name, _text_signature(parameters), docs[node.name]))
        signatures[node.name] = parameters
    return functions, signatures


# [(name, text signature, docstring or None)], in the order the module binds them.
FUNCTIONS, _SIGNATURES = _declared()
NAMES = [name for name, _, _ in FUNCTIONS]


def named_parameters(name):
    """(parameters, number required, defaults) of a function whose parameters
    may all be passed by name; None for a function of one positional argument."""
    parameters = _SIGNATURES[name]
    if any(positional_only for _, positional_only, _ in parameters):
        return None
    defaults = tuple(default for _, _, default in parameters if default is not _REQUIRED)
    return tuple(p for p, _, _ in parameters), len(parameters) - len(defaults), defaults
