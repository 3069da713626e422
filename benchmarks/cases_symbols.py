SETUP = "import brontelia.mod.tesvak.utils.normalize as nz\nfrom oracles import symbols as py\ns = {!r}"


def _case(label, fn, arg):
    return (label, f"nz.{fn}(s)", f"py.{fn}(s)", SETUP.format(arg))


CASES = [
    _case("normalize_symbol('600000.SH')", "normalize_symbol", "600000.SH"),
    _case("normalize_symbol('600000') no dot", "normalize_symbol", "600000"),
    _case("get_symbol_type_rough stock", "get_symbol_type_rough", "600000.SH"),
    _case("get_symbol_type_rough fund", "get_symbol_type_rough", "510050.SH"),
    _case("get_symbol_type_rough futures", "get_symbol_type_rough", "IF2106.CFE"),
]
# Against the floor of a one-argument builtin call: the python column is len(s).
CASES += [
    (f"get_symbol_type_rough {kind} vs len(s)", "nz.get_symbol_type_rough(s)", "len(s)", SETUP.format(arg))
    for kind, arg in (("stock", "600000.SH"), ("fund", "510050.SH"), ("repo", "204001.SH"), ("futures", "IF2106.CFE"))
]
