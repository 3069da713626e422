"""Plain Python form of the statement rendering function.

It reads the module globals `mysql_dialetct` and `pd` at the moment of use, as
the native function does, so a test can rebind them in both modules alike.
"""

import re
import sys
import types

import pandas as pd
from sqlalchemy.dialects import mysql as mysql_dialetct

# The whole text of a plain number literal, in ASCII.
_NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?", re.ASCII)
# A value that is not a finite number, as Python, numpy and Decimal spell it.
_NONFINITE = re.compile(r"[+-]?(inf(inity)?|s?nan\d*)", re.ASCII | re.IGNORECASE)

# The plain characters of a str, also of a subclass, as an exact str: no
# method of a subclass is consulted.
_plain = str.__str__


def quote(text):
    """`text` as a MySQL string literal: backslashes and single quotes doubled,
    enclosed in single quotes."""
    return "'{0}'".format(_plain(text).replace("\\", "\\\\").replace("'", "''"))


def literal(k, v):
    """The SQL text for the value `v` (not a str) of the parameter `k`."""
    if v is None:
        return "NULL"
    if v is True:
        return "True"
    if v is False:
        return "False"
    if issubclass(type(v), (bytes, bytearray, memoryview)):
        return "X'" + memoryview(v).tobytes().hex() + "'"
    text = _plain(str(v))
    if _NUMBER.fullmatch(text):
        return text
    # The text first: pandas raises for a signalling Decimal NaN.
    if (_NONFINITE.fullmatch(text) and pd.api.types.is_number(v)) or pd.isna(v) is True:
        raise ValueError(
            f"cannot write {text} for parameter '{_plain(str(k))}': MySQL has no literal for a missing "
            "or infinite value (pass None for NULL)"
        )
    if text in ("True", "False") and pd.api.types.is_bool(v):
        return text
    return quote(text)


def _library_attr(module_name, name):
    """`name` of an already imported module, or None."""
    return getattr(sys.modules.get(module_name), name, None)


def _is_bound(method, self, cls, name):
    """Whether `method` is `cls.<name>` bound to `self`."""
    return (
        type(method) is types.MethodType
        and method.__self__ is self
        and method.__func__ is getattr(cls, name, None)
    )


def _labelled(query):
    """query.with_labels(), or on sqlalchemy's own Query from 1.4 on the
    set_label_style() call that its legacy with_labels() makes."""
    style = _library_attr("sqlalchemy.orm.query", "LABEL_STYLE_TABLENAME_PLUS_COL")
    query_type = _library_attr("sqlalchemy.orm.query", "Query") if style is not None else None
    if not isinstance(query_type, type):
        query_type = None
    if query_type is not None and issubclass(type(query), query_type) and not hasattr(query_type, "with_labels"):
        return query.set_label_style(style)
    with_labels = query.with_labels
    if query_type is not None and _is_bound(with_labels, query, query_type, "with_labels"):
        return query.set_label_style(style)
    return with_labels()


def _compile(comp, compile_):
    """Calls compile_() unless it is sqlalchemy 1.3's Compiled.compile, which
    does nothing (the compiler compiles in its constructor) but warn."""
    compiled_type = _library_attr("sqlalchemy.sql.compiler", "Compiled")
    if not (isinstance(compiled_type, type) and _is_bound(compile_, comp, compiled_type, "compile")):
        compile_()


def _refuse_unexpanded(comp):
    """sqlalchemy 1.3 leaves an expanding parameter to its engine."""
    if getattr(comp, "contains_expanding_parameters", False):
        raise ValueError(
            "cannot write the values of an expanding parameter: expanding parameters need sqlalchemy 1.4 or later"
        )


def dt_replace_compile(query, fields, str_mat="%Y-%m-%d"):
    """编译sqlachemy语句,替换其中的date为适配格式
    query: sqlalchemy query对象
    field: 需要检查date的字段, tuple对象('date')
    str_mat: 替换的date格式
    """
    dialect = mysql_dialetct.dialect()
    statement = _labelled(query).statement
    comp = dialect.statement_compiler(dialect, statement, compile_kwargs={"render_postcompile": True})
    try:
        compile_ = comp.compile
    except AttributeError:
        pass
    else:
        _compile(comp, compile_)
    _refuse_unexpanded(comp)
    comp_params = comp.params
    params = []
    for k in comp.positiontup:
        v = comp_params[k]
        if issubclass(type(v), str):
            if k.startswith(fields):
                v = pd.Timestamp(v).strftime(str_mat)
                if not issubclass(type(v), str):
                    raise TypeError("strftime() did not return a str")
            v = quote(v)
        else:
            v = literal(k, v)
        params.append(v)
    return comp.string % tuple(params)
