"""The shipped stub file describes the functions the module has."""

import ast
import inspect
import os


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
