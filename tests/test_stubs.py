"""The shipped stub file and the README describe the functions the module has."""

import ast
import inspect
import os
import re

import pytest

from declared import FUNCTIONS, NAMES
from harness import MODULE

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def module_functions(nz):
    """The module's own functions, in the order they are bound."""
    return {name: fn for name, fn in vars(nz).items() if type(fn) is type(len) and fn.__module__ == MODULE}


def declared(args):
    """[(name, positional only, default or inspect.Parameter.empty)] of an ast.arguments."""
    names = [(a.arg, True) for a in args.posonlyargs] + [(a.arg, False) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(names) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(name, only, default) for (name, only), default in zip(names, defaults)]


def stub_functions(nz):
    path = os.path.join(os.path.dirname(nz.__file__), "normalize.pyi")
    tree = ast.parse(open(path, encoding="utf-8").read())
    return {node.name: declared(node.args) for node in tree.body if isinstance(node, ast.FunctionDef)}


def readme_functions():
    """The functions of the README's table of functions, `name(parameters)` in
    its first column; the README writes no `/`."""
    text = open(README, encoding="utf-8").read()
    section = re.search(r"^## The \w+ functions\n(.*?)^## ", text, re.M | re.S).group(1)
    rows = re.findall(r"^\| `(\w+)\((.*?)\)` \|", section, re.M)
    return {name: declared(ast.parse(f"def {name}({params}): pass").body[0].args) for name, params in rows}


def signature_of(fn):
    """What __text_signature__ declares, as declared() reads a def."""
    kinds = inspect.Parameter
    return [(p.name, p.kind is kinds.POSITIONAL_ONLY, p.default) for p in inspect.signature(fn).parameters.values()]


@pytest.mark.native
def test_stub_matches_signatures(nz):
    path = os.path.join(os.path.dirname(nz.__file__), "normalize.pyi")
    assert os.path.exists(os.path.join(os.path.dirname(nz.__file__), "py.typed"))
    tree = ast.parse(open(path, encoding="utf-8").read())
    stubbed = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    functions = {name: fn for name, fn in vars(nz).items() if type(fn) is type(nz.normalize_symbol)}
    assert set(stubbed) == set(functions)
    for name, fn in functions.items():
        args = stubbed[name].args
        params = inspect.signature(fn).parameters
        names = [a.arg for a in args.posonlyargs + args.args]
        assert names == list(params), name
        kinds = ["POSITIONAL_ONLY"] * len(args.posonlyargs) + ["POSITIONAL_OR_KEYWORD"] * len(args.args)
        assert kinds == [p.kind.name for p in params.values()], name
        defaults = [ast.literal_eval(d) for d in args.defaults]
        assert defaults == [p.default for p in params.values() if p.default is not p.empty], name


@pytest.mark.native
def test_table_stub_and_readme_agree(nz):
    functions = module_functions(nz)
    # The module's functions are the test table's, in its order, with its
    # signatures and docstrings.
    assert [(name, fn.__text_signature__, fn.__doc__) for name, fn in functions.items()] == FUNCTIONS
    table = {name: signature_of(fn) for name, fn in functions.items()}
    assert stub_functions(nz) == table
    # The README leaves out the `/` of the one-object functions.
    loose = {name: [(p, False, default) for p, _, default in params] for name, params in table.items()}
    assert readme_functions() == loose


def test_plain_forms_have_the_stub_signatures():
    # The binding's plain forms (tests/oracles/binding.py) are called with
    # the values bound to the stub's parameters, by position: each plain form
    # takes the stub's parameters, in its order, with its defaults.
    from oracles import binding

    for name, (plain, params, required, defaults) in binding.SIGNATURES.items():
        parameters = list(inspect.signature(plain).parameters.values())
        assert [p.name for p in parameters] == list(params), name
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters), name
        assert tuple(p.default for p in parameters[required:]) == defaults, name
        assert all(p.default is p.empty for p in parameters[:required]), name
    # The others take one object, by position only.
    one_object = {name for name, signature, _ in FUNCTIONS if signature.endswith(", /)")}
    assert set(binding.SIGNATURES) | one_object == set(NAMES)
    for name in one_object:
        (parameter,) = inspect.signature(binding.plain_form(name)).parameters.values()
        assert parameter.kind is parameter.POSITIONAL_ONLY, name
