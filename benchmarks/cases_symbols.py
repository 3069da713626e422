# Both forms are called through a local name, so that neither pays an
# attribute lookup the other does not.
SETUP = (
    "import brontelia.mod.tesvak.utils.normalize as nz\n"
    "from oracles import symbols as py\n"
    "f = nz.{fn}\ng = py.{fn}\nh = len\ns = {arg!r}"
)


def _case(label, fn, arg, python="g(s)"):
    return (label, "f(s)", python, SETUP.format(fn=fn, arg=arg))


CASES = [
    _case("normalize_symbol('600000.SH')", "normalize_symbol", "600000.SH"),
    _case("normalize_symbol('600000') no dot", "normalize_symbol", "600000"),
    _case("get_symbol_type_rough stock", "get_symbol_type_rough", "600000.SH"),
    _case("get_symbol_type_rough fund", "get_symbol_type_rough", "510050.SH"),
    _case("get_symbol_type_rough futures", "get_symbol_type_rough", "IF2106.CFE"),
]
# Against the floor of a one-argument builtin call: the python column is len(s),
# called through a local name as well.
CASES += [
    _case(f"get_symbol_type_rough {kind} vs len(s)", "get_symbol_type_rough", arg, python="h(s)")
    for kind, arg in (("stock", "600000.SH"), ("fund", "510050.SH"), ("repo", "204001.SH"), ("futures", "IF2106.CFE"))
]
