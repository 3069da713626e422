"""Plain Python form of the statement rendering function.

It reads the module globals `mysql_dialetct` and `pd` at the moment of use, as
the native function does, so a test can rebind them in both modules alike.
"""

import math
import re
import sys
import types

import numpy
import pandas as pd
from sqlalchemy.dialects import mysql as mysql_dialetct

# The whole text of a plain number literal, in ASCII.
_NUMBER = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?", re.ASCII)

# The plain characters of a str, also of a subclass, as an exact str: no
# method of a subclass is consulted.
_plain = str.__str__


def quote(text):
    """`text` as a MySQL string literal: backslashes and single quotes doubled,
    enclosed in single quotes."""
    return "'{0}'".format(_plain(text).replace("\\", "\\\\").replace("'", "''"))


def _module_entry(module_name, name):
    """`name` in the namespace of an already imported module (an exact
    module in sys.modules), or None."""
    module = sys.modules.get(module_name)
    if type(module) is not types.ModuleType:
        return None
    return vars(module).get(name)


def _class_entry(cls, name):
    """`name` as the class `cls` or a class along its MRO holds it, unbound;
    None when none does."""
    for base in cls.__mro__:
        if name in vars(base):
            return vars(base)[name]
    return None


def _library_objects():
    """What the missing-value rule reads of numpy, decimal and pandas, each
    library all or nothing: numpy's bool, float16, float32, longdouble,
    datetime64 and timedelta64 classes; decimal's Decimal and its is_finite;
    pandas' own NA and NaT."""
    numpy_types = tuple(
        _module_entry("numpy", name)
        for name in ("bool_", "float16", "float32", "longdouble", "datetime64", "timedelta64")
    )
    if not all(issubclass(type(t), type) for t in numpy_types):
        numpy_types = None
    decimal_type = _module_entry("decimal", "Decimal")
    is_finite = _class_entry(decimal_type, "is_finite") if issubclass(type(decimal_type), type) else None
    decimal_check = (decimal_type, is_finite) if is_finite is not None else None
    na = _module_entry("pandas._libs.missing", "NA")
    nat = _module_entry("pandas._libs.tslibs.nattype", "NaT")
    missing = (na, nat) if na is not None and nat is not None else None
    return numpy_types, decimal_check, missing


def _has_no_literal(v, numpy_types, decimal_check, missing):
    """Whether `v` is a value MySQL has no literal for, judged by its type and
    its value, never by its text: a NaN or infinite float of any kind, a NaN or
    infinite Decimal, a NaT of numpy's, and pandas' NaT and NA."""
    cls = type(v)
    if issubclass(cls, float):
        # math.isfinite reads the value of a float subclass itself.
        return not math.isfinite(v)
    if numpy_types is not None:
        _, half, single, longdouble, datetime64, timedelta64 = numpy_types
        for kind in (half, single, longdouble):
            if issubclass(cls, kind):
                # numpy's own + of the stored value, as an exact scalar.
                return not bool(numpy.isfinite(kind.__pos__(v)))
        if issubclass(cls, (datetime64, timedelta64)):
            return bool(numpy.isnat(v))
    if decimal_check is not None and issubclass(cls, decimal_check[0]):
        return not decimal_check[1](v)
    return missing is not None and (v is missing[0] or v is missing[1])


def literal(k, v):
    """The SQL text for the value `v` (not a str) of the parameter `k`."""
    if v is None:
        return "NULL"
    if v is True:
        return "True"
    if v is False:
        return "False"
    numpy_types, decimal_check, missing = _library_objects()
    if numpy_types is not None and issubclass(type(v), numpy_types[0]):
        # numpy's own truth of the stored value.
        return "True" if numpy_types[0].__bool__(v) else "False"
    if issubclass(type(v), (bytes, bytearray, memoryview)):
        return "X'" + memoryview(v).tobytes().hex() + "'"
    refused = _has_no_literal(v, numpy_types, decimal_check, missing)
    text = _plain(str(v))
    if refused:
        raise ValueError(
            f"cannot write {text} for parameter '{_plain(str(k))}': MySQL has no literal for a missing "
            "or infinite value (pass None for NULL)"
        )
    if _NUMBER.fullmatch(text):
        return text
    return quote(text)


def _library_attr(module_name, name):
    """`name` of an already imported module, as its namespace holds it, or None."""
    return _module_entry(module_name, name)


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
