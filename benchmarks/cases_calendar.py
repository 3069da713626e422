SETUP = "import brontelia.mod.tesvak.utils.normalize as nz\nfrom oracles import calendar as py"


def _case(fn, dtstr, n):
    call = f"{fn}({dtstr!r}, {n})"
    return (call, f"nz.{call}", f"py.{call}", SETUP)


CASES = [
    _case(fn, "20230615", n) for fn in ("get_wek_interval", "get_mon_interval", "get_yea_interval") for n in (1, 3)
]
CASES += [
    _case("get_wek_interval", "20230615", 52),
    _case("get_mon_interval", "20240315", 120),
    _case("get_yea_interval", "20240315", 10),
]
# Binding by name against the same call by position: the python column is the
# positional call, so the ratio is positional / keywords (at least 1 / 1.3).
CASES += [
    (
        "get_wek_interval(dtstr=..., n=3) vs by position",
        "nz.get_wek_interval(dtstr='20230615', n=3)",
        "nz.get_wek_interval('20230615', 3)",
        SETUP,
    ),
]
