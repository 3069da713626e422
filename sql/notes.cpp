// What dt_replace_compile's parameters take, for the notes on its failures
// (frame/notes.h), by the statements of sql/lines.h.
//
//   query    a sqlalchemy ORM Query: a builtin value, or a statement of
//            sqlalchemy's core (a select(), a table, a text()), fails in
//            query.with_labels() or its .statement (AttributeError,
//            Line::statement).
//   fields   a str or a tuple of str: anything else fails in
//            k.startswith(fields) (TypeError, Line::dated), once the
//            statement has a str parameter.
//   str_mat  a format str: anything else fails in strftime(str_mat)
//            (TypeError, Line::strftime), once a date parameter is met.
#include "frame/notes.h"

#include <cstring>
#include <string>

#include "frame/compat.h"
#include "frame/ref.h"
#include "frame/text.h"
#include "sql/sql.h"

namespace normalize::sql {
namespace {

using Line = DtReplaceCompileLine;

const frame::Name kModule{"__module__"};

// "sqlalchemy.sql.selectable.Select" when `obj` is of a class that
// sqlalchemy's core defines (its `__module__`, read from the class's own
// dict, an exact str starting "sqlalchemy.sql."), else empty.
std::string core_class(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return {};
    const Ref dict = Ref::steal(frame::compat::type_dict(type));
    if (!dict) return {};
    Ref module;
    if (dict_lookup(dict.get(), kModule.get(), module) <= 0) return {};  // str keys: no code runs
    // An ASCII str's characters are its UTF-8 (reading them allocates nothing).
    if (!PyUnicode_CheckExact(module.get()) || !PyUnicode_IS_READY(module.get()) ||
        !PyUnicode_IS_ASCII(module.get())) {
        return {};
    }
    const std::string name(frame::ascii_view(module.get()));
    if (name.compare(0, 15, "sqlalchemy.sql.") != 0) return {};
    return name + "." + type->tp_name;
}

bool is_names(PyObject* fields) {
    if (PyUnicode_CheckExact(fields)) return true;
    if (!PyTuple_CheckExact(fields)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(fields, i))) return false;
    }
    return true;
}

}  // namespace

void diagnose_dt_replace_compile(const frame::Failure& failure, frame::Finding& finding, frame::Arg query,
                                 frame::Arg fields, frame::Arg str_mat) {
    switch (failure.statement) {
        case Line::statement:
            if (!failure.raised(PyExc_AttributeError)) return;
            if (frame::is_builtin_value(query)) {
                finding.blame(query);
            } else if (std::string core = core_class(query); !core.empty()) {
                finding.blame(query);
                finding.got = "a " + core + ", a statement of sqlalchemy's core";
            }
            finding.takes = "a sqlalchemy ORM Query, such as session.query(T.code).filter(...)";
            return;
        case Line::dated:
            if (failure.raised(PyExc_TypeError) && frame::is_builtin_value(fields) && !is_names(fields)) {
                finding.blame(fields);
                finding.takes =
                    "a str or a tuple of str, the names of the date parameters (such as ('date',))";
            }
            return;
        case Line::strftime:
            if (failure.raised(PyExc_TypeError) && frame::is_builtin_value(str_mat) &&
                !PyUnicode_CheckExact(str_mat)) {
                finding.blame(str_mat);
                finding.takes = "a strftime format str such as '%Y-%m-%d'";
            }
            return;
        default:
            return;
    }
}
}  // namespace normalize::sql
