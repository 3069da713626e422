"""Plain Python forms of the symbol functions."""


def normalize_symbol(symbol, /):
    try:
        temp = symbol.strip().split(".")
        return (temp[1] + "_" + temp[0]).replace("-", "_")
    except MemoryError:
        raise
    except Exception:
        return symbol


def get_symbol_type_rough(symbol, /):
    """简单根据symbol判断股票类型
    """
    if symbol.startswith("I"):
        return "futures"
    if symbol.startswith(("5", "15", "16", "18")):
        return "fund"
    if symbol.startswith(("204", "1318")):
        return "repo"
    return "stock"
